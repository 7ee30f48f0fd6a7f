// The file layer on Windows. Names are opened with the UTF-16 calls, so that any name opens as
// given whatever the code page, and every transfer is ReadFile or WriteFile on the handle, so no
// C runtime adds a CR or eats a CR or a Ctrl-Z. A console is read and written in UTF-16
// (ReadConsoleW, WriteConsoleW), so names are the letters the user typed and sees; redirected
// streams are bytes.
#include <windows.h>

#include <algorithm>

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

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && ::GetConsoleMode(handle, &mode);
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

// A typed line at a time, in UTF-16, handed on as UTF-8.
std::ptrdiff_t read_console(void* context, unsigned char* buffer, std::size_t size) {
    file_handle& console = *static_cast<file_handle*>(context);
    while (console.delivered == console.pending.size()) {
        wchar_t typed[512];
        typed[0] = console.high_surrogate;
        const DWORD kept = console.high_surrogate != 0 ? 1 : 0;
        DWORD count = 0;
        if (!::ReadConsoleW(native(console), typed + kept, 511 - kept, &count, nullptr)) {
            return -1;
        }
        if (count == 0) {
            return 0;
        }
        count += kept;
        console.high_surrogate = 0;
        if (typed[count - 1] >= 0xD800 && typed[count - 1] < 0xDC00) {
            console.high_surrogate = typed[--count];
        }
        typed[count] = L'\0';
        console.pending = utf8_from_utf16(typed);
        console.delivered = 0;
    }
    const std::size_t count = std::min(size, console.pending.size() - console.delivered);
    console.pending.copy(reinterpret_cast<char*>(buffer), count, console.delivered);
    console.delivered += count;
    return static_cast<std::ptrdiff_t>(count);
}

// How many bytes at the end of `text` begin a UTF-8 character that is not complete yet.
std::size_t incomplete_tail(const std::string& text) {
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) != 0x80) {
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return length > back ? back : 0;
        }
    }
    return 0;
}

