// The file layer on DOS: the handle calls of int 0x21 (dos.hpp). Every transfer is a read or a
// write of raw bytes on a handle; the text streams do all the translation.
//
// Its parts:
//   transfers         reads and writes, what this run wrote to standard output, reading back
//   names             names that open nothing, names for new files
//   opening           the standard handles, files by name
//   the output        whether it is an existing file, or standard output's
//   stopping          Ctrl-C and Abort at a critical error end the run without leaving anything
//   rewriting         a new file, copied back into the old one once it is complete and read back
// and last the entry points by which a stop ends the run.
//
// DOS gives a file no identity that crosses drive letters or spellings: `FW.`, `SUB.\FW`, a
// second drive on the same folder (SUBST, a network drive, DOSBox's MOUNT) all reach one file
// under a name that compares unequal. So the layer never decides by names whether the output is
// the input: an output that exists is written through a new file, which goes into the old
// file's place only once the input has been read to its end; only where no new file can be
// made is it written directly, and then only if its bytes show that it is another file.
//
// Not every system that serves DOS calls reports what DOS would: DOSBox's host folders drop the
// error of a write that a full disk turns down, and its FAT drives write the first bytes of a
// file that gets no cluster over the root folder's entries and report them written. So a file
// that holds no byte yet is written only where its drive shows a free cluster, and every file
// written is read back, its size and its bytes, before the run counts it as written.
#include <cstring>

#include "dos.hpp"
#include "file_io.hpp"

namespace brisol {

namespace {

// The longest name that DOS takes whole: its name buffer less the terminating NUL. A longer one
// is never passed on, since DOS might cut it short and open another file. (Within a name, DOS
// cuts each folder or file name to eight letters and an extension of three, as always.)
constexpr std::size_t longest_name = dos::name_buffer_size - 1;

// Read and write count in 16 bits; the buffers are smaller anyway.
constexpr std::size_t largest_transfer = 0xFE00;

constexpr int standard_input_handle = 0;
constexpr int standard_output_handle = 1;

constexpr std::uint8_t read_only_access = 0;
constexpr std::uint8_t write_only_access = 1;
constexpr std::uint8_t read_write_access = 2;
constexpr std::uint8_t from_start = 0;
constexpr std::uint8_t from_position = 1;
constexpr std::uint8_t from_end = 2;

std::uint16_t smaller(std::uint32_t size, std::size_t limit) {
    return static_cast<std::uint16_t>(size < limit ? size : limit);
}

// ---- Transfers ----------------------------------------------------------------------------------

// What this run has written to standard output: how much, and the first bytes of it. DOS names
// no file by its handle, so these bytes, found at the end of a named file, are what tells that
// standard output goes to that file.
struct console_record {
    std::uint32_t count;
    unsigned char first[256];
};
console_record console_written;

void record_console_text(const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i, ++console_written.count) {
        if (console_written.count < sizeof console_written.first) {
            console_written.first[console_written.count] = data[i];
        }
    }
}

void add_written(written_bytes& written, const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        written.sum += data[i];
        written.sum_of_sums += written.sum;
    }
    written.count += static_cast<std::uint32_t>(size);
}

std::ptrdiff_t read_file(void* context, unsigned char* buffer, std::size_t size) {
    const int handle = static_cast<file_handle*>(context)->handle;
    return dos::read(handle, buffer, smaller(size, largest_transfer));
}

// A write that stores fewer bytes than asked, as at a full disk, has failed. What it stored on
// standard output counts as written there all the same.
bool write_all(int handle, const unsigned char* data, std::size_t size) {
    while (size != 0) {
        const std::uint16_t chunk = smaller(static_cast<std::uint32_t>(size), largest_transfer);
        std::uint16_t written = 0;
        const bool whole = dos::write(handle, data, chunk, written) && written == chunk;
        if (handle == standard_output_handle) {
            record_console_text(data, written);
        }
        if (!whole) {
            return false;
        }
        data += chunk;
        size -= chunk;
    }
    return true;
}

// Whether the handle is open on a character device; false where DOS does not say.
bool is_character_device(int handle) {
    std::uint16_t information = 0;
    return dos::device_information(handle, information) &&
           (information & dos::device_is_character_device) != 0;
}

// Whether the drive of the open file shows a free cluster, which a file that holds no byte
// needs for its first.
bool drive_has_a_free_cluster(int handle) {
    std::uint16_t information = 0;
    std::uint32_t free_clusters = 0;
    std::uint32_t cluster_bytes = 0;
    return dos::device_information(handle, information) &&
           ((information & dos::device_is_character_device) != 0 ||
            (dos::free_space(static_cast<std::uint8_t>((information & dos::device_drive_mask) + 1),
                             free_clusters, cluster_bytes) &&
             free_clusters != 0));
}

