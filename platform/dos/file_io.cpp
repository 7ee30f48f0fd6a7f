// The file layer on DOS: the handle calls of int 0x21 (dos.hpp). Every transfer is a read or a
// write of raw bytes on a handle; the text streams do all the translation.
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
constexpr std::uint8_t from_start = 0;
constexpr std::uint8_t from_position = 1;
constexpr std::uint8_t from_end = 2;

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
bool write_file(void* context, const unsigned char* data, std::size_t size) {
    const int handle = static_cast<file_handle*>(context)->handle;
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

// The canonical name of a name DOS takes; empty when it gives none.
std::string canonical_name(const native_name& name) {
    char result[dos::name_buffer_size];
    if (name.empty() || !dos::true_name(name.c_str(), result)) {
        return {};
    }
    std::size_t length = 0;
    while (length < sizeof result && result[length] != '\0') {
        ++length;
    }
    return std::string(result, length);
}

bool is_device(int handle) {
    std::uint16_t information = 0;
    return !dos::device_information(handle, information) ||
           (information & dos::device_is_character_device) != 0;
}

// The attributes go first, so that none of them keeps DOS from deleting the file.
void remove_file(const std::string& name) {
    dos::set_attributes(name.c_str(), 0);
    dos::remove(name.c_str());
}

// BRISxxxx.EXT in `folder`, the digits from `number`.
std::string name_in_folder(const std::string& folder, std::uint16_t number, const char* extension) {
    std::string name = folder + "BRIS";
    for (int shift = 12; shift >= 0; shift -= 4) {
        name += "0123456789ABCDEF"[(number >> shift) & 0x0F];
    }
    return name + '.' + extension;
}

constexpr int name_attempts = 32;

// Whether standard output goes to the file `output` names (canonically `target`): it is a file,
// not a device, on the same drive, and the file of that name is as long as standard output and
// ends in the bytes that this run has written to standard output.
bool console_writes_to(const file_handle& console, const file_name& output,
                       const std::string& target) {
    std::uint16_t information = 0;
    const std::uint32_t count = console_written.count;
    if (count == 0 || !dos::device_information(console.handle, information) ||
        (information & dos::device_is_character_device) != 0 ||
        static_cast<char>('A' + (information & dos::device_drive_mask)) != target[0]) {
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

}  // namespace

file_name make_file_name(const std::string& typed) {
    const bool whole = typed.size() <= longest_name && typed.find('\0') == std::string::npos;
    return file_name{typed, whole ? typed : native_name()};
}

file_handle standard_input() {
    return file_handle{standard_input_handle, {}};
}

file_handle standard_output() {
    return file_handle{standard_output_handle, {}};
}

byte_source file_source(file_handle& file) {
    return byte_source{read_file, &file};
}

byte_sink file_sink(file_handle& file) {
    return byte_sink{write_file, &file};
}

// DOS opens no folder as a file.
bool open_for_reading(const file_name& name, file_handle& file) {
    if (name.native.empty() || !dos::open(name.native.c_str(), read_only_access, file.handle)) {
        return false;
    }
    file.true_name = is_device(file.handle) ? std::string() : canonical_name(name.native);
    return true;
}

// DOS empties no read-only file, but not every system that serves DOS calls says so (DOSBox's
// FAT drives do empty it): the attribute is looked at first.
bool open_for_writing(const file_name& name, file_handle& file) {
    std::uint16_t attributes = 0;
    return !name.native.empty() &&
           !(dos::get_attributes(name.native.c_str(), attributes) &&
             (attributes & dos::attribute_read_only) != 0) &&
           dos::create(name.native.c_str(), file.handle);
}

bool close_file(file_handle& file) {
    const int handle = file.handle;
    file.handle = -1;
    return handle < 0 || dos::close(handle);
}

// DOS has no pipes: `|` on its command line goes through temporary files.
bool names_one_pipe(const file_name&, const file_name&) {
    return false;
}

output_relation relate_output(const file_handle& input, const file_name& output,
                              const file_handle& console) {
    const std::string target = canonical_name(output.native);
    if (target.empty()) {
        return output_relation::other_file;
    }
    if (target == input.true_name) {
        return output_relation::input_file;
    }
    if (console_writes_to(console, output, target)) {
        return output_relation::console_file;
    }
    return output_relation::other_file;
}

// The new file is made in the old one's folder with 5Bh, which takes no name that exists.
bool open_replacement(const file_name& output, replacement& result) {
    result.target = canonical_name(output.native);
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
    const std::string folder = result.target.substr(0, result.target.rfind('\\') + 1);
    const std::uint16_t seed = dos::clock_ticks();
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        result.temporary =
            name_in_folder(folder, static_cast<std::uint16_t>(seed + attempt * 0x9E37), "$$$");
        if (result.temporary.size() > longest_name) {
            return false;
        }
        std::uint16_t error = 0;
        if (dos::create_new(result.temporary.c_str(), result.file.handle, error)) {
            return true;
        }
        if (error != dos::error_file_exists) {
            return false;
        }
    }
    return false;
}

// The old file's bytes keep a name throughout: it is renamed aside, the new file takes its name,
// and only then is the old one deleted. The new file gets the old one's hidden and system bits,
// and the archive bit, which DOS sets on every file it writes.
bool commit_replacement(replacement& pending) {
    const char* const temporary = pending.temporary.c_str();
    const char* const target = pending.target.c_str();
    if (!close_file(pending.file) ||
        !dos::set_attributes(temporary, pending.attributes | dos::attribute_archive)) {
        remove_file(pending.temporary);
        return false;
    }
    const std::string folder = pending.target.substr(0, pending.target.rfind('\\') + 1);
    const std::uint16_t seed = dos::clock_ticks();
    std::string aside;
    for (int attempt = 0; aside.empty() && attempt < name_attempts; ++attempt) {
        const std::string name =
            name_in_folder(folder, static_cast<std::uint16_t>(seed + attempt * 0x9E37), "OLD");
        if (name.size() <= longest_name && dos::rename(target, name.c_str())) {
            aside = name;
        }
    }
    if (aside.empty()) {
        remove_file(pending.temporary);
        return false;
    }
    if (!dos::rename(temporary, target)) {
        dos::rename(aside.c_str(), target);
        remove_file(pending.temporary);
        return false;
    }
    remove_file(aside);
    return true;
}

void abandon_replacement(replacement& pending) {
    close_file(pending.file);
    remove_file(pending.temporary);
}

}  // namespace brisol
