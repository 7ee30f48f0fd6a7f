// The file layer on DOS: the handle calls of int 0x21 (dos.hpp). Every transfer is a read or a
// write of raw bytes on a handle; the text streams do all the translation.
//
// Its parts:
//   transfers         reads and writes, and what this run wrote to standard output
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
// Not every system that serves DOS calls reports what DOS would (DOSBox's host folders drop the
// error of a write that a full disk turns down): every file written is read back, its size or
// its bytes, before the run counts it as written.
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

std::ptrdiff_t read_file(void* context, unsigned char* buffer, std::size_t size) {
    const int handle = static_cast<file_handle*>(context)->handle;
    const auto wanted =
        static_cast<std::uint16_t>(size < largest_transfer ? size : largest_transfer);
    return dos::read(handle, buffer, wanted);
}

// A write that stores fewer bytes than asked, as at a full disk, has failed.
bool write_all(int handle, const unsigned char* data, std::size_t size) {
    while (size != 0) {
        const auto chunk =
            static_cast<std::uint16_t>(size < largest_transfer ? size : largest_transfer);
        std::uint16_t written = 0;
        if (!dos::write(handle, data, chunk, written) || written != chunk) {
            return false;
        }
        if (handle == standard_output_handle) {
            record_console_text(data, chunk);
        }
        data += chunk;
        size -= chunk;
    }
    return true;
}

bool write_file(void* context, const unsigned char* data, std::size_t size) {
    auto* const file = static_cast<file_handle*>(context);
    if (!write_all(file->handle, data, size)) {
        return false;
    }
    file->written += static_cast<std::uint32_t>(size);
    return true;
}

// The size of an open file; its position goes to its start.
bool file_size(int handle, std::uint32_t& size) {
    std::uint32_t start = 0;
    return dos::seek(handle, from_end, 0, size) && dos::seek(handle, from_start, 0, start);
}