// Standard output may be a file that holds no byte yet (`>A:\LOG.TXT`).
bool console_may_start(int handle) {
    std::uint16_t information = 0;
    if (!dos::device_information(handle, information)) {
        return false;
    }
    if ((information & dos::device_is_character_device) != 0) {
        return true;
    }
    std::uint32_t position = 0;
    std::uint32_t size = 0;
    std::uint32_t unused = 0;
    return dos::seek(handle, from_position, 0, position) && dos::seek(handle, from_end, 0, size) &&
           dos::seek(handle, from_start, static_cast<std::int32_t>(position), unused) &&
           (size != 0 || drive_has_a_free_cluster(handle));
}

bool write_file(void* context, const unsigned char* data, std::size_t size) {
    auto* const file = static_cast<file_handle*>(context);
    if (file->failed) {
        return false;
    }
    if (file->check_first_cluster && size != 0) {
        if (!(file->handle == standard_output_handle ? console_may_start(file->handle)
                                                     : drive_has_a_free_cluster(file->handle))) {
            return false;
        }
        file->check_first_cluster = false;
    }
    if (!write_all(file->handle, data, size)) {
        return false;
    }
    add_written(file->written, data, size);
    return true;
}

// The size of an open file; its position goes to its start.
bool file_size(int handle, std::uint32_t& size) {
    std::uint32_t start = 0;
    return dos::seek(handle, from_end, 0, size) && dos::seek(handle, from_start, 0, start);
}

// Whether the file `name` opens and is `size` bytes long.
bool has_size(const char* name, std::uint32_t size) {
    int handle = -1;
    if (!dos::open(name, read_only_access, handle)) {
        return false;
    }
    std::uint32_t end = 0;
    const bool same = dos::seek(handle, from_end, 0, end) && end == size;
    dos::close(handle);
    return same;
}

// Whether the file `name`, opened anew once it is closed and DOS has written out all it held of
// it, holds just what was written; read through `buffer`.
bool reads_back_as(const char* name, const written_bytes& expected, unsigned char* buffer,
                   std::uint16_t buffer_size) {
    int handle = -1;
    if (!dos::open(name, read_only_access, handle)) {
        return false;
    }
    written_bytes found;
    long count = 0;
    while (found.count <= expected.count && (count = dos::read(handle, buffer, buffer_size)) > 0) {
        add_written(found, buffer, static_cast<std::size_t>(count));
    }
    dos::close(handle);
    return count == 0 && found == expected;
}

// ---- Names --------------------------------------------------------------------------------------

// The last name of a command tail that DOS may have cut short (entry.cpp), which opens nothing.
struct cut_name_record {
    char typed[dos::name_buffer_size];
    bool set;
};
cut_name_record cut_name;

bool is_cut_name(const std::string& typed) {
    return cut_name.set && typed.size() < sizeof cut_name.typed &&
           std::memcmp(typed.c_str(), cut_name.typed, typed.size() + 1) == 0;
}

// Where the last part of `name` begins: after its folders, and after a drive named there (`C:`).
std::size_t last_part_start(const std::string& name) {
    std::size_t last = name.find_last_of("\\/") + 1;
    if (name.size() >= last + 2 && name[last + 1] == ':') {
        last += 2;
    }
    return last;
}

// Whether `name` can only be a folder: its last part is empty (`SUB\`, `C:`, `\`) or dots
// alone (`.`, `..`, `SUB\.`). DOS reports no attributes for some of these, and DOSBox's FAT
// drives make a directory entry of any of them that is passed to a call that creates a file.
// (`NUL:` is a device.)
bool ends_in_a_folder(const std::string& name) {
    return name.find_first_not_of('.', last_part_start(name)) == std::string::npos;
}

// Whether the last part of `name` is an extension alone (`.HEX`, `SUB\.HEX`). A DOS name has a
// name before its extension; DOSBox's FAT drives would make an entry with a blank one, its host
// folders a hidden host file.
bool has_no_base_name(const std::string& name) {
    const std::size_t last = last_part_start(name);
    return last < name.size() && name[last] == '.' && !ends_in_a_folder(name);
}

// Whether the last part of `name` may be a short name that the system made up for a long one,
// as DOSBox's host folders, Windows and Samba do (`FIRMWA~1.HEX` for `firmware-v1.hex`):
// renaming that file loses its long name, and the short one may then lead to another file.
bool may_be_a_short_alias(const std::string& name) {
    return name.find('~', last_part_start(name)) != std::string::npos;
}

// The attributes go first, so that none of them keeps DOS from deleting the file.
bool remove_file(const char* name) {
    dos::set_attributes(name, 0);
    return dos::remove(name);
}

