// Handles and the identity of what they hold.
//
// Its parts:
//   handles     opened by name or in a folder's handle, adopted by a file_handle, closed
//   identity    what kind of file a handle holds, and its volume serial number and file ID
//   comparing   one file or two, by identity or by a lock, and whether a file may be the input or
//               standard output's
#include "identity.hpp"

#include <cstring>

#include "names.hpp"
#include "system_calls.hpp"

namespace brisol {

// ---- Handles ------------------------------------------------------------------------------------

HANDLE open_handle(const std::wstring& name, DWORD access, DWORD disposition, DWORD flags) {
    return win32.CreateFileW(name.c_str(), access, share_all, nullptr, disposition, flags, nullptr);
}

namespace {

constexpr NTSTATUS status_name_collision = static_cast<NTSTATUS>(0xC0000035);

HANDLE create_in_folder(HANDLE folder, const std::wstring& leaf, DWORD access, DWORD sharing,
                        ULONG disposition, DWORD attributes, void* security) {
    // A UNICODE_STRING counts its bytes in 16 bits.
    if (leaf.empty() || leaf.size() > 32767) {
        ::SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    UNICODE_STRING name{};
    name.Buffer = const_cast<wchar_t*>(leaf.c_str());
    name.Length = name.MaximumLength = static_cast<USHORT>(leaf.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES object{};
    InitializeObjectAttributes(&object, &name, 0, folder, security);
    IO_STATUS_BLOCK done{};
    HANDLE handle = nullptr;
    const NTSTATUS status = win32.NtCreateFile(
        &handle, access | SYNCHRONIZE, &object, &done, nullptr, attributes, sharing, disposition,
        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr,
        0);
    if (!NT_SUCCESS(status)) {
        // As CreateFileW reports it.
        ::SetLastError(status == status_name_collision ? ERROR_FILE_EXISTS
                                                       : ::RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

}  // namespace

HANDLE open_in_folder(HANDLE folder, const std::wstring& leaf, DWORD access, DWORD sharing) {
    return create_in_folder(folder, leaf, access, sharing, FILE_OPEN, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
}

HANDLE make_in_folder(HANDLE folder, const std::wstring& leaf, DWORD access, DWORD attributes,
                      void* security) {
    return create_in_folder(folder, leaf, access, share_all, FILE_CREATE, attributes, security);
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

namespace {

// A byte far beyond the end of any file, which no program reads or writes. A lock there stops
// nothing but another lock of it, through another handle of the same file.
OVERLAPPED probe_byte() {
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    return at;
}

}  // namespace

sameness compare_files(HANDLE one, HANDLE other) {
    file_identity first{};
    file_identity second{};
    if (!file_id(one, first) || !file_id(other, second)) {
        return sameness::unknown;
    }
    if (!same_id(first, second)) {
        return sameness::different;
    }
    if (same_file(first, second)) {
        return sameness::same;
    }
    constexpr DWORD at_once = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
    OVERLAPPED first_lock = probe_byte();
    if (!win32.LockFileEx(one, at_once, 0, 1, 0, &first_lock)) {
        return sameness::unknown;
    }
    OVERLAPPED second_lock = probe_byte();
    sameness found = sameness::unknown;
    if (win32.LockFileEx(other, at_once, 0, 1, 0, &second_lock)) {
        found = sameness::different;
        win32.UnlockFileEx(other, 0, 1, 0, &second_lock);
    } else if (::GetLastError() == ERROR_LOCK_VIOLATION) {
        found = sameness::same;
    }
    win32.UnlockFileEx(one, 0, 1, 0, &first_lock);
    return found;
}

bool may_be_input(const file_handle& input, HANDLE opened, const std::wstring& stream) {
    const std::optional<bool> disk = on_disk(native(input));
    if (!disk.has_value()) {
        return true;
    }
    return *disk && may_be_same_file(native(input), opened) && equal_but_case(stream, input.stream);
}

// A process may have no standard output; one that the system cannot show is taken to be any file.
bool may_be_standard_output(HANDLE opened) {
    const HANDLE output = win32.GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return output != nullptr;
    }
    const std::optional<bool> disk = on_disk(output);
    return !disk.has_value() || (*disk && may_be_same_file(output, opened));
}

}  // namespace brisol
