// The file layer on Windows. Names are opened with the UTF-16 calls, so that any name opens as
// given whatever the code page, and every transfer is ReadFile or WriteFile on the handle, so no
// C runtime adds a CR or eats a CR or a Ctrl-Z. A console is read and written in UTF-16
// (ReadConsoleW, WriteConsoleW), so names are the letters the user typed and sees; redirected
// streams are bytes.
//
// Its parts:
//   transfers         reads and writes on a handle, and on a console in UTF-16
//   identities        handles by name, and the volume and file ID that tell one file
//   exact names       the very file an output name opens, named in the \\?\ form, and the
//                     names that lead to a file system, where a file may be opened to learn its
//                     identity
//   console events    Ctrl-C, Ctrl-Break and a closed window never stop a replacement halfway
//   open files        one removed when its last handle closes, or renamed by its handle
//   names             letter case, folder entries, and the named data stream a name opens
//   the old file      held open, checked by its identity and status until the commit
//   opening           the standard handles, files by name, and what the output name stands for
//   the new file      made beside the old one under a name of its own, removed on closing, with
//                     the old one's attributes and access rules
//   the commit        the new file in the old one's place, by one rename
// and last the entry point that sets up the console events.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "file_io.hpp"
#include "system_calls.hpp"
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
    return handle != nullptr && win32.GetConsoleMode(handle, &mode);
}

// ---- Transfers ----------------------------------------------------------------------------------

