// Reads and writes on a handle, in the shape of a byte source and sink: a file's or a pipe's bytes
// as they are, and a console's text in UTF-16, handed on and taken as UTF-8.
#pragma once

#include <windows.h>

#include <cstddef>

namespace brisol {

bool is_console(HANDLE handle);

// Each takes the file_handle as its context.
std::ptrdiff_t read_file(void* context, unsigned char* buffer, std::size_t size);
bool write_file(void* context, const unsigned char* data, std::size_t size);
std::ptrdiff_t read_console(void* context, unsigned char* buffer, std::size_t size);
bool write_console(void* context, const unsigned char* data, std::size_t size);

}  // namespace brisol
