// Holding the old file and its folder, checking the old file, and the rename by handle.
//
// Its parts:
//   the old file   held open in its held folder, its status, checked again at the commit
//   the rename     of the new file's handle over the old file's name in that folder, in one step
#include "commit.hpp"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "identity.hpp"
#include "new_file.hpp"
#include "security.hpp"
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

bool same_status(const file_status& one, const file_status& other) {
    return one.size == other.size && one.written == other.written && one.changed == other.changed;
}

HANDLE held(void* handle) {
    return static_cast<HANDLE>(handle);
}

}  // namespace

// The folder, held open for listing and shared for nothing but reading and writing, can be
// neither renamed nor removed by any program of Windows until the commit: the old file and the
// new one are named in it, by its handle, wherever it is. (Under Wine, a Linux program can still
// move it; opened by the folder's handle, a file is found in the folder held all the same.)
// Held open for reading and shared for nothing but reading, the old file can be neither written
// nor renamed nor deleted by any program of Windows until the commit (the sharing rules count
// only handles that reach the data, and a view of it mapped for writing). The hold fails while
// another program has the file open so, or mapped for writing: that program could change it at
// any time, and Windows may record such a write in the file's times only once it is closed.
// What the hold does not stop, a program of another system that shares the folder or, under
// Wine, of Linux, shows in the file's size and times, looked at once more at the commit.
bool hold_original(HANDLE input, replacement& pending) {
    const std::wstring folder = pending.target.substr(0, pending.target.rfind(L'\\') + 1);
    const HANDLE folder_handle = win32.CreateFileW(
        folder.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder_handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    pending.folder = folder_handle;
    const std::wstring leaf = leaf_of(pending.target);
    if (!may_write(folder_handle, leaf)) {
        return false;
    }
    const HANDLE handle = open_in_folder(folder_handle, leaf, GENERIC_READ, FILE_SHARE_READ);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    pending.original = handle;
    return is_same_file(handle, input) && read_status(handle, pending.input_status);
}

// Another file may have taken the name meanwhile (the old one renamed away by what the held
// handle does not stop: another system sharing the folder, or under Wine a Linux program): it is
// not the file this run read, and stays as it is. The old file is as the run found it once it
// held it, neither grown, cut nor written to since: what another program wrote would otherwise
// be lost with it. Found so, it is held anew, shared for deleting too: with POSIX semantics,
// the rename then replaces it while no program of Windows can open it to write.
bool original_unchanged(replacement& pending) {
    const HANDLE folder = held(pending.folder);
    const HANDLE again = open_in_folder(folder, leaf_of(pending.target), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (again == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (!is_same_file(again, held(pending.original))) {
        win32.CloseHandle(again);
        return false;
    }
    close_held(pending.original);
    pending.original = again;
    file_status now{};
    pending.input_changed = !read_status(again, now) || !same_status(now, pending.input_status);
    return !pending.input_changed;
}

// ---- The rename ---------------------------------------------------------------------------------

namespace {

// FileRenameInformationEx, and the flag of a volume that takes it with POSIX semantics, which
// these headers do not name.
constexpr auto file_rename_information_ex = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr DWORD supports_posix_unlink_rename = 0x400;

bool renames_with_posix_semantics(HANDLE folder) {
    DWORD flags = 0;
    return win32.GetVolumeInformationByHandleW(folder, nullptr, 0, nullptr, nullptr, &flags,
                                               nullptr, 0) &&
           (flags & supports_posix_unlink_rename) != 0;
}

// Renames the open file, whatever its name is by now, over the file `leaf` names in the folder
// `folder` holds, in one step. With POSIX semantics, where the file system has them (NTFS since
// Windows 10 1607; not Wine), the old file may be held open, shared for deleting; without, by no
// handle at all.
bool rename_in_folder(HANDLE file, HANDLE folder, const std::wstring& leaf, bool posix_semantics) {
    const std::size_t name_size = leaf.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_size);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    if (posix_semantics) {
        rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    } else {
        rename->ReplaceIfExists = TRUE;
    }
    rename->RootDirectory = folder;
    rename->FileNameLength = static_cast<DWORD>(name_size);
    std::copy(leaf.begin(), leaf.end(), rename->FileName);
    IO_STATUS_BLOCK done{};
    return NT_SUCCESS(win32.NtSetInformationFile(
        file, &done, rename, static_cast<ULONG>(buffer.size()),
        posix_semantics ? file_rename_information_ex : FileRenameInformation));
}

// Why a rename was refused: another program has the old file open to write it (or to delete
// it), or has changed it, which is news of the input; anything else is a failed write.
bool changed_elsewhere(const replacement& pending) {
    const HANDLE again = open_in_folder(held(pending.folder), leaf_of(pending.target), GENERIC_READ,
                                        FILE_SHARE_READ);
    if (again == INVALID_HANDLE_VALUE) {
        return ::GetLastError() == ERROR_SHARING_VIOLATION;
    }
    file_identity found{};
    file_status now{};
    const bool changed = file_id(again, found) && same_id(found, pending.identity) &&
                         read_status(again, now) && !same_status(now, pending.input_status);
    win32.CloseHandle(again);
    return changed;
}

}  // namespace

// One rename puts the new file in place of the old one: the name holds the old bytes or the new
// ones at every moment, whenever the run is killed. Only in the instant between the new file's
// mark for deletion being lifted and the rename does a killed run leave it beside the old one,
// whole. Windows refuses the rename while another program holds the old file open (with POSIX
// semantics, only where that program does not share it for deleting); without POSIX semantics
// this run's own hold must go first, and a program of Windows that opens the old file in the
// instant before the rename makes it fail.
bool put_in_place(replacement& pending) {
    const HANDLE file = native(pending.file);
    const HANDLE folder = held(pending.folder);
    const std::wstring leaf = leaf_of(pending.target);
    const bool posix_semantics = renames_with_posix_semantics(folder);
    if (!posix_semantics) {
        close_held(pending.original);
    }
    if (!set_delete_disposition(file, false)) {
        return false;
    }
    bool renamed = rename_in_folder(file, folder, leaf, posix_semantics);
    if (!renamed && posix_semantics) {
        close_held(pending.original);
        renamed = rename_in_folder(file, folder, leaf, false);
    }
    close_held(pending.original);
    if (renamed) {
        return true;
    }
    pending.input_changed = changed_elsewhere(pending);
    if (!set_delete_disposition(file, true)) {
        close_file(pending.file);
        remove_new_file(pending);
    }
    return false;
}

}  // namespace brisol
