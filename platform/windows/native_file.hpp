// The file layer's types on Windows.
#pragma once

#include <cstddef>
#include <string>

#include "text_stream.hpp"

namespace brisol {

inline constexpr std::size_t file_buffer_size = default_buffer_size;
// A name read at a prompt is kept whole, however long.
inline constexpr std::size_t longest_typed_name = static_cast<std::size_t>(-1);

// UTF-16, the form every Windows call that takes a name understands whatever the code page.
using native_name = std::wstring;

struct file_handle {
    void* handle = nullptr;  // a HANDLE; null when none is open
};

struct replacement {
    file_handle file;
    std::wstring temporary;  // beside `target`, which it replaces
    std::wstring target;
};

}  // namespace brisol
