// hold_open FILE SHARING SIGN: holds FILE open for reading, as another program may, letting
// others do what SHARING allows (FILE_SHARE_* bits, as a number), until its standard input ends.
// Makes the file SIGN once it holds FILE, for a caller that cannot see its output before it ends
// (scripts/wine-run keeps it until then); exits 2 if it cannot open FILE.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fputs("usage: hold_open FILE SHARING SIGN\n", stderr);
        return 2;
    }
    const auto sharing = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 0));
    const HANDLE file = ::CreateFileW(argv[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold_open: cannot open the file (error %lu)\n", ::GetLastError());
        return 2;
    }
    const HANDLE sign = ::CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (sign != INVALID_HANDLE_VALUE) {
        ::CloseHandle(sign);
    }
    while (std::getchar() != EOF) {
    }
    ::CloseHandle(file);
    return 0;
}
