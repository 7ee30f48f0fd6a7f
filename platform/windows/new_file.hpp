// The new file of a replacement: made beside the old one under a name of its own, and removed
// once its last handle closes until it is put in place.
#pragma once

#include <windows.h>

#include <string>

#include "native_file.hpp"

namespace brisol {

// A file open with DELETE access is removed once its last handle closes, however the process
// ends, TerminateProcess included, while its delete disposition is set.
bool set_delete_disposition(HANDLE handle, bool remove);
// The last part of a path in the \\?\ form: the name of its file in its folder.
std::wstring leaf_of(const std::wstring& path);
// Makes pending.file in the folder held as pending.folder, beside pending.target, with
// `attributes`, the creation time `created` and the access rules of the old file, held as
// pending.original, and sets its delete disposition.
bool make_new_file(replacement& pending, DWORD attributes, LARGE_INTEGER created);
// Removes the new file, closed by now, still under its own name.
void remove_new_file(const replacement& pending);

}  // namespace brisol
