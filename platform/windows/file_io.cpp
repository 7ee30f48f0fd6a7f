// The file layer on Windows. Names are opened with the UTF-16 calls, so that any name opens as
// given whatever the code page, and every transfer is ReadFile or WriteFile on the handle, so no
// C runtime adds a CR or eats a CR or a Ctrl-Z. A console is read and written in UTF-16
// (ReadConsoleW, WriteConsoleW), so names are the letters the user typed and sees; redirected
// streams are bytes.
//
// Its parts:
//   transfers         reads and writes on a handle, and on a console in UTF-16
//   identities        handles by name, and the volume and file index that tell one file
//   exact names       the very file an output name opens, named in the \\?\ form
//   console events    Ctrl-C, Ctrl-Break and a closed window never stop a replacement halfway
//   open files        one removed when its last handle closes, or renamed by its handle
//   names             letter case, 8.3 names, and the named data stream a name opens
//   the old file      held open and checked by its identity until the commit
//   opening           the standard handles, files by name, and what the output name stands for
//   the new file      made beside the old one under a name of its own, removed on closing
//   the commit        the new file in the old one's place, by one rename or by ReplaceFileW
// and last the entry point that sets up the console events.
#include <windows.h>

#include <algorithm>
#include <vector>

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

// ---- Transfers ----------------------------------------------------------------------------------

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

// ---- Identities ---------------------------------------------------------------------------------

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

unsigned long long file_index(const BY_HANDLE_FILE_INFORMATION& identity) {
    return static_cast<unsigned long long>(identity.nFileIndexHigh) << 32 | identity.nFileIndexLow;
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

// ---- Exact names --------------------------------------------------------------------------------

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

// ---- Console events -----------------------------------------------------------------------------

// A replacement in progress holds this lock, so that Ctrl-C, Ctrl-Break or a closed window, whose
// handler runs on a thread of its own, never ends the process halfway through it, between the
// old file leaving its name and coming back, say.
SRWLOCK replacement_lock = SRWLOCK_INIT;

BOOL WINAPI end_run(DWORD) {
    ::AcquireSRWLockExclusive(&replacement_lock);
    // With the lock held for good, as Windows ends a process on these events. A new file not yet
    // in place goes with the process's handles.
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

// ---- Open files ---------------------------------------------------------------------------------

// A file open with DELETE access is removed once its last handle closes, however the process
// ends, TerminateProcess included, while its delete disposition is set.
bool set_delete_disposition(HANDLE handle, bool remove) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                        sizeof disposition);
}

// Renames the open file, whatever its name is by now; `path` is in the \\?\ form.
bool rename_open_file(HANDLE handle, const std::wstring& path, bool replace) {
    const std::size_t name_size = path.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_size);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = replace;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_size);
    std::copy(path.begin(), path.end(), rename->FileName);
    return ::SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                        static_cast<DWORD>(buffer.size()));
}

// ---- Names --------------------------------------------------------------------------------------

bool equal_but_case(const std::wstring& one, const std::wstring& other) {
    return one.size() == other.size() &&
           (one.empty() ||
            ::CompareStringOrdinal(one.c_str(), static_cast<int>(one.size()), other.c_str(),
                                   static_cast<int>(other.size()), TRUE) == CSTR_EQUAL);
}

// Whether the last part of `path` would find another file of its folder once the file of that
// name has left it: a twin in other letter case, in a folder that tells them apart (Wine's view
// of a Unix folder; on Windows a folder with case sensitivity turned on), or another file whose
// 8.3 name it is (Wine makes such names up, and a file may bear one as its own name). Whatever
// then goes under the name, the old file brought back included, lands on that other file.
bool name_is_shared(const std::wstring& path) {
    const std::size_t slash = path.rfind(L'\\') + 1;
    const std::wstring own = path.substr(slash);
    WIN32_FIND_DATAW found{};
    const HANDLE search =
        ::FindFirstFileExW((path.substr(0, slash) + L"*").c_str(), FindExInfoStandard, &found,
                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return true;
    }
    bool shared = false;
    do {
        shared = own != found.cFileName && (equal_but_case(found.cFileName, own) ||
                                            equal_but_case(found.cAlternateFileName, own));
    } while (!shared && ::FindNextFileW(search, &found));
    ::FindClose(search);
    return shared;
}

// Where a name's stream part begins: the `:` after the file's own name, as in fw.hex:notes or
// fw.hex::$DATA; npos if it has none. The colon of a drive is not one.
std::size_t stream_part(const std::wstring& name) {
    const std::size_t slash = name.find_last_of(L"\\/");
    std::size_t start = slash == std::wstring::npos ? 0 : slash + 1;
    if (start == 0 && name.size() >= 2 && name[1] == L':') {
        start = 2;
    }
    return name.find(L':', start);
}

