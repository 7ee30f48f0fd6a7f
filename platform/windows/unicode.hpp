// Conversions between the UTF-8 of the program's names and the UTF-16 of Windows.
#pragma once

#include <string>

namespace brisol {

std::wstring utf16_from_utf8(const std::string& text);
std::string utf8_from_utf16(const wchar_t* text);
// A file name's bytes as UTF-8 when they are valid UTF-8, else in the code page the console is
// typed in (the ANSI code page without a console): a name read from a file or a pipe may have
// been written by a program of either kind.
std::wstring utf16_from_name(const std::string& bytes);

}  // namespace brisol
