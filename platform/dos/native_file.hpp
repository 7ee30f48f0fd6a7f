// The file layer's types on DOS, where code, data, heap and stack share one 64 KiB segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "text_stream.hpp"

namespace brisol {

// A few sectors per DOS call; the input's and the output's buffers and the console's small ones
// take about 10 KiB of the heap (platform/dos/com.ld).
inline constexpr std::size_t file_buffer_size = 4 * 1024;
// A word typed at a prompt is kept to its first 128 characters, one more than DOS takes whole in
// a name, so a word cut there never opens the file that its first characters would name.
inline constexpr std::size_t longest_typed_name = 128;

// The bytes as typed, in the code page of the console, as DOS takes them; empty for a name that
// DOS cannot take whole, which then opens nothing.
using native_name = std::string;

// What was written to a file, by which it is read back: the count of bytes and Fletcher's two
// sums of them (modulo 2^32), which a lost, changed or moved block of bytes changes.
struct written_bytes {
    std::uint32_t count = 0;
    std::uint32_t sum = 0;
    std::uint32_t sum_of_sums = 0;

    bool operator==(const written_bytes&) const = default;
};

struct file_handle {
    int handle = -1;        // a DOS handle; -1 when none is open
    written_bytes written;  // through this handle
    // Not every system that serves DOS calls reports what a write did: DOSBox's FAT drives give
    // the first bytes of a file that holds none to the directory's sectors when the disk has no
    // free cluster, and its host folders report a write that the full disk turned down as done.
    // So a first write to a file that may be empty is made only where its drive shows a free
    // cluster...
    bool check_first_cluster = false;
    // ... and a file this run writes from empty is read back by this name once closed: it must
    // hold what was written.
    native_name read_back_name;
    // A file that may have changed but cannot be written: every write and the close fail.
    bool failed = false;
};

struct replacement {
    file_handle file;
    std::string temporary;         // in the folder of `target`, which it replaces
    std::string target;            // the output's name as given: the whole name from the root
                                   // may be too long for the system
    std::uint16_t attributes = 0;  // the old file's hidden and system bits, which the new one
                                   // is made with
    bool direct = false;  // no new file could be made: `file` is the output itself, emptied
};

}  // namespace brisol
