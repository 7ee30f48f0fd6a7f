// The file layer's types on POSIX systems.
#pragma once

#include <cstddef>
#include <string>

#include "text_stream.hpp"

namespace brisol {

inline constexpr std::size_t file_buffer_size = default_buffer_size;
// A name read at a prompt is kept whole, however long.
inline constexpr std::size_t longest_typed_name = static_cast<std::size_t>(-1);

// The bytes as given: a POSIX name is bytes.
using native_name = std::string;

struct file_handle {
    int descriptor = -1;
};

struct replacement {
    file_handle file;
    std::string temporary;  // beside `target`, which it replaces
    std::string target;
};

}  // namespace brisol
