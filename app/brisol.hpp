// The program as the code around it sees it: run_brisol, which each system's entry point calls,
// and the messages it prints about a file, which the tests and the manual page check share.
#pragma once

#include <string>
#include <vector>

namespace brisol {

// Each is followed by the file's name as the user gave it.
inline constexpr const char* cannot_open_input = "Couldn't open input file : ";
inline constexpr const char* cannot_open_output = "Couldn't open output file : ";
inline constexpr const char* cannot_write_output = "Couldn't write output file : ";
inline constexpr const char* cannot_read_input = "Couldn't read input file : ";

// The program, called once with the words of the command line after the program's name: the
// bytes the user typed or, where the command line is UTF-16, its characters in UTF-8. Returns
// the exit status.
int run_brisol(const std::vector<std::string>& arguments);

}  // namespace brisol