// BRISxxxx.$$$ in `folder`, the digits from `number`; or, with `short_form`, a name no longer
// than `longest` (and than eight): `$` and digits, or a digit alone. A system that limits whole
// names more tightly than DOS's 128 bytes (DOSBox: 80) still takes that one wherever it takes
// the old file's.
std::string new_file_name(const std::string& folder, std::uint16_t number, bool short_form,
                          std::size_t longest) {
    const char* const digits = "0123456789ABCDEF";
    if (!short_form) {
        std::string name = folder + "BRIS";
        for (int shift = 12; shift >= 0; shift -= 4) {
            name += digits[(number >> shift) & 0x0F];
        }
        return name + ".$$$";
    }
    const std::size_t length = longest < 8 ? longest : 8;
    std::string name = folder + (length > 1 ? "$" : "");
    for (std::size_t i = length > 1 ? 1 : 0; i < length; ++i, number >>= 4) {
        name += digits[number & 0x0F];
    }
    return name;
}

constexpr int name_attempts = 32;

}  // namespace

// ---- Opening ------------------------------------------------------------------------------------

// A DOS name holds no `*` or `?`: DOS takes them as wildcards, and a call given one may open,
// empty or delete whichever file matches first.
file_name make_file_name(const std::string& typed) {
    const bool usable = typed.size() <= longest_name && typed.find('\0') == std::string::npos &&
                        typed.find_first_of("*?") == std::string::npos &&
                        !has_no_base_name(typed) && !is_cut_name(typed);
    return file_name{typed, usable ? typed : native_name()};
}

void dos::refuse_cut_name(const std::string& typed) {
    if (typed.size() < sizeof cut_name.typed) {
        std::memcpy(cut_name.typed, typed.c_str(), typed.size() + 1);
        cut_name.set = true;
    }
}

file_handle standard_input() {
    file_handle file;
    file.handle = standard_input_handle;
    return file;
}

// Standard output may be redirected into a file that holds nothing yet.
file_handle standard_output() {
    file_handle file;
    file.handle = standard_output_handle;
    file.check_first_cluster = true;
    return file;
}

byte_source file_source(file_handle& file) {
    return byte_source{read_file, &file};
}

byte_sink file_sink(file_handle& file) {
    return byte_sink{write_file, &file};
}

// DOS opens no folder as a file.
bool open_for_reading(const file_name& name, file_handle& file) {
    return !name.native.empty() && dos::open(name.native.c_str(), read_only_access, file.handle);
}

// A device is opened as it is; a file is made with 5Bh, which takes no name that exists:
// relate_output() sends every file that exists through a replacement, so one that has appeared
// since is not emptied either. DOS empties no read-only file and makes no file over a folder,
// but not every system that serves DOS calls says so (DOSBox's FAT drives empty the one and add
// a second directory entry for the other): the name and the attributes are looked at first.
bool open_for_writing(const file_handle&, const file_name& name, file_handle& file) {
    const char* const native = name.native.c_str();
    constexpr std::uint16_t not_written =
        dos::attribute_read_only | dos::attribute_directory | dos::attribute_volume;
    std::uint16_t attributes = 0;
    if (name.native.empty() || ends_in_a_folder(name.native) ||
        (dos::get_attributes(native, attributes) && (attributes & not_written) != 0)) {
        return false;
    }
    if (dos::open(native, write_only_access, file.handle)) {
        if (is_character_device(file.handle)) {
            return true;
        }
        dos::close(file.handle);
        file.handle = -1;
        return false;
    }
    std::uint16_t error = 0;
    if (!dos::create_new(native, 0, file.handle, error)) {
        return false;
    }
    file.written = written_bytes{};
    file.check_first_cluster = true;
    file.read_back_name = name.native;
    return true;
}

// Every write is done as it comes.
bool wait_for_writes(file_handle&) {
    return true;
}

// A file written from empty is read back once closed: a write that a system reported as done
// but did not make is a write that failed.
bool close_file(file_handle& file) {
    const int handle = file.handle;
    file.handle = -1;
    if (handle < 0) {
        return true;
    }
    if (!dos::close(handle) || file.failed) {
        return false;
    }
    if (file.read_back_name.empty()) {
        return true;
    }
    unsigned char* const buffer = new unsigned char[file_buffer_size];
    const bool same = reads_back_as(file.read_back_name.c_str(), file.written, buffer,
                                    static_cast<std::uint16_t>(file_buffer_size));
    delete[] buffer;
    return same;
}

// DOS has no pipes: `|` on its command line goes through temporary files.
bool names_one_pipe(const file_name&, const file_name&) {
    return false;
}

// ---- The output ---------------------------------------------------------------------------------

