// Runs a program, the brisol executable above all, as a child process with the standard streams,
// limits and user that a case asks for, and looks at the files it left behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "case_label.hpp"

namespace brisol_test {

namespace fs = std::filesystem;

enum class input_source {
    pipe,         // a pipe holding tool_options::input, closed once it is written
    file,         // a file holding tool_options::input
    null_device,  // /dev/null, or NUL on Windows
    closed,       // no standard input at all
    socket,       // a socket holding tool_options::input, closed once it is written (not Windows)
};

enum class output_target {
    captured,     // a file, read back as tool_result::output
    path,         // tool_options::output_path, e.g. /dev/full; nothing is captured
    closed,       // no standard output at all
    broken_pipe,  // a pipe whose reading end is closed before the program starts
};

// In a conversation the test waits until the output ends with `awaited`, then does `action`,
// if any (such as opening the other end of a FIFO the program waits on), then types `typed`.
struct conversation_step {
    std::string awaited;
    std::string typed;
    std::function<void()> action{};
};

struct tool_options {
    std::vector<std::string> arguments{};  // bytes; on Windows UTF-8, passed on as UTF-16
    std::string input{};
    input_source standard_input = input_source::pipe;
    output_target standard_output = output_target::captured;
    std::string output_path{};
    // RLIMIT_FSIZE in bytes; 0 for the runner's own limit, which only a runaway program reaches.
    std::uintmax_t file_size_limit = 0;
    // As uid and gid 65534 (nobody) when the tests run as root, who passes every permission
    // check; the working folder and all in it become that user's, as a tester's own files are.
    bool unprivileged = false;
    bool remove_working_folder = false;  // removed just before the program starts in it
    // In a mount namespace of its own with an empty /proc (Linux, root only), where a file
    // cannot be named through /proc/self/fd.
    bool without_proc = false;
    // When not empty, standard input and output are pipes held by the test, which types each
    // answer once its prompt is shown and keeps standard input open after the last one; the
    // standard input fields above are then unused. Standard error is still captured apart.
    std::vector<conversation_step> conversation{};
    // Called with the program's process id once it has started and any piped input is written
    // (in a conversation, once that is over), to act on it while it runs: signal it, watch its
    // files. The run then waits for its end.
    std::function<void(int process_id)> while_running{};
    // Words put before the program's name on its command line: a program that starts it in a
    // setting of its own, such as `unshare -m sh -c SCRIPT sh`, where the program's name and
    // arguments are then $1 and on. The first word is the launcher's path. Not on Windows.
    std::vector<std::string> launcher{};
    // For the whole run: a program that has not ended by then is killed, and the run stalled.
    std::chrono::milliseconds patience = std::chrono::seconds(60);
};

struct tool_result {
    std::string start_failure;  // why the program did not start; empty if it did
    int exit_status = -1;       // -1 when it was ended by a signal
    int signal = 0;             // the signal that ended it
    std::string output;         // captured standard output, or the conversation's transcript
    std::string error_output;
    long peak_memory_kib = -1;  // peak resident memory of this child alone; -1 if unknown
    // What the run still awaited when the runner ended it, out of time or with a file beyond the
    // limit (where no file-size limit stops the program's writes itself).
    std::string stalled;
};

// Why this system cannot run a program with these options, if it cannot.
std::optional<std::string> unsupported(const tool_options& options);

// Runs `program` in `working_folder`, which may be given as "." for a folder of any depth. The
// redirection files and, for another user, a copy of the program go in `scratch`.
tool_result run_tool(const fs::path& program, const tool_options& options,
                     const fs::path& working_folder, const fs::path& scratch);

// A name as the tool takes it (bytes; UTF-8 on Windows) as a path of this system, and back.
fs::path path_of(const std::string& name);
std::string name_of(const fs::path& path);

std::optional<fs::path> find_on_path(const std::string& name);

// A device that takes no byte, each write failing as on a full disk, if this system has one.
std::optional<std::string> full_device();

std::string read_bytes(const fs::path& name);
void write_bytes(const fs::path& name, const std::string& bytes);
// Writes `count` copies of `unit`, then `tail`, a chunk at a time: the test stays small in memory.
void write_repeated(const fs::path& name, std::string_view unit, std::uintmax_t count,
                    std::string_view tail = {});
// Whether the file holds `count` copies of `unit` and nothing else, read a chunk at a time.
bool holds_repeated(const fs::path& name, std::string_view unit, std::uintmax_t count);
// The names in a folder, hidden ones included.
std::set<std::string> folder_entries(const fs::path& folder);
// Every name under a folder with what it holds: a file's bytes, a link's target, "/" for a folder.
std::map<std::string, std::string> folder_snapshot(const fs::path& folder);

bool running_as_root();

// Each test gets a new scratch folder, removed afterwards with everything in it, and runs in a
// working folder inside it, where the tool runs too.
class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs brisol, and fails the test if it did not start, stalled, was ended by a signal other
    // than `ending_signal` (none for 0) or wrote anything to standard error (where a sanitizer
    // would report).
    tool_result run(const tool_options& options, int ending_signal = 0);

    fs::path scratch_;
    fs::path work_;

  private:
    fs::path previous_folder_;
};

}  // namespace brisol_test
