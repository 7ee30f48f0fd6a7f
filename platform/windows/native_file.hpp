// The file layer's types on Windows.
#pragma once

#include <string>

namespace brisol {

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
