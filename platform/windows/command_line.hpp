// Building a Windows command line, which a started program splits again into its arguments: used
// by the desktop companion, which starts brisol.exe, and by the tests, which start programs.
#pragma once

#include <string>

namespace brisol {

// One argument quoted so that the C runtime's splitting of a command line (and
// CommandLineToArgvW) gives it back unchanged: backslashes count only before a quote, where each
// is doubled.
inline std::wstring quoted_argument(const std::wstring& argument) {
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        result.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        result += c;
    }
    result.append(2 * backslashes, L'\\');
    return result + L'"';
}

}  // namespace brisol
