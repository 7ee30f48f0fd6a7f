// Handles and the identity of what they hold.
//
// Its parts:
//   handles     opened by name, adopted by a file_handle, closed
//   identity    what kind of file a handle holds, and its volume serial number and file ID
//   comparing   one file or two, with a serial known or not, and whether a file may be the input
#include "identity.hpp"

#include <cstring>

#include "names.hpp"
#include "system_calls.hpp"

namespace brisol {

// ---- Handles ------------------------------------------------------------------------------------

HANDLE open_handle(const std::wstring& name, DWORD access, DWORD disposition, DWORD flags) {
    return win32.CreateFileW(name.c_str(), access, share_all, nullptr, disposition, flags, nullptr);
}

bool adopt(HANDLE handle, file_handle& file) {
    file.handle = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    return file.handle != nullptr;
}

void close_held(void*& handle) {
    if (handle != nullptr) {
        win32.CloseHandle(static_cast<HANDLE>(handle));
        handle = nullptr;
    }
}

// ---- Identity -----------------------------------------------------------------------------------

std::optional<bool> on_disk(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    // FILE_TYPE_UNKNOWN is also the type of a file that is neither a disk file, a character
    // device nor a pipe.
    ::SetLastError(NO_ERROR);
    const DWORD type = win32.GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) {
        return std::nullopt;
    }
    return type == FILE_TYPE_DISK;
}

bool file_id(HANDLE handle, file_identity& identity) {
    FILE_ID_INFO id{};
    if (win32.GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        static_assert(sizeof id.FileId.Identifier == 2 * sizeof identity.id_low);
        identity.volume = id.VolumeSerialNumber;
        std::memcpy(&identity.id_low, id.FileId.Identifier, sizeof identity.id_low);
        std::memcpy(&identity.id_high, id.FileId.Identifier + sizeof identity.id_low,
                    sizeof identity.id_high);
        return true;
    }
    // Before Windows 8, and on file systems without 128-bit file IDs.
    BY_HANDLE_FILE_INFORMATION information{};
    if (!win32.GetFileInformationByHandle(handle, &information)) {
        return false;
    }
    identity.volume = information.dwVolumeSerialNumber;
    identity.id_low = static_cast<unsigned long long>(information.nFileIndexHigh) << 32 |
                      information.nFileIndexLow;
    identity.id_high = 0;
    return true;
}

// Windows resolves `.`, `..` and letter case in the name itself; the volume serial number and
// the file ID then identify the file. Only a file on a disk counts: a console or a pipe named
// twice is not one file to rewrite.
bool disk_file_identity(HANDLE handle, file_identity& identity) {
    return on_disk(handle) == true && file_id(handle, identity);
}

bool named_file_identity(const std::wstring& name, file_identity& identity) {
    const HANDLE handle = open_handle(name, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    const bool known = disk_file_identity(handle, identity);
    if (handle != INVALID_HANDLE_VALUE) {
        win32.CloseHandle(handle);
    }
    return known;
}

// ---- Comparing ----------------------------------------------------------------------------------

bool same_id(const file_identity& one, const file_identity& other) {
    return one.id_low == other.id_low && one.id_high == other.id_high;
}

bool same_file(const file_identity& one, const file_identity& other) {
    return one.volume != 0 && one.volume == other.volume && same_id(one, other);
}

bool may_be_same_file(const file_identity& one, const file_identity& other) {
    return (one.volume == other.volume || one.volume == 0 || other.volume == 0) &&
           same_id(one, other);
}

bool may_be_input(const file_handle& input, const file_identity& opened,
                  const std::wstring& stream) {
    const std::optional<bool> disk = on_disk(native(input));
    if (!disk.has_value()) {
        return true;
    }
    file_identity read{};
    return *disk && (!file_id(native(input), read) ||
                     (may_be_same_file(opened, read) && equal_but_case(stream, input.stream)));
}

}  // namespace brisol
