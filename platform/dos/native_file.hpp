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

struct file_handle {
    int handle = -1;            // a DOS handle; -1 when none is open
    std::uint32_t written = 0;  // the bytes written through it
    // A file this run writes from empty: its name, by which close_file() checks that its size is
    // `written`. Not every system that serves DOS calls reports a write that a full disk cut
    // short (DOSBox's host folders do not).
    native_name size_check_name;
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
