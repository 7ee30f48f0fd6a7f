// Handles, and the identity of the file a handle holds: the volume serial number and file ID that
// tell one file from another, as device and inode numbers do elsewhere.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "native_file.hpp"

namespace brisol {

// As on other systems, an open file does not stop others from reading, writing, renaming or
// deleting it.
inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline HANDLE native(const file_handle& file) {
    return static_cast<HANDLE>(file.handle);
}

// Opens a file by name, shared for everything.
HANDLE open_handle(const std::wstring& name, DWORD access, DWORD disposition, DWORD flags);
// Gives `file` the handle, or none for INVALID_HANDLE_VALUE; whether it got one.
bool adopt(HANDLE handle, file_handle& file);
// Closes a handle held apart from a file_handle, if one is held.
void close_held(void*& handle);

// Whether a handle holds a file on a disk; none when the system cannot tell.
std::optional<bool> on_disk(HANDLE handle);
bool file_id(HANDLE handle, file_identity& identity);
// The identity of a file on a disk; false for a console, a pipe or a device, and when the system
// cannot tell.
bool disk_file_identity(HANDLE handle, file_identity& identity);
// The identity of the file a name opens, links followed.
bool named_file_identity(const std::wstring& name, file_identity& identity);

bool same_id(const file_identity& one, const file_identity& other);
// For what the run replaces: both serials known, and equal.
bool same_file(const file_identity& one, const file_identity& other);
// For what the run refuses to do to a file: a file whose serial is unknown is taken for any file
// with its ID, since refusing loses nothing.
bool may_be_same_file(const file_identity& one, const file_identity& other);
// Whether `input` may be the file `opened`, whose `stream` a name opens: unless the system tells
// that it is another file, it may.
bool may_be_input(const file_handle& input, const file_identity& opened,
                  const std::wstring& stream);

}  // namespace brisol