bool is_device(int handle) {
    std::uint16_t information = 0;
    return !dos::device_information(handle, information) ||
           (information & dos::device_is_character_device) != 0;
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

// Whether `name` can only be a folder: its last part, after any drive, is empty (`SUB\`, `C:`,
// `\`) or dots alone (`.`, `..`, `SUB\.`). DOS reports no attributes for some of these, and
// DOSBox's FAT drives make a directory entry of any of them that is passed to a call that
// creates a file. (`NUL:` is a device.)
bool ends_in_a_folder(const std::string& name) {
    std::size_t last = name.find_last_of("\\/") + 1;
    if (name.size() >= last + 2 && name[last + 1] == ':') {
        last += 2;
    }
    return name.find_first_not_of('.', last) == std::string::npos;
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
                        typed.find_first_of("*?") == std::string::npos && !is_cut_name(typed);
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

file_handle standard_output() {
    file_handle file;
    file.handle = standard_output_handle;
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
        if (is_device(file.handle)) {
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
    file.written = 0;
    file.size_check_name = name.native;
    return true;
}

// A file written from empty is opened again once closed, when the system has written out all it
// held of it: a size short of the bytes written is a write that failed.
// Every write is done as it comes.
bool wait_for_writes(file_handle&) {
    return true;
}

bool close_file(file_handle& file) {
    const int handle = file.handle;
    file.handle = -1;
    if (handle < 0) {
        return true;
    }
    return dos::close(handle) &&
           (file.size_check_name.empty() || has_size(file.size_check_name.c_str(), file.written));
}

// DOS has no pipes: `|` on its command line goes through temporary files.
bool names_one_pipe(const file_name&, const file_name&) {
    return false;
}

// ---- The output ---------------------------------------------------------------------------------

namespace {

// Whether standard output goes to the file that `output` names: it is a file, not a device, and
// the file of that name, on whatever drive, is as long as standard output and ends in the bytes
// that this run has written to standard output.
bool console_writes_to(const file_handle& console, const file_name& output) {
    const std::uint32_t count = console_written.count;
    if (count == 0 || is_device(console.handle)) {
        return false;
    }
    // Committed, the file's directory entry gives its size to a handle of its own.
    std::uint32_t position = 0;
    std::uint32_t size = 0;
    std::uint32_t unused = 0;
    if (!dos::commit(console.handle) || !dos::seek(console.handle, from_position, 0, position) ||
        !dos::seek(console.handle, from_end, 0, size) ||
        !dos::seek(console.handle, from_start, static_cast<std::int32_t>(position), unused) ||
        size < count) {
        return false;
    }
    int named = -1;
    if (!dos::open(output.native.c_str(), read_only_access, named)) {
        return false;
    }
    const std::size_t compared = count < sizeof console_written.first
                                     ? static_cast<std::size_t>(count)
                                     : sizeof console_written.first;
    unsigned char bytes[sizeof console_written.first];
    std::uint32_t named_size = 0;
    const bool same =
        dos::seek(named, from_end, 0, named_size) && named_size == size &&
        dos::seek(named, from_start, static_cast<std::int32_t>(size - count), unused) &&
        dos::read(named, bytes, static_cast<std::uint16_t>(compared)) ==
            static_cast<long>(compared) &&
        std::memcmp(bytes, console_written.first, compared) == 0;
    dos::close(named);
    return same;
}

// Whether `output` names a file that exists, as DOS opens it.
bool names_a_file(const file_name& output) {
    int handle = -1;
    if (output.native.empty() || !dos::open(output.native.c_str(), read_only_access, handle)) {
        return false;
    }
    const bool file = !is_device(handle);
    dos::close(handle);
    return file;
}

}  // namespace

// Any file that exists may be the input under another name, so it counts as the input: the run
// writes it through a replacement, which is also right when the two are different files.
output_relation relate_output(const file_handle&, const file_name&, const file_name& output,
                              const file_handle& console) {
    if (output.native.empty()) {
        return output_relation::other_file;
    }
    if (console_writes_to(console, output)) {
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
// status 1 and without its new file; while the new bytes are being copied into the old file, the
// stop waits until that is done, and if the copy failed, the run ends as it does after any
// failure, once it has reported it.

namespace {

// The new file of a rewrite in place while it has a name, empty otherwise, and its handle while
// it is open: copies, which outlive the run's own `replacement`.
struct stop_state {
    char new_file[dos::name_buffer_size] = {};
    int new_file_handle = -1;
    bool copying_back = false;
    bool reporting_failure = false;  // the copy back failed: the run ends with status 1 anyway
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

bool may_stop_now() {
    return !stop.copying_back && !stop.reporting_failure && !stop.stopping;
}

}  // namespace

// ---- Rewriting in place -------------------------------------------------------------------------
//
// The new file is made in the old one's folder with 5Bh, which takes no name that exists, and
// with the old file's hidden and system bits. Once it is complete, and as long as the bytes
// written to it, its bytes are copied back into the old file, which so keeps its directory
// entry: its attributes, and under DOSBox its host name (`fw.hex`, `firmware-long.hex` for
// FIRMWA~1.HEX) and permissions. The old file is then read back; only if it holds the new
// bytes is the new file deleted, and a run that cannot delete it has failed, though the old
// file holds the new bytes. While the copy runs, the new file holds the complete result; should
// the copy fail once the old file may have changed, or the file read back hold anything else,
// the new file takes the old one's name instead, and if even that fails, it stays as it is.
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
// bytes may be one. The input is left at its start.
bool certainly_not_input(int input, const char* name) {
    if (is_device(input)) {
        return true;
    }
    int other = -1;
    if (!dos::open(name, read_only_access, other)) {
        return false;
    }
    std::uint32_t input_size = 0;
    std::uint32_t other_size = 0;
    bool differ = false;
    if (file_size(input, input_size) && file_size(other, other_size)) {
        differ = input_size != other_size;
        const std::size_t size = file_buffer_size;
        unsigned char* const buffer = new unsigned char[2 * size];
        while (!differ) {
            const long count = dos::read(input, buffer, static_cast<std::uint16_t>(size));
            const long other_count =
                dos::read(other, buffer + size, static_cast<std::uint16_t>(size));
            if (count <= 0 || other_count < 0) {
                break;
            }
            differ = other_count != count ||
                     std::memcmp(buffer, buffer + size, static_cast<std::size_t>(count)) != 0;
        }
        delete[] buffer;
    }
    dos::close(other);
    std::uint32_t start = 0;
    return dos::seek(input, from_start, 0, start) && differ;
}

// The output itself, emptied, in place of a new file. A system that does not empty it (DOSBox's
// FAT drives cannot shorten a file) leaves it as it was, and the output is refused.
bool open_directly(const file_handle& input, replacement& result) {
    int file = -1;
    if (!certainly_not_input(input.handle, result.target.c_str()) ||
        !dos::open(result.target.c_str(), write_only_access, file)) {
        return false;
    }
    std::uint32_t size = 0;
    if (!dos::truncate(file) || !dos::seek(file, from_end, 0, size) || size != 0) {
        dos::close(file);
        return false;
    }
    result.direct = true;
    result.file.handle = file;
    result.file.written = 0;
    result.file.size_check_name = result.target;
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

enum class copy_result {
    whole,
    too_long,   // every byte copied, but the old file kept its greater length
    untouched,  // failed, and the old file is as it was
    failed,     // failed once the old file may have changed
};

// The old file's first bytes, as many as one write of the copy covers, and its size.
struct old_start {
    unsigned char* bytes;
    std::uint16_t count;
    std::uint32_t size;
};

// Whether `file` still holds `start`. A failed write may have stored part of what it was given.
bool holds(int file, const old_start& start, unsigned char* buffer) {
    std::uint32_t position = 0;
    return dos::seek(file, from_end, 0, position) && position == start.size &&
           dos::seek(file, from_start, 0, position) &&
           dos::read(file, buffer, start.count) == static_cast<long>(start.count) &&
           std::memcmp(buffer, start.bytes, start.count) == 0;
}

// Copies every byte of `from` over `to` from its start, and ends `to` there.
copy_result copy_file(int from, int to, const old_start& start, unsigned char* buffer,
                      std::uint16_t buffer_size) {
    std::uint32_t copied = 0;
    for (;;) {
        const long count = dos::read(from, buffer, buffer_size);
        if (count < 0) {
            return copied == 0 ? copy_result::untouched : copy_result::failed;
        }
        if (count == 0) {
            break;
        }
        if (!write_all(to, buffer, static_cast<std::size_t>(count))) {
            return copied == 0 && holds(to, start, buffer) ? copy_result::untouched
                                                           : copy_result::failed;
        }
        copied += static_cast<std::uint32_t>(count);
    }
    // DOSBox's FAT drives take the call that ends a file and leave it as long as it was.
    std::uint32_t end = 0;
    if (!dos::truncate(to) || !dos::seek(to, from_end, 0, end)) {
        return copy_result::failed;
    }
    return end == copied ? copy_result::whole : copy_result::too_long;
}

// Whether the file `name`, read from its start, holds what `from` holds. DOSBox's host folders
// report every write of the copy as done and drop the error when the full disk turns it down.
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

// A call that an Abort has failed is made once more: the stop it asks for waits until the new
// file has its place.
template <typename Call>
bool with_one_retry(Call call) {
    return call() || (dos_stop_requested && call());
}

// Moves the old file to a free name beside the new one, which differs from it in its last
// character.
bool move_aside(const char* target, std::string& aside) {
    for (const char last : {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}) {
        aside.back() = last;
        std::uint16_t attributes = 0;
        if (!dos::get_attributes(aside.c_str(), attributes)) {
            return with_one_retry([&] { return dos::rename(target, aside.c_str()); });
        }
    }
    return false;
}

// The new file, complete, takes the old one's name. The old file first moves aside and is
// deleted last, so that the name holds a whole file but between the two renames, and the old
// file takes its name back should the new one not take it. The new file was made with the old
// one's hidden and system bits, which a rename keeps; they are set once more (DOSBox's FAT
// drives ignore the call) and must be there.
bool replace_by_rename(replacement& pending) {
    stop.new_file[0] = '\0';
    const char* const target = pending.target.c_str();
    std::string aside = pending.temporary;
    if (!move_aside(target, aside)) {
        return false;
    }
    if (!with_one_retry([&] { return dos::rename(pending.temporary.c_str(), target); })) {
        with_one_retry([&] { return dos::rename(aside.c_str(), target); });
        return false;
    }
    constexpr std::uint16_t kept_bits =
        dos::attribute_hidden | dos::attribute_system | dos::attribute_archive;
    const std::uint16_t wanted = pending.attributes | dos::attribute_archive;
    std::uint16_t attributes = 0;
    with_one_retry([&] { return dos::set_attributes(target, wanted); });
    const bool kept = with_one_retry([&] { return dos::get_attributes(target, attributes); }) &&
                      (attributes & kept_bits) == wanted;
    return with_one_retry([&] { return remove_file(aside.c_str()); }) && kept;
}

// A stop asked for during the copy back ends the run at its end; after a failure it is not
// needed: the run goes on only to report the failure, and ends with status 1.
bool put_new_bytes_in_place(replacement& pending) {
    if (pending.direct) {
        return close_file(pending.file);
    }
    const std::size_t buffer_size = file_buffer_size;
    unsigned char* const buffer = new unsigned char[2 * buffer_size];
    int from = -1;
    int to = -1;
    std::uint32_t new_size = 0;
    old_start start{buffer + buffer_size, 0, 0};
    std::uint32_t position = 0;
    // The new file must be as long as what was written to it, which a system that drops the
    // error of a write may not have stored.
    const bool ready = close_new_file(pending) &&
                       dos::open(pending.temporary.c_str(), read_only_access, from) &&
                       file_size(from, new_size) && new_size == pending.file.written &&
                       dos::open(pending.target.c_str(), read_write_access, to) &&
                       file_size(to, start.size) && room_to_grow(to, start.size, new_size);
    copy_result result = copy_result::untouched;
    if (ready) {
        stop.copying_back = true;
        start.count =
            static_cast<std::uint16_t>(start.size < buffer_size ? start.size : buffer_size);
        if (dos::read(to, start.bytes, start.count) == static_cast<long>(start.count) &&
            dos::seek(to, from_start, 0, position)) {
            result = copy_file(from, to, start, buffer, static_cast<std::uint16_t>(buffer_size));
        }
    }
    if (to >= 0 && !dos::close(to) && result != copy_result::untouched) {
        result = copy_result::failed;
    }
    if (result == copy_result::whole && !holds_the_same(from, pending.target.c_str(), buffer,
                                                        static_cast<std::uint16_t>(buffer_size))) {
        result = copy_result::failed;
    }
    delete[] buffer;
    if (from >= 0) {
        dos::close(from);
    }
    // An Abort that fails the deletion stops the run, and a stopped run leaves no new file if it
    // can: it tries once more.
    const auto removed = [] {
        return remove_new_file() || (dos_stop_requested && remove_new_file());
    };
    bool ok = false;
    if (result == copy_result::untouched) {
        removed();
    } else if (result == copy_result::whole) {
        ok = removed();
    } else {
        // The old file may be partly overwritten.
        ok = replace_by_rename(pending) && result == copy_result::too_long;
    }
    stop.copying_back = false;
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
    remove_new_file();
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
