// The file layer's types over memory (memory_files.hpp).
#pragma once

#include <cstddef>
#include <string>

#include "memory_files.hpp"
#include "text_stream.hpp"

namespace brisol {

inline constexpr std::size_t file_buffer_size = default_buffer_size;
// A name read at a prompt is kept whole, however long.
inline constexpr std::size_t longest_typed_name = static_cast<std::size_t>(-1);

using native_name = std::string;

struct file_handle {
    std::string* bytes = nullptr;  // the file's or the standard stream's; null when none is open
    std::string name;              // the file's key; empty for a standard stream
    std::size_t position = 0;      // where a file opened for reading is read next
    bool writing = false;          // written by appending; otherwise read
};

// The new file has a name of its own in the map until it takes the place of `target`.
struct replacement {
    file_handle file;
    std::string target;
    std::string temporary;
};

}  // namespace brisol