bool write_console(void* context, const unsigned char* data, std::size_t size) {
    file_handle& console = *static_cast<file_handle*>(context);
    console.pending.append(reinterpret_cast<const char*>(data), size);
    const std::size_t tail = incomplete_tail(console.pending);
    const std::wstring text =
        utf16_from_utf8(console.pending.substr(0, console.pending.size() - tail));
    console.pending.erase(0, console.pending.size() - tail);
    for (std::size_t written = 0; written < text.size();) {
        DWORD count = 0;
        const auto left = static_cast<DWORD>(text.size() - written);
        if (!::WriteConsoleW(native(console), text.data() + written, left, &count, nullptr) ||
            count == 0) {
            return false;
        }
        written += count;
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
    file_handle file;
    file.handle = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    return file;
}

// Windows resolves `.`, `..` and letter case in the name itself; the volume serial number and
// the file index then identify the file, as device and inode numbers do elsewhere. Only a file
// on a disk counts: a console or a pipe named twice is not one file to rewrite.
bool disk_file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& identity) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           ::GetFileType(handle) == FILE_TYPE_DISK &&
           ::GetFileInformationByHandle(handle, &identity);
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& one, const BY_HANDLE_FILE_INFORMATION& other) {
    return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

// The identity of the file a name opens, links followed.
bool named_file_identity(const std::wstring& name, BY_HANDLE_FILE_INFORMATION& identity) {
    const HANDLE handle = open_handle(name, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    const bool known = disk_file_identity(handle, identity);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    return known;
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

// `name` made whole against the current folder, in the \\?\ form; a name that has the form
// already is taken as it stands.
std::wstring full_path(const std::wstring& name) {
    if (name.starts_with(L"\\\\?\\")) {
        return name;
    }
    if (name.starts_with(L"\\\\.\\")) {
        return L"\\\\?\\" + name.substr(4);
    }
    const DWORD size = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    std::wstring path(size, L'\0');
    const DWORD length = ::GetFullPathNameW(name.c_str(), size, path.data(), nullptr);
    if (length == 0 || length >= size) {
        return {};
    }
    path.resize(length);
    if (path.starts_with(L"\\\\")) {
        return L"\\\\?\\UNC\\" + path.substr(2);
    }
    return L"\\\\?\\" + path;
}

// `path` with its last part as the file's own name, not an 8.3 alias of it: the file that takes
// its place would keep the alias as its name.
std::wstring with_own_name(const std::wstring& path) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return {};
    }
    ::FindClose(search);
    return path.substr(0, path.rfind(L'\\') + 1) + found.cFileName;
}

// The very file the output name opens, named in the \\?\ form, so that no later call reads the
// name by the ordinary rules and finds another file. The file's own final name where Windows
// gives it (every link resolved); else the name made whole, when it opens that same file.
std::wstring exact_path(const std::wstring& name, const BY_HANDLE_FILE_INFORMATION& identity) {
    const HANDLE handle = open_handle(name, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    std::wstring path = handle == INVALID_HANDLE_VALUE ? std::wstring() : final_path(handle);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    BY_HANDLE_FILE_INFORMATION found{};
    if (path.empty() || !named_file_identity(path, found) || !same_file(found, identity)) {
        path = with_own_name(full_path(name));
    }
    if (path.empty() || !named_file_identity(path, found) || !same_file(found, identity)) {
        return {};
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

// The new file of an in-place rewrite, for the console control handler to remove: Ctrl-C,
// Ctrl-Break and closing the window run the handler on a thread of its own, so the lock keeps
// it from removing the file while the file takes the old one's place.
SRWLOCK cleanup_lock = SRWLOCK_INIT;
const wchar_t* cleanup_name = nullptr;

BOOL WINAPI remove_new_file(DWORD) {
    ::AcquireSRWLockExclusive(&cleanup_lock);
    if (cleanup_name != nullptr) {
        // Open with sharing for deletion, the file goes once the process ends and its handles
        // close.
        ::DeleteFileW(cleanup_name);
        cleanup_name = nullptr;
    }
    // Ends the process as Windows ends one on these events, with the lock still held, so that
    // nothing puts the new file in place first.
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

void arm_cleanup(const replacement& pending) {
    ::AcquireSRWLockExclusive(&cleanup_lock);
    cleanup_name = pending.temporary.c_str();
    ::ReleaseSRWLockExclusive(&cleanup_lock);
}

// The attributes the new file takes from the old one; read-only is refused before.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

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
    return byte_source{is_console(native(file)) ? read_console : read_file, &file};
}

byte_sink file_sink(file_handle& file) {
    return byte_sink{is_console(native(file)) ? write_console : write_file, &file};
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
    BY_HANDLE_FILE_INFORMATION named{};
    BY_HANDLE_FILE_INFORMATION other{};
    if (output.native.empty() || !named_file_identity(output.native, named)) {
        return output_relation::other_file;
    }
    if (disk_file_identity(native(input), other) && same_file(other, named)) {
        return output_relation::input_file;
    }
    if (disk_file_identity(native(console), other) && same_file(other, named)) {
        return output_relation::console_file;
    }
    return output_relation::other_file;
}

bool open_replacement(const file_name& output, replacement& result) {
    BY_HANDLE_FILE_INFORMATION identity{};
    if (!named_file_identity(output.native, identity)) {
        return false;
    }
    result.target = exact_path(output.native, identity);
    if (result.target.empty() || !is_writable(result.target)) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(result.target.c_str());
    // Wine lets root open a read-only file for writing, Windows lets nobody.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return false;
    }
    const DWORD new_attributes = attributes == INVALID_FILE_ATTRIBUTES
                                     ? FILE_ATTRIBUTE_NORMAL
                                     : (attributes & kept_attributes) | FILE_ATTRIBUTE_ARCHIVE;
    const std::wstring folder = result.target.substr(0, result.target.rfind(L'\\') + 1);
    ::SetConsoleCtrlHandler(remove_new_file, TRUE);
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    auto seed = static_cast<unsigned>(now.LowPart) ^ ::GetCurrentProcessId() << 16;
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        result.temporary = folder + L".brisol-" + std::to_wstring(seed >> 8);
        const HANDLE handle =
            open_handle(result.temporary, GENERIC_WRITE, CREATE_NEW, new_attributes);
        if (adopt(handle, result.file)) {
            arm_cleanup(result);
            return true;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    return false;
}

// ReplaceFileW gives the new file the old one's attributes and access rules. It moves the old
// file to a backup name first, so the old bytes are under one name or another all along; without
// a backup name of ours it would make one of its own, which some versions leave behind when the
// replacement fails.
bool commit_replacement(replacement& pending) {
    const bool durable = ::FlushFileBuffers(native(pending.file));
    const bool closed = close_file(pending.file);
    const std::wstring backup = pending.temporary + L".old";
    ::AcquireSRWLockExclusive(&cleanup_lock);
    const bool replaced = durable && closed &&
                          ::ReplaceFileW(pending.target.c_str(), pending.temporary.c_str(),
                                         backup.c_str(), 0, nullptr, nullptr);
    if (replaced) {
        ::DeleteFileW(backup.c_str());
    } else {
        if (::GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
            ::MoveFileExW(backup.c_str(), pending.target.c_str(), MOVEFILE_WRITE_THROUGH);
        }
        ::DeleteFileW(pending.temporary.c_str());
    }
    cleanup_name = nullptr;
    ::ReleaseSRWLockExclusive(&cleanup_lock);
    return replaced;
}

void abandon_replacement(replacement& pending) {
    close_file(pending.file);
    ::AcquireSRWLockExclusive(&cleanup_lock);
    ::DeleteFileW(pending.temporary.c_str());
    cleanup_name = nullptr;
    ::ReleaseSRWLockExclusive(&cleanup_lock);
}

}  // namespace brisol
