// brisol: rewrites the checksum of every record of an Intel HEX file.
//
//   brisol INPUT OUTPUT     names from the command line
//   brisol                  names asked for on the console (any count of arguments but two)
//
// Every message goes to standard output, itself a DOS text stream. The exit status is 0 when
// the output file was written in full, 1 otherwise.
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "file_io.hpp"
#include "hexrec.hpp"
#include "text_stream.hpp"

namespace {

using namespace brisol;
namespace fs = std::filesystem;

constexpr const char* banner = "\nIntel Hex File Brisol Check (" BRISOL_DIALOGUE_VERSION
                               ") Copyright (c) Vantrel Systems\n"
                               "### Vantrel Utility ###\n"
                               "Vantrel Systems, Lyon, France\n\n";

struct file_names {
    std::string input;
    std::string output;
};

void print_message(text_writer& console, const char* text, const std::string& name) {
    put_text(console, text);
    for (const char c : name) {
        put_char(console, static_cast<unsigned char>(c));
    }
    put_text(console, "\n\n");
}

bool is_word_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The character that ends the word stays unread, so two names may share one line.
std::string read_word(text_reader& keyboard) {
    while (is_word_space(peek_char(keyboard))) {
        get_char(keyboard);
    }
    std::string word;
    for (int c = peek_char(keyboard); c != end_of_text && c != '\0' && !is_word_space(c);
         c = peek_char(keyboard)) {
        word += static_cast<char>(c);
        get_char(keyboard);
    }
    return word;
}

file_names prompt_for_names(text_writer& console, text_reader& keyboard) {
    file_names names;
    put_text(console, "Enter input file name  : ");
    flush_writer(console);
    names.input = read_word(keyboard);
    put_text(console, "Enter output file name : ");
    flush_writer(console);
    names.output = read_word(keyboard);
    put_text(console, "\n");
    return names;
}

// Runs the filter and reports how it ended; both files stay open.
bool rewrite_and_report(file_handle& input, file_handle& output, const file_names& names,
                        text_writer& console) {
    text_reader reader = make_reader(file_source(input));
    text_writer writer = make_writer(file_sink(output));
    rewrite_checksums(reader, writer);
    const bool written = flush_writer(writer);
    if (reader_failed(reader)) {
        print_message(console, "Couldn't read input file : ", names.input);
        return false;
    }
    if (!written) {
        print_message(console, "Couldn't write output file : ", names.output);
        return false;
    }
    return true;
}

bool rewrite_to_new_output(file_handle& input, const file_names& names, text_writer& console) {
    file_handle output;
    if (!open_for_writing(path_from_name(names.output), output)) {
        print_message(console, "Couldn't open output file : ", names.output);
        return false;
    }
    bool ok = rewrite_and_report(input, output, names, console);
    if (!close_file(output) && ok) {
        print_message(console, "Couldn't write output file : ", names.output);
        ok = false;
    }
    return ok;
}

bool create_temporary_beside(const fs::path& target, fs::perms permissions, fs::path& temporary,
                             file_handle& file) {
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path name = ".";
        name += target.filename();
        name += ".brisol-" + std::to_string(entropy());
        temporary = target;
        temporary.replace_filename(name);
        if (create_new_file(temporary, permissions, file)) {
            return true;
        }
        std::error_code ignored;
        if (fs::exists(temporary, ignored)) {
            continue;
        }
        return false;
    }
    return false;
}

// Input and output are one file: opening the output would empty the input before it is read, so
// the result goes to a new file beside the file the output name resolves to, and replaces it only
// once it is complete. A symbolic link stays a link; the file it points to gets the result.
bool rewrite_in_place(file_handle& input, const file_names& names, text_writer& console) {
    std::error_code error;
    const fs::path target = resolved_path(path_from_name(names.output), error);
    const fs::perms permissions = error ? fs::perms::none : fs::status(target, error).permissions();
    fs::path temporary;
    file_handle output;
    if (error || !is_writable(target) ||
        !create_temporary_beside(target, permissions, temporary, output)) {
        print_message(console, "Couldn't open output file : ", names.output);
        return false;
    }
    bool ok = rewrite_and_report(input, output, names, console);
    const bool durable = sync_file(output);
    const bool closed = close_file(output);
    close_file(input);  // Windows replaces no file that is still open.
    if (ok && durable && closed) {
        fs::rename(temporary, target, error);
    }
    if (ok && (!durable || !closed || error)) {
        print_message(console, "Couldn't write output file : ", names.output);
        ok = false;
    }
    if (!ok) {
        fs::remove(temporary, error);
    }
    return ok;
}

bool check_file(const file_names& names, text_writer& console) {
    file_handle input;
    if (!open_for_reading(path_from_name(names.input), input)) {
        print_message(console, "Couldn't open input file : ", names.input);
        return false;
    }
    const bool ok = names_open_file(input, path_from_name(names.output))
                        ? rewrite_in_place(input, names, console)
                        : rewrite_to_new_output(input, names, console);
    close_file(input);
    if (ok) {
        put_text(console, "*** Brisol check complete ***\n");
    }
    return ok;
}

}  // namespace

int run(int argc, char** argv) {
    file_handle console_file = standard_output();
    file_handle keyboard_file = standard_input();
    text_writer console = make_writer(file_sink(console_file));
    text_reader keyboard = make_reader(file_source(keyboard_file));

    put_text(console, banner);
    const file_names names =
        argc == 3 ? file_names{argv[1], argv[2]} : prompt_for_names(console, keyboard);
    const bool ok = check_file(names, console);
    put_text(console, "\n");
    const bool console_written = flush_writer(console);
    return ok && console_written ? 0 : 1;
}

#ifdef _WIN32
// Windows passes the arguments as UTF-16; names are UTF-8 bytes here as on other systems.
int wmain(int argc, wchar_t** wide_argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(name_from_argument(wide_argv[i]));
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return run(argc, argv.data());
}
#else
int main(int argc, char** argv) {
    return run(argc, argv);
}
#endif
