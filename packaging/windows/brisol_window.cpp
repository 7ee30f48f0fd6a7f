// brisol-window: brisol.exe for the Windows desktop. Each file dropped onto it is rewritten in
// place, as `brisol FILE FILE` does; started without files, it lets brisol ask for both names.
// Either way its window waits for a key before it closes. Its exit status is the worst of
// brisol's: 0 when every file was rewritten.
//
// Explorer passes the dropped names on one command line, each in quotes only where it holds a
// blank. CommandLineToArgvW splits it at blanks outside quotes and nowhere else, so no other
// character of a name (, ; = % ^ ! & and the like) counts for anything; brisol.exe, beside this
// program, is started directly, with no shell between, and gets each name as a whole path in the
// \\?\ form, so that the ordinary rules of Windows names change nothing in it.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command_line.hpp"

namespace {

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return ::GetConsoleMode(handle, &mode);
}

// In UTF-16 at a console, as UTF-8 bytes where standard output is redirected.
void show(const std::wstring& text) {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD count = 0;
    if (is_console(output)) {
        ::WriteConsoleW(output, text.data(), static_cast<DWORD>(text.size()), &count, nullptr);
        return;
    }
    const int size = static_cast<int>(text.size());
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
    ::WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr);
}

// brisol.exe in this program's own folder, whatever the current one is.
std::wstring brisol_program() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(2 * path.size());
    }
    return path.substr(0, path.rfind(L'\\') + 1) + L"brisol.exe";
}

// Whether the parts of a whole path, from `from` on, are names alone: no `.` or `..`, no `/`, no
// empty part but at the end (a drive's root, C:\).
bool names_alone(const std::wstring& path, std::size_t from) {
    if (path.find(L'/') != std::wstring::npos) {
        return false;
    }
    for (std::size_t part = from; part < path.size();) {
        const std::size_t end = std::min(path.find(L'\\', part), path.size());
        const std::wstring piece = path.substr(part, end - part);
        if (piece.empty() || piece == L"." || piece == L"..") {
            return false;
        }
        part = end + 1;
    }
    return true;
}

// A dropped name as a whole path in the \\?\ form, which Windows takes as it stands: a dot or a
// blank at its end stays, and nul.txt or con.hex is that file, not a device. A whole path as
// Explorer gives it (C:\..., \\server\share\...) is taken as it is; any other name has its folder
// made whole by the ordinary rules (the current folder, .\ and ..\ resolved) and keeps its last
// part as it is.
std::wstring verbatim_path(const std::wstring& name) {
    if (name.starts_with(L"\\\\?\\")) {
        return name;
    }
    if (name.size() >= 3 && name[1] == L':' && name[2] == L'\\' && names_alone(name, 3)) {
        return L"\\\\?\\" + name;
    }
    if (name.starts_with(L"\\\\") && !name.starts_with(L"\\\\.\\") && names_alone(name, 2)) {
        return L"\\\\?\\UNC\\" + name.substr(2);
    }
    std::size_t cut = name.find_last_of(L"\\/");
    if (cut == std::wstring::npos && name.size() >= 2 && name[1] == L':') {
        cut = 1;  // C:name, in the current folder of drive C:
    }
    const std::wstring leaf = cut == std::wstring::npos ? name : name.substr(cut + 1);
    const bool folder_only = leaf.empty() || leaf == L"." || leaf == L"..";
    const std::wstring folder =
        folder_only ? name : (cut == std::wstring::npos ? L"" : name.substr(0, cut + 1)) + L".";
    const DWORD size = ::GetFullPathNameW(folder.c_str(), 0, nullptr, nullptr);
    std::wstring path(size, L'\0');
    const DWORD length = ::GetFullPathNameW(folder.c_str(), size, path.data(), nullptr);
    if (length == 0 || length >= size) {
        return name;
    }
    path.resize(length);
    if (!folder_only) {
        path += (path.ends_with(L'\\') ? L"" : L"\\") + leaf;
    }
    if (path.starts_with(L"\\\\.\\") || path.starts_with(L"\\\\?\\")) {
        return path;
    }
    return path.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + path.substr(2) : L"\\\\?\\" + path;
}

// Runs brisol in this console with these arguments and gives its exit status; 1 if it does not
// start. It writes to and reads from this program's standard streams, redirected or not.
DWORD run_brisol(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    std::wstring command = brisol::quoted_argument(program);
    for (const std::wstring& argument : arguments) {
        command += L' ' + brisol::quoted_argument(argument);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    for (const HANDLE stream : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
        ::SetHandleInformation(stream, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          nullptr, &startup, &process)) {
        show(L"Couldn't start " + program + L"\r\n");
        return 1;
    }
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    return status;
}

// Ctrl-C and Ctrl-Break reach brisol too, which ends with STATUS_CONTROL_C_EXIT; this program
// goes on to show that and wait for a key, and drops the files not yet done, the handler having
// run on a thread of its own.
volatile LONG stopped = 0;

BOOL WINAPI outlive_stop(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    ::InterlockedExchange(&stopped, 1);
    return TRUE;
}

// Waits for a key at a console, else for a byte of standard input or its end.
void wait_for_key() {
    show(L"Press any key to continue . . . ");
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (::GetConsoleMode(input, &mode)) {
        ::FlushConsoleInputBuffer(input);
        ::SetConsoleMode(input, 0);
        INPUT_RECORD record{};
        DWORD count = 0;
        while (::ReadConsoleInputW(input, &record, 1, &count) &&
               !(record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)) {
        }
        ::SetConsoleMode(input, mode);
    } else {
        char byte = 0;
        DWORD count = 0;
        ::ReadFile(input, &byte, 1, &count, nullptr);
    }
    show(L"\r\n");
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::wstring> files;
    for (int i = 1; words != nullptr && i < count; ++i) {
        files.emplace_back(words[i]);
    }
    ::LocalFree(words);

    ::SetConsoleCtrlHandler(outlive_stop, TRUE);
    const std::wstring program = brisol_program();
    DWORD worst = 0;
    if (files.empty()) {
        worst = run_brisol(program, {});
    }
    for (const std::wstring& file : files) {
        if (::InterlockedCompareExchange(&stopped, 0, 0) != 0) {
            break;
        }
        show(file + L"\r\n");
        const std::wstring path = verbatim_path(file);
        const DWORD status = run_brisol(program, {path, path});
        worst = status > worst ? status : worst;
        if (status == STATUS_CONTROL_C_EXIT) {
            break;
        }
    }
    // A Ctrl-C between two runs stops neither, yet leaves the files after it undone.
    if (::InterlockedCompareExchange(&stopped, 0, 0) != 0 && worst < STATUS_CONTROL_C_EXIT) {
        worst = STATUS_CONTROL_C_EXIT;
    }
    wait_for_key();
    return static_cast<int>(worst);
}