// The named data stream a name opens, empty for the file's own data: fw.hex:notes and
// fw.hex:notes:$DATA open "notes", fw.hex and fw.hex::$DATA the file's own.
std::wstring stream_of(const std::wstring& name) {
    const std::size_t colon = stream_part(name);
    if (colon == std::wstring::npos) {
        return {};
    }
    std::wstring stream = name.substr(colon + 1);
    const std::wstring type = L":$DATA";
    if (stream.size() >= type.size() &&
        equal_but_case(stream.substr(stream.size() - type.size()), type)) {
        stream.resize(stream.size() - type.size());
    }
    return stream;
}

// ---- The old file -------------------------------------------------------------------------------

bool is_original(const BY_HANDLE_FILE_INFORMATION& identity, const replacement& pending) {
    return identity.dwVolumeSerialNumber == pending.volume && file_index(identity) == pending.index;
}

bool name_holds_original(const replacement& pending) {
    BY_HANDLE_FILE_INFORMATION found{};
    return named_file_identity(pending.target, found) && is_original(found, pending);
}

// Held open for reading and not shared for deleting, the old file cannot be renamed or deleted
// by any program of Windows (the sharing rules count only handles that reach the data). Another
// program's handle with DELETE access rules that out, and the run goes on without it.
bool hold_original(replacement& pending) {
    const HANDLE handle =
        ::CreateFileW(pending.target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return ::GetLastError() == ERROR_SHARING_VIOLATION;
    }
    BY_HANDLE_FILE_INFORMATION identity{};
    if (!disk_file_identity(handle, identity) || !is_original(identity, pending)) {
        ::CloseHandle(handle);
        return false;
    }
    pending.original = handle;
    return true;
}

void release_original(replacement& pending) {
    if (pending.original != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(pending.original));
        pending.original = nullptr;
    }
}

}  // namespace

// ---- Opening ------------------------------------------------------------------------------------

file_name make_file_name(const std::string& typed) {
    return file_name{typed, utf16_from_name(typed)};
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
    if (name.native.empty() ||
        !adopt(open_handle(name.native, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL),
               file)) {
        return false;
    }
    file.stream = stream_of(name.native);
    return true;
}

