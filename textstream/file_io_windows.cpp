// Files on Windows. Names are opened with the UTF-16 Win32 calls, so that any name the user gave
// opens as given whatever the ANSI code page; the handles are wrapped in C runtime descriptors in
// binary mode, so that the runtime neither adds a CR nor eats a CR or a Ctrl-Z.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <climits>

#include "file_io.hpp"

namespace brisol {

namespace {

// As on other systems, an open file does not stop others from reading, writing, renaming or
// deleting it.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// _read and _write count in int.
constexpr std::size_t largest_transfer = INT_MAX;

std::ptrdiff_t read_file(void* context, unsigned char* buffer, std::size_t size) {
    const int descriptor = static_cast<file_handle*>(context)->descriptor;
    const auto count = static_cast<unsigned int>(size < largest_transfer ? size : largest_transfer);
    return ::_read(descriptor, buffer, count);
}

bool write_file(void* context, const unsigned char* data, std::size_t size) {
    const int descriptor = static_cast<file_handle*>(context)->descriptor;
    while (size != 0) {
        const auto chunk =
            static_cast<unsigned int>(size < largest_transfer ? size : largest_transfer);
        const int count = ::_write(descriptor, data, chunk);
        if (count <= 0) {
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

HANDLE open_handle(const std::filesystem::path& name, DWORD access, DWORD disposition,
                   DWORD flags) {
    return ::CreateFileW(name.c_str(), access, share_all, nullptr, disposition, flags, nullptr);
}

bool adopt_handle(HANDLE handle, int mode, file_handle& file) {
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), mode);
    if (descriptor < 0) {
        ::CloseHandle(handle);
        return false;
    }
    file.descriptor = descriptor;
    return true;
}

file_handle binary_standard_stream(int descriptor) {
    ::_setmode(descriptor, _O_BINARY);
    return file_handle{descriptor};
}

bool file_information(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information) {
    return handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &information);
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

}  // namespace

std::filesystem::path path_from_name(const std::string& name) {
    if (name.empty()) {
        return {};
    }
    const int size = static_cast<int>(name.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, name.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, name.data(), size, wide.data(), length);
    return wide;
}

std::string name_from_argument(const wchar_t* argument) {
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, argument, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return {};
    }
    std::string name(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, argument, -1, name.data(), length, nullptr, nullptr);
    name.pop_back();
    return name;
}

file_handle standard_input() {
    return binary_standard_stream(0);
}

file_handle standard_output() {
    return binary_standard_stream(1);
}

// Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
bool open_for_reading(const std::filesystem::path& name, file_handle& file) {
    return adopt_handle(open_handle(name, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL),
                        _O_RDONLY | _O_BINARY, file);
}

bool open_for_writing(const std::filesystem::path& name, file_handle& file) {
    return adopt_handle(open_handle(name, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL),
                        _O_BINARY, file);
}

bool is_writable(const std::filesystem::path& name) {
    const HANDLE handle = open_handle(name, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(handle);
    return true;
}

// Windows keeps one permission bit, read-only; the owner's write bit stands for it.
bool create_new_file(const std::filesystem::path& name, std::filesystem::perms permissions,
                     file_handle& file) {
    const bool read_only =
        (permissions & std::filesystem::perms::owner_write) == std::filesystem::perms::none;
    const DWORD attributes = read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    return adopt_handle(open_handle(name, GENERIC_WRITE, CREATE_NEW, attributes), _O_BINARY, file);
}

bool sync_file(file_handle& file) {
    return ::_commit(file.descriptor) == 0;
}

bool close_file(file_handle& file) {
    const int descriptor = file.descriptor;
    file.descriptor = -1;
    return descriptor < 0 || ::_close(descriptor) == 0;
}

// std::filesystem::canonical on Windows follows no symbolic link and keeps the letter case as
// typed; the handle knows the file's own name. The name loses its \\?\ prefix, which some
// C runtime calls do not take.
std::filesystem::path resolved_path(const std::filesystem::path& name, std::error_code& error) {
    const HANDLE handle = open_handle(name, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    const std::wstring path = handle == INVALID_HANDLE_VALUE ? std::wstring() : final_path(handle);
    error.assign(path.empty() ? static_cast<int>(::GetLastError()) : 0, std::system_category());
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    if (path.starts_with(L"\\\\?\\UNC\\")) {
        return L"\\" + path.substr(7);
    }
    if (path.starts_with(L"\\\\?\\")) {
        return path.substr(4);
    }
    return path;
}

// Windows resolves `.`, `..` and letter case in the name itself; the volume serial number and the
// file index then identify the file, as device and inode numbers do elsewhere.
bool names_open_file(const file_handle& file, const std::filesystem::path& name) {
    BY_HANDLE_FILE_INFORMATION open_file{};
    const auto open = reinterpret_cast<HANDLE>(::_get_osfhandle(file.descriptor));
    // Only a file on a disk is emptied by opening it for writing; a console or a pipe named
    // twice is not one file to rewrite.
    if (::GetFileType(open) != FILE_TYPE_DISK || !file_information(open, open_file)) {
        return false;
    }
    const HANDLE named = open_handle(name, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    BY_HANDLE_FILE_INFORMATION named_file{};
    const bool known = file_information(named, named_file);
    if (named != INVALID_HANDLE_VALUE) {
        ::CloseHandle(named);
    }
    return known && open_file.dwVolumeSerialNumber == named_file.dwVolumeSerialNumber &&
           open_file.nFileIndexHigh == named_file.nFileIndexHigh &&
           open_file.nFileIndexLow == named_file.nFileIndexLow;
}

byte_source file_source(file_handle& file) {
    return byte_source{read_file, &file};
}

byte_sink file_sink(file_handle& file) {
    return byte_sink{write_file, &file};
}

}  // namespace brisol
