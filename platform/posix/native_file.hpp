// The file layer's types on POSIX systems.
#pragma once

#include <string>

namespace brisol {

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
