// The file layer's types on POSIX systems.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "text_stream.hpp"

namespace brisol {

inline constexpr std::size_t file_buffer_size = default_buffer_size;
// A name read at a prompt is kept whole, however long.
inline constexpr std::size_t longest_typed_name = static_cast<std::size_t>(-1);

// The bytes as given: a POSIX name is bytes.
using native_name = std::string;

namespace posix {
struct write_behind_stream;
}

struct file_handle {
    int descriptor = -1;
    // The thread and chunks of a large output file written behind (write_behind.hpp).
    posix::write_behind_stream* behind = nullptr;
};

// The new file takes the place of `leaf` in the open `folder`. It has a name there, `temporary`,
// only while `named`: made unnamed where the system allows (Linux's O_TMPFILE), it is named just
// before it replaces the old file, so a run that dies leaves nothing behind. `input` is a
// descriptor of the file it replaces, the open input, whose status when the run opened it is
// `input_status`; `lease`, where there is one, is another descriptor of it, opened anew so that it
// holds a read lease of this process's alone from then on (Linux), which any open of the file for
// writing breaks. `taken_status` is the input's status when the new
// file took its owner, mode and attributes, `new_file_status` the new file's once it was written;
// `input_changed` tells that it changed before the new file took its place.
struct replacement {
    file_handle file;
    int folder = -1;
    std::string leaf;
    char temporary[16] = {};
    bool named = false;
    int input = -1;
    struct stat input_status {};
    int lease = -1;
    struct stat taken_status {};
    struct stat new_file_status {};
    bool input_changed = false;
};

}  // namespace brisol
