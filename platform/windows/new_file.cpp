// The new file beside the old one.
//
// Its parts:
//   the delete mark   what removes the new file, whenever the run ends, until it is in place
//   making it         a name of its own, the mark, the old file's access rules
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

// ---- Making it ----------------------------------------------------------------------------------

namespace {

unsigned name_seed() {
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    return static_cast<unsigned>(now.LowPart) ^ ::GetCurrentProcessId() << 16;
}

// Gives the new file a name of its own beside the old one, by `make` (which creates it under
// pending.temporary with CREATE_NEW), trying names until one is free.
template <typename Make>
bool under_new_name(replacement& pending, Make make) {
    const std::wstring folder = pending.target.substr(0, pending.target.rfind(L'\\') + 1);
    unsigned seed = name_seed();
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        pending.temporary = folder + L".brisol-" + std::to_wstring(seed >> 8);
        if (make()) {
            return true;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    return false;
}

}  // namespace

// Marked for deletion at once: from then on a run that is killed leaves nothing of it.
bool make_new_file(replacement& pending, DWORD attributes) {
    constexpr DWORD access = GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC;
    if (!under_new_name(pending, [&pending, attributes] {
            return adopt(open_handle(pending.temporary, access, CREATE_NEW, attributes),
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
    return disk_file_identity(handle, pending.new_identity) &&
           keep_access_rules(static_cast<HANDLE>(pending.original), handle);
}

// ---- Removing it --------------------------------------------------------------------------------

namespace {

// The new file, opened with DELETE access by the name it has now; null if the name finds another
// file.
HANDLE open_new_file(const replacement& pending) {
    const HANDLE handle = open_handle(pending.temporary, DELETE | FILE_READ_ATTRIBUTES,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    file_identity identity{};
    if (disk_file_identity(handle, identity) && same_file(identity, pending.new_identity)) {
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
