// The file layer on Windows. Names are opened with the UTF-16 calls, so that any name opens as
// given whatever the code page, and every transfer is ReadFile or WriteFile on the handle, so no
// C runtime adds a CR or eats a CR or a Ctrl-Z.
#include <windows.h>

#include <random>

#include "file_io.hpp"
#include "unicode.hpp"

namespace brisol {

namespace {

// As on other systems, an open file does not stop others from reading, writing, renaming or
// deleting it.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ReadFile and WriteFile count in DWORD.
constexpr std::size_t largest_transfer = 1u << 30;

HANDLE native(const file_handle& file) {
    return static_cast<HANDLE>(file.handle);
}

std::ptrdiff_t read_file(void* context, unsigned char* buffer, std::size_t size) {
    DWORD count = 0;
    const auto wanted = static_cast<DWORD>(size < largest_transfer ? size : largest_transfer);
    if (::ReadFile(native(*static_cast<file_handle*>(context)), buffer, wanted, &count, nullptr)) {
        return static_cast<std::ptrdiff_t>(count);
    }
    // The writing end of a pipe closed: the end of the data, not a failure.
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

bool write_file(void* context, const unsigned char* data, std::size_t size) {
    const HANDLE handle = native(*static_cast<file_handle*>(context));
    while (size != 0) {
        DWORD count = 0;
        const auto chunk = static_cast<DWORD>(size < largest_transfer ? size : largest_transfer);
        if (!::WriteFile(handle, data, chunk, &count, nullptr) || count == 0) {
            return false;
        }
        data += count;
        size -= count;
    }
    return true;
}

HANDLE open_handle(const std::wstring& name, DWORD access, DWORD disposition, DWORD flags) {
    return ::CreateFileW(name.c_str(), access, share_all, nullptr, disposition, flags, nullptr);
}

bool adopt(HANDLE handle, file_handle& file) {
    file.handle = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    return file.handle != nullptr;
}

file_handle standard_stream(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    return file_handle{handle == INVALID_HANDLE_VALUE ? nullptr : handle};
}

// Windows resolves `.`, `..` and letter case in the name itself; the volume serial number and
// the file index then identify the file, as device and inode numbers do elsewhere. Only a file
// on a disk counts: a console or a pipe named twice is not one file to rewrite.
bool disk_file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& identity) {
    return handle != nullptr && ::GetFileType(handle) == FILE_TYPE_DISK &&
           ::GetFileInformationByHandle(handle, &identity);
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& one, const BY_HANDLE_FILE_INFORMATION& other) {
    return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

// The name of an open file, links resolved, as \\?\C:\... or \\?\UNC\...; empty on failure.
std::wstring final_path(HANDLE handle) {
    constexpr DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), MAX_PATH, flags);
    if (length >= MAX_PATH) {  // the size it needs, its terminating NUL included
        path.resize(length);
        length = ::GetFinalPathNameByHandleW(handle, path.data(), length, flags);
    }
    path.resize(length < path.size() ? length : 0);
    return path;
}

// The file a name resolves to, links followed, without the \\?\ prefix.
std::wstring resolved_path(const std::wstring& name) {
    const HANDLE handle = open_handle(name, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    const std::wstring path = final_path(handle);
    ::CloseHandle(handle);
    if (path.starts_with(L"\\\\?\\UNC\\")) {
        return L"\\" + path.substr(7);
    }
    if (path.starts_with(L"\\\\?\\")) {
        return path.substr(4);
    }
    return path;
}

bool is_writable(const std::wstring& name) {
    const HANDLE handle = open_handle(name, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(handle);
    return true;
}

}  // namespace

file_name make_file_name(const std::string& typed) {
    return file_name{typed, utf16_from_utf8(typed)};
}

file_handle standard_input() {
    return standard_stream(STD_INPUT_HANDLE);
}

file_handle standard_output() {
    return standard_stream(STD_OUTPUT_HANDLE);
}

byte_source file_source(file_handle& file) {
    return byte_source{read_file, &file};
}

byte_sink file_sink(file_handle& file) {
    return byte_sink{write_file, &file};
}

// Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open.
bool open_for_reading(const file_name& name, file_handle& file) {
    return !name.native.empty() &&
           adopt(open_handle(name.native, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL),
                 file);
}

bool open_for_writing(const file_name& name, file_handle& file) {
    return !name.native.empty() &&
           adopt(open_handle(name.native, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL),
                 file);
}

bool close_file(file_handle& file) {
    const HANDLE handle = native(file);
    file.handle = nullptr;
    return handle == nullptr || ::CloseHandle(handle);
}

// Windows has no FIFO in its file system: a named pipe opened twice gives two instances.
bool names_one_pipe(const file_name&, const file_name&) {
    return false;
}

output_relation relate_output(const file_handle& input, const file_name& output,
                              const file_handle& console) {
    if (output.native.empty()) {
        return output_relation::other_file;
    }
    const HANDLE named = open_handle(output.native, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    BY_HANDLE_FILE_INFORMATION named_file{};
    const bool known =
        disk_file_identity(named == INVALID_HANDLE_VALUE ? nullptr : named, named_file);
    if (named != INVALID_HANDLE_VALUE) {
        ::CloseHandle(named);
    }
    BY_HANDLE_FILE_INFORMATION other{};
    if (!known) {
        return output_relation::other_file;
    }
    if (disk_file_identity(native(input), other) && same_file(other, named_file)) {
        return output_relation::input_file;
    }
    if (disk_file_identity(native(console), other) && same_file(other, named_file)) {
        return output_relation::console_file;
    }
    return output_relation::other_file;
}

bool open_replacement(const file_name& output, replacement& result) {
    result.target = resolved_path(output.native);
    if (result.target.empty() || !is_writable(result.target)) {
        return false;
    }
    const std::wstring folder = result.target.substr(0, result.target.rfind(L'\\') + 1);
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        result.temporary = folder + L".brisol-" + std::to_wstring(entropy());
        const HANDLE handle =
            open_handle(result.temporary, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
        if (adopt(handle, result.file)) {
            return true;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    return false;
}

file_handle& replacement_file(replacement& pending) {
    return pending.file;
}

bool commit_replacement(replacement& pending) {
    const bool durable = ::FlushFileBuffers(native(pending.file));
    const bool closed = close_file(pending.file);
    if (durable && closed &&
        ::MoveFileExW(pending.temporary.c_str(), pending.target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    ::DeleteFileW(pending.temporary.c_str());
    return false;
}

void abandon_replacement(replacement& pending) {
    close_file(pending.file);
    ::DeleteFileW(pending.temporary.c_str());
}

}  // namespace brisol