namespace {

enum class console_target {
    elsewhere,
    the_output,
    unknown,  // a call failed: standard output may go to the output
};

// Where standard output goes: to the file that `output` names if it is a file, not a device,
// and the file of that name, on whatever drive, is as long as standard output and ends in the
// bytes that this run has written to standard output.
console_target where_console_writes(const file_handle& console, const file_name& output) {
    std::uint16_t information = 0;
    if (!dos::device_information(console.handle, information)) {
        return console_target::unknown;
    }
    if ((information & dos::device_is_character_device) != 0) {
        return console_target::elsewhere;
    }
    // A file that holds nothing of this run could be any file.
    const std::uint32_t count = console_written.count;
    if (count == 0) {
        return console_target::unknown;
    }
    // Committed, the file's directory entry gives its size to a handle of its own.
    std::uint32_t position = 0;
    std::uint32_t size = 0;
    std::uint32_t unused = 0;
    if (!dos::commit(console.handle) || !dos::seek(console.handle, from_position, 0, position) ||
        !dos::seek(console.handle, from_end, 0, size) ||
        !dos::seek(console.handle, from_start, static_cast<std::int32_t>(position), unused)) {
        return console_target::unknown;
    }
    if (size < count) {
        return console_target::elsewhere;
    }
    int named = -1;
    std::uint16_t error = 0;
    if (!dos::open(output.native.c_str(), read_only_access, named, error)) {
        return error == dos::error_file_not_found || error == dos::error_path_not_found
                   ? console_target::elsewhere
                   : console_target::unknown;
    }
    const std::uint16_t compared = smaller(count, sizeof console_written.first);
    unsigned char bytes[sizeof console_written.first];
    std::uint32_t named_size = 0;
    console_target found = console_target::unknown;
    if (dos::seek(named, from_end, 0, named_size)) {
        if (named_size != size) {
            found = console_target::elsewhere;
        } else if (dos::seek(named, from_start, static_cast<std::int32_t>(size - count), unused) &&
                   dos::read(named, bytes, compared) == static_cast<long>(compared)) {
            found = std::memcmp(bytes, console_written.first, compared) == 0
                        ? console_target::the_output
                        : console_target::elsewhere;
        }
    }
    dos::close(named);
    return found;
}

// Whether `output` names a file that exists, as DOS opens it.
bool names_a_file(const file_name& output) {
    int handle = -1;
    if (output.native.empty() || !dos::open(output.native.c_str(), read_only_access, handle)) {
        return false;
    }
    const bool file = !is_character_device(handle);
    dos::close(handle);
    return file;
}

}  // namespace

// Any file that exists may be the input under another name, so it counts as the input: the run
// writes it through a replacement, which is also right when the two are different files. Where
// the check of standard output fails, the output is refused as standard output's file would be.
output_relation relate_output(const file_handle&, const file_name&, const file_name& output,
                              const file_handle& console) {
    if (output.native.empty()) {
        return output_relation::other_file;
    }
    if (where_console_writes(console, output) != console_target::elsewhere) {
        return output_relation::console_file;
    }
    if (names_a_file(output)) {
        return output_relation::existing_file;
    }
    return output_relation::other_file;
}

// ---- Stopping -----------------------------------------------------------------------------------
//
// DOS raises int 23h at Ctrl-C or Ctrl-Break (at console calls, and at every call with BREAK
// ON) and int 24h at a critical error, whose handler asks "Abort, Retry, Fail?". Left to DOS,
// either would end the program wherever it stands: a new file left behind, or an old one half
// overwritten. The handler of int 23h in start.S calls dos_break(); that of int 24h turns Abort
// into Fail and sets dos_stop_requested, which the next call finds. The run then ends here, with
// status 1 and without its new file; once the old file is about to change, the stop waits until
// the new bytes are in its place, and if that failed, the run ends as it does after any failure,
// once it has reported it.

namespace {

// The new file of a rewrite in place while it has a name, empty otherwise, and its handle while
// it is open: copies, which outlive the run's own `replacement`.
struct stop_state {
    char new_file[dos::name_buffer_size] = {};
    int new_file_handle = -1;
    bool putting_in_place = false;   // the old file is being changed or replaced
    bool reporting_failure = false;  // that failed: the run ends with status 1 anyway
    bool stopping = false;
};
stop_state stop;

void track_new_file(const replacement& pending) {
    std::memcpy(stop.new_file, pending.temporary.c_str(), pending.temporary.size() + 1);
    stop.new_file_handle = pending.file.handle;
}

bool close_new_file(replacement& pending) {
    const bool closed = close_file(pending.file);
    stop.new_file_handle = -1;
    return closed;
}

// Whether the new file is gone. Should the removal fail, as at a critical error, a stop of the
// run tries again. DOS deletes an open file, and then writes to its clusters when it closes it:
// it is closed first.
bool remove_new_file() {
    if (stop.new_file_handle >= 0) {
        dos::close(stop.new_file_handle);
        stop.new_file_handle = -1;
    }
    if (stop.new_file[0] != '\0' && remove_file(stop.new_file)) {
        stop.new_file[0] = '\0';
    }
    return stop.new_file[0] == '\0';
}

// A removal that fails, as after Fail or Abort at a critical error, is tried once more.
bool remove_new_file_retried() {
    return remove_new_file() || remove_new_file();
}

bool may_stop_now() {
    return !stop.putting_in_place && !stop.reporting_failure && !stop.stopping;
}

}  // namespace

