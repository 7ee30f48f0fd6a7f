// Files and the standard streams as byte sources and sinks, always in binary mode: the text
// translation belongs to text_reader and text_writer alone.
//
// Each function reports failure by its result and never prints; the driver words the messages.
#pragma once

#include <filesystem>
#include <system_error>

#include "text_stream.hpp"

namespace brisol {

struct file_handle {
    int descriptor = -1;
};

// A file name as the user gave it, as bytes, made into a path of this system. On Windows the
// bytes are taken as UTF-8.
std::filesystem::path path_from_name(const std::string& name);
#ifdef _WIN32
// A command-line argument as Windows passes it (UTF-16), as the UTF-8 bytes of a name.
std::string name_from_argument(const wchar_t* argument);
#endif

file_handle standard_input();
file_handle standard_output();

// Opens an existing file for reading. A directory does not open.
bool open_for_reading(const std::filesystem::path& name, file_handle& file);
// Opens a file for writing, creating it or emptying it.
bool open_for_writing(const std::filesystem::path& name, file_handle& file);
// Whether the named file could be opened for writing; it is left unchanged.
bool is_writable(const std::filesystem::path& name);
// Creates a new file that did not exist, with the given permission bits, for writing.
bool create_new_file(const std::filesystem::path& name, std::filesystem::perms permissions,
                     file_handle& file);
// Makes the written bytes durable before the file takes the place of another.
bool sync_file(file_handle& file);
bool close_file(file_handle& file);

// The file a name resolves to, every link followed, spelt as the system spells it.
std::filesystem::path resolved_path(const std::filesystem::path& name, std::error_code& error);

// Whether the open file is a regular file and the named one is that same file (by identity,
// not by spelling).
bool names_open_file(const file_handle& file, const std::filesystem::path& name);

byte_source file_source(file_handle& file);
byte_sink file_sink(file_handle& file);

}  // namespace brisol
