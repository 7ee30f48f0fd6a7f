// Conversions between the UTF-8 of the program's names and the UTF-16 of Windows.
#pragma once

#include <string>

namespace brisol {

std::wstring utf16_from_utf8(const std::string& text);
std::string utf8_from_utf16(const wchar_t* text);

}  // namespace brisol
