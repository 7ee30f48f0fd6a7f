// What the tool shows and what it makes of a sample file, written out from the README by hand:
// the tests compare the program's bytes with these, so nothing here but the messages about a
// file comes from the program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "brisol.hpp"

namespace brisol_test {

// Every line of the console output ends in CR LF, whatever the system.
inline const std::string banner =
    "\r\nIntel Hex File Brisol Check (1.0) Copyright (c) Vantrel Systems\r\n"
    "### Vantrel Utility ###\r\n"
    "Vantrel Systems, Lyon, France\r\n\r\n";
inline const std::string input_prompt = "Enter input file name  : ";
inline const std::string output_prompt = "Enter output file name : ";
// Both prompts of a run that asks for its names, and the line end after the answers.
inline const std::string prompts = input_prompt + output_prompt + "\r\n";
// The completion line and the empty line that ends every run.
inline const std::string complete = "*** Brisol check complete ***\r\n\r\n";

// The messages about a file are the program's own, which the manual page check compares with
// the manual page.
using brisol::cannot_open_input;
using brisol::cannot_open_output;
using brisol::cannot_read_input;
using brisol::cannot_write_output;

// A message about a name, an empty line, and the empty line that ends every run.
inline std::string failure(const std::string& message, const std::string& name) {
    return message + name + "\r\n\r\n\r\n";
}

// Records with damaged checksums among a comment, a blank line and both kinds of line end, one
// of them with lower-case digits (copied, counted as 0), and what the tool makes of them.
inline const std::string sample_input =
    "; firmware image\r\n"
    ":10010000214601360121470136007EFE09D2190141\n"
    ":100110002146017E17C20001FF5F16002148011900\r\n"
    "\n"
    ":0401000021460ac3zz\r\n"
    ":0300300002337Azz\n"
    ":00000001ff\n";
inline const std::string sample_output =
    ":10010000214601360121470136007EFE09D2190140\r\n"
    ":100110002146017E17C20001FF5F16002148011928\r\n"
    ":0401000021460ac391\r\n"
    ":0300300002337A1E\r\n"
    ":00000001FF\r\n";

// The sample input again and again, to `megabytes` MiB at least: large enough to be written
// behind where the system can (more than 4 MiB of output); and what the tool makes of it.
inline std::string large_input(std::size_t megabytes = 6) {
    std::string text;
    while (text.size() < megabytes * 1024 * 1024) {
        text += sample_input;
    }
    return text;
}

inline std::string output_of(const std::string& large) {
    std::string text;
    for (std::size_t at = 0; at < large.size(); at += sample_input.size()) {
        text += sample_output;
    }
    return text;
}

// A record whose checksum is already right: the tool changes only its line end.
inline constexpr std::string_view data_record = ":10010000214601360121470136007EFE09D2190140";

}  // namespace brisol_test
