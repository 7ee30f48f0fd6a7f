// Names, as Windows reads them.
//
// Its parts:
//   letter case    names equal but for it, as the file system compares them
//   whole names    a name made whole in the \\?\ form, which Windows takes as it stands, and the
//                  names that lead to a file system, where a file may be opened to learn its
//                  identity
//   exact names    the very file an output name opens: its final name, or its own name rather
//                  than an 8.3 alias
//   streams        the named data stream a name opens
//   entries        the entry a name finds in its folder, and two names that find one
#include "names.hpp"

#include "identity.hpp"
#include "system_calls.hpp"

namespace brisol {

// ---- Letter case --------------------------------------------------------------------------------

bool equal_but_case(const std::wstring& one, const std::wstring& other) {
    return one.size() == other.size() &&
           (one.empty() ||
            ::CompareStringOrdinal(one.c_str(), static_cast<int>(one.size()), other.c_str(),
                                   static_cast<int>(other.size()), TRUE) == CSTR_EQUAL);
}

// ---- Whole names --------------------------------------------------------------------------------

// A name in the \\?\ form, or in the \??\ form that Windows passes on as it stands, is whole
// already; a device's name (COM1, NUL, \\.\pipe\x) is made whole in the \\.\ form, which names no
// share.
std::wstring full_path(const std::wstring& name) {
    if (name.starts_with(L"\\\\?\\")) {
        return name;
    }
    if (name.starts_with(L"\\??\\")) {
        return L"\\\\?\\" + name.substr(4);
    }
    const DWORD size = win32.GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    std::wstring path(size, L'\0');
    const DWORD length = win32.GetFullPathNameW(name.c_str(), size, path.data(), nullptr);
    if (length == 0 || length >= size) {
        return {};
    }
    path.resize(length);
    if (path.starts_with(L"\\\\.\\") || path.starts_with(L"\\\\?\\")) {
        return L"\\\\?\\" + path.substr(4);
    }
    if (path.starts_with(L"\\\\")) {
        return L"\\\\?\\UNC\\" + path.substr(2);
    }
    return L"\\\\?\\" + path;
}

// Only on a file system does opening a name to learn what it is do nothing else. Opening a named
// pipe takes one of the instances its server offers, which the output's own open then finds
// taken; opening a device may start talking to it.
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

// CreateFileW takes these names for the console, whatever the current folder holds.
bool names_a_file_system_entry(const std::wstring& name) {
    return !equal_but_case(name, L"CONIN$") && !equal_but_case(name, L"CONOUT$") &&
           on_a_file_system(full_path(name));
}

// ---- Exact names --------------------------------------------------------------------------------

namespace {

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

}  // namespace

// The file's own final name where Windows gives it (every link resolved); else the name made
// whole, when it opens a file with that ID. Which file that is, the hold on it then tells.
std::wstring exact_path(const std::wstring& name, const file_identity& identity) {
    const HANDLE handle = open_handle(name, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    std::wstring path = handle == INVALID_HANDLE_VALUE ? std::wstring() : final_path(handle);
    if (handle != INVALID_HANDLE_VALUE) {
        win32.CloseHandle(handle);
    }
    file_identity found{};
    if (path.empty() || !named_file_identity(path, found) || !same_id(found, identity)) {
        path = with_own_name(full_path(name));
    }
    if (path.empty() || !named_file_identity(path, found) || !same_id(found, identity)) {
        return {};
    }
    return path;
}

// ---- Streams ------------------------------------------------------------------------------------

std::size_t stream_part(const std::wstring& name) {
    const std::size_t slash = name.find_last_of(L"\\/");
    std::size_t start = slash == std::wstring::npos ? 0 : slash + 1;
    if (start == 0 && name.size() >= 2 && name[1] == L':') {
        start = 2;
    }
    return name.find(L':', start);
}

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

// ---- Entries ------------------------------------------------------------------------------------

namespace {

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

}  // namespace

// They are one name, or their folders are one folder, by identity, and their last parts find one
// entry there, or none and are the same but for letter case.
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
    // One name, made whole the same: one entry, even while another program moves its folder.
    if (first == second) {
        return true;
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

}  // namespace brisol
