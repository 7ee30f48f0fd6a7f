// The DOS entry point, called by start.S once the segment is set up. Its result is the exit
// status.
#include <cstdint>

#include "dos.hpp"
#include "file_io.hpp"

// From com.ld: the command tail in the PSP.
extern "C" const unsigned char command_tail[];
// start.S.
extern "C" void dos_install_stop_handlers();

#ifdef BRISOL_DOS_REPORT_USAGE
extern "C" unsigned char __heap_start[];
extern "C" unsigned char __heap_end[];
#endif

namespace {

// The tail holds at most 126 characters, ended by a CR; COMMAND.COM has already taken out the
// redirections. Words are split at blanks and tabs.
std::vector<std::string> command_words() {
    constexpr std::size_t longest_tail = 126;
    const std::size_t length = command_tail[0] < longest_tail ? command_tail[0] : longest_tail;
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 1; i <= length && command_tail[i] != '\r'; ++i) {
        const char c = static_cast<char>(command_tail[i]);
        if (c == ' ' || c == '\t') {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

void print(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    brisol::dos::print(text, length);
}

#ifdef BRISOL_DOS_REPORT_USAGE

// A build for the tests: the stack below this function is filled with a pattern first, and the
// program reports at its end how deep the stack went and how much of the heap it used, each
// with the room there is, as the last line on standard output.
constexpr unsigned char stack_pattern = 0xA5;

void print_number(std::size_t value) {
    char digits[12];
    char* p = digits + sizeof digits;
    *--p = '\0';
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    print(p);
}

// Filled from the bottom of the stack to a little below this function's frame.
[[gnu::noinline]] void fill_stack() {
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    for (unsigned char* p = __heap_end; reinterpret_cast<std::uintptr_t>(p) < frame - 64; ++p) {
        *p = stack_pattern;
    }
}

std::size_t stack_used() {
    const unsigned char* p = __heap_end;
    while (p < reinterpret_cast<const unsigned char*>(0x10000) && *p == stack_pattern) {
        ++p;
    }
    return 0x10000 - reinterpret_cast<std::uintptr_t>(p);
}

#endif

}  // namespace

extern "C" int dos_main() {
    // 5Bh came with DOS 3.0, 68h with DOS 3.3.
    if (brisol::dos::version() < 0x031E) {
        print("BRISOL needs DOS 3.3 or later.\r\n");
        return 1;
    }
    dos_install_stop_handlers();
#ifdef BRISOL_DOS_REPORT_USAGE
    fill_stack();
    const int status = brisol::run_brisol(command_words());
    print("stack ");
    print_number(stack_used());
    print(" of ");
    print_number(0x10000 - reinterpret_cast<std::uintptr_t>(__heap_end));
    print(", heap ");
    print_number(brisol::dos::heap_used_at_most());
    print(" of ");
    print_number(static_cast<std::size_t>(__heap_end - __heap_start));
    print("\r\n");
    return status;
#else
    return brisol::run_brisol(command_words());
#endif
}