// ---- Rewriting in place -------------------------------------------------------------------------
//
// The new file is made in the old one's folder with 5Bh, which takes no name that exists, and
// with the old file's hidden and system bits. Once it is complete and reads back as what was
// written to it, its bytes are copied back into the old file, which so keeps its directory
// entry: its attributes, and under DOSBox its host name (`fw.hex`, `firmware-long.hex` for
// FIRMWA~1.HEX) and permissions. A longer result first grows the old file at its end, so that a
// disk without room for it fails the copy before an old byte changes; a shorter one is copied
// back only where the drive can shorten a file, which the new file shows first. The old file is
// then read back; only if it holds the new bytes is the new file deleted, and a run that cannot
// delete it has failed, though the old file holds the new bytes. A copy back that fails is made
// once more. Should that fail too once the old file may have changed, or the file read back
// hold anything else, the new file takes the old one's name by renames instead, and if even
// that fails, it stays as it is.
//
// Where the drive cannot shorten a file (DOSBox's FAT drives), a shorter result takes the old
// file's place by the renames alone, the old file whole until then; should they not begin, the
// old file stays and the new one goes.
//
// Where no new file can be made, as in a full root folder, the output is written directly if
// it is certainly not the input.

namespace {

// Makes the new file beside the old one, in `folder`; the last part of the old file's name is
// `longest` characters long.
bool make_new_file(const std::string& folder, std::size_t longest, replacement& result) {
    const std::uint16_t seed = dos::clock_ticks();
    bool short_form = false;
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        result.temporary = new_file_name(
            folder, static_cast<std::uint16_t>(seed + attempt * 0x9E37), short_form, longest);
        std::uint16_t error = 0;
        if (result.temporary.size() <= longest_name &&
            dos::create_new(result.temporary.c_str(), result.attributes | dos::attribute_archive,
                            result.file.handle, error)) {
            result.file.written = written_bytes{};
            result.file.check_first_cluster = true;
            track_new_file(result);
            return true;
        }
        if (short_form && error != dos::error_file_exists) {
            return false;
        }
        // Anything but an existing name: the long form may be too long for the system.
        short_form = short_form || error != dos::error_file_exists;
    }
    return false;
}

// Whether the open `input` is certainly not the file `name`: a device, or a file of another
// size or with another byte. DOS gives files no identity, so two files that hold the same
// bytes may be one. The input is left at its start; `size` is the size of `name`.
bool certainly_not_input(int input, const char* name, std::uint32_t& size) {
    int other = -1;
    if (!dos::open(name, read_only_access, other)) {
        return false;
    }
    const bool device = is_character_device(input);
    std::uint32_t input_size = 0;
    bool differ = false;
    if (file_size(other, size) && (device || file_size(input, input_size))) {
        differ = device || input_size != size;
        const std::size_t buffer_size = file_buffer_size;
        unsigned char* const buffer = new unsigned char[2 * buffer_size];
        while (!differ) {
            const long count = dos::read(input, buffer, static_cast<std::uint16_t>(buffer_size));
            const long other_count =
                dos::read(other, buffer + buffer_size, static_cast<std::uint16_t>(buffer_size));
            if (count <= 0 || other_count < 0) {
                break;
            }
            differ = other_count != count || std::memcmp(buffer, buffer + buffer_size,
                                                         static_cast<std::size_t>(count)) != 0;
        }
        delete[] buffer;
    }
    dos::close(other);
    std::uint32_t start = 0;
    return differ && (device || dos::seek(input, from_start, 0, start));
}

// The output itself, emptied, in place of a new file. A system that leaves its length as it was
// (DOSBox's FAT drives cannot shorten a file) has not changed it, and the output is refused;
// one that may have changed it otherwise gives a handle on which every write fails, so that the
// run reports a failed write.
bool open_directly(const file_handle& input, replacement& result) {
    int file = -1;
    std::uint32_t old_size = 0;
    if (!certainly_not_input(input.handle, result.target.c_str(), old_size) ||
        !dos::open(result.target.c_str(), write_only_access, file)) {
        return false;
    }
    dos::truncate(file);
    std::uint32_t size = 0;
    const bool measured = dos::seek(file, from_end, 0, size);
    if (measured && size == old_size && size != 0) {
        dos::close(file);
        return false;
    }
    result.direct = true;
    result.file.handle = file;
    result.file.written = written_bytes{};
    result.file.check_first_cluster = true;
    result.file.read_back_name = result.target;
    result.file.failed = !measured || size != 0;
    return true;
}

}  // namespace