// CREATE_ALWAYS refuses an existing hidden or system file unless it is asked for the same
// attributes; opened as it is and emptied, the file keeps them.
bool open_for_writing(const file_handle&, const file_name& name, file_handle& file) {
    if (name.native.empty() ||
        !adopt(open_handle(name.native, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL), file)) {
        return false;
    }
    if (::GetFileType(native(file)) == FILE_TYPE_DISK && !::SetEndOfFile(native(file))) {
        close_file(file);
        return false;
    }
    return true;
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

output_relation relate_output(const file_handle& input, const file_name&, const file_name& output,
                              const file_handle& console) {
    BY_HANDLE_FILE_INFORMATION named{};
    BY_HANDLE_FILE_INFORMATION other{};
    if (output.native.empty() || !named_file_identity(output.native, named)) {
        return output_relation::other_file;
    }
    if (disk_file_identity(native(console), other) && same_file(other, named)) {
        return output_relation::console_file;
    }
    if (disk_file_identity(native(input), other) && same_file(other, named)) {
        // The streams of a file share its identity: another stream is another file to write.
        return equal_but_case(stream_of(output.native), input.stream) ? output_relation::input_file
                                                                      : output_relation::other_file;
    }
    return output_relation::other_file;
}

// ---- The new file -------------------------------------------------------------------------------

namespace {

// The attributes the new file takes from the old one; read-only is refused before.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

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
        // ReplaceFileW would overwrite the backup an earlier run left under this name.
        const std::wstring backup = pending.temporary + L".old";
        if (::GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES ||
            ::GetLastError() != ERROR_FILE_NOT_FOUND) {
            continue;
        }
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

bool open_replacement(const file_handle& input, const file_name& output, replacement& result) {
    // A replacement is a whole file: a stream, even the file's own (fw.hex::$DATA), is refused.
    BY_HANDLE_FILE_INFORMATION identity{};
    if (stream_part(output.native) != std::wstring::npos ||
        !disk_file_identity(native(input), identity)) {
        return false;
    }
    result.volume = identity.dwVolumeSerialNumber;
    result.index = file_index(identity);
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
    if (!under_new_name(result, [&result, new_attributes] {
            return adopt(
                open_handle(result.temporary, GENERIC_WRITE | DELETE, CREATE_NEW, new_attributes),
                result.file);
        })) {
        return false;
    }
    const HANDLE handle = native(result.file);
    const bool doomed = set_delete_disposition(handle, true);
    BY_HANDLE_FILE_INFORMATION made{};
    if (doomed && disk_file_identity(handle, made)) {
        result.new_index = file_index(made);
        if (hold_original(result)) {
            return true;
        }
        close_file(result.file);
        return false;
    }
    close_file(result.file);
    if (!doomed) {
        ::DeleteFileW(result.temporary.c_str());
    }
    return false;
}

// ---- The commit ---------------------------------------------------------------------------------

namespace {

// The old or the new file, opened with DELETE access by a name it has now; null if the name
// finds another file.
HANDLE open_by_identity(const std::wstring& name, unsigned long volume, unsigned long long index) {
    const HANDLE handle =
        open_handle(name, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    BY_HANDLE_FILE_INFORMATION identity{};
    if (disk_file_identity(handle, identity) && identity.dwVolumeSerialNumber == volume &&
        file_index(identity) == index) {
        return handle;
    }
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    return nullptr;
}

// The new file, still under its own name, removed by its identity; by that name alone should
// that fail, unless the name is known to hold another file.
void remove_new_file(const replacement& pending) {
    const HANDLE left = open_by_identity(pending.temporary, pending.volume, pending.new_index);
    const bool removed = left != nullptr && set_delete_disposition(left, true);
    if (left != nullptr) {
        ::CloseHandle(left);
    }
    BY_HANDLE_FILE_INFORMATION found{};
    if (!removed && !(named_file_identity(pending.temporary, found) &&
                      file_index(found) != pending.new_index)) {
        ::DeleteFileW(pending.temporary.c_str());
    }
}

// One rename puts the new file in place of the old one: the name holds the old bytes or the new
// ones at every moment. Windows refuses it while another program holds the old file open.
bool rename_over(replacement& pending) {
    const HANDLE file = native(pending.file);
    if (set_delete_disposition(file, false)) {
        if (rename_open_file(file, pending.target, true)) {
            close_file(pending.file);
            return true;
        }
        if (!set_delete_disposition(file, true)) {
            close_file(pending.file);
            remove_new_file(pending);
            return false;
        }
    }
    close_file(pending.file);
    return false;
}

// ReplaceFileW also replaces a file held open elsewhere (shared for deleting), and gives the new
// file the old one's access rules. It moves the old file to a backup name first and the new file
// in then; should the second step fail, the old file is moved back, found by its identity under
// the backup name. Without a backup name of ours it would make one of its own, which some
// versions leave behind when the replacement fails.
bool replace_through_backup(replacement& pending) {
    // ReplaceFileW takes the new file closed: from here on it has a name and no handle, and is
    // found by its name and identity should this fail.
    const bool kept = set_delete_disposition(native(pending.file), false);
    close_file(pending.file);
    const std::wstring backup = pending.temporary + L".old";
    const bool replaced = kept && ::ReplaceFileW(pending.target.c_str(), pending.temporary.c_str(),
                                                 backup.c_str(), 0, nullptr, nullptr);
    if (kept && !replaced) {
        remove_new_file(pending);
    }
    BY_HANDLE_FILE_INFORMATION found{};
    if (replaced && named_file_identity(backup, found) && !is_original(found, pending)) {
        // Another file came under the name between the check and the replacement, where no
        // handle held the old file: it stays, under the backup name, and the run fails.
        return false;
    }
    const HANDLE moved = open_by_identity(backup, pending.volume, pending.index);
    if (moved != nullptr) {
        if (replaced) {
            set_delete_disposition(moved, true);
        } else {
            // Left under the backup name if this fails too: the one name it is sure to have.
            rename_open_file(moved, pending.target, false);
        }
        ::CloseHandle(moved);
    }
    return replaced;
}

}  // namespace

bool commit_replacement(replacement& pending) {
    ::AcquireSRWLockExclusive(&replacement_lock);
    // Another file may have taken the name meanwhile (the old one renamed away by a program that
    // the held handle does not stop, or from another system sharing the folder): it is not the
    // file this run read, and stays as it is.
    const bool ready = ::FlushFileBuffers(native(pending.file)) && name_holds_original(pending);
    release_original(pending);
    bool committed = false;
    if (!ready) {
        close_file(pending.file);
    } else if (name_is_shared(pending.target)) {
        committed = rename_over(pending);
    } else {
        committed = replace_through_backup(pending);
    }
    ::ReleaseSRWLockExclusive(&replacement_lock);
    return committed;
}

bool replacement_input_changed(const replacement&) {
    return false;
}

void abandon_replacement(replacement& pending) {
    release_original(pending);
    close_file(pending.file);
}

// ---- Console events, the entry point ------------------------------------------------------------

void end_runs_on_console_events() {
    ::SetConsoleCtrlHandler(end_run, TRUE);
}

}  // namespace brisol
