// drop_onto PROGRAM [FILE...]: starts a program as Explorer does when files are dropped onto it,
// or, without files, when it is double-clicked: ShellExecuteEx "open" with the names as its
// parameters, each in quotes only where it holds a blank, as Explorer quotes them. Exits with the
// program's status. The program shares this one's console and standard streams, so a test
// answers its prompts and its wait for a key.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fputs("usage: drop_onto PROGRAM [FILE...]\n", stderr);
        return 2;
    }
    std::wstring parameters;
    for (int i = 2; i < argc; ++i) {
        const std::wstring name = argv[i];
        parameters += i == 2 ? L"" : L" ";
        parameters += name.find(L' ') == std::wstring::npos ? name : L"\"" + name + L"\"";
    }
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof execute;
    execute.fMask =
        SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_NO_CONSOLE;
    execute.lpVerb = L"open";
    execute.lpFile = argv[1];
    execute.lpParameters = parameters.c_str();
    execute.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&execute) || execute.hProcess == nullptr) {
        std::fprintf(stderr, "drop_onto: the program does not start (error %lu)\n",
                     ::GetLastError());
        return 2;
    }
    ::WaitForSingleObject(execute.hProcess, INFINITE);
    DWORD status = 2;
    ::GetExitCodeProcess(execute.hProcess, &status);
    ::CloseHandle(execute.hProcess);
    return static_cast<int>(status);
}
