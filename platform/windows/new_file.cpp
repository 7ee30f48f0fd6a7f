// The new file beside the old one.
//
// Its parts:
//   the delete mark   what removes the new file, whenever the run ends, until it is in place
//   making it         a name of its own in the held folder, the mark, the old file's creation time
//   removing it       by its identity, or by a name that holds nothing else
#include "new_file.hpp"

#include <string>

#include "file_io.hpp"
#include "identity.hpp"
#include "security.hpp"
#include "system_calls.hpp"

namespace brisol {

// ---- The delete mark ----------------------------------------------------------------------------

bool set_delete_disposition(HANDLE handle, bool remove) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove;
    return win32.SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                            sizeof disposition);
}

std::wstring leaf_of(const std::wstring& path) {
    return path.substr(path.rfind(L'\\') + 1);
}

// ---- Making it ----------------------------------------------------------------------------------

namespace {

unsigned name_seed() {
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    return static_cast<unsigned>(now.LowPart) ^ ::GetCurrentProcessId() << 16;
}

// Gives the new file a name of its own beside the old one, by `make` (which creates it under
// the leaf it is given), trying names until one is free.
template <typename Make>
bool under_new_name(replacement& pending, Make make) {
    const std::wstring folder = pending.target.substr(0, pending.target.rfind(L'\\') + 1);
    unsigned seed = name_seed();
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        const std::wstring leaf = L".brisol-" + std::to_wstring(seed >> 8);
        pending.temporary = folder + leaf;
        if (make(leaf)) {
            return true;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    return false;
}

}  // namespace

// Made with the old file's access rules, and marked for deletion at once: from then on a run that
// is killed leaves nothing of it. FileBasicInfo's times of 0 are left as they are.
bool make_new_file(replacement& pending, DWORD attributes, LARGE_INTEGER created) {
    access_rules rules;
    if (!rules.take(static_cast<HANDLE>(pending.original))) {
        return false;
    }
    const HANDLE folder = static_cast<HANDLE>(pending.folder);
    if (!under_new_name(pending, [&](const std::wstring& leaf) {
            return adopt(make_in_folder(folder, leaf, GENERIC_WRITE | DELETE, attributes,
                                        rules.descriptor()),
                         pending.file);
        })) {
        return false;
    }
    const HANDLE handle = native(pending.file);
    if (!set_delete_disposition(handle, true)) {
        close_file(pending.file);
        win32.DeleteFileW(pending.temporary.c_str());
        return false;
    }
    FILE_BASIC_INFO times{};
    times.CreationTime = created;
    return win32.SetFileInformationByHandle(handle, FileBasicInfo, &times, sizeof times) &&
           disk_file_identity(handle, pending.new_identity);
}

// ---- Removing it --------------------------------------------------------------------------------

namespace {

// The new file, opened with DELETE access by the name it has now; null if the name finds another
// file. In one folder, the file ID tells one file.
HANDLE open_new_file(const replacement& pending) {
    const HANDLE handle =
        open_in_folder(static_cast<HANDLE>(pending.folder), leaf_of(pending.temporary),
                       DELETE | FILE_READ_ATTRIBUTES, share_all);
    file_identity identity{};
    if (disk_file_identity(handle, identity) && same_id(identity, pending.new_identity)) {
        return handle;
    }
    if (handle != INVALID_HANDLE_VALUE) {
        win32.CloseHandle(handle);
    }
    return nullptr;
}

}  // namespace

// By its identity; by that name alone should that fail, unless the name is known to hold
// another file.
void remove_new_file(const replacement& pending) {
    const HANDLE left = open_new_file(pending);
    const bool removed = left != nullptr && set_delete_disposition(left, true);
    if (left != nullptr) {
        win32.CloseHandle(left);
    }
    file_identity found{};
    if (!removed &&
        !(named_file_identity(pending.temporary, found) && !same_id(found, pending.new_identity))) {
        win32.DeleteFileW(pending.temporary.c_str());
    }
}

}  // namespace brisol
