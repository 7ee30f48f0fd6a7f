// The DOS entry point, called by start.S once the segment is set up. Its result is the exit
// status.
#include <cstdint>

#include "brisol.hpp"
#include "dos.hpp"

// From com.ld: the command tail and the segment of the environment, in the PSP.
extern "C" const unsigned char command_tail[];
extern "C" const std::uint16_t environment_segment;
// start.S.
extern "C" void dos_install_stop_handlers();

#ifdef BRISOL_DOS_REPORT_USAGE
extern "C" unsigned char __heap_start[];
extern "C" unsigned char __heap_end[];
#endif

namespace {

// The command tail holds at most 126 characters, ended by a CR; COMMAND.COM has already taken
// out the redirections. A longer line reaches the program cut there, with no sign: a tail this
// long may be cut.
constexpr std::size_t longest_tail = 126;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Words are split at blanks and tabs.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : line) {
        if (!is_blank(c)) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

std::string command_tail_text() {
    // MS-DOS 7 gives a cut tail the length 127.
    const std::size_t length =
        command_tail[0] < longest_tail + 1 ? command_tail[0] : longest_tail + 1;
    std::string tail;
    for (std::size_t i = 1; i <= length && command_tail[i] != '\r'; ++i) {
        tail += static_cast<char>(command_tail[i]);
    }
    return tail;
}

constexpr std::uint16_t largest_environment = 0x8000;

// Where the environment's string at `at` ends: at its NUL, or at the environment's end.
std::uint16_t string_end(std::uint16_t segment, std::uint16_t at) {
    while (at < largest_environment && brisol::dos::far_byte(segment, at) != 0) {
        ++at;
    }
    return at;
}

// The environment's string from `at` to `end`, or empty where it is longer than `longest`.
std::string environment_text(std::uint16_t segment, std::uint16_t at, std::uint16_t end,
                             std::size_t longest) {
    std::string text;
    if (static_cast<std::size_t>(end - at) <= longest) {
        for (; at < end; ++at) {
            text += static_cast<char>(brisol::dos::far_byte(segment, at));
        }
    }
    return text;
}

// The value of CMDLINE, by which MS-DOS 7, 4DOS and FreeCOM pass the whole of a line that does
// not fit in the tail, program name first; empty if the environment holds none, or one longer
// than any line those take.
std::string whole_line_from_environment() {
    constexpr char name[] = "CMDLINE=";
    constexpr std::size_t longest_line = 1024;
    const std::uint16_t segment = environment_segment;
    if (segment == 0) {
        return std::string();
    }
    for (std::uint16_t at = 0; at < largest_environment && brisol::dos::far_byte(segment, at) != 0;
         at = string_end(segment, at) + 1) {
        std::uint16_t i = 0;
        while (name[i] != '\0' && brisol::dos::far_byte(segment, at + i) == name[i]) {
            ++i;
        }
        if (name[i] == '\0') {
            return environment_text(segment, at + i, string_end(segment, at + i), longest_line);
        }
    }
    return std::string();
}

// The program's own file as DOS 3 and later give it, after the environment's last variable and
// a count of the strings that follow: `C:\BRISOL.COM`. Empty if there is none.
std::string program_file() {
    const std::uint16_t segment = environment_segment;
    if (segment == 0) {
        return std::string();
    }
    // An empty environment may be one NUL or two.
    std::uint16_t at =
        brisol::dos::far_byte(segment, 0) == 0 && brisol::dos::far_byte(segment, 1) == 0 ? 1 : 0;
    while (at < largest_environment && brisol::dos::far_byte(segment, at) != 0) {
        at = string_end(segment, at) + 1;
    }
    const std::uint16_t count = static_cast<std::uint16_t>(
        brisol::dos::far_byte(segment, at + 1) | brisol::dos::far_byte(segment, at + 2) << 8);
    at = static_cast<std::uint16_t>(at + 3);
    return count == 0 || at >= largest_environment
               ? std::string()
               : environment_text(segment, at, string_end(segment, at), 127);
}

// The last part of a name, after its drive and folders, in capitals.
std::string last_part(const std::string& name) {
    std::string part = name.substr(name.find_last_of("\\/:") + 1);
    for (char& c : part) {
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return part;
}

// Whether `word`, the first word of a command line, runs this program: it names the program's
// file, or that without its extension, with or without a drive and folders (`BRISOL`,
// `brisol.com`, `C:\TOOLS\BRISOL`).
bool names_this_program(const std::string& word) {
    const std::string file = last_part(program_file());
    const std::string typed = last_part(word);
    return !file.empty() && (typed == file || typed == file.substr(0, file.find('.')));
}

// The words of the command line. A full tail comes whole from CMDLINE where that holds this
// line: its first word runs this program, and past it the line begins with the tail and adds to
// it no redirection, which COMMAND.COM has taken out of the tail. A CMDLINE left from another
// line or another program, or none, leaves the tail as it is, and its last name may be cut, or
// be followed by more: that name opens nothing, nor does a name missing after it, so the run is
// refused rather than writing to another file. Three words or more are no names: the names are
// asked for.
std::vector<std::string> command_words() {
    const std::string tail = command_tail_text();
    if (tail.size() < longest_tail) {
        return split_words(tail);
    }
    const std::string line = whole_line_from_environment();
    const std::size_t name_start = line.find_first_not_of(" \t");
    const std::size_t name_end =
        name_start == std::string::npos ? std::string::npos : line.find_first_of(" \t", name_start);
    if (name_end != std::string::npos &&
        names_this_program(line.substr(name_start, name_end - name_start)) &&
        line.compare(name_end, tail.size(), tail) == 0 &&
        line.find_first_of("<>|", name_end + tail.size()) == std::string::npos) {
        return split_words(line.substr(name_end));
    }
    std::vector<std::string> words = split_words(tail);
    if (words.size() > 2) {
        return words;
    }
    if (words.size() == 2 || (words.size() == 1 && !is_blank(tail.back()))) {
        brisol::dos::refuse_cut_name(words.back());
    }
    words.resize(2);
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
