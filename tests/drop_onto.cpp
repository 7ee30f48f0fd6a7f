// drop_onto SCRIPT [FILE...]: starts a batch file as Explorer does when files are dropped onto
// it, or, without files, when it is double-clicked, and exits with the status of its cmd:
//
//   cmd /c ""SCRIPT" FILE FILE"
//
// Explorer puts a name in quotes only when it holds a blank, and so does this program: a name
// with & or ^ but no blank reaches cmd unquoted, as it does on the desktop. Standard input and
// output are inherited, so a test answers the prompts and the pause.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fputs("usage: drop_onto SCRIPT [FILE...]\n", stderr);
        return 2;
    }
    wchar_t shell[MAX_PATH];
    const DWORD length = ::GetEnvironmentVariableW(L"ComSpec", shell, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        std::fputs("drop_onto: no ComSpec\n", stderr);
        return 2;
    }
    std::wstring command = L"cmd /c \"\"";
    command += argv[1];
    command += L"\"";
    for (int i = 2; i < argc; ++i) {
        const std::wstring name = argv[i];
        command += name.find(L' ') == std::wstring::npos ? L" " + name : L" \"" + name + L"\"";
    }
    command += argc == 2 ? L" \"" : L"\"";

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(shell, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &process)) {
        std::fprintf(stderr, "drop_onto: cmd does not start (error %lu)\n", ::GetLastError());
        return 2;
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 2;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
