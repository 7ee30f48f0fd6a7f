#include "file_io.hpp"
#include "unicode.hpp"

// Windows passes the command line as UTF-16; the program's names are UTF-8, as elsewhere.
int wmain(int argc, wchar_t** argv) {
    brisol::end_runs_on_console_events();
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        words.push_back(brisol::utf8_from_utf16(argv[i]));
    }
    return brisol::run_brisol(words);
}
