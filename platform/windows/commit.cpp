// Holding the old file, checking it, and the rename by handle.
//
// Its parts:
//   the old file   held open, its status, checked again at the commit
//   the rename     of the new file's handle over the old file's name, in one step
#include "commit.hpp"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "identity.hpp"
#include "new_file.hpp"
#include "system_calls.hpp"

namespace brisol {

// ---- The old file -------------------------------------------------------------------------------

namespace {

bool read_status(HANDLE handle, file_status& status) {
    FILE_STANDARD_INFO standard{};
    FILE_BASIC_INFO basic{};
    if (!win32.GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
        !win32.GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    status.size = standard.EndOfFile.QuadPart;
    status.written = basic.LastWriteTime.QuadPart;
    status.changed = basic.ChangeTime.QuadPart;
    return true;
}

}  // namespace

// Held open for reading and shared for nothing but reading, the old file can be neither written
// nor renamed nor deleted by any program of Windows until the commit (the sharing rules count
// only handles that reach the data, and a view of it mapped for writing). The hold fails while
// another program has the file open so, or mapped for writing: that program could change it at
// any time, and Windows may record such a write in the file's times only once it is closed.
// What the hold does not stop, a program of another system that shares the folder or, under
// Wine, of Linux, shows in the file's size and times, looked at once more at the commit.
bool hold_original(replacement& pending) {
    const HANDLE handle = win32.CreateFileW(pending.target.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    pending.original = handle;
    file_identity identity{};
    return disk_file_identity(handle, identity) && same_file(identity, pending.identity) &&
           read_status(handle, pending.input_status);
}

// Another file may have taken the name meanwhile (the old one renamed away by what the held
// handle does not stop: another system sharing the folder, or under Wine a Linux program): it is
// not the file this run read, and stays as it is. The old file is as the run found it once it
// held it, neither grown, cut nor written to since: what another program wrote would otherwise
// be lost with it.
bool original_unchanged(replacement& pending) {
    file_identity found{};
    if (!named_file_identity(pending.target, found) || !same_file(found, pending.identity)) {
        return false;
    }
    file_status now{};
    const file_status& before = pending.input_status;
    pending.input_changed = !read_status(static_cast<HANDLE>(pending.original), now) ||
                            now.size != before.size || now.written != before.written ||
                            now.changed != before.changed;
    return !pending.input_changed;
}

// ---- The rename ---------------------------------------------------------------------------------

namespace {

// FileRenameInfoEx, which these headers declare only for a later _WIN32_WINNT than the build's.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames the open file, whatever its name is by now, over the file `path` names, in one step;
// `path` is in the \\?\ form. With POSIX semantics, where the file system has them (NTFS since
// Windows 10 1607; not Wine), the old file may be held open elsewhere, shared for deleting;
// without, by no handle at all.
bool rename_open_file(HANDLE handle, const std::wstring& path, bool posix_semantics) {
    const std::size_t name_size = path.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_size);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    if (posix_semantics) {
        rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    } else {
        rename->ReplaceIfExists = TRUE;
    }
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_size);
    std::copy(path.begin(), path.end(), rename->FileName);
    return win32.SetFileInformationByHandle(handle,
                                            posix_semantics ? file_rename_info_ex : FileRenameInfo,
                                            rename, static_cast<DWORD>(buffer.size()));
}

}  // namespace

// One rename puts the new file in place of the old one: the name holds the old bytes or the new
// ones at every moment, whenever the run is killed. Only in the instant between the new file's
// mark for deletion being lifted and the rename does a killed run leave it beside the old one,
// whole. Windows refuses the rename while another program holds the old file open (with POSIX
// semantics, only where that program does not share it for deleting).
bool put_in_place(replacement& pending) {
    const HANDLE file = native(pending.file);
    if (!set_delete_disposition(file, false)) {
        return false;
    }
    if (rename_open_file(file, pending.target, true) ||
        rename_open_file(file, pending.target, false)) {
        return true;
    }
    if (!set_delete_disposition(file, true)) {
        close_file(pending.file);
        remove_new_file(pending);
    }
    return false;
}

}  // namespace brisol
