// Transfers on a handle. Every transfer is ReadFile or WriteFile on the handle, so no C runtime
// adds a CR or eats a CR or a Ctrl-Z; a console is read and written in UTF-16 (ReadConsoleW,
// WriteConsoleW), so names are the letters the user typed and sees.
//
// Its parts:
//   files and pipes   bytes as they are, a transfer no larger than a DWORD counts
//   the console       a typed line at a time, and characters split between two writes
#include "transfers.hpp"

#include <windows.h>

#include <algorithm>
#include <string>

#include "identity.hpp"
#include "system_calls.hpp"
#include "unicode.hpp"

namespace brisol {

namespace {

// ReadFile and WriteFile count in DWORD.
constexpr std::size_t largest_transfer = 1u << 30;

}  // namespace

// ---- Files and pipes ----------------------------------------------------------------------------

std::ptrdiff_t read_file(void* context, unsigned char* buffer, std::size_t size) {
    DWORD count = 0;
    const auto wanted = static_cast<DWORD>(size < largest_transfer ? size : largest_transfer);
    if (win32.ReadFile(native(*static_cast<file_handle*>(context)), buffer, wanted, &count,
                       nullptr)) {
        return static_cast<std::ptrdiff_t>(count);
    }
    // The writing end of a pipe closed: the end of the data, not a failure.
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

bool write_file(void* context, const unsigned char* data, std::size_t size) {
    const HANDLE handle = native(*static_cast<file_handle*>(context));
    while (size != 0) {
        DWORD count = 0;
        const auto chunk = static_cast<DWORD>(size < largest_transfer ? size : largest_transfer);
        if (!win32.WriteFile(handle, data, chunk, &count, nullptr) || count == 0) {
            return false;
        }
        data += count;
        size -= count;
    }
    return true;
}

// ---- The console --------------------------------------------------------------------------------

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && win32.GetConsoleMode(handle, &mode);
}

// A typed line at a time, in UTF-16, handed on as UTF-8.
std::ptrdiff_t read_console(void* context, unsigned char* buffer, std::size_t size) {
    file_handle& console = *static_cast<file_handle*>(context);
    while (console.delivered == console.pending.size()) {
        wchar_t typed[512];
        typed[0] = console.high_surrogate;
        const DWORD kept = console.high_surrogate != 0 ? 1 : 0;
        DWORD count = 0;
        if (!win32.ReadConsoleW(native(console), typed + kept, 511 - kept, &count, nullptr)) {
            return -1;
        }
        if (count == 0) {
            return 0;
        }
        count += kept;
        console.high_surrogate = 0;
        if (typed[count - 1] >= 0xD800 && typed[count - 1] < 0xDC00) {
            console.high_surrogate = typed[--count];
        }
        typed[count] = L'\0';
        console.pending = utf8_from_utf16(typed);
        console.delivered = 0;
    }
    const std::size_t count = std::min(size, console.pending.size() - console.delivered);
    console.pending.copy(reinterpret_cast<char*>(buffer), count, console.delivered);
    console.delivered += count;
    return static_cast<std::ptrdiff_t>(count);
}

namespace {

// How many bytes at the end of `text` begin a UTF-8 character that is not complete yet.
std::size_t incomplete_tail(const std::string& text) {
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) != 0x80) {
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return length > back ? back : 0;
        }
    }
    return 0;
}

}  // namespace

bool write_console(void* context, const unsigned char* data, std::size_t size) {
    file_handle& console = *static_cast<file_handle*>(context);
    console.pending.append(reinterpret_cast<const char*>(data), size);
    const std::size_t tail = incomplete_tail(console.pending);
    const std::wstring text =
        utf16_from_utf8(console.pending.substr(0, console.pending.size() - tail));
    console.pending.erase(0, console.pending.size() - tail);
    for (std::size_t written = 0; written < text.size();) {
        DWORD count = 0;
        const auto left = static_cast<DWORD>(text.size() - written);
        if (!win32.WriteConsoleW(native(console), text.data() + written, left, &count, nullptr) ||
            count == 0) {
            return false;
        }
        written += count;
    }
    return true;
}

}  // namespace brisol
