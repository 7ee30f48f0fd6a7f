// Faults the real executable meets: full disks, failing reads, vanished and read-only folders,
// closed standard streams, awkward names, and a huge input without a line end. Each case runs
// brisol as a child process in a fresh scratch folder and checks what it printed, its exit
// status, and the files of the folder afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli_harness.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

namespace fs = std::filesystem;

using brisol_test::banner;
using brisol_test::complete;
using brisol_test::failure;
using brisol_test::folder_snapshot;
using brisol_test::prompts;
using brisol_test::read_bytes;
using brisol_test::run_result;
using brisol_test::running_as_root;
using brisol_test::write_bytes;

// The four messages are spelled out here instead of being taken from brisol_test, which borrows
// them from the program. A changed wording in the tool therefore fails these tests until it is
// changed here too.
const std::string cannot_open_input = "Couldn't open input file : ";
const std::string cannot_open_output = "Couldn't open output file : ";
const std::string cannot_write_output = "Couldn't write output file : ";
const std::string cannot_read_input = "Couldn't read input file : ";

// The comment and the blank line hold no record and leave nothing in the output. In the first
// record the lower-case digits count as 0, so "0a" adds 00 and "c3" adds 03:
// 04+01+00+00+21+46+00+03 is 6F, and 100-6F gives the checksum 91 that replaces "zz".
const std::string sample_input = "; board 3\n:0401000021460ac3zz\r\n\n:00000001FF\n";
const std::string sample_output = ":0401000021460ac391\r\n:00000001FF\r\n";

// A record whose checksum is right: the tool only changes its line end.
constexpr std::string_view data_record = ":10010000214601360121470136007EFE09D2190140";

constexpr std::uintmax_t mebibyte = 1024 * 1024;

// How one run differs from a plain one, which has no arguments, reads /dev/null and has its output
// captured. Tests set just the fields they need with designated initializers, which must follow
// the order of declaration here.
struct run_options {
    std::vector<std::string> arguments{};
    bool close_standard_input = false;
    bool close_standard_output = false;
    std::string standard_output_file{};  // instead of the captured file, e.g. /dev/full
    std::uintmax_t file_size_limit = 0;  // in bytes; 0 for none
    bool unprivileged = false;           // as a user without root's power over permissions
    bool remove_working_folder = false;  // the folder is gone when the tool starts
};

