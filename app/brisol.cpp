// brisol: rewrites the checksum of every record of an Intel HEX file.
//
//   brisol INPUT OUTPUT     names from the command line
//   brisol                  names asked for on the console (any count of arguments but two)
//
// This is the dialogue: the banner, the names, the messages and the exit status, the same on
// every system; the file layer (file_io.hpp) does the rest. Every message goes to standard
// output, itself a DOS text stream. The exit status is 0 when the output file was written in
// full, 1 otherwise.
#include <string>
#include <vector>

#include "brisol.hpp"
#include "file_io.hpp"
#include "hexrec.hpp"
#include "text_stream.hpp"

namespace brisol {

namespace {

// The maker's notice is the build's (CMakeLists.txt): a static program's names glibc too.
constexpr const char* banner =
    "\nIntel Hex File Brisol Check (" BRISOL_DIALOGUE_VERSION ") " BRISOL_MAKER_NOTICE
    "\n"
    "### Vantrel Utility ###\n"
    "Vantrel Systems, Lyon, France\n\n";

// Small: the console is written out after every text, and the names are read a byte at a time.
constexpr std::size_t console_buffer_size = 512;

// A name that a failed read of standard input cut short is never used.
enum class cut_name { none, input, output };

struct file_names {
    file_name input;
    file_name output;
    cut_name cut = cut_name::none;
};

// Shown at once, whether standard output is a terminal or not.
void show(text_writer& console, const char* text) {
    put_text(console, text);
    flush_writer(console);
}

void print_message(text_writer& console, const char* text, const file_name& name) {
    put_text(console, text);
    for (const char c : name.typed) {
        put_char(console, static_cast<unsigned char>(c));
    }
    show(console, "\n\n");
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
        if (word.size() < longest_typed_name) {
            word += static_cast<char>(c);
        }
        get_char(keyboard);
    }
    return word;
}

file_names prompt_for_names(text_writer& console) {
    // Standard input may go on to be the input file (/dev/stdin): one byte at a time, nothing
    // beyond the second name is taken from it.
    file_handle keyboard_file = standard_input();
    text_reader keyboard = make_reader(file_source(keyboard_file), 1);
    show(console, "Enter input file name  : ");
    const std::string input = read_word(keyboard);
    const bool input_cut = reader_failed(keyboard);
    show(console, "Enter output file name : ");
    const std::string output = read_word(keyboard);
    show(console, "\n");
    const cut_name cut = input_cut                 ? cut_name::input
                         : reader_failed(keyboard) ? cut_name::output
                                                   : cut_name::none;
    return file_names{make_file_name(input), make_file_name(output), cut};
}

// Runs the filter and reports how it ended; both files stay open. The first failure is the one
// reported: the filter stops at a failed write, so a failed read came first, but for the bytes
// the output was given before it, whose writing the system may only now report (a file written
// behind the caller): those were filtered from earlier input, and their failure came first.
bool rewrite_and_report(file_handle& input, file_handle& output, const file_names& names,
                        text_writer& console) {
    text_reader reader = make_reader(file_source(input), file_buffer_size);
    text_writer writer = make_writer(file_sink(output), file_buffer_size);
    rewrite_checksums(reader, writer);
    const bool given_written = !writer_failed(writer) && wait_for_writes(output);
    const bool written = flush_writer(writer) && given_written;
    if (reader_failed(reader) && given_written) {
        print_message(console, cannot_read_input, names.input);
        return false;
    }
    if (!written) {
        print_message(console, cannot_write_output, names.output);
        return false;
    }
    return true;
}

bool rewrite_to_new_output(file_handle& input, const file_names& names, text_writer& console) {
    file_handle output;
    if (!open_for_writing(input, names.output, output)) {
        print_message(console, cannot_open_output, names.output);
        return false;
    }
    bool ok = rewrite_and_report(input, output, names, console);
    if (!close_file(output) && ok) {
        print_message(console, cannot_write_output, names.output);
        ok = false;
    }
    return ok;
}

// Input and output are one file: opening the output would empty the input before it is read, so
// the result goes to a new file that replaces the old one only once it is complete.
bool rewrite_in_place(file_handle& input, const file_names& names, text_writer& console) {
    replacement pending;
    if (!open_replacement(input, names.output, pending)) {
        print_message(console, cannot_open_output, names.output);
        return false;
    }
    if (!rewrite_and_report(input, replacement_file(pending), names, console)) {
        abandon_replacement(pending);
        return false;
    }
    switch (commit_replacement(pending, input)) {
        case commit_outcome::done:
            return true;
        case commit_outcome::input_changed:
            // Another program's change, which the old file keeps, is news of the input.
            print_message(console, cannot_read_input, names.input);
            return false;
        case commit_outcome::write_failed:
            break;
    }
    print_message(console, cannot_write_output, names.output);
    return false;
}

// The whole job once the names are known: opens the files, rewrites, reports.
bool rewrite_files(const file_names& names, text_writer& console, const file_handle& console_file) {
    if (names.cut == cut_name::input) {
        print_message(console, cannot_open_input, names.input);
        return false;
    }
    if (names.cut == cut_name::output) {
        print_message(console, cannot_open_output, names.output);
        return false;
    }
    // A pipe that this run reads while holding it open for writing would never end.
    if (names_one_pipe(names.input, names.output)) {
        print_message(console, cannot_open_output, names.output);
        return false;
    }
    file_handle input;
    if (!open_for_reading(names.input, input)) {
        print_message(console, cannot_open_input, names.input);
        return false;
    }
    bool ok = false;
    switch (relate_output(input, names.input, names.output, console_file)) {
        case output_relation::input_file:
        case output_relation::existing_file:
            ok = rewrite_in_place(input, names, console);
            break;
        case output_relation::console_file:
            // The records and the messages would be mixed in one file.
            print_message(console, cannot_open_output, names.output);
            break;
        case output_relation::other_file:
            ok = rewrite_to_new_output(input, names, console);
            break;
    }
    close_file(input);
    if (ok) {
        show(console, "*** Brisol check complete ***\n");
    }
    return ok;
}

}  // namespace

int run_brisol(const std::vector<std::string>& arguments) {
    file_handle console_file = standard_output();
    text_writer console = make_writer(file_sink(console_file), console_buffer_size);

    show(console, banner);
    const file_names names = arguments.size() == 2 ? file_names{make_file_name(arguments[0]),
                                                                make_file_name(arguments[1])}
                                                   : prompt_for_names(console);
    const bool ok = rewrite_files(names, console, console_file);
    show(console, "\n");
    return ok && !writer_failed(console) ? 0 : 1;
}

}  // namespace brisol
