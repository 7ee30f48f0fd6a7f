// The program in a browser page (page.js): the dialogue run as `brisol INPUT OUTPUT` over the file
// layer in memory, with the file the user chose as its only file. The page makes a new instance of
// the program for each file, so the memory system starts empty every time.
//
// A run, as the page calls it: brisol_largest_input() says whether the file is taken at all;
// brisol_input_room() gives room for its bytes under its name; brisol_summarize_input() counts
// what the run will do to them (summary.hpp); brisol_run_page() runs the dialogue and returns its
// exit status; then brisol_console_*() give what it printed and brisol_file_*() the output file.
// Names are UTF-8 C strings; sizes and addresses are in the program's memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "brisol.hpp"
#include "memory_files.hpp"
#include "summary.hpp"

namespace {

// The input, the output (at most about twice the input, where every character the records copy
// is a line feed) and the output's growth all stay well inside the 4 GiB a WebAssembly memory can
// reach, on a machine that gives a browser tab 2 GiB.
constexpr std::size_t largest_input = 256 * 1024 * 1024;

const std::string* find_file(const char* name) {
    const auto& files = brisol::memory_files().files;
    const auto found = files.find(name);
    return found == files.end() ? nullptr : &found->second;
}

}  // namespace

extern "C" {

std::size_t brisol_largest_input() {
    return largest_input;
}

// The file `name`, made `size` bytes long for the page to fill in.
char* brisol_input_room(const char* name, std::size_t size) {
    std::string& bytes = brisol::memory_files().files[name];
    bytes.resize(size);
    return bytes.data();
}

// The page reads the summary as nine 32-bit numbers.
static_assert(sizeof(brisol::input_summary) == 9 * sizeof(std::uint32_t));

// Fills `summary` for the file `input_name`, before the run rewrites it, and gives the file
// `output_name` the room its output will take. A string grown a piece at a time would double
// its room, copying itself each time: for a large output, more memory than the output and the
// input together, and more time.
void brisol_summarize_input(const char* input_name, const char* output_name,
                            brisol::input_summary* summary) {
    const std::string& bytes = *find_file(input_name);
    *summary =
        brisol::summarize_input(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (std::string(input_name) != output_name) {
        brisol::memory_files().files[output_name].reserve(summary->output_size);
    }
}

int brisol_run_page(const char* input_name, const char* output_name) {
    return brisol::run_brisol({input_name, output_name});
}

const char* brisol_console_bytes() {
    return brisol::memory_files().standard_output.data();
}

std::size_t brisol_console_size() {
    return brisol::memory_files().standard_output.size();
}

// The file's bytes, or null when there is no such file.
const char* brisol_file_bytes(const char* name) {
    const std::string* file = find_file(name);
    return file == nullptr ? nullptr : file->data();
}

std::size_t brisol_file_size(const char* name) {
    const std::string* file = find_file(name);
    return file == nullptr ? 0 : file->size();
}
}