// Writes `count` copies of `unit` a chunk at a time, so the test itself stays small in memory.
void write_repeated(const fs::path& path, std::string_view unit, std::uintmax_t count,
                    std::string_view tail = {}) {
    // Binary mode keeps LF as one byte, so file sizes worked out from the unit's length hold.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // At least one copy, even for a unit longer than a mebibyte. The 44 bytes of a record with LF
    // give 23831 copies per chunk, so 300000 records take twelve full chunks and a last write of
    // 14028 copies.
    const std::uintmax_t per_chunk = std::max<std::uintmax_t>(1, mebibyte / unit.size());
    std::string chunk;
    for (std::uintmax_t i = 0; i < per_chunk; ++i) {
        chunk += unit;
    }
    for (std::uintmax_t left = count; left != 0;) {
        const std::uintmax_t units = std::min(left, per_chunk);
        file.write(chunk.data(), static_cast<std::streamsize>(units * unit.size()));
        left -= units;
    }
    file.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

// Whether the file holds `count` copies of `unit` and nothing else, read a chunk at a time.
bool holds_repeated(const fs::path& path, std::string_view unit, std::uintmax_t count) {
    // An exact size rules out extra bytes after the last copy, so the loop below compares `count`
    // units and need not look for the end. A missing file ends here as well, through the error
    // code instead of an exception.
    std::error_code error;
    if (fs::file_size(path, error) != count * unit.size() || error) {
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    std::string chunk(unit.size() * 4096, '\0');
    for (std::uintmax_t left = count; left != 0;) {
        const std::uintmax_t units = std::min<std::uintmax_t>(left, 4096);
        file.read(chunk.data(), static_cast<std::streamsize>(units * unit.size()));
        for (std::uintmax_t i = 0; i < units; ++i) {
            // The view makes the comparison without copying a string for each unit, which matters
            // with millions of them.
            if (std::string_view(chunk).substr(i * unit.size(), unit.size()) != unit) {
                return false;
            }
        }
        left -= units;
    }
    return true;
}

// Builds the whole text in memory, unlike write_repeated, so it suits expected text of a few
// megabytes rather than the huge files.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

// Every name under a folder, as folder_snapshot gives it: a file's bytes, "/" for a folder.
using folder_contents = std::map<std::string, std::string>;

#ifndef _WIN32

// Used as both the user and the group number, so no lookup in the user database is needed.
constexpr uid_t nobody = 65534;

// The highest peak memory of any child waited for so far, in KiB.
long peak_child_memory_kib() {
    // This mark never falls. A caller reads it after a small run and again after a large one: the
    // difference is what the second needed beyond the first, or 0 if it needed no more.
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

// Whether reading `path` at offset 0 fails with EIO, as reading /proc/self/mem does on Linux.
bool read_fails_with_eio(const char* path) {
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    char byte = 0;
    // errno is looked at only once pread has failed, and the answer is kept before close can
    // overwrite errno.
    const bool eio = ::pread(descriptor, &byte, 1, 0) < 0 && errno == EIO;
    ::close(descriptor);
    return eio;
}

// Turns the forked child into the tool. It must never return, or a second copy of the test program
// would go on running tests, so each way out is execv or _exit. The statuses 125 (folder), 126
// (privileges) and 127 (exec) mark a failed start, which run() tells from the tool's own status.
// Privileges are dropped last, because the steps before may need them.
[[noreturn]] void start_child(const std::vector<char*>& argv, const run_options& options,
                              const fs::path& folder, int input, int output, int errors) {
    if (options.file_size_limit != 0) {
        // Soft and hard limit are equal, so the tool cannot raise its own limit unless it is
        // privileged. Both the limit and an ignored signal survive execv, whereas a signal handler
        // would not.
        const rlimit limit{options.file_size_limit, options.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Past the limit a write then fails with EFBIG instead of killing the process.
        ::signal(SIGXFSZ, SIG_IGN);
    }
    // Closing leaves the descriptor number free when the tool starts, which differs from a stream
    // at its end. In the other branch dup2 makes a copy without the close-on-exec flag, so the
    // copy reaches the tool while the original descriptor is closed by execv.
    if (options.close_standard_input) {
        ::close(STDIN_FILENO);
    } else {
        ::dup2(input, STDIN_FILENO);
    }
    if (options.close_standard_output) {
        ::close(STDOUT_FILENO);
    } else {
        ::dup2(output, STDOUT_FILENO);
    }
    ::dup2(errors, STDERR_FILENO);
    // The child enters the folder before deleting it, and so keeps a working folder that no longer
    // has a name. rmdir takes only an empty folder, so a test using this option must put its input
    // elsewhere.
    if (::chdir(folder.c_str()) != 0 ||
        (options.remove_working_folder && ::rmdir(folder.c_str()) != 0)) {
        ::_exit(125);
    }
    // The groups go first and the user last: after setuid the process no longer has the right to
    // change its groups. A test run that is not root skips this, being bound by permissions
    // already.
    if (options.unprivileged && running_as_root() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
        ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

#endif

// Gives each test a fresh root_ with work_ inside it, the tool's working folder. Captured streams
// and the copied executable lie in root_, beside work_, so a snapshot of work_ shows just the
// test's files and what the tool did to them.
class fault_test : public testing::Test {
  protected:
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "runs the tool with fork and exec, POSIX devices and resource limits";
#else
        std::string pattern = (fs::temp_directory_path() / "brisol-fault-XXXXXX").string();
        // mkdtemp writes the final name into the pattern itself, so the string must be modifiable.
        // If it fails, root_ stays empty and TearDown has nothing to remove.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        work_ = root_ / "work";
        fs::create_directory(work_);
        // Reachable by the unprivileged user that some cases run as.
        for (const fs::path& folder : {root_, work_}) {
            // mkdtemp creates its folder with access for the owner alone, and the mode of work_
            // depends on the umask. Both become 0755: another user can enter and read, but not
            // create files.
            fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
        }
#endif
    }

    void TearDown() override {
        // Empty when SetUp skipped the test or could not make the folder.
        if (root_.empty()) {
            return;
        }
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(root_, error)) {
            if (entry.is_directory()) {
                // A folder without write permission, such as the one of read_only_test, would keep
                // its entries from being deleted by an ordinary user. The error code keeps a
                // failure here from throwing out of TearDown.
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, error);
            }
        }
        fs::remove_all(root_, error);
    }

    // Runs the tool once in work_ and waits for it, then returns its status and what it printed.
    // Trouble with the run itself is recorded by ADD_FAILURE, since the ASSERT macros cannot be
    // used in a function that returns a value; the caller then goes on with an incomplete result.
    run_result run(const run_options& options) {
        run_result result;
#ifndef _WIN32
        const fs::path captured_output = root_ / "standard-output";
        const fs::path captured_errors = root_ / "standard-error";
        // A test may run the tool several times. Without this, a run that writes to /dev/full
        // would be given the text captured from the run before it.
        fs::remove(captured_output);

        fs::path executable = BRISOL_EXECUTABLE;
        if (options.unprivileged && running_as_root()) {
            // The build tree may sit where the unprivileged user cannot reach it.
            const fs::path copy = root_ / "brisol";
            fs::copy_file(executable, copy, fs::copy_options::overwrite_existing);
            fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
            executable = copy;
        }
        std::vector<std::string> words{executable.string()};
        words.insert(words.end(), options.arguments.begin(), options.arguments.end());
        std::vector<char*> argv;
        // argv points into the strings of `words`, so `words` must not change from here until the
        // fork. Everything execv needs is built before the fork, leaving little for the child to
        // do.
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);

        const std::string output_path = options.standard_output_file.empty()
                                            ? captured_output.string()
                                            : options.standard_output_file;
        // A tool that asks for a name meets the end of input at once, so a prompt cannot hang the
        // test. The three descriptors are close-on-exec, so the tool is left with just the copies
        // that dup2 makes.
        const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int output =
            ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int errors =
            ::open(captured_errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (input < 0 || output < 0 || errors < 0) {
            ADD_FAILURE() << "could not open the child's standard streams";
            return result;
        }
        const pid_t child = ::fork();
        // start_child never returns, so what follows runs in the parent alone. A failed fork gives
        // -1 and is reported after the descriptors are closed.
        if (child == 0) {
            start_child(argv, options, work_, input, output, errors);
        }
        ::close(input);
        ::close(output);
        ::close(errors);
        int status = 0;
        // The sign is tested first because waitpid with -1 would wait for any child. Waiting is
        // also what adds the child's memory to the figure peak_child_memory_kib reads.
        if (child < 0 || ::waitpid(child, &status, 0) != child) {
            ADD_FAILURE() << "could not run " << executable;
            return result;
        }
        // A death by signal is mapped as shells do it: SIGABRT, number 6, becomes 134. That lies
        // above the statuses of start_child, so one comparison with 125 catches both kinds of
        // trouble.
        result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        EXPECT_LT(result.exit_status, 125) << "the tool did not start, or died of a signal";
        // Nothing is captured when standard output went to a device such as /dev/full.
        result.output = fs::exists(captured_output) ? read_bytes(captured_output) : "";
        result.error_output = read_bytes(captured_errors);
        // The tool never writes to standard error; a sanitizer report would land here.
        EXPECT_EQ(result.error_output, "");
#endif
        return result;
    }

    fs::path root_;
    fs::path work_;
};

// ---- A disk that fills up -------------------------------------------------------------------

struct full_disk_case {
    const char* label;
    std::uintmax_t records;  // of data_record with LF line ends; 0 for sample_input
    // The input name, then the output name; the second is also the name expected in the error
    // message.
    std::vector<std::string> arguments{};
    std::uintmax_t file_size_limit;
};

// GoogleTest finds this function by the type of its argument and shows the label where it would
// otherwise print the raw bytes of the struct.
void PrintTo(const full_disk_case& disk, std::ostream* out) {
    *out << disk.label;
}

class full_disk_test : public fault_test, public testing::WithParamInterface<full_disk_case> {};

// 300000 records make 13,500,000 bytes of output at 45 bytes a line, well past the limit of
// 4,194,304, so the failure comes in the middle of the work. /dev/full refuses writes by itself
// and needs no limit.
const full_disk_case full_disk_cases[] = {
    {"first_write", 0, {"in.hex", "/dev/full"}, 0},
    {"first_write_large_input", 300'000, {"in.hex", "/dev/full"}, 0},
    {"after_many_megabytes", 300'000, {"in.hex", "out.hex"}, 4 * mebibyte},
    {"after_many_megabytes_in_place", 300'000, {"in.hex", "in.hex"}, 4 * mebibyte},
};

// The label becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(cases, full_disk_test, testing::ValuesIn(full_disk_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_P(full_disk_test, write_failure_is_reported_and_input_kept) {
    const full_disk_case& disk = GetParam();
    const std::string record_line = std::string(data_record) + "\n";
    if (disk.records == 0) {
        write_bytes(work_ / "in.hex", sample_input);
    } else {
        write_repeated(work_ / "in.hex", record_line, disk.records);
    }
    const folder_contents before = folder_snapshot(work_);

    const run_result result =
        run({.arguments = disk.arguments, .file_size_limit = disk.file_size_limit});

    EXPECT_EQ(result.output, banner + failure(cannot_write_output, disk.arguments[1]));
    EXPECT_EQ(result.exit_status, 1);
    folder_contents after = folder_snapshot(work_);
    // Only this case leaves a partial file under a name of its own. It is checked, then taken out
    // of the snapshot, so that one comparison at the end serves each case. If the tool left no
    // file, the lookup adds an empty entry, which the erase removes again.
    if (disk.arguments[1] == "out.hex") {
        // What did reach the disk is a true beginning of the output, within the limit.
        const std::string written = after["out.hex"];
        after.erase("out.hex");
        EXPECT_LE(written.size(), disk.file_size_limit);
        // An output line is one byte longer than an input line, CR LF instead of LF, hence 45
        // bytes. If the file filled up to 4,194,304 bytes, that is 93206 whole lines and 34 bytes
        // of the next, which must be the start of the record.
        const std::string whole_lines =
            repeated(std::string(data_record) + "\r\n", written.size() / (record_line.size() + 1));
        EXPECT_TRUE(written.starts_with(whole_lines));
        EXPECT_TRUE(std::string(data_record).starts_with(written.substr(whole_lines.size())));
    }
    // EXPECT_TRUE instead of EXPECT_EQ, which would print both snapshots, megabytes of records, on
    // a failure. In the in-place case this shows that the original survived a rewrite that broke
    // off.
    EXPECT_TRUE(after == before) << "the input changed, or a file was left behind";
}

// ---- An input that fails while being read ---------------------------------------------------

TEST_F(fault_test, read_failure_is_reported_not_taken_as_the_end) {
#ifndef _WIN32
    // The probe opens the file in the test process, while the tool opens the same name and gets
    // its own memory. The helper exists only on POSIX systems, hence the condition around it.
    if (!read_fails_with_eio("/proc/self/mem")) {
        GTEST_SKIP() << "this system has no file whose read fails with EIO (/proc/self/mem)";
    }
#endif
    const run_result result = run({.arguments = {"/proc/self/mem", "out.hex"}});

    EXPECT_EQ(result.output, banner + failure(cannot_read_input, "/proc/self/mem"));
    EXPECT_EQ(result.exit_status, 1);
    // The empty out.hex is expected: the output has been created by the time the read fails, and
    // nothing is written to it.
    EXPECT_EQ(folder_snapshot(work_), (folder_contents{{"out.hex", ""}}));
}

// ---- An output the folder does not let the tool write ---------------------------------------

void expect_output_refused(const run_result& result, const std::string& output_name) {
    EXPECT_EQ(result.output, banner + failure(cannot_open_output, output_name));
    EXPECT_EQ(result.exit_status, 1);
}

TEST_F(fault_test, output_in_a_missing_folder_is_refused) {
    write_bytes(work_ / "in.hex", sample_input);

    expect_output_refused(run({.arguments = {"in.hex", "gone/out.hex"}}), "gone/out.hex");
    EXPECT_EQ(folder_snapshot(work_), (folder_contents{{"in.hex", sample_input}}));
}

TEST_F(fault_test, output_in_a_removed_working_folder_is_refused) {
    write_bytes(root_ / "in.hex", sample_input);

    // The input is given by its full path and lies in root_: a relative name could not be found
    // from a deleted folder, and a file in work_ would make rmdir fail.
    expect_output_refused(
        run({.arguments = {(root_ / "in.hex").string(), "out.hex"}, .remove_working_folder = true}),
        "out.hex");
    EXPECT_EQ(read_bytes(root_ / "in.hex"), sample_input);
    EXPECT_FALSE(fs::exists(work_));
}

class read_only_test : public fault_test {
  protected:
    void SetUp() override {
        fault_test::SetUp();
        // GTEST_SKIP in the base class leaves only the base SetUp, so this function must stop by
        // itself.
        if (IsSkipped()) {
            return;
        }
        write_bytes(work_ / "in.hex", sample_input);
        fs::create_directory(work_ / "ro");
        write_bytes(work_ / "ro" / "data.hex", sample_input);
        write_bytes(work_ / "locked.hex", "kept\n");
        // Mode 0666: the unprivileged user may write the file itself, so a refusal can come only
        // from the folder around it.
        fs::permissions(work_ / "ro" / "data.hex", fs::perms::all & ~fs::perms::owner_exec &
                                                       ~fs::perms::group_exec &
                                                       ~fs::perms::others_exec);
        fs::permissions(work_ / "locked.hex",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        // Taken away last, because data.hex could not be created in the folder afterwards. Mode
        // 0555 still lets the tool enter it and read.
        fs::permissions(work_ / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                          fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        before_ = folder_snapshot(work_);
    }

    folder_contents before_;
};

// Root passes every permission check, so as root these cases run as an unprivileged user.
TEST_F(read_only_test, new_output_in_a_read_only_folder_is_refused) {
    expect_output_refused(run({.arguments = {"in.hex", "ro/out.hex"}, .unprivileged = true}),
                          "ro/out.hex");
    EXPECT_EQ(folder_snapshot(work_), before_);
}

TEST_F(read_only_test, rewrite_in_place_in_a_read_only_folder_is_refused) {
    // The file may be written, but the new file that replaces it cannot be made beside it.
    expect_output_refused(run({.arguments = {"ro/data.hex", "ro/data.hex"}, .unprivileged = true}),
                          "ro/data.hex");
    EXPECT_EQ(folder_snapshot(work_), before_);
}

TEST_F(read_only_test, read_only_output_file_is_refused) {
    expect_output_refused(run({.arguments = {"in.hex", "locked.hex"}, .unprivileged = true}),
                          "locked.hex");
    // Also shows that locked.hex still holds "kept" and was not emptied before the refusal.
    EXPECT_EQ(folder_snapshot(work_), before_);
}

// ---- Closed or failing standard streams -----------------------------------------------------

TEST_F(fault_test, closed_standard_input_gives_empty_names) {
    write_bytes(work_ / "in.hex", sample_input);

    const run_result result = run({.close_standard_input = true});

    // Both prompts appear although no answer can be read. The names are then empty, and opening
    // the input is what fails, so the message ends without a name.
    EXPECT_EQ(result.output, banner + prompts + failure(cannot_open_input, ""));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_snapshot(work_), (folder_contents{{"in.hex", sample_input}}));
}

TEST_F(fault_test, closed_standard_input_does_not_matter_with_names_given) {
    write_bytes(work_ / "in.hex", sample_input);

    const run_result result =
        run({.arguments = {"in.hex", "out.hex"}, .close_standard_input = true});

    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder_snapshot(work_),
              (folder_contents{{"in.hex", sample_input}, {"out.hex", sample_output}}));
}

// The output file is complete, but the report could not be shown: that is not a success.
TEST_F(fault_test, unwritable_standard_output_fails_the_run_and_keeps_the_output_clean) {
    // With descriptor 1 closed, the next file a process opens can receive that number, and text
    // meant for the console would then land in the file. The snapshot below would show such text
    // in out.hex.
    const run_options closed{.arguments = {"in.hex", "out.hex"}, .close_standard_output = true};
    const run_options full{.arguments = {"in.hex", "out.hex"}, .standard_output_file = "/dev/full"};
    for (const run_options& options : {closed, full}) {
        SCOPED_TRACE(options.close_standard_output ? "closed" : "/dev/full");
        write_bytes(work_ / "in.hex", sample_input);
        // Otherwise the second round could pass with the file the first one left.
        fs::remove(work_ / "out.hex");

        EXPECT_EQ(run(options).exit_status, 1);
        EXPECT_EQ(folder_snapshot(work_),
                  (folder_contents{{"in.hex", sample_input}, {"out.hex", sample_output}}));
    }
}

// ---- Names the shell passes through unchanged -----------------------------------------------

struct names_case {
    const char* label;
    std::string input;
    std::string output;
};

// Names that begin with a dash must be taken as files, not as options. In the last case a hex
// escape takes in each hex digit that follows it, so the character after one must not be a hex
// digit: here a dot, a space and a parenthesis end them.
const names_case names_cases[] = {
    {"spaces", "my board.hex", "fixed board .hex"},
    {"leading_dash", "-in.hex", "--out.hex"},
    {"lone_dash", "-", "-o"},
    {"not_utf8", "\xFF\xFE.hex", "caf\xE9 \xC3(.hex"},
};

void PrintTo(const names_case& names, std::ostream* out) {
    *out << names.label;
}

class names_test : public fault_test, public testing::WithParamInterface<names_case> {};

INSTANTIATE_TEST_SUITE_P(cases, names_test, testing::ValuesIn(names_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_P(names_test, name_is_used_as_given) {
    const names_case& names = GetParam();
    // On POSIX a path keeps the bytes of the string as they are, so even a name that is not UTF-8
    // reaches the file system unchanged.
    write_bytes(work_ / fs::path(names.input), sample_input);

    const run_result result = run({.arguments = {names.input, names.output}});

    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder_snapshot(work_),
              (folder_contents{{names.input, sample_input}, {names.output, sample_output}}));
}

TEST_P(names_test, missing_input_is_named_byte_for_byte) {
    const names_case& names = GetParam();

    const run_result result = run({.arguments = {names.input, names.output}});

    EXPECT_EQ(result.output, banner + failure(cannot_open_input, names.input));
    EXPECT_EQ(result.exit_status, 1);
    // An input that cannot be opened must not leave an empty output file behind.
    EXPECT_EQ(folder_snapshot(work_), folder_contents{});
}

// ---- A huge input without a single line end -------------------------------------------------

class huge_input_test : public fault_test {
  protected:
    // Peak memory of a run on `name`, beyond that of a run on a small file; in KiB.
    long extra_peak_memory(const std::string& name) {
        // The small run must come first. The peak is a maximum over the children so far, so after
        // the huge run it could no longer show the small one's share.
        write_bytes(work_ / "small.hex", sample_input);
        EXPECT_EQ(run({.arguments = {"small.hex", "small.out"}}).exit_status, 0);
        const long small = peak_child_memory_kib();

        const run_result result = run({.arguments = {name, "out.hex"}});
        EXPECT_EQ(result.output, banner + complete);
        EXPECT_EQ(result.exit_status, 0);
        return peak_child_memory_kib() - small;
    }

    static constexpr std::uintmax_t huge = 100 * mebibyte;
    // A tool that held the 100 MiB input in memory would need about 102400 KiB more, far beyond
    // this margin of 8192 KiB, which leaves room for buffers and variation between runs.
    static constexpr long memory_margin_kib = 8 * 1024;
};

TEST_F(huge_input_test, back_to_back_records_run_in_constant_memory) {
#ifndef _WIN32
    // The added record makes up for the rounding down: 104857600 / 43 is 2438548, and one more
    // brings the file just over 100 MiB.
    const std::uintmax_t records = huge / data_record.size() + 1;
    write_repeated(work_ / "huge.hex", data_record, records);

    EXPECT_LT(extra_peak_memory("huge.hex"), memory_margin_kib);
    // Each record must come out on a line of its own although the input has no line end. The
    // output is about 110 MB, so it is compared in chunks and not read whole.
    EXPECT_TRUE(holds_repeated(work_ / "out.hex", std::string(data_record) + "\r\n", records));
#endif
}

TEST_F(huge_input_test, text_without_records_runs_in_constant_memory) {
#ifndef _WIN32
    // The unit is 16 bytes long, so huge / 16 copies make exactly 100 MiB. The only colon stands
    // in the tail, so the tool has to pass over the rest and still find the record at the very
    // end.
    write_repeated(work_ / "huge.hex", "no record here; ", huge / 16, ":00000001FF");

    EXPECT_LT(extra_peak_memory("huge.hex"), memory_margin_kib);
    EXPECT_EQ(read_bytes(work_ / "out.hex"), ":00000001FF\r\n");
#endif
}

}  // namespace
