// Standard output as a file (`>LOG.TXT`): whether it may take its first bytes, and whether it is
// the output file. DOS names no file by its handle, so the only sign is in the bytes: a file
// that ends in what this run has written to standard output, and is as long as standard output.
#include <cstring>

#include "layer.hpp"

namespace brisol::dos {

namespace {

// What this run has written to standard output: how much, and the first bytes of it. It is the
// process's, as handle 1 is: every file_handle on that handle records here, and the check of the
// output reads it later in the run.
struct console_record {
    std::uint32_t count;
    unsigned char first[256];
};
console_record console_written;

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

}  // namespace

void record_console_text(const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i, ++console_written.count) {
        if (console_written.count < sizeof console_written.first) {
            console_written.first[console_written.count] = data[i];
        }
    }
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

bool console_may_write_to(const file_handle& console, const file_name& output) {
    return where_console_writes(console, output) != console_target::elsewhere;
}

}  // namespace brisol::dos
