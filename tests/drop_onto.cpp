// drop_onto [--raw] PROGRAM [FILE...]: starts a program as Explorer does when files are dropped
// onto it, or, without files, when it is double-clicked: ShellExecuteEx "open" with the names as
// its parameters, each in quotes only where it holds a blank, as Explorer quotes them; with
// --raw, CreateProcessW with that command line, as Explorer starts a drop target, so that no
// name passes through the shell's rules. Exits with the program's status. The program shares
// this one's console and standard streams, so a test answers its prompts and its wait for a key.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// The names as Explorer puts them on a command line.
std::wstring as_explorer_quotes(int count, wchar_t** names) {
    std::wstring line;
    for (int i = 0; i < count; ++i) {
        const std::wstring name = names[i];
        line += i == 0 ? L"" : L" ";
        line += name.find(L' ') == std::wstring::npos ? name : L"\"" + name + L"\"";
    }
    return line;
}

HANDLE start_raw(const wchar_t* program, const std::wstring& parameters) {
    std::wstring command = L"\"" + std::wstring(program) + L"\" " + parameters;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        return nullptr;
    }
    ::CloseHandle(process.hThread);
    return process.hProcess;
}

HANDLE start_through_the_shell(const wchar_t* program, const std::wstring& parameters) {
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof execute;
    execute.fMask =
        SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_NO_CONSOLE;
    execute.lpVerb = L"open";
    execute.lpFile = program;
    execute.lpParameters = parameters.c_str();
    execute.nShow = SW_SHOWNORMAL;
    return ::ShellExecuteExW(&execute) ? execute.hProcess : nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const bool raw = argc > 1 && std::wcscmp(argv[1], L"--raw") == 0;
    const int first = raw ? 2 : 1;
    if (argc <= first) {
        std::fputs("usage: drop_onto [--raw] PROGRAM [FILE...]\n", stderr);
        return 2;
    }
    const std::wstring parameters = as_explorer_quotes(argc - first - 1, argv + first + 1);
    const HANDLE process =
        raw ? start_raw(argv[first], parameters) : start_through_the_shell(argv[first], parameters);
    if (process == nullptr) {
        std::fprintf(stderr, "drop_onto: the program does not start (error %lu)\n",
                     ::GetLastError());
        return 2;
    }
    ::WaitForSingleObject(process, INFINITE);
    DWORD status = 2;
    ::GetExitCodeProcess(process, &status);
    ::CloseHandle(process);
    return static_cast<int>(status);
}
