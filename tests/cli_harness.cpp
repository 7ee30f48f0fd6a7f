/*
 * Runs a program as a child process and captures what it printed and how it ended, and gives tests
 * a throwaway folder to do it in. SetUp makes a scratch folder, moves this process into a work
 * folder inside it, and TearDown goes back and deletes both. A run passes standard input, output
 * and error through files in the scratch folder, beside the work folder, so snapshots of the work
 * folder do not contain them. Windows goes through cmd.exe, other systems through posix_spawn,
 * with the same result type. The byte and snapshot helpers let a test compare files before and
 * after a run.
 */
#include "cli_harness.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; it is passed on so that the child gets this
// process's environment.
extern char** environ;
#endif

namespace brisol_test {

std::string failure(const std::string& message, const std::string& name) {
    return message + name + "\r\n\r\n\r\n";
}

std::string read_bytes(const fs::path& name) {
    std::ifstream file(name, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + name.string());
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& name, const std::string& bytes) {
    std::ofstream file(name, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may fail only when they reach the disk, and the destructor would swallow that
    // error, so the flush is checked here.
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + name.string());
    }
}

std::set<std::string> folder_entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::map<std::string, std::string> folder_snapshot(const fs::path& folder) {
    std::map<std::string, std::string> snapshot;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        // Keys are relative with forward slashes on every platform, such as "sub/data.hex".
        const std::string name = entry.path().lexically_relative(folder).generic_string();
        // Links are tested first because is_directory follows them: a link to a folder would be
        // recorded as a folder, and a dangling one would make read_bytes throw.
        if (entry.is_symlink()) {
            snapshot[name] = "-> " + fs::read_symlink(entry.path()).generic_string();
        } else if (entry.is_directory()) {
            snapshot[name] = "/";
        } else {
            snapshot[name] = read_bytes(entry.path());
        }
    }
    return snapshot;
}

std::optional<fs::path> find_on_path(const std::string& name) {
#ifdef _WIN32
    constexpr char separator = ';';
    const std::string file_name = name + ".exe";
#else
    constexpr char separator = ':';
    const std::string& file_name = name;
#endif
    const char* path = std::getenv("PATH");
    // With PATH unset the stream is empty, the loop never runs and the result is nullopt.
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, separator);) {
        std::error_code error;
        // An empty entry, as in "/usr/bin::/bin", means the current folder.
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / file_name;
        if (fs::is_regular_file(candidate, error)) {
            return candidate;
        }
    }
    return std::nullopt;
}

#ifdef _WIN32

namespace {

// Quotes one argument so that the C runtime's command-line splitting gives it back unchanged.
// cmd.exe still expands %NAME% inside quotes, so no argument may hold a percent sign.
std::string quoted(const std::string& argument) {
    if (argument.find('%') != std::string::npos) {
        throw std::invalid_argument("argument holds a percent sign: " + argument);
    }
    std::string result = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote, so they are counted until the next
        // character is known. One backslash before a letter stays one; one before a quote becomes
        // three, which read back as a backslash and a literal quote.
        result.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        result += c;
    }
    // A trailing run is doubled, or its last backslash would escape the closing quote.
    result.append(2 * backslashes, '\\');
    return result + '"';
}

}  // namespace

bool running_as_root() {
    return false;
}

run_result run_program(const fs::path& program, const std::vector<std::string>& arguments,
                       const std::string& standard_input, input_from /*source*/,
                       const fs::path& scratch) {
    const fs::path input_file = scratch / "standard-input";
    const fs::path output_file = scratch / "standard-output";
    const fs::path error_file = scratch / "standard-error";
    write_bytes(input_file, standard_input);
    std::string command = quoted(program.string());
    for (const std::string& argument : arguments) {
        command += ' ' + quoted(argument);
    }
    command += " <" + quoted(input_file.string()) + " >" + quoted(output_file.string()) + " 2>" +
               quoted(error_file.string());
    // cmd.exe drops the first and the last quote of a command that starts with one.
    run_result result;
    result.exit_status = std::system(('"' + command + '"').c_str());
    result.output = read_bytes(output_file);
    result.error_output = read_bytes(error_file);
    return result;
}

#else

bool running_as_root() {
    return ::geteuid() == 0;
}

run_result run_program(const fs::path& program, const std::vector<std::string>& arguments,
                       const std::string& standard_input, input_from source,
                       const fs::path& scratch) {
    const fs::path input_file = scratch / "standard-input";
    const fs::path output_file = scratch / "standard-output";
    const fs::path error_file = scratch / "standard-error";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_ends[2] = {-1, -1};
    // Filled before the process starts, so the input must fit in the pipe at once.
    if (source == input_from::pipe && standard_input.size() <= 4096) {
        if (::pipe(pipe_ends) != 0 ||
            ::write(pipe_ends[1], standard_input.data(), standard_input.size()) !=
                static_cast<ssize_t>(standard_input.size())) {
            throw std::runtime_error("cannot fill the standard input pipe");
        }
        ::close(pipe_ends[1]);
        // The parent's write end is already closed, so the child meets the end of input after
        // these bytes instead of waiting for more.
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    } else {
        // Input over 4096 bytes comes this way even when a pipe was asked for.
        write_bytes(input_file, standard_input);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input_file.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::string program_name = program.string();
    // argv needs writable char pointers, so the arguments are copied; the copies must stay alive
    // and unresized until the spawn call returns.
    std::vector<std::string> words(arguments);
    std::vector<char*> argv{program_name.data()};
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    pid_t child = -1;
    // posix_spawn returns the error number itself and does not report through errno.
    const int spawned =
        posix_spawn(&child, program_name.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_ends[0] >= 0) {
        ::close(pipe_ends[0]);
    }
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + program_name);
    }
    int status = 0;
    // A signal arriving in this process can interrupt the wait, which is then simply repeated.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("cannot wait for " + program_name);
        }
    }
    run_result result;
    // Death by a signal is reported as shells do: signal 11 gives 139.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = read_bytes(output_file);
    result.error_output = read_bytes(error_file);
    return result;
}

#endif

void cli_test::SetUp() {
    std::random_device entropy;
    for (;;) {
        scratch_ = fs::temp_directory_path() / ("brisol-cli-" + std::to_string(entropy()));
        // create_directory returns false if the name already exists, so another number is drawn
        // and no existing folder is shared.
        if (fs::create_directory(scratch_)) {
            break;
        }
    }
    work_ = scratch_ / "work";
    fs::create_directory(work_);
    previous_folder_ = fs::current_path();
    // The current folder belongs to the whole process and is inherited by children, so relative
    // names mean the same to the test and to the program it runs.
    fs::current_path(work_);
}

void cli_test::TearDown() {
    // Leaving comes first, since Windows does not remove a folder that is a process's current one.
    fs::current_path(previous_folder_);
    std::error_code error;
    // Some tests take away the write permission of a folder; give it back so it can go.
    for (auto entry = fs::recursive_directory_iterator(scratch_, error);
         entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        // The permissions are added before the iterator steps into the folder. Links are passed
        // over because changing permissions follows them to their target.
        if (entry->is_directory(error) && !entry->is_symlink(error)) {
            fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
    }
    fs::remove_all(scratch_, error);
}

// Successive runs in one test reuse the same stream files; earlier results stay valid because they
// hold copies of the contents.
run_result cli_test::run(const std::vector<std::string>& arguments,
                         const std::string& standard_input, input_from source) {
    return run_program(BRISOL_EXECUTABLE, arguments, standard_input, source, scratch_);
}

}  // namespace brisol_test