std::ptrdiff_t read_file(void* context, unsigned char* buffer, std::size_t size) {
    DWORD count = 0;
    const auto wanted = static_cast<DWORD>(size < largest_transfer ? size : largest_transfer);
    if (win32.ReadFile(native(*static_cast<file_handle*>(context)), buffer, wanted, &count,
                       nullptr)) {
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
        if (!win32.WriteFile(handle, data, chunk, &count, nullptr) || count == 0) {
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
        if (!win32.ReadConsoleW(native(console), typed + kept, 511 - kept, &count, nullptr)) {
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
        if (!win32.WriteConsoleW(native(console), text.data() + written, left, &count, nullptr) ||
            count == 0) {
            return false;
        }
        written += count;
    }
    return true;
}

// ---- Identities ---------------------------------------------------------------------------------

HANDLE open_handle(const std::wstring& name, DWORD access, DWORD disposition, DWORD flags) {
    return win32.CreateFileW(name.c_str(), access, share_all, nullptr, disposition, flags, nullptr);
}

bool adopt(HANDLE handle, file_handle& file) {
    file.handle = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    return file.handle != nullptr;
}

file_handle standard_stream(DWORD which) {
    const HANDLE handle = win32.GetStdHandle(which);
    file_handle file;
    file.handle = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    return file;
}

// Whether a handle holds a file on a disk; none when the system cannot tell.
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

// The volume serial number and file ID of the file a handle holds.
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

bool same_id(const file_identity& one, const file_identity& other) {
    return one.id_low == other.id_low && one.id_high == other.id_high;
}

// For what the run replaces: both serials known, and equal.
bool same_file(const file_identity& one, const file_identity& other) {
    return one.volume != 0 && one.volume == other.volume && same_id(one, other);
}

// For what the run refuses to do to a file: a file whose serial is unknown is taken for any file
// with its ID, since refusing loses nothing.
bool may_be_same_file(const file_identity& one, const file_identity& other) {
    return (one.volume == other.volume || one.volume == 0 || other.volume == 0) &&
           same_id(one, other);
}

// The identity of the file a name opens, links followed.
bool named_file_identity(const std::wstring& name, file_identity& identity) {
    const HANDLE handle = open_handle(name, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    const bool known = disk_file_identity(handle, identity);
    if (handle != INVALID_HANDLE_VALUE) {
        win32.CloseHandle(handle);
    }
    return known;
}

// ---- Exact names --------------------------------------------------------------------------------

// The name of an open file, links resolved, as \\?\C:\... or \\?\UNC\...; empty on failure.
std::wstring final_path(HANDLE handle) {
    constexpr DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = win32.GetFinalPathNameByHandleW(handle, path.data(), MAX_PATH, flags);
    if (length >= MAX_PATH) {  // the size it needs, its terminating NUL included
        path.resize(length);
        length = win32.GetFinalPathNameByHandleW(handle, path.data(), length, flags);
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
    const DWORD size = win32.GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    std::wstring path(size, L'\0');
    const DWORD length = win32.GetFullPathNameW(name.c_str(), size, path.data(), nullptr);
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
    const HANDLE search = win32.FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return {};
    }
    win32.FindClose(search);
    return path.substr(0, path.rfind(L'\\') + 1) + found.cFileName;
}

// The very file the output name opens, named in the \\?\ form, so that no later call reads the
// name by the ordinary rules and finds another file. The file's own final name where Windows
// gives it (every link resolved); else the name made whole, when it opens that same file.
std::wstring exact_path(const std::wstring& name, const file_identity& identity) {
    const HANDLE handle = open_handle(name, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    std::wstring path = handle == INVALID_HANDLE_VALUE ? std::wstring() : final_path(handle);
    if (handle != INVALID_HANDLE_VALUE) {
        win32.CloseHandle(handle);
    }
    file_identity found{};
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
    win32.CloseHandle(handle);
    return true;
}

bool equal_but_case(const std::wstring& one, const std::wstring& other) {
    return one.size() == other.size() &&
           (one.empty() ||
            ::CompareStringOrdinal(one.c_str(), static_cast<int>(one.size()), other.c_str(),
                                   static_cast<int>(other.size()), TRUE) == CSTR_EQUAL);
}

// Whether a whole name in the \\?\ form lies on a file system: on a drive, a volume or a share.
// Only there does opening a name to learn what it is do nothing else. Opening a named pipe takes
// one of the instances its server offers, which the output's own open then finds taken; opening
// a device may start talking to it.
bool on_a_file_system(const std::wstring& path) {
    const std::wstring verbatim = L"\\\\?\\";
    if (!path.starts_with(verbatim)) {
        return false;
    }
    const std::wstring rest = path.substr(verbatim.size());
    if (rest.size() >= 3 && rest[1] == L':' && rest[2] == L'\\') {
        const UINT type = win32.GetDriveTypeW(rest.substr(0, 3).c_str());
        return type != DRIVE_UNKNOWN && type != DRIVE_NO_ROOT_DIR;
    }
    const std::wstring unc = L"UNC\\";
    if (rest.size() > unc.size() && equal_but_case(rest.substr(0, unc.size()), unc)) {
        // \\?\UNC\server\share\...: the pipes and mailslots of a server are shares of their own.
        const std::size_t share = rest.find(L'\\', unc.size());
        if (share == std::wstring::npos) {
            return false;
        }
        const std::size_t end = rest.find(L'\\', share + 1);
        const std::wstring name = rest.substr(
            share + 1, end == std::wstring::npos ? std::wstring::npos : end - share - 1);
        return !equal_but_case(name, L"pipe") && !equal_but_case(name, L"mailslot");
    }
    const std::wstring volume = L"Volume{";
    return rest.size() > volume.size() && equal_but_case(rest.substr(0, volume.size()), volume);
}

// ---- Console events -----------------------------------------------------------------------------

// A replacement in progress holds this lock, so that Ctrl-C, Ctrl-Break or a closed window, whose
// handler runs on a thread of its own, never ends the process halfway through it, between the
// new file's mark for deletion being lifted and its rename, say.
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
    return win32.SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                            sizeof disposition);
}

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

// ---- Names --------------------------------------------------------------------------------------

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

// The name of the entry that the last part of `path` finds in its folder: its own name, not an
// 8.3 alias or another letter case of it; the part as it stands if it finds none.
std::wstring entry_name(const std::wstring& path) {
    const std::wstring leaf = path.substr(path.rfind(L'\\') + 1);
    if (leaf.find_first_of(L"*?") != std::wstring::npos) {
        return leaf;
    }
    const std::wstring own = with_own_name(path);
    return own.empty() ? leaf : own.substr(own.rfind(L'\\') + 1);
}

// Whether two names are one entry of one folder, whatever the entry holds by now, or whether it
// holds anything: their folders are one folder, by identity, and their last parts find one entry
// there, or none and are the same but for letter case. Streams aside.
bool same_entry(const std::wstring& one, const std::wstring& other) {
    const std::size_t one_stream = stream_part(one);
    const std::size_t other_stream = stream_part(other);
    const std::wstring first = full_path(one.substr(0, one_stream));
    const std::wstring second = full_path(other.substr(0, other_stream));
    const std::size_t first_slash = first.rfind(L'\\');
    const std::size_t second_slash = second.rfind(L'\\');
    if (first.empty() || second.empty() || first_slash + 1 == first.size() ||
        second_slash + 1 == second.size()) {
        return false;
    }
    file_identity first_folder{};
    file_identity second_folder{};
    if (!named_file_identity(first.substr(0, first_slash + 1), first_folder) ||
        !named_file_identity(second.substr(0, second_slash + 1), second_folder) ||
        !same_file(first_folder, second_folder)) {
        return false;
    }
    const std::wstring first_entry = entry_name(first);
    const std::wstring second_entry = entry_name(second);
    return first_entry == second_entry ||
           ((with_own_name(first).empty() || with_own_name(second).empty()) &&
            equal_but_case(first_entry, second_entry));
}

// ---- The old file -------------------------------------------------------------------------------

bool name_holds_original(const replacement& pending) {
    file_identity found{};
    return named_file_identity(pending.target, found) && same_file(found, pending.identity);
}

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

// The old file is as the run found it once it held it, neither grown, cut nor written to since:
// what another program wrote would otherwise be lost with it.
bool input_unchanged(replacement& pending) {
    file_status now{};
    const file_status& before = pending.input_status;
    pending.input_changed = !read_status(static_cast<HANDLE>(pending.original), now) ||
                            now.size != before.size || now.written != before.written ||
                            now.changed != before.changed;
    return !pending.input_changed;
}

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

void close_held(void*& handle) {
    if (handle != nullptr) {
        win32.CloseHandle(static_cast<HANDLE>(handle));
        handle = nullptr;
    }
}

// The new file takes the old one's access rules, as ReplaceFileW would give them: its DACL,
// protected from the folder's inherited rules where the old one's is. Its owner is whoever runs
// the program. A file system without access rules gives no DACL.
bool keep_access_rules(HANDLE original, HANDLE copy) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL rules = nullptr;
    if (win32.GetSecurityInfo(original, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &rules, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    bool kept = rules == nullptr;
    if (!kept && win32.GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        const SECURITY_INFORMATION which =
            DACL_SECURITY_INFORMATION |
            ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                : UNPROTECTED_DACL_SECURITY_INFORMATION);
        kept = win32.SetSecurityInfo(copy, SE_FILE_OBJECT, which, nullptr, nullptr, rules,
                                     nullptr) == ERROR_SUCCESS;
    }
    ::LocalFree(descriptor);
    return kept;
}

// Whether `input` may be the file `opened`, whose `stream` a name opens: unless the system tells
// that it is another file, it may.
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
// attributes; opened as it is and emptied, the file keeps them. A file on a disk is emptied only
// once its handle shows that it is not the input (the name may lead to the input by now, though
// it did not when the run looked) and not read-only (which Wine lets root open for writing); a
// file whose type or identity the system does not tell is not emptied.
bool open_for_writing(const file_handle& input, const file_name& name, file_handle& file) {
    if (name.native.empty() ||
        !adopt(open_handle(name.native, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL), file)) {
        return false;
    }
    const HANDLE handle = native(file);
    const std::optional<bool> disk = on_disk(handle);
    // A pipe, a console or a device: nothing to empty, and not the input.
    if (disk == false) {
        return true;
    }
    file_identity opened{};
    FILE_BASIC_INFO basic{};
    const bool usable =
        disk.has_value() && file_id(handle, opened) &&
        !may_be_input(input, opened, stream_of(name.native)) &&
        win32.GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0 && win32.SetEndOfFile(handle);
    if (!usable) {
        close_file(file);
        return false;
    }
    return true;
}

// Every write is done as it comes.
bool wait_for_writes(file_handle&) {
    return true;
}

bool close_file(file_handle& file) {
    const HANDLE handle = native(file);
    file.handle = nullptr;
    return handle == nullptr || win32.CloseHandle(handle);
}

// Windows has no FIFO in its file system: a named pipe opened twice gives two instances.
bool names_one_pipe(const file_name&, const file_name&) {
    return false;
}

// The output is opened to learn its identity only where that does nothing else: a named pipe,
// whose server may offer a single instance, is opened once, by open_for_writing.
output_relation relate_output(const file_handle& input, const file_name& input_name,
                              const file_name& output, const file_handle& console) {
    file_identity named{};
    file_identity other{};
    const bool on_disk = !output.native.empty() && on_a_file_system(full_path(output.native));
    const bool named_known = on_disk && named_file_identity(output.native, named);
    if (named_known && disk_file_identity(native(console), other) &&
        may_be_same_file(other, named)) {
        return output_relation::console_file;
    }
    // The streams of a file share its identity: another stream is another file to write. The
    // input's own name goes in place whatever it holds by now: the replacement then takes the
    // place of nothing but the input.
    if (!on_disk || !disk_file_identity(native(input), other) ||
        !equal_but_case(stream_of(output.native), input.stream)) {
        return output_relation::other_file;
    }
    if (same_entry(input_name.native, output.native) ||
        (named_known && may_be_same_file(other, named))) {
        return output_relation::input_file;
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
        if (make()) {
            return true;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    return false;
}

// The new file, marked for deletion at once (from then on a run that is killed leaves nothing of
// it), with the old one's access rules.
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

}  // namespace

bool open_replacement(const file_handle& input, const file_name& output, replacement& result) {
    // A replacement is a whole file: a stream, even the file's own (fw.hex::$DATA), is refused.
    if (stream_part(output.native) != std::wstring::npos ||
        !disk_file_identity(native(input), result.identity)) {
        return false;
    }
    result.target = exact_path(output.native, result.identity);
    const DWORD attributes = result.target.empty()
                                 ? INVALID_FILE_ATTRIBUTES
                                 : win32.GetFileAttributesW(result.target.c_str());
    // Wine lets root open a read-only file for writing, Windows lets nobody.
    const bool replaceable = !result.target.empty() && is_writable(result.target) &&
                             attributes != INVALID_FILE_ATTRIBUTES &&
                             (attributes & FILE_ATTRIBUTE_READONLY) == 0;
    if (!replaceable || !hold_original(result) ||
        !make_new_file(result, (attributes & kept_attributes) | FILE_ATTRIBUTE_ARCHIVE)) {
        abandon_replacement(result);
        return false;
    }
    return true;
}

// ---- The commit ---------------------------------------------------------------------------------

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

// The new file, still under its own name, removed by its identity; by that name alone should
// that fail, unless the name is known to hold another file.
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

}  // namespace

commit_outcome commit_replacement(replacement& pending, file_handle& input) {
    // Without POSIX semantics, Windows renames no file over one that is still open.
    close_file(input);
    ::AcquireSRWLockExclusive(&replacement_lock);
    // Another file may have taken the name meanwhile (the old one renamed away by what the held
    // handle does not stop: another system sharing the folder, or under Wine a Linux program): it
    // is not the file this run read, and stays as it is. An old file changed so keeps the change.
    const bool ready = win32.FlushFileBuffers(native(pending.file)) &&
                       name_holds_original(pending) && input_unchanged(pending);
    // No handle of this run may hold the old file as it is replaced.
    close_held(pending.original);
    const bool committed = ready && put_in_place(pending);
    close_file(pending.file);
    ::ReleaseSRWLockExclusive(&replacement_lock);
    return committed               ? commit_outcome::done
           : pending.input_changed ? commit_outcome::input_changed
                                   : commit_outcome::write_failed;
}

void abandon_replacement(replacement& pending) {
    close_held(pending.original);
    close_file(pending.file);
}

// ---- Console events, the entry point ------------------------------------------------------------

void end_runs_on_console_events() {
    win32.SetConsoleCtrlHandler(end_run, TRUE);
}

}  // namespace brisol