bool open_replacement(const file_handle& input, const file_name& output, replacement& result) {
    result.target = output.native;
    std::uint16_t attributes = 0;
    constexpr std::uint16_t not_replaced =
        dos::attribute_read_only | dos::attribute_directory | dos::attribute_volume;
    int probe = -1;
    if (result.target.empty() || !dos::get_attributes(result.target.c_str(), attributes) ||
        (attributes & not_replaced) != 0 ||
        !dos::open(result.target.c_str(), write_only_access, probe)) {
        return false;
    }
    dos::close(probe);
    result.attributes = attributes & (dos::attribute_hidden | dos::attribute_system);
    const std::size_t name_at = result.target.find_last_of("\\/:") + 1;
    return make_new_file(result.target.substr(0, name_at), result.target.size() - name_at,
                         result) ||
           open_directly(input, result);
}

namespace {

// Clusters of `cluster_bytes` that `size` bytes take.
std::uint32_t clusters(std::uint32_t size, std::uint32_t cluster_bytes) {
    return size / cluster_bytes + (size % cluster_bytes != 0 ? 1 : 0);
}

// Whether the old file's drive has room for it to grow from `old_size` to `new_size` bytes.
bool room_to_grow(int old_file, std::uint32_t old_size, std::uint32_t new_size) {
    std::uint16_t information = 0;
    std::uint32_t free_clusters = 0;
    std::uint32_t cluster_bytes = 0;
    if (!dos::device_information(old_file, information) ||
        !dos::free_space(static_cast<std::uint8_t>((information & dos::device_drive_mask) + 1),
                         free_clusters, cluster_bytes) ||
        cluster_bytes == 0) {
        return false;
    }
    const std::uint32_t needed = clusters(new_size, cluster_bytes);
    const std::uint32_t held = clusters(old_size, cluster_bytes);
    return needed <= held || needed - held <= free_clusters;
}

enum class shortening { possible, impossible, unknown };

// Whether the new file's drive can shorten a file, tried on the new file, at least a byte long:
// its last byte is cut off and written again. DOSBox's FAT drives take the call and keep the
// length. The new file is read back afterwards.
shortening try_shortening(const char* new_file, std::uint32_t size) {
    int file = -1;
    if (!dos::open(new_file, read_write_access, file)) {
        return shortening::unknown;
    }
    stop.new_file_handle = file;
    unsigned char last = 0;
    std::uint32_t position = 0;
    std::uint32_t end = 0;
    shortening found = shortening::unknown;
    const auto last_byte = static_cast<std::int32_t>(size - 1);
    if (dos::seek(file, from_start, last_byte, position) && dos::read(file, &last, 1) == 1 &&
        dos::seek(file, from_start, last_byte, position) && dos::truncate(file) &&
        dos::seek(file, from_end, 0, end)) {
        if (end == size) {
            found = shortening::impossible;
        } else if (end == size - 1 && write_all(file, &last, 1)) {
            found = shortening::possible;
        }
    }
    stop.new_file_handle = -1;
    return dos::close(file) ? found : shortening::unknown;
}

// The copy of the new file's bytes over the old file's, by name: `from`, the new file, is open.
struct copy_back_job {
    const char* target;
    int from;
    std::uint32_t new_size;
    std::uint32_t old_size;
    unsigned char* buffer;  // two of buffer_size, for comparisons
    std::uint16_t buffer_size;
    unsigned char* old_start;  // the old file's first bytes, as many as one write covers
    std::uint16_t old_start_count;
    bool old_bytes_written;  // a write over the old bytes may have changed some
    bool length_kept;        // the call that ends the file left the old length
};

// The old file's size and first bytes, and whether its drive has room for it to grow.
bool measure_old_file(copy_back_job& job) {
    int old = -1;
    if (!dos::open(job.target, read_only_access, old)) {
        return false;
    }
    bool measured = file_size(old, job.old_size) && room_to_grow(old, job.old_size, job.new_size);
    if (measured) {
        job.old_start_count = smaller(job.old_size, job.buffer_size);
        measured = dos::read(old, job.old_start, job.old_start_count) ==
                   static_cast<long>(job.old_start_count);
    }
    return dos::close(old) && measured;
}

// Copies the new file's bytes from `start` to `end` over the same bytes of the open `to`. With
// `over_old_bytes`, a first write that fails and leaves the old file's start as it was has
// changed nothing.
bool copy_range(copy_back_job& job, int to, std::uint32_t start, std::uint32_t end,
                bool over_old_bytes) {
    std::uint32_t position = 0;
    if (!dos::seek(job.from, from_start, static_cast<std::int32_t>(start), position) ||
        !dos::seek(to, from_start, static_cast<std::int32_t>(start), position)) {
        return false;
    }
    while (start < end) {
        const std::uint16_t chunk = smaller(end - start, job.buffer_size);
        if (dos::read(job.from, job.buffer, chunk) != static_cast<long>(chunk)) {
            return false;
        }
        const bool first = over_old_bytes && !job.old_bytes_written;
        job.old_bytes_written = job.old_bytes_written || over_old_bytes;
        if (!write_all(to, job.buffer, chunk)) {
            // A failed write may have stored part of what it was given.
            unsigned char* const found = job.buffer + job.buffer_size;
            if (first && dos::seek(to, from_start, 0, position) &&
                dos::read(to, found, job.old_start_count) ==
                    static_cast<long>(job.old_start_count) &&
                std::memcmp(found, job.old_start, job.old_start_count) == 0) {
                job.old_bytes_written = false;
            }
            return false;
        }
        start += chunk;
    }
    return true;
}

// The old file grows to the new length, its old bytes as they are: its new end is written and
// its length read back once it is closed (DOSBox's host folders report a write that the full
// disk turned down as done).
bool grow(copy_back_job& job) {
    if (job.new_size <= job.old_size) {
        return true;
    }
    int to = -1;
    if (!dos::open(job.target, read_write_access, to)) {
        return false;
    }
    const bool written = copy_range(job, to, job.old_size, job.new_size, false);
    return dos::close(to) && written && has_size(job.target, job.new_size);
}

// The new bytes over the old ones from the start, and the file ended at the new length.
bool overwrite(copy_back_job& job) {
    int to = -1;
    if (!dos::open(job.target, read_write_access, to)) {
        return false;
    }
    const std::uint32_t end = job.new_size < job.old_size ? job.new_size : job.old_size;
    std::uint32_t position = 0;
    std::uint32_t size = 0;
    bool ok = copy_range(job, to, 0, end, true);
    if (ok && job.new_size < job.old_size) {
        ok = dos::seek(to, from_start, static_cast<std::int32_t>(job.new_size), position) &&
             dos::truncate(to);
    }
    ok = ok && dos::seek(to, from_end, 0, size);
    job.length_kept = ok && size == job.old_size && job.new_size < job.old_size;
    return dos::close(to) && ok && size == job.new_size;
}

// The old file at its old length again: its old bytes were never written over.
bool cut_back(const copy_back_job& job) {
    if (job.new_size <= job.old_size) {
        return true;
    }
    int to = -1;
    std::uint32_t position = 0;
    if (!dos::open(job.target, read_write_access, to)) {
        return false;
    }
    const bool cut = dos::seek(to, from_start, static_cast<std::int32_t>(job.old_size), position) &&
                     dos::truncate(to);
    return dos::close(to) && cut && has_size(job.target, job.old_size);
}

// Whether the file `name`, read from its start, holds what `from` holds.
bool holds_the_same(int from, const char* name, unsigned char* buffer, std::uint16_t buffer_size) {
    int check = -1;
    std::uint32_t position = 0;
    if (!dos::seek(from, from_start, 0, position) || !dos::open(name, read_only_access, check)) {
        return false;
    }
    bool same = true;
    for (long count = 1; same && count != 0;) {
        count = dos::read(from, buffer, buffer_size);
        same = count >= 0 && dos::read(check, buffer + buffer_size, buffer_size) == count &&
               std::memcmp(buffer, buffer + buffer_size, static_cast<std::size_t>(count)) == 0;
    }
    dos::close(check);
    return same;
}

enum class copy_result {
    whole,
    untouched,  // failed, and the old file is as it was
    changed,    // failed once the old file may have changed
};

// The copy back, made once more if it fails (a critical error answered Abort or Fail, a full
// disk that the growth found, a file that did not read back as the new bytes).
copy_result copy_back(copy_back_job& job) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (grow(job) && overwrite(job) &&
            holds_the_same(job.from, job.target, job.buffer, job.buffer_size)) {
            return copy_result::whole;
        }
    }
    return !job.old_bytes_written && cut_back(job) ? copy_result::untouched : copy_result::changed;
}

