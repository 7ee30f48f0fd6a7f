// Runs the brisol executable as a process, in a scratch folder of its own, and looks at what it
// left behind. Shared by the tests of the dialogue and of the files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brisol_test {

namespace fs = std::filesystem;

inline const std::string banner =
    "\r\nIntel Hex File Brisol Check (1.0) Copyright (c) Vantrel Systems\r\n"
    "### Vantrel Utility ###\r\n"
    "Vantrel Systems, Lyon, France\r\n\r\n";
inline const std::string prompts = "Enter input file name  : Enter output file name : \r\n";
inline const std::string complete = "*** Brisol check complete ***\r\n\r\n";

// Records with damaged checksums among a comment, a blank line and both kinds of line end, and
// what the tool makes of them.
inline const std::string sample_input =
    "; firmware image\r\n"
    ":10010000214601360121470136007EFE09D2190141\n"
    ":100110002146017E17C20001FF5F16002148011900\r\n"
    "\n"
    ":0300300002337Azz\n"
    ":00000001ff\n";
inline const std::string sample_output =
    ":10010000214601360121470136007EFE09D2190140\r\n"
    ":100110002146017E17C20001FF5F16002148011928\r\n"
    ":0300300002337A1E\r\n"
    ":00000001FF\r\n";

// The message printed for a name, followed by the line end that closes every run.
std::string failure(const std::string& message, const std::string& name);

enum class input_from { pipe, file };

struct run_result {
    int exit_status = -1;
    std::string output;
    std::string error_output;
};

// Runs a program with its standard input holding exactly `standard_input` and both output
// streams captured. The redirection files live in `scratch`, never in the program's folder.
// Where pipes are not available the input always comes from a file.
run_result run_program(const fs::path& program, const std::vector<std::string>& arguments,
                       const std::string& standard_input, input_from source,
                       const fs::path& scratch);

std::optional<fs::path> find_on_path(const std::string& name);

std::string read_bytes(const fs::path& name);
void write_bytes(const fs::path& name, const std::string& bytes);
// The names in a folder, hidden ones included.
std::set<std::string> folder_entries(const fs::path& folder);
// Every name under a folder with what it holds: a file's bytes, a link's target, "/" for a folder.
std::map<std::string, std::string> folder_snapshot(const fs::path& folder);

bool running_as_root();

// Each test runs in a new, empty working folder, removed afterwards with everything in it.
class cli_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    run_result run(const std::vector<std::string>& arguments,
                   const std::string& standard_input = "", input_from source = input_from::pipe);

    fs::path scratch_;  // the redirection files
    fs::path work_;     // the process's working folder, inside scratch_
    fs::path previous_folder_;
};

}  // namespace brisol_test
