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
// Opens the file `leaf` names in the folder `folder` holds, wherever that folder is by now,
// taking the name as it stands (as the \\?\ form does) and a link there as the link itself; no
// folder opens. INVALID_HANDLE_VALUE on failure, with the error for GetLastError.
HANDLE open_in_folder(HANDLE folder, const std::wstring& leaf, DWORD access, DWORD sharing);
// Makes that file, shared for everything, with `attributes` and the access rules of `security`
// (none: the folder's); ERROR_FILE_EXISTS where the name is taken.
HANDLE make_in_folder(HANDLE folder, const std::wstring& leaf, DWORD access, DWORD attributes,
                      void* security);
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
// Both serials known, and equal, with the same ID.
bool same_file(const file_identity& one, const file_identity& other);

// Whether two handles, each open for reading or writing, hold one file on a disk. The IDs tell
// two files apart; equal IDs are one file where both serials are known and equal. Elsewhere
// (Wine gives one file another serial on each drive its name is on, and a serial of 0 on a file
// system mounted apart, where another file system's file may have the same ID) a lock taken
// through one handle stands in the way of the other's only if they hold one file; unknown when
// neither tells.
enum class sameness { different, same, unknown };
sameness compare_files(HANDLE one, HANDLE other);
// For what the run replaces: surely one file.
inline bool is_same_file(HANDLE one, HANDLE other) {
    return compare_files(one, other) == sameness::same;
}
// For what the run refuses to do to a file, since refusing loses nothing: one file unless shown
// to be two.
inline bool may_be_same_file(HANDLE one, HANDLE other) {
    return compare_files(one, other) != sameness::different;
}
// Whether `input` may be the file `opened` holds, whose `stream` a name opens: unless the system
// tells that it is another file, it may.
bool may_be_input(const file_handle& input, HANDLE opened, const std::wstring& stream);
// Whether standard output may write to the file `opened` holds.
bool may_be_standard_output(HANDLE opened);

}  // namespace brisol