// A call that fails, as after Fail or Abort at a critical error, is made once more; a stop
// that an Abort asks for waits until the new file has its place.
template <typename Call>
bool with_one_retry(Call call) {
    return call() || call();
}

bool exists(const char* name) {
    std::uint16_t attributes = 0;
    return dos::get_attributes(name, attributes);
}

// A rename, made once more if it fails; a call that reports failure may have renamed the file
// all the same, which the names then show.
bool rename_file(const char* from, const char* to) {
    return with_one_retry([&] { return dos::rename(from, to) || (!exists(from) && exists(to)); });
}

// Moves the old file to a free name beside the new one, which differs from it in its last
// character.
bool move_aside(const char* target, std::string& aside) {
    for (const char last : {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}) {
        aside.back() = last;
        if (!exists(aside.c_str())) {
            return rename_file(target, aside.c_str());
        }
    }
    return false;
}

// The new file, complete, takes the old one's name. The old file first moves aside and is
// deleted last, once the name reads back as the new bytes, so that the name holds a whole file
// but between the two renames, and the old file takes its name back should the new one not
// take it. The new file was made with the old one's hidden and system bits, which a rename
// keeps; they are set once more (DOSBox's FAT drives ignore the call) and must be there. A name
// that may stand for a long one is not renamed.
//
// With `old_file_whole`, the old file holds its old bytes: where it keeps or takes back its
// name, the new file is deleted.
bool replace_by_rename(replacement& pending, bool old_file_whole, unsigned char* buffer,
                       std::uint16_t buffer_size) {
    stop.new_file[0] = '\0';
    const char* const target = pending.target.c_str();
    const char* const new_file = pending.temporary.c_str();
    const auto old_file_named = [&] {
        if (old_file_whole) {
            with_one_retry([&] { return remove_file(new_file); });
        }
        return false;
    };
    std::string aside = pending.temporary;
    if (may_be_a_short_alias(pending.target) || !move_aside(target, aside)) {
        return old_file_named();
    }
    if (!rename_file(new_file, target)) {
        return rename_file(aside.c_str(), target) && old_file_named();
    }
    constexpr std::uint16_t kept_bits =
        dos::attribute_hidden | dos::attribute_system | dos::attribute_archive;
    const std::uint16_t wanted = pending.attributes | dos::attribute_archive;
    std::uint16_t attributes = 0;
    with_one_retry([&] { return dos::set_attributes(target, wanted); });
    const bool kept = with_one_retry([&] { return dos::get_attributes(target, attributes); }) &&
                      (attributes & kept_bits) == wanted;
    return with_one_retry(
               [&] { return reads_back_as(target, pending.file.written, buffer, buffer_size); }) &&
           with_one_retry([&] { return remove_file(aside.c_str()); }) && kept;
}

