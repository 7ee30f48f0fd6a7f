/*
 * Converts names between UTF-8 and UTF-16 by calling Windows twice, first to measure and then to
 * fill a string of that size; bytes that fail a strict UTF-8 check go through a code page instead.
 */
#include "unicode.hpp"

#include <windows.h>

namespace brisol {

// Bytes that are not UTF-8 become U+FFFD, as Windows converts them.
std::wstring utf16_from_utf8(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::wstring utf16_from_name(const std::string& bytes) {
    const int size = static_cast<int>(bytes.size());
    // The strict flag makes the measuring call return 0 on malformed UTF-8, so "caf\xE9" falls
    // through to the code page.
    if (size == 0 ||
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0) > 0) {
        return utf16_from_utf8(bytes);
    }
    const UINT console = ::GetConsoleCP();
    const UINT code_page = console != 0 ? console : CP_ACP;
    const int length = ::MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), length);
    return wide;
}

std::string utf8_from_utf16(const wchar_t* text) {
    // The length -1 reads up to the terminator, which `text` must have, and counts it: 1 means
    // empty text, 0 a failed call.
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return {};
    }
    std::string bytes(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), length, nullptr, nullptr);
    // Drops the counted terminator: "é" measures 3 and leaves 2 bytes.
    bytes.pop_back();
    return bytes;
}

}  // namespace brisol