// A stop asked for while the old file is changed or replaced ends the run once the new bytes are
// in its place; after a failure it is not needed: the run goes on only to report the failure,
// and ends with status 1.
bool put_new_bytes_in_place(replacement& pending) {
    if (pending.direct) {
        return close_file(pending.file);
    }
    const std::size_t buffer_size = file_buffer_size;
    unsigned char* const buffer = new unsigned char[3 * buffer_size];
    copy_back_job job{pending.target.c_str(),
                      -1,
                      pending.file.written.count,
                      0,
                      buffer,
                      static_cast<std::uint16_t>(buffer_size),
                      buffer + 2 * buffer_size,
                      0,
                      false,
                      false};
    const char* const new_file = pending.temporary.c_str();
    bool ready = close_new_file(pending) && measure_old_file(job);
    shortening shortened = shortening::possible;
    if (ready && job.new_size < job.old_size && job.new_size != 0) {
        shortened = try_shortening(new_file, job.new_size);
        ready = shortened != shortening::unknown;
    }
    // The new file must hold what was written to it, which a system that drops the error of a
    // write may not have stored.
    ready = ready && reads_back_as(new_file, pending.file.written, job.buffer, job.buffer_size) &&
            dos::open(new_file, read_only_access, job.from);
    stop.new_file_handle = job.from;
    copy_result result = copy_result::untouched;
    bool by_renames = false;
    if (ready) {
        stop.putting_in_place = true;
        by_renames = shortened == shortening::impossible;
        if (!by_renames) {
            result = copy_back(job);
            by_renames = result == copy_result::untouched && job.length_kept;
        }
    }
    if (job.from >= 0) {
        dos::close(job.from);
        stop.new_file_handle = -1;
    }
    bool ok = false;
    if (by_renames) {
        ok = replace_by_rename(pending, true, job.buffer, job.buffer_size);
    } else if (result == copy_result::whole) {
        ok = remove_new_file_retried();
    } else if (result == copy_result::untouched) {
        remove_new_file_retried();
    } else {
        replace_by_rename(pending, false, job.buffer, job.buffer_size);
    }
    delete[] buffer;
    stop.putting_in_place = false;
    stop.reporting_failure = !ok;
    if (dos_stop_requested && ok) {
        dos::stop_run();
    }
    return ok;
}

}  // namespace

// The input is closed first: the copy back writes the file, and the renames move it.
commit_outcome commit_replacement(replacement& pending, file_handle& input) {
    close_file(input);
    return put_new_bytes_in_place(pending) ? commit_outcome::done : commit_outcome::write_failed;
}

void abandon_replacement(replacement& pending) {
    close_new_file(pending);
    remove_new_file_retried();
}

// ---- Stopping, the entry points -----------------------------------------------------------------

void dos::stop_run() {
    stop.stopping = true;
    remove_new_file();
    dos::exit(1);
}

void dos::stop_requested_at_call() {
    if (may_stop_now()) {
        stop_run();
    }
}

}  // namespace brisol

volatile bool dos_stop_requested;

// start.S: int 23h, on the program's own stack with its own registers, where DOS takes any call.
extern "C" void dos_break() {
    dos_stop_requested = true;
    if (brisol::may_stop_now()) {
        brisol::dos::stop_run();
    }
}
