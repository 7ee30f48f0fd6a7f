// The real executable on POSIX systems when the run is cut short or its names alias something:
// signals during a rewrite, a reader that goes away, who owns a file rewritten in place and what
// it carries, names and folders of every length, one pipe named twice, the console's own file as
// the output, and a console that shows the banner before the input opens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "expected_text.hpp"
#include "file_metadata.hpp"
#include "tool_runner.hpp"

namespace brisol_test {
namespace {

using brisol_test::PrintTo;

using clock = std::chrono::steady_clock;

// A record whose checksum is right, on an LF line: rewritten, only its line end changes, so a
// file shows whether it is still the original.
const std::string lf_record = std::string(data_record) + "\n";
const std::string crlf_record = std::string(data_record) + "\r\n";

// Polls `done` until it holds or `limit` passes.
template <typename Condition>
bool wait_until(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = clock::now() + limit;
    while (!done()) {
        if (clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// ---- A process seen from outside ---------------------------------------------------------------

// The state letter of /proc/PID/stat: R, S, T (stopped), Z (ended, not yet waited for)...; 0 if
// it cannot be read.
char process_state(int process_id) {
    std::ifstream stat("/proc/" + std::to_string(process_id) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const std::size_t name_end = line.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= line.size() ? '\0' : line[name_end + 2];
}

// What the descriptors of the process name, as /proc shows them: an unnamed file as
// "FOLDER/#INODE (deleted)", a folder or file by its path.
std::vector<std::string> open_files(int process_id) {
    std::vector<std::string> targets;
    std::error_code error;
    const fs::path folder = "/proc/" + std::to_string(process_id) + "/fd";
    for (auto entry = fs::directory_iterator(folder, error); !error && entry != fs::end(entry);
         entry.increment(error)) {
        const fs::path target = fs::read_symlink(entry->path(), error);
        if (!error) {
            targets.push_back(target.string());
        }
        error.clear();
    }
    return targets;
}

// Whether the process holds open a file in `folder` other than `except`, named or not: the new
// file of a rewrite in place.
bool holds_new_file(int process_id, const fs::path& folder, const std::string& except) {
    const std::string prefix = folder.string() + "/";
    for (const std::string& target : open_files(process_id)) {
        if (target.starts_with(prefix) && target != prefix + except) {
            return true;
        }
    }
    return false;
}

// Stops the process and waits until it is stopped; false if it ended first.
bool stop(int process_id) {
    ::kill(process_id, SIGSTOP);
    char state = 0;
    wait_until([&] {
        state = process_state(process_id);
        return state == 'T' || state == 'Z' || state == 0;
    });
    return state == 'T';
}

// Whether the file is a true beginning of `count` copies of `unit`: whole copies, then the start
// of one; read a chunk at a time.
bool holds_beginning_of(const fs::path& name, std::string_view unit, std::uintmax_t count) {
    std::ifstream file(name, std::ios::binary);
    std::uintmax_t size = 0;
    bool true_beginning = true;
    for (char buffer[65536]; file.read(buffer, sizeof buffer) || file.gcount() > 0;) {
        for (std::streamsize i = 0; i < file.gcount(); ++i, ++size) {
            true_beginning = true_beginning && buffer[i] == unit[size % unit.size()];
        }
    }
    return true_beginning && size <= count * unit.size();
}

// ---- A run under strace ------------------------------------------------------------------------

// LeakSanitizer, in a sanitized build, cannot work under a tracer: it is turned off for the
// programs the test starts while the object lives.
class leaks_unchecked {
  public:
    leaks_unchecked() {
        const char* const options = std::getenv(variable);
        had_options_ = options != nullptr;
        previous_ = had_options_ ? options : "";
        ::setenv(variable, (previous_ + ":detect_leaks=0").c_str(), 1);
    }
    ~leaks_unchecked() {
        if (had_options_) {
            ::setenv(variable, previous_.c_str(), 1);
        } else {
            ::unsetenv(variable);
        }
    }
    leaks_unchecked(const leaks_unchecked&) = delete;
    leaks_unchecked& operator=(const leaks_unchecked&) = delete;

  private:
    static constexpr const char* variable = "ASAN_OPTIONS";
    bool had_options_ = false;
    std::string previous_;
};

// The words that start the program under strace, which injects `injected` (its -e inject=) into
// the calls on the file `traced` alone (whose folder must exist), or into every call without one,
// of the main thread or of every thread.
std::vector<std::string> under_strace(const fs::path& strace, const std::string& injected,
                                      const fs::path& traced = {}, bool every_thread = false) {
    std::vector<std::string> words = {name_of(strace), "-qqq", "-o", "/dev/null"};
    if (every_thread) {
        words.push_back("-f");
    }
    if (!traced.empty()) {
        const fs::path folder = fs::canonical(fs::absolute(traced).parent_path());
        words.insert(words.end(), {"-P", (folder / traced.filename()).string()});
    }
    words.insert(words.end(), {"-e", "inject=" + injected});
    return words;
}

// The program a launcher (strace) started, once it runs: the launcher's child that runs another
// program than the launcher, which may start children of its own for a moment first; 0 if none
// did in time.
int launched_process(int launcher_id) {
    const std::string launcher = "/proc/" + std::to_string(launcher_id);
    std::error_code error;
    const fs::path launcher_program = fs::read_symlink(launcher + "/exe", error);
    int launched = 0;
    wait_until([&] {
        std::ifstream children(launcher + "/task/" + std::to_string(launcher_id) + "/children");
        for (int child = 0; children >> child;) {
            const fs::path program =
                fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
            if (!error && program != launcher_program) {
                launched = child;
                return true;
            }
        }
        return false;
    });
    return launched;
}

bool has_ended(int process_id) {
    const char state = process_state(process_id);
    return state == 'Z' || state == 0;
}

// ---- File systems of the test's own ------------------------------------------------------------

// A file system mounted for the test (Linux, root only), in a mount namespace that the test
// process takes for itself first, so that none outlives it; unmounted when the object goes.
class own_mount {
  public:
    own_mount() = default;
    own_mount(const own_mount&) = delete;
    own_mount& operator=(const own_mount&) = delete;
    ~own_mount() {
#ifdef __linux__
        if (!folder_.empty()) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
#endif
    }

    // A tmpfs of `size` (as mount's size=) over the folder.
    bool tmpfs(const fs::path& folder, const std::string& size) {
        return mount_with(
            folder, [&] { return call("mount a tmpfs", "none", folder, "tmpfs", "size=" + size); });
    }

    // The file `source` mounted over the file `target`, as a container mounts a volume of one file.
    bool bind(const fs::path& source, const fs::path& target) {
        return mount_with(
            target, [&] { return call("bind-mount a file", source.c_str(), target, "", ""); });
    }

    // An ext2 file system of 16 MiB in the file `image`, its inodes of 128 bytes, whose times keep
    // whole seconds, loop-mounted over the folder.
    bool coarse_ext2(const fs::path& image, const fs::path& folder) {
        return mount_with(folder, [&] {
            std::ofstream(image).close();
            fs::resize_file(image, 16 * 1024 * 1024);
            return run_program({"mkfs.ext2", "-q", "-F", "-I", "128", image.string()}) &&
                   run_program({"mount", "-o", "loop", image.string(), folder.string()});
        });
    }

    // Why a mount failed.
    const std::string& failure() const {
        return failure_;
    }

  private:
    template <typename Mount>
    bool mount_with(const fs::path& folder, Mount mount) {
#ifdef __linux__
        static const bool namespace_of_its_own =
            ::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!running_as_root() || !namespace_of_its_own) {
            failure_ = "needs root, to mount a file system in a mount namespace of the test's own";
            return false;
        }
        if (!mount()) {
            return false;
        }
        folder_ = folder;
        return true;
#else
        static_cast<void>(folder);
        static_cast<void>(mount);
        failure_ = "mounts a file system of Linux's";
        return false;
#endif
    }

    // mount(2): a file system of `type`, or a bind mount for none.
    bool call(const char* what, const char* source, const fs::path& target, const std::string& type,
              const std::string& options) {
#ifdef __linux__
        const bool done =
            ::mount(source, target.c_str(), type.empty() ? nullptr : type.c_str(),
                    type.empty() ? MS_BIND : 0, options.empty() ? nullptr : options.c_str()) == 0;
#else
        static_cast<void>(source);
        static_cast<void>(target);
        static_cast<void>(type);
        static_cast<void>(options);
        errno = ENOSYS;
        const bool done = false;
#endif
        if (!done) {
            failure_ = std::string("cannot ") + what + " here: " + std::strerror(errno);
        }
        return done;
    }

    // Runs a program of the system by its name, its output dropped; true if it succeeded.
    bool run_program(std::vector<std::string> words) {
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            const int nowhere = ::open("/dev/null", O_WRONLY);
            ::dup2(nowhere, STDOUT_FILENO);
            ::dup2(nowhere, STDERR_FILENO);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        const bool done = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                          WEXITSTATUS(status) == 0;
        if (!done) {
            failure_ = "cannot run " + words[0] + " here (exit status " +
                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
        }
        return done;
    }

    fs::path folder_;
    std::string failure_;
};

// ---- A run ended by a signal ------------------------------------------------------------------

// A large file rewritten in place, killed while its new file is open: the original keeps every
// byte and nothing else is left in the folder, and the process ends by that signal, which a shell
// shows as 128 plus its number (130, 143, 129, 131, 138, 142; no core dump is let into the folder).
// An ordinary output keeps what was written. Without /proc the new file cannot be named late, so it
// has a name from the start, and the signal handler must remove it.
struct killed_case {
    const char* label;
    int signal;
    bool in_place;
    bool without_proc = false;
};

const killed_case killed_cases[] = {
    {"InPlaceBySigterm", SIGTERM, true},
    {"InPlaceBySigint", SIGINT, true},
    {"InPlaceBySighup", SIGHUP, true},
    {"InPlaceBySigkill", SIGKILL, true},
    {"NamedInPlaceBySigterm", SIGTERM, true, true},
    {"NamedInPlaceBySigint", SIGINT, true, true},
    {"NamedInPlaceBySighup", SIGHUP, true, true},
    {"NamedInPlaceBySigquit", SIGQUIT, true, true},
    {"NamedInPlaceBySigusr1", SIGUSR1, true, true},
    {"NamedInPlaceBySigalrm", SIGALRM, true, true},
    {"NewOutputBySigterm", SIGTERM, false},
};

class KilledRun : public ToolTest, public ::testing::WithParamInterface<killed_case> {};

TEST_P(KilledRun, LeavesTheOriginalAndNoTemporaryFile) {
    const killed_case& c = GetParam();
    if (const auto reason = unsupported({.without_proc = c.without_proc})) {
        GTEST_SKIP() << *reason;
    }
    if (!fs::exists("/proc/self/stat")) {
        GTEST_SKIP() << "watching the process takes Linux's /proc";
    }
#ifndef O_TMPFILE
    if (c.signal == SIGKILL) {
        GTEST_SKIP() << "without O_TMPFILE the new file has a name from the start, which SIGKILL "
                        "leaves behind";
    }
#endif
    constexpr std::uintmax_t records = 100'000'000 / 44;
    const std::string input = c.in_place ? "data.hex" : "in.hex";
    const std::string output = c.in_place ? "data.hex" : "out.hex";
    write_repeated(input, lf_record, records);
    const fs::path folder = fs::canonical(work_);
    std::string missed;
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);

    const tool_result result =
        run({.arguments = {input, output},
             .standard_input = input_source::null_device,
             .without_proc = c.without_proc,
             .while_running =
                 [&](int process_id) {
                     // Stopped while it writes, the process takes the signal only once it goes on,
                     // with the new file certainly open.
                     const auto writing = [&] {
                         std::error_code error;
                         return c.in_place ? holds_new_file(process_id, folder, input)
                                           : fs::file_size(output, error) > 0 && !error;
                     };
                     const bool seen = wait_until([&] {
                         const char state = process_state(process_id);
                         return writing() || state == 'Z' || state == 0;
                     });
                     if (!seen || !stop(process_id) || !writing()) {
                         missed = "brisol was not caught writing its output";
                     }
                     ::kill(process_id, c.signal);
                     ::kill(process_id, SIGCONT);
                 }},
            c.signal);

    ASSERT_EQ(missed, "");
    EXPECT_EQ(result.exit_status, -1);
    EXPECT_TRUE(holds_repeated(input, lf_record, records)) << "the input changed";
    if (c.in_place) {
        EXPECT_EQ(folder_entries("."), std::set<std::string>{input});
        return;
    }
    EXPECT_EQ(folder_entries("."), (std::set<std::string>{input, output}));
    // What was written stays: a true beginning of the output.
    const std::uintmax_t size = fs::file_size(output);
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, records * crlf_record.size());
    EXPECT_TRUE(holds_beginning_of(output, crlf_record, records));
}

INSTANTIATE_TEST_SUITE_P(, KilledRun, ::testing::ValuesIn(killed_cases), case_label);

// The signals that end a run are the main thread's alone: another thread of the process (one
// that writes a large output) blocks them, or one could take a signal while the main thread holds
// it off around giving the new file its name. Seen in /proc, while the run writes in place, its
// reads slowed down (strace's delay injection) so that it is seen however busy the machine is.
class ThreadsOfARun : public ToolTest {};

TEST_F(ThreadsOfARun, BlockTheEndingSignals) {
    if (!fs::exists("/proc/self/task")) {
        GTEST_SKIP() << "no /proc/PID/task here";
    }
    const std::optional<fs::path> strace = find_on_path("strace");
    if (!strace) {
        GTEST_SKIP() << "needs strace, to slow the run down";
    }
    constexpr std::uintmax_t records = 20'000'000 / 44;
    write_repeated("data.hex", lf_record, records);
    std::vector<std::string> unblocked;
    std::size_t threads = 0;
    const leaks_unchecked under_a_tracer;

    run({.arguments = {"data.hex", "data.hex"},
         .standard_input = input_source::null_device,
         .while_running =
             [&](int launcher_id) {
                 const int process_id = launched_process(launcher_id);
                 const fs::path tasks = "/proc/" + std::to_string(process_id) + "/task";
                 wait_until([&] {
                     std::error_code error;
                     const auto count = std::distance(fs::directory_iterator(tasks, error),
                                                      fs::directory_iterator());
                     return error || count > 1;
                 });
                 // A thread starts with every signal blocked and sets its own mask within
                 // microseconds.
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                 std::error_code error;
                 for (const auto& task : fs::directory_iterator(tasks, error)) {
                     if (task.path().filename() == std::to_string(process_id)) {
                         continue;
                     }
                     ++threads;
                     std::ifstream status(task.path() / "status");
                     std::string line;
                     while (std::getline(status, line) && !line.starts_with("SigBlk:")) {
                     }
                     const std::uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
                     for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
                         if ((blocked >> (signal_number - 1) & 1) == 0) {
                             unblocked.push_back(task.path().filename().string() + ": " +
                                                 ::strsignal(signal_number));
                         }
                     }
                 }
             },
         .launcher = under_strace(*strace, "read:delay_exit=10000", "data.hex")});

    EXPECT_GT(threads, 0u) << "brisol was not caught with a thread besides its main one";
    EXPECT_EQ(unblocked, std::vector<std::string>{});
    EXPECT_TRUE(holds_repeated("data.hex", crlf_record, records));
}

// ---- A file system that fills up ------------------------------------------------------------

// A disk full while a large output is written behind the filter (a small tmpfs, root only): the
// failure is reported at once, what reached the disk is a true beginning, and in place the
// original stays whole and alone.
struct full_disk_case {
    const char* label;
    std::uintmax_t records;  // copies of lf_record
    bool in_place;
};

const full_disk_case full_disk_cases[] = {
    {"NewOutput", 600'000, false},
    {"InPlace", 160'000, true},
};

class FullDisk : public ToolTest, public ::testing::WithParamInterface<full_disk_case> {};

TEST_P(FullDisk, IsAFailedWriteAndTheInputKept) {
    const full_disk_case& c = GetParam();
    fs::create_directory("disk");
    own_mount disk;
    if (!disk.tmpfs("disk", "12m")) {
        GTEST_SKIP() << disk.failure();
    }
    const std::string input = c.in_place ? "disk/data.hex" : "in.hex";
    const std::string output = c.in_place ? input : "disk/out.hex";
    write_repeated(input, lf_record, c.records);

    const tool_result result =
        run({.arguments = {input, output}, .standard_input = input_source::null_device});
    const std::set<std::string> on_disk = folder_entries("disk");
    const bool output_kept = holds_beginning_of(output, crlf_record, c.records);
    const bool input_kept = holds_repeated(input, lf_record, c.records);

    EXPECT_EQ(result.output, banner + failure(cannot_write_output, output));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(input_kept);
    EXPECT_EQ(on_disk, std::set<std::string>{c.in_place ? "data.hex" : "out.hex"});
    if (!c.in_place) {
        EXPECT_TRUE(output_kept);
    }
}

INSTANTIATE_TEST_SUITE_P(, FullDisk, ::testing::ValuesIn(full_disk_cases), case_label);

// A large file whose output is written behind the filter, its end reached while chunks are still
// handed over: at a Ctrl-Z, or after a whole number of mebibytes, where the last chunk is full. The
// output holds every record, and in place the file alone is left.
struct written_behind_case {
    const char* label;
    std::string_view unit;  // LF lines, repeated
    std::uintmax_t count;
    bool ctrl_z;  // then a Ctrl-Z and more records follow
    bool in_place;
};

// Two records whose lines, in CR LF, take 31 and 33 bytes: 64 together.
constexpr std::string_view two_records =
    ":09000000010203040506070809CA\n:0A0000000102030405060708090ABF\n";

const written_behind_case written_behind_cases[] = {
    {"EndedByCtrlZInPlace", lf_record, 300'000, true, true},
    {"EightMebibytesOfOutput", two_records, 8 * 1024 * 1024 / 64, false, false},
    {"EightMebibytesOfOutputInPlace", two_records, 8 * 1024 * 1024 / 64, false, true},
};

class OutputWrittenBehind : public ToolTest,
                            public ::testing::WithParamInterface<written_behind_case> {};

TEST_P(OutputWrittenBehind, IsRewrittenWhole) {
    const written_behind_case& c = GetParam();
    const std::string tail = c.ctrl_z ? "\x1a" + lf_record + lf_record : "";
    write_repeated("in.hex", c.unit, c.count, tail);
    const std::string output = c.in_place ? "in.hex" : "out.hex";

    const tool_result result =
        run({.arguments = {"in.hex", output}, .standard_input = input_source::null_device});

    std::string crlf_unit;
    for (const char byte : c.unit) {
        crlf_unit += byte == '\n' ? "\r\n" : std::string(1, byte);
    }
    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(holds_repeated(output, crlf_unit, c.count));
    EXPECT_EQ(folder_entries("."), (std::set<std::string>{"in.hex", output}));
}

INSTANTIATE_TEST_SUITE_P(, OutputWrittenBehind, ::testing::ValuesIn(written_behind_cases),
                         case_label);

// ---- An input that changes while it is rewritten in place -----------------------------------

// Another program appends records to the file, or writes over a record already read, while the
// run rewrites it in place: the new file would lose that, so the original stays, with the change,
// and the run reports a failed read. The run is stopped while it writes, so the change comes
// between its start and its end; or it is held (strace's delay injection) in the folder's sync,
// once the new file has the name, and a writer that holds the file open appends to it then.
struct changed_input_case {
    const char* label;
    bool appended;                     // or a record written over at the start, already read
    const char* held_after = nullptr;  // strace's -e inject=, which holds the run there
};

const changed_input_case changed_input_cases[] = {
    {"RecordsAppended", true},
    {"ARecordWrittenOverWhereAlreadyRead", false},
    {"RecordsAppendedWhileTheFolderSyncs", true, "fsync:delay_exit=2000000:when=2"},
};

class InputChangedInPlace : public ToolTest,
                            public ::testing::WithParamInterface<changed_input_case> {};

TEST_P(InputChangedInPlace, KeepsTheOriginalAndIsAFailedRead) {
    const changed_input_case& c = GetParam();
#ifndef RENAME_EXCHANGE
    if (c.held_after != nullptr) {
        GTEST_SKIP() << "without RENAME_EXCHANGE the old file has no name left during the sync";
    }
#endif
    const std::optional<fs::path> strace = find_on_path("strace");
    if (c.held_after != nullptr && !strace) {
        GTEST_SKIP() << "needs strace, to hold the run in the folder's sync";
    }
    constexpr std::uintmax_t records = 100'000'000 / 44;
    constexpr std::uintmax_t appended = 1000;
    const std::string other_record = ":10010000214601360121470136007EFE09D2190141\n";
    write_repeated("data.hex", lf_record, records);
    const fs::path folder = fs::canonical(work_);
    struct stat original {};
    ASSERT_EQ(::stat("data.hex", &original), 0);
    // Opened before the run, so that it writes to the original whatever the name holds by then.
    const int writer = ::open("data.hex", O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::string missed;
    std::optional<leaks_unchecked> under_a_tracer;
    std::vector<std::string> launcher;
    if (c.held_after != nullptr) {
        under_a_tracer.emplace();
        const std::string injected = std::string("inject=") + c.held_after;
        launcher = {name_of(*strace), "-qq", "-o", "/dev/null", "-e", injected};
    }

    const tool_result result = run(
        {.arguments = {"data.hex", "data.hex"},
         .standard_input = input_source::null_device,
         .while_running =
             [&](int process_id) {
                 const auto ended = [&] {
                     const char state = process_state(process_id);
                     return state == 'Z' || state == 0;
                 };
                 if (c.held_after != nullptr) {
                     const auto replaced = [&] {
                         struct stat now {};
                         return ::stat("data.hex", &now) == 0 && now.st_ino != original.st_ino;
                     };
                     if (!wait_until([&] { return replaced() || ended(); }) || !replaced()) {
                         missed = "brisol was not caught with its new file in place";
                     }
                 } else if (!wait_until([&] {
                                return holds_new_file(process_id, folder, "data.hex") || ended();
                            }) ||
                            !stop(process_id)) {
                     missed = "brisol was not caught writing its output";
                 }
                 if (c.appended) {
                     std::string text;
                     for (std::uintmax_t i = 0; i < appended; ++i) {
                         text += lf_record;
                     }
                     if (::write(writer, text.data(), text.size()) !=
                         static_cast<ssize_t>(text.size())) {
                         missed = "the records were not appended";
                     }
                 } else {
                     std::fstream file("data.hex", std::ios::binary | std::ios::in | std::ios::out);
                     file << other_record;
                 }
                 ::kill(process_id, SIGCONT);
             },
         .launcher = launcher});
    ::close(writer);

    ASSERT_EQ(missed, "");
    EXPECT_EQ(result.output, banner + failure(cannot_read_input, "data.hex"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_entries("."), std::set<std::string>{"data.hex"});
    if (c.appended) {
        EXPECT_TRUE(holds_repeated("data.hex", lf_record, records + appended));
    } else {
        std::ifstream file("data.hex", std::ios::binary);
        std::string first_line;
        std::getline(file, first_line);
        EXPECT_EQ(first_line + "\n", other_record);
        EXPECT_EQ(fs::file_size("data.hex"), records * lf_record.size());
    }
}

INSTANTIATE_TEST_SUITE_P(, InputChangedInPlace, ::testing::ValuesIn(changed_input_cases),
                         case_label);

// ---- An input changed while a slowed run rewrites it in place ---------------------------------

// Runs brisol on `name` in place, every read of the file slowed down (strace's delay injection),
// and calls `change` once the run holds its new file open, while it reads on.
class SlowedInPlace : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        strace_ = find_on_path("strace");
        if (!strace_) {
            GTEST_SKIP() << "needs strace, to slow the run down";
        }
        if (!fs::exists("/proc/self/task/" + std::to_string(::getpid()) + "/children")) {
            GTEST_SKIP() << "watching the run takes Linux's /proc";
        }
    }

    tool_result run_slowed(const fs::path& name, const std::function<void()>& change) {
        const fs::path folder = fs::canonical(fs::absolute(name).parent_path());
        const std::string leaf = name.filename().string();
        const leaks_unchecked under_a_tracer;
        std::string missed;
        const tool_result result = run(
            {.arguments = {name.string(), name.string()},
             .standard_input = input_source::null_device,
             .while_running =
                 [&](int launcher_id) {
                     const int process_id = launched_process(launcher_id);
                     const auto writing = [&] { return holds_new_file(process_id, folder, leaf); };
                     if (process_id == 0 ||
                         !wait_until([&] { return writing() || has_ended(process_id); }) ||
                         !writing()) {
                         missed = "brisol was not caught writing its new file";
                     }
                     change();
                 },
             .launcher = under_strace(*strace_, "read:delay_exit=30000", name)});
        EXPECT_EQ(missed, "");
        return result;
    }

  private:
    std::optional<fs::path> strace_;
};

// Another program writes a record of the same length over the first one while the run rewrites
// the file in place: on a file system whose clock keeps whole seconds (ext2 with inodes of 128
// bytes, loop-mounted, root only), so that size and times stay as they were, again and again; or
// setting the modification time back after the write; or through a descriptor it held open from
// before the run, so that the run can get no lease on the file. The original stays, with the
// change, and the run reports a failed read; a writer that opens the file meanwhile waits no
// longer than a moment for the run's lease to be let go.
struct same_size_case {
    const char* label;
    bool coarse_clock;
    bool time_set_back;
    bool held_open;
    int runs;
};

const same_size_case same_size_cases[] = {
    {"OnACoarseClock", true, false, false, 3},
    {"WithItsTimeSetBack", false, true, false, 1},
    {"WithItsTimeSetBackByAWriterThatHeldItOpen", false, true, true, 1},
};

class SameSizeChange : public SlowedInPlace,
                       public ::testing::WithParamInterface<same_size_case> {};

TEST_P(SameSizeChange, IsSeenAndTheOriginalKept) {
    const same_size_case& c = GetParam();
    own_mount disk;
    fs::path folder = ".";
    if (c.coarse_clock) {
        fs::create_directory("disk");
        if (!disk.coarse_ext2(scratch_ / "ext2.img", "disk")) {
            GTEST_SKIP() << disk.failure();
        }
        folder = "disk";
    }
    const std::set<std::string> entries = folder_entries(folder);
    const fs::path name = folder / "fw.hex";
    constexpr std::uintmax_t records = 50'000;
    std::string patched(lf_record);
    patched[patched.size() - 2] = '1';

    for (int run_number = 0; run_number < c.runs; ++run_number) {
        write_repeated(name, lf_record, records);
        struct stat original {};
        ASSERT_EQ(::stat(name.c_str(), &original), 0);
        if (c.coarse_clock) {
            ASSERT_EQ(original.st_mtim.tv_nsec, 0) << "this clock is not coarse";
        }
        const int held = c.held_open ? ::open(name.c_str(), O_WRONLY | O_CLOEXEC) : -1;
        auto open_took = clock::duration::zero();
        bool patched_in = false;

        const tool_result result = run_slowed(name, [&] {
            const auto start = clock::now();
            const int writer = c.held_open ? held : ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
            open_took = clock::now() - start;
            const timespec times[] = {original.st_atim, original.st_mtim};
            patched_in = ::pwrite(writer, patched.data(), patched.size(), 0) ==
                             static_cast<ssize_t>(patched.size()) &&
                         (!c.time_set_back || ::futimens(writer, times) == 0);
            if (!c.held_open) {
                ::close(writer);
            }
        });
        if (held >= 0) {
            ::close(held);
        }

        ASSERT_TRUE(patched_in) << "run " << run_number;
        EXPECT_LT(open_took, std::chrono::seconds(5)) << "the run's lease held the writer back";
        ASSERT_EQ(result.output, banner + failure(cannot_read_input, name.string()))
            << "run " << run_number;
        EXPECT_EQ(result.exit_status, 1);
        std::ifstream file(name, std::ios::binary);
        std::string first_line;
        std::getline(file, first_line);
        EXPECT_EQ(first_line + "\n", patched);
        EXPECT_EQ(fs::file_size(name), records * lf_record.size());
        std::set<std::string> expected_entries = entries;
        expected_entries.insert("fw.hex");
        EXPECT_EQ(folder_entries(folder), expected_entries);
    }
}

INSTANTIATE_TEST_SUITE_P(, SameSizeChange, ::testing::ValuesIn(same_size_cases), case_label);

// ---- A reader that goes away ------------------------------------------------------------------

// An output FIFO whose reader closes it mid-run: the writes fail, which is reported, and the
// process is not ended by SIGPIPE.
class ReaderGoesAway : public ToolTest {};

TEST_F(ReaderGoesAway, IsAFailedWrite) {
    write_repeated("in.hex", lf_record, 100'000);  // far more than a pipe holds
    ASSERT_EQ(::mkfifo("out.fifo", 0600), 0);
    // Open before the run, so the tool's open for writing finds a reader and does not wait.
    int reader = ::open("out.fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string first_bytes;

    const tool_result result =
        run({.arguments = {"in.hex", "out.fifo"},
             .standard_input = input_source::null_device,
             .while_running = [&](int) {
                 pollfd ready{reader, POLLIN, 0};
                 char buffer[4096];
                 if (::poll(&ready, 1, 20'000) == 1) {
                     const ssize_t count = ::read(reader, buffer, sizeof buffer);
                     first_bytes.assign(buffer, count > 0 ? static_cast<std::size_t>(count) : 0);
                 }
                 ::close(reader);
                 reader = -1;
             }});
    if (reader >= 0) {
        ::close(reader);
    }

    EXPECT_TRUE(first_bytes.starts_with(crlf_record)) << first_bytes;
    EXPECT_EQ(result.output, banner + failure(cannot_write_output, "out.fifo"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_entries("."), (std::set<std::string>{"in.hex", "out.fifo"}));
    EXPECT_TRUE(holds_repeated("in.hex", lf_record, 100'000));
}

// ---- An endless input into an output that fails -------------------------------------------

// A failed write ends the run at once, however much input is still to come: the input here is a
// FIFO that the test fills for as long as the tool holds it open, as `yes` would. Fed records
// into a full device, or into a pipe whose reader takes a line and goes, as `head -c 13` does,
// the run ends with "Couldn't write output file" instead of reading for ever. So it does on a
// small disk (a tmpfs, root only) that fills while the output is written behind the filter, once
// every record is read (the writes to the disk slowed down by strace, so that the failure comes
// late): nothing more is written to it, and the input goes on with lines that hold no record, or
// stays open and gives nothing more.
enum class endless_output { full_device, pipe_whose_reader_goes, small_disk };
enum class after_the_records { more_records, lines_without_records, nothing };

struct endless_case {
    const char* label;
    endless_output output;
    after_the_records then = after_the_records::more_records;
};

const endless_case endless_cases[] = {
    {"IntoAFullDevice", endless_output::full_device},
    {"IntoAPipeWhoseReaderGoes", endless_output::pipe_whose_reader_goes},
    {"LinesWithoutRecordsIntoASmallDisk", endless_output::small_disk,
     after_the_records::lines_without_records},
    {"NothingMoreIntoASmallDisk", endless_output::small_disk, after_the_records::nothing},
};

class EndlessInput : public ToolTest, public ::testing::WithParamInterface<endless_case> {};

TEST_P(EndlessInput, EndsAtTheFirstFailedWrite) {
    const endless_case& c = GetParam();
    own_mount disk;
    std::optional<std::string> output;
    std::optional<fs::path> strace;
    switch (c.output) {
        case endless_output::full_device:
            output = full_device();
            if (!output) {
                GTEST_SKIP() << "no device that is always full here";
            }
            break;
        case endless_output::pipe_whose_reader_goes:
            output = "out.fifo";
            break;
        case endless_output::small_disk:
            fs::create_directory("disk");
            // 4 MiB are written before the thread starts, and the disk fills in its first chunk.
            if (!disk.tmpfs("disk", "4608k")) {
                GTEST_SKIP() << disk.failure();
            }
            strace = find_on_path("strace");
            if (!strace) {
                GTEST_SKIP() << "needs strace, to slow the writes down";
            }
            output = "disk/out.hex";
            break;
    }
    ASSERT_EQ(::mkfifo("in.fifo", 0600), 0);
    int reader = -1;
    if (c.output == endless_output::pipe_whose_reader_goes) {
        ASSERT_EQ(::mkfifo("out.fifo", 0600), 0);
        reader = ::open("out.fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    }
    constexpr auto feeding_limit = std::chrono::seconds(20);
    // 6 MiB of output, where records end.
    constexpr int record_texts = 140;
    std::string first_line;
    bool fed_until_closed = false;
    std::optional<leaks_unchecked> under_a_tracer;
    std::vector<std::string> launcher;
    if (strace) {
        under_a_tracer.emplace();
        launcher = under_strace(*strace, "write:delay_enter=20000", *output, true);
    }

    const tool_result result = run(
        {.arguments = {"in.fifo", *output},
         .standard_input = input_source::null_device,
         .while_running =
             [&](int) {
                 int writer = -1;
                 // Without a reader yet, a non-blocking open for writing fails with ENXIO.
                 wait_until([&] {
                     writer = ::open("in.fifo", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                     return writer >= 0;
                 });
                 std::string records;
                 std::string no_records;
                 for (int i = 0; i < 1000; ++i) {
                     records += lf_record;
                     no_records += "no records here\n";
                 }
                 int texts_fed = 0;
                 std::string_view left;  // of the text being fed
                 const auto deadline = clock::now() + feeding_limit;
                 while (writer >= 0 && clock::now() < deadline) {
                     if (reader >= 0 && first_line.size() < crlf_record.size()) {
                         char buffer[4096];
                         const ssize_t count = ::read(reader, buffer, crlf_record.size());
                         first_line.append(buffer, count > 0 ? static_cast<std::size_t>(count) : 0);
                         if (first_line.size() >= crlf_record.size()) {
                             ::close(reader);
                             reader = -1;
                         }
                     }
                     const bool records_left =
                         c.then == after_the_records::more_records || texts_fed < record_texts;
                     if (left.empty() && !records_left && c.then == after_the_records::nothing) {
                         // Open, and silent: POLLERR once the tool has closed its end.
                         pollfd closed{writer, 0, 0};
                         if (::poll(&closed, 1, 10) == 1 && (closed.revents & POLLERR) != 0) {
                             fed_until_closed = true;
                             break;
                         }
                         continue;
                     }
                     if (left.empty()) {
                         left = records_left ? records : no_records;
                         texts_fed += records_left ? 1 : 0;
                     }
                     pollfd ready{writer, POLLOUT, 0};
                     if (::poll(&ready, 1, 10) != 1) {
                         continue;
                     }
                     const ssize_t count = ::write(writer, left.data(), left.size());
                     if (count < 0 && errno == EPIPE) {
                         fed_until_closed = true;
                         break;
                     }
                     left.remove_prefix(count > 0 ? static_cast<std::size_t>(count) : 0);
                 }
                 if (writer >= 0) {
                     ::close(writer);
                 }
             },
         .launcher = launcher,
         .patience = 2 * feeding_limit});
    if (reader >= 0) {
        ::close(reader);
    }

    EXPECT_TRUE(fed_until_closed) << "brisol went on reading after its output failed";
    EXPECT_EQ(result.output, banner + failure(cannot_write_output, *output));
    EXPECT_EQ(result.exit_status, 1);
    if (c.output == endless_output::pipe_whose_reader_goes) {
        EXPECT_EQ(first_line, crlf_record);
    }
    if (c.output == endless_output::small_disk) {
        EXPECT_TRUE(holds_beginning_of(*output, crlf_record, record_texts * 1000));
    }
}

INSTANTIATE_TEST_SUITE_P(, EndlessInput, ::testing::ValuesIn(endless_cases), case_label);

// ---- Who owns a file rewritten in place, and what it carries ----------------------------------

struct kept_case {
    const char* label;
    bool unprivileged;  // brisol runs as nobody when the tests run as root
    // When the tests run as root, the file's owner and group; otherwise the file is the runner's.
    std::optional<std::pair<uid_t, gid_t>> owner;
    mode_t mode;
    std::map<std::string, std::string> attributes;  // set on the file
    std::string folder_default_acl;                 // set on its folder; empty for none
    bool owner_lost;  // the new file stays the runner's, so setuid and setgid are dropped
    // A group that the folder gives every new file (its setgid bit), where there is one.
    std::optional<gid_t> folder_group = std::nullopt;
    mode_t folder_mode = 0755;
};

// clang-format off
const kept_case kept_cases[] = {
    {"OwnerGroupAndSetgidKeptByRoot", false, std::pair{nobody, nogroup}, 02664, {}, "", false},
    // Writable by nobody, but not theirs to give away: the content is rewritten, the owner not.
    {"OwnerNotKeptDropsSetgid", true, std::pair{uid_t{0}, nogroup}, 02664, {}, "", true},
    {"AclAndAttributesKeptByRoot", false, std::nullopt, 0640,
     {{access_acl, acl({{owner_entry, 6}, {user_entry, 6, nobody}, {group_owner_entry, 4},
                        {mask_entry, 6}, {other_entry, 0}})},
      {"user.origin", "board 7, bench 3"},
      {"trusted.brisol-test", "kept"}},
     "", false},
    {"AclAndUserAttributesKeptByTheOwner", true, std::nullopt, 0640,
     {{access_acl, acl({{owner_entry, 6}, {group_owner_entry, 4}, {group_entry, 4, 0},
                        {mask_entry, 4}, {other_entry, 0}})},
      {"user.origin", "board 7, bench 3"}},
     "", false},
    // A new file takes the folder's default ACL, which the original never had.
    {"FolderDefaultAclNotTaken", true, std::nullopt, 0640, {},
     acl({{owner_entry, 7}, {user_entry, 7, 0}, {group_owner_entry, 5}, {mask_entry, 7},
          {other_entry, 5}}),
     false},
    // A write clears these bits, and capabilities, unless they are set after it.
    {"SetIdBitsOfTheOwnersOwnFile", true, std::nullopt, 06755, {}, "", false},
    {"FileCapabilitiesKeptByRoot", false, std::pair{uid_t{0}, gid_t{0}}, 0755,
     {{"security.capability", file_capabilities()}}, "", false},
    // A member of the file's group, not its owner: the new file would take the folder's group,
    // which locks the file's group out, but the member may give it the file's group.
    {"GroupKeptWhereOnlyItMayBe", true, std::pair{uid_t{0}, nogroup}, 0660, {}, "", true,
     gid_t{0}},
    // The folder does not open to be synced; its file system is synced instead.
    {"InAFolderThatMayBeWrittenNotRead", true, std::nullopt, 0640, {}, "", false, std::nullopt,
     0300},
};
// clang-format on

class InPlaceKeeps : public ToolTest, public ::testing::WithParamInterface<kept_case> {};

TEST_P(InPlaceKeeps, WhoOwnsTheFileAndWhatItCarries) {
    const kept_case& c = GetParam();
#ifndef O_PATH
    if ((c.folder_mode & S_IRUSR) == 0) {
        GTEST_SKIP() << "a folder that may not be read opens only with O_PATH";
    }
#endif
    const bool as_root = running_as_root();
    if (c.owner && !as_root) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    // Outside the working folder, which the runner gives to nobody with all in it.
    const fs::path folder = scratch_ / "shared";
    const fs::path file = folder / "data.hex";
    fs::create_directory(folder);
    write_bytes(file, sample_input);
    const bool other_user = c.unprivileged && as_root;
    const uid_t runner_uid = other_user ? nobody : ::geteuid();
    const gid_t runner_gid = other_user ? nogroup : ::getegid();
    const auto [owner, group] = c.owner.value_or(std::pair{runner_uid, runner_gid});
    ASSERT_EQ(::chown(folder.c_str(), runner_uid, c.folder_group.value_or(runner_gid)), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode | (c.folder_group ? S_ISGID : 0)), 0);
    ASSERT_EQ(::chown(file.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    for (const auto& [name, value] : c.attributes) {
        if (!set_attribute(file, name.c_str(), value)) {
            GTEST_SKIP() << "cannot set " << name << " here: " << std::strerror(errno);
        }
    }
    if (!c.folder_default_acl.empty() &&
        !set_attribute(folder, default_acl, c.folder_default_acl)) {
        GTEST_SKIP() << "cannot set a default ACL here: " << std::strerror(errno);
    }
    file_identity expected = identity_of(file);
    if (c.owner_lost) {
        expected.owner = runner_uid;
        expected.group = runner_gid;
        expected.mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }

    const std::string name = "../shared/data.hex";
    const tool_result result = run({.arguments = {name, name}, .unprivileged = c.unprivileged});

    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_bytes(file), sample_output);
    EXPECT_EQ(identity_of(file), expected);
    EXPECT_EQ(folder_entries(folder), std::set<std::string>{"data.hex"});
}

INSTANTIATE_TEST_SUITE_P(, InPlaceKeeps, ::testing::ValuesIn(kept_cases), case_label);

// While root rewrites a file in place, slowed down, its owner takes a user's entry out of its ACL,
// removes an attribute and gives the file to that user. Where the run holds a lease on the file,
// which shows that its data did not change, the new file takes the owner, ACL and attributes as
// they are at the end, none of them put back as they were; where another program holds the file
// open for writing, so that there is no lease, that is a change of the input like any other, and
// the original stays, with the change.
struct changed_access_case {
    const char* label;
    bool held_open;
};

const changed_access_case changed_access_cases[] = {
    {"TakenAsTheyAreAtTheEnd", false},
    {"AChangeOfTheInputWhereNoLeaseIsHad", true},
};

class AccessChangedInPlace : public SlowedInPlace,
                             public ::testing::WithParamInterface<changed_access_case> {};

TEST_P(AccessChangedInPlace, IsNeverUndone) {
    const changed_access_case& c = GetParam();
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
#ifndef __linux__
    if (!c.held_open) {
        GTEST_SKIP() << "without Linux's leases, any change of the file is a change of the input";
    }
#endif
    constexpr std::uintmax_t records = 50'000;
    write_repeated("data.hex", lf_record, records);
    ASSERT_EQ(::chmod("data.hex", 0640), 0);
    if (!set_attribute("data.hex", access_acl,
                       acl({{owner_entry, 6},
                            {user_entry, 6, nobody},
                            {group_owner_entry, 4},
                            {mask_entry, 6},
                            {other_entry, 0}})) ||
        !set_attribute("data.hex", "user.origin", "board 7, bench 3")) {
        GTEST_SKIP() << "cannot set an ACL and an attribute here: " << std::strerror(errno);
    }
    const int held = c.held_open ? ::open("data.hex", O_WRONLY | O_CLOEXEC) : -1;
    file_identity changed;

    bool changed_in = false;

    const tool_result result = run_slowed("data.hex", [&] {
        changed_in =
            set_attribute("data.hex", access_acl,
                          acl({{owner_entry, 6}, {group_owner_entry, 4}, {other_entry, 0}}));
#ifdef __linux__
        changed_in = ::removexattr("data.hex", "user.origin") == 0 && changed_in;
#endif
        changed_in = ::chown("data.hex", nobody, nogroup) == 0 && changed_in;
        changed = identity_of("data.hex");
    });
    if (held >= 0) {
        ::close(held);
    }

    ASSERT_TRUE(changed_in);
    if (c.held_open) {
        EXPECT_EQ(result.output, banner + failure(cannot_read_input, "data.hex"));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(holds_repeated("data.hex", lf_record, records));
    } else {
        EXPECT_EQ(result.output, banner + complete);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_TRUE(holds_repeated("data.hex", crlf_record, records));
    }
    EXPECT_EQ(identity_of("data.hex"), changed);
    EXPECT_EQ(folder_entries("."), std::set<std::string>{"data.hex"});
}

INSTANTIATE_TEST_SUITE_P(, AccessChangedInPlace, ::testing::ValuesIn(changed_access_cases),
                         case_label);

// ---- A name swapped while the run goes -------------------------------------------------------

// Another process exchanges two names (renameat2 with RENAME_EXCHANGE) in a loop, as `uid` when
// that is not the caller's, until it is stopped.
class name_swapper {
  public:
    name_swapper(const fs::path& one, const fs::path& other, uid_t uid, gid_t gid) {
        process_ = ::fork();
        if (process_ == 0) {
            if (uid != ::geteuid() &&
                (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
                ::_exit(1);
            }
#ifdef __linux__
            for (;;) {
                ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
            }
#else
            (void)one;
            (void)other;
            ::_exit(1);
#endif
        }
    }
    ~name_swapper() {
        if (process_ > 0) {
            ::kill(process_, SIGKILL);
            ::waitpid(process_, nullptr, 0);
        }
    }
    name_swapper(const name_swapper&) = delete;
    name_swapper& operator=(const name_swapper&) = delete;

  private:
    pid_t process_ = -1;
};

// Sets fs.protected_symlinks for the life of the object and puts the old value back. Test runs
// that do the same at once take turns, locking the temporary folder, so that none puts back a
// value another one set.
class protected_symlinks_set {
  public:
    static constexpr const char* setting = "/proc/sys/fs/protected_symlinks";

    explicit protected_symlinks_set(const std::string& value)
        : lock_(::open(fs::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) {
            return;
        }
        std::ifstream in(setting);
        in >> previous_;
        set_ = !previous_.empty() && (std::ofstream(setting) << value << std::flush);
    }
    ~protected_symlinks_set() {
        if (set_) {
            std::ofstream(setting) << previous_ << std::flush;
        }
        if (lock_ >= 0) {
            ::close(lock_);
        }
    }
    protected_symlinks_set(const protected_symlinks_set&) = delete;
    protected_symlinks_set& operator=(const protected_symlinks_set&) = delete;
    bool set() const { return set_; }

  private:
    int lock_;
    std::string previous_;
    bool set_ = false;
};

// Root rewrites a file in place while its name is swapped, over and over, with another name in
// the same folder: a link to a file of root's that another user made in a sticky folder anyone
// may write (as in /tmp) or in a folder of that user's own, or a FIFO. Whatever the name holds at
// each step, the run never writes the other file (a link that leads the input's open to root's
// file at most has that file rewritten with its own records), never waits on the FIFO, and leaves
// no new file behind; it either rewrites the input or refuses, or finds the name another
// program's once its new file had it (a changed input). The input is named, or is standard
// input with the name as the output, so that the run opens the FIFO only as its output. Without a
// race, the run may name the link itself: in a sticky folder, another user's link is not followed
// to root's file, as Linux does not follow it under fs.protected_symlinks.
struct swap_case {
    const char* label;
    bool through_standard_input;
    bool swapped_with_fifo;  // or with a link to a file of root's in a root-only folder
    uid_t swapper;           // who swaps the names: the input as standard input is root's file
    int runs;
    const char* protected_symlinks = nullptr;  // set for the test, or left as it is
    mode_t folder_mode = 01777;                // else a folder the swapper owns
    bool link_named = false;                   // the run names the link, and nothing is swapped
};

const swap_case swap_cases[] = {
    {"WithAnotherUsersLinkToRootsFile", false, false, nobody, 120, "1"},
    {"WithAnotherUsersLinkUnprotected", false, false, nobody, 200, "0"},
    {"WithALinkInTheOtherUsersOwnFolder", false, false, nobody, 150, "1", 0755},
    {"WithAFifo", true, true, 0, 60},
    {"NamingAnotherUsersLinkUnprotected", false, false, nobody, 1, "0", 01777, true},
};

class SwappedName : public ToolTest, public ::testing::WithParamInterface<swap_case> {};

TEST_P(SwappedName, NeverLeadsTheRewriteElsewhere) {
    const swap_case& c = GetParam();
#ifndef __linux__
    GTEST_SKIP() << "the names are exchanged by Linux's renameat2";
#endif
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root, to run as another user and to set fs.protected_symlinks";
    }
    // The kernel's rule for the links it follows, which a link followed by hand must obey too.
    std::optional<protected_symlinks_set> protection;
    if (c.protected_symlinks != nullptr && !protection.emplace(c.protected_symlinks).set()) {
        GTEST_SKIP() << "cannot set " << protected_symlinks_set::setting;
    }
    // Outside the working folder; the input as standard input is the runner's own file.
    const fs::path shared = c.through_standard_input ? scratch_ : scratch_ / "pub";
    const fs::path vault = scratch_ / "vault";
    const fs::path file = shared / (c.through_standard_input ? "standard-input" : "fw.hex");
    const fs::path other = shared / (c.swapped_with_fifo ? "fifo" : "lnk");
    const fs::path secret = vault / "secret.conf";
    const std::string attacker_records = ":0400000041424344E4\n";
    const std::string secret_text = ":040000007061737345\n";
    // What a run that read the secret through the link and rewrote it in place would leave.
    const std::set<std::string> secret_kept = {secret_text, ":040000007061737345\r\n"};
    fs::create_directories(shared);
    fs::create_directory(vault);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
    if (!c.through_standard_input && (c.folder_mode & S_ISVTX) == 0) {
        ASSERT_EQ(::chown(shared.c_str(), c.swapper, c.swapper), 0);
    }
    ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
    const std::string name = c.through_standard_input ? "../standard-input"
                             : c.link_named           ? "../pub/lnk"
                                                      : "../pub/fw.hex";
    const std::vector<std::string> arguments = {c.through_standard_input ? "/dev/stdin" : name,
                                                name};
    const std::set<std::string> allowed = {
        banner + complete, banner + failure(cannot_open_input, arguments[0]),
        banner + failure(cannot_open_output, name), banner + failure(cannot_write_output, name),
        banner + failure(cannot_read_input, arguments[0])};

    for (int run_number = 0; run_number < c.runs; ++run_number) {
        // Each run starts from the same names: the input, and the link or the FIFO beside it,
        // the link and the FIFO another user's. A FIFO has a reader, so that a run which finds it
        // as a plain output writes into it.
        write_bytes(secret, secret_text);
        ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
        std::error_code error;
        fs::remove(file, error);
        fs::remove(other, error);
        if (!c.through_standard_input) {
            write_bytes(file, attacker_records);
            ASSERT_EQ(::chown(file.c_str(), nobody, nogroup), 0);
        }
        int reader = -1;
        if (c.swapped_with_fifo) {
            ASSERT_EQ(::mkfifo(other.c_str(), 0666), 0);
            reader = ::open(other.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        } else {
            fs::create_symlink(secret, other);
        }
        ASSERT_EQ(::lchown(other.c_str(), nobody, nogroup), 0);

        const tool_result result =
            run({.arguments = arguments,
                 .input = attacker_records,
                 .standard_input =
                     c.through_standard_input ? input_source::file : input_source::null_device,
                 .while_running =
                     [&](int process_id) {
                         // The runner has written standard input by now: the names may move.
                         std::optional<name_swapper> swapper;
                         if (!c.link_named) {
                             swapper.emplace(file, other, c.swapper, c.swapper);
                         }
                         wait_until([&] {
                             const char state = process_state(process_id);
                             return state == 'Z' || state == 0;
                         });
                     },
                 .patience = std::chrono::seconds(10)});
        if (reader >= 0) {
            ::close(reader);
        }

        ASSERT_EQ(result.stalled, "") << "run " << run_number;
        ASSERT_TRUE(allowed.contains(result.output))
            << "run " << run_number << ": " << result.output;
        ASSERT_EQ(result.exit_status, result.output == banner + complete ? 0 : 1);
        const std::string secret_now = read_bytes(secret);
        ASSERT_TRUE((c.folder_mode & S_ISVTX) == 0 ? secret_kept.contains(secret_now)
                                                   : secret_now == secret_text)
            << "run " << run_number << ": " << secret_now;
        ASSERT_EQ(folder_entries(vault), std::set<std::string>{"secret.conf"});
        for (const std::string& entry : folder_entries(shared)) {
            ASSERT_FALSE(entry.starts_with(".brisol-"))
                << "run " << run_number << " left " << entry;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, SwappedName, ::testing::ValuesIn(swap_cases), case_label);

// A symbolic link that ends the name of an ordinary output, in a sticky folder that anyone may
// write, leading to a file of root's in a folder only root may enter, or a link in its folder
// part there leading to that folder, while root runs with fs.protected_symlinks off (set for the
// test, and put back): another user's link is not followed, and the file is left as it was, in
// place too; a link of root's own there is, as Linux follows it with the setting on.
struct output_link_case {
    const char* label;
    uid_t link_owner;
    bool followed;
    bool in_the_folder_part = false;  // pub/vault -> the folder, else pub/out.hex -> the file
    bool in_place = false;
};

const output_link_case output_link_cases[] = {
    {"AnotherUsersIsNotFollowed", nobody, false},
    {"TheCallersOwnIsFollowed", 0, true},
    {"AnotherUsersInTheFolderPartIsNotFollowed", nobody, false, true},
    {"AnotherUsersInTheFolderPartIsNotFollowedInPlace", nobody, false, true, true},
    {"TheCallersOwnInTheFolderPartIsFollowed", 0, true, true},
};

class OutputLinkInAStickyFolder : public ToolTest,
                                  public ::testing::WithParamInterface<output_link_case> {};

TEST_P(OutputLinkInAStickyFolder, IsFollowedAsProtectedSymlinksAllows) {
    const output_link_case& c = GetParam();
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root, to set fs.protected_symlinks and another user's link";
    }
    const protected_symlinks_set unprotected("0");
    if (!unprotected.set()) {
        GTEST_SKIP() << "cannot set " << protected_symlinks_set::setting;
    }
    const fs::path shared = scratch_ / "pub";
    const fs::path vault = scratch_ / "vault";
    const fs::path secret = vault / "secret.hex";
    const std::string secret_text = ":040000007061737345\n";
    fs::create_directory(shared);
    fs::create_directory(vault);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
    const std::string link = c.in_the_folder_part ? "vault" : "out.hex";
    const std::string output = c.in_the_folder_part ? "../pub/vault/secret.hex" : "../pub/out.hex";
    const std::string input = c.in_place ? output : "in.hex";
    write_bytes(secret, c.in_place ? sample_input : secret_text);
    fs::create_symlink(c.in_the_folder_part ? vault : secret, shared / link);
    ASSERT_EQ(::lchown((shared / link).c_str(), c.link_owner, c.link_owner), 0);
    write_bytes("in.hex", sample_input);

    const tool_result result = run({.arguments = {input, output}});

    EXPECT_EQ(result.output,
              banner + (c.followed ? complete : failure(cannot_open_output, output)));
    EXPECT_EQ(result.exit_status, c.followed ? 0 : 1);
    EXPECT_EQ(read_bytes(secret), c.followed   ? sample_output
                                  : c.in_place ? sample_input
                                               : secret_text);
    EXPECT_TRUE(fs::is_symlink(shared / link));
    EXPECT_EQ(folder_entries(shared), std::set<std::string>{link});
    EXPECT_EQ(folder_entries(vault), std::set<std::string>{"secret.hex"});
}

INSTANTIATE_TEST_SUITE_P(, OutputLinkInAStickyFolder, ::testing::ValuesIn(output_link_cases),
                         case_label);

// A folder on the way to the output that may be searched but not read, as a home folder of mode
// 0711 is: the file beyond it is rewritten in place, and a new output written there, named from
// the working folder or from the root. A system that opens a folder only to read it (neither
// O_PATH nor O_SEARCH) cannot check the links beyond it: the name is refused there, and the
// file is left as it was.
class FolderOnTheWay : public ToolTest {};

TEST_F(FolderOnTheWay, ThatMayOnlyBeSearchedIsGoneThroughOnlyWhereItOpens) {
    // Outside the working folder, which the runner gives to nobody with all in it.
    const fs::path way = scratch_ / "way";
    const fs::path folder = way / "w";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    write_bytes("in.hex", sample_input);
    ASSERT_EQ(::chmod(way.c_str(), 0311), 0);
    for (const std::string& folder_name : {std::string("../way/w/"), folder.string() + "/"}) {
        for (const bool in_place : {true, false}) {
            const std::string how = folder_name + (in_place ? ", in place" : ", a new output");
            fs::remove(folder / "fw.hex");
            write_bytes(folder / "fw.hex", sample_input);
            ASSERT_EQ(::chmod((folder / "fw.hex").c_str(), 0666), 0);
            const std::string output = folder_name + "fw.hex";

            const tool_result result =
                run({.arguments = {in_place ? output : "in.hex", output}, .unprivileged = true});

#if defined(O_PATH) || defined(O_SEARCH)
            const bool gone_through = true;
#else
            const bool gone_through = false;
#endif
            EXPECT_EQ(result.output,
                      banner + (gone_through ? complete : failure(cannot_open_output, output)))
                << how;
            EXPECT_EQ(result.exit_status, gone_through ? 0 : 1) << how;
            EXPECT_EQ(read_bytes(folder / "fw.hex"), gone_through ? sample_output : sample_input)
                << how;
            EXPECT_EQ(folder_entries(folder), std::set<std::string>{"fw.hex"}) << how;
        }
    }
    ::chmod(way.c_str(), 0755);
}

// Standard input is sub/data.hex, and then, in a mount namespace of the run's own, a tmpfs
// covers sub/ with another file of that name. The input's path leads to that other file now,
// which is not the file read: it must not be replaced with the records of the input.
class RemountedFolder : public ToolTest {};

TEST_F(RemountedFolder, TheFileNowUnderTheInputsNameIsNotReplaced) {
    const std::optional<fs::path> unshare = find_on_path("unshare");
    if (!running_as_root() || !unshare) {
        GTEST_SKIP() << "needs root and unshare (util-linux) for a mount namespace";
    }
    fs::create_directory("sub");
    write_bytes("sub/data.hex", sample_input);
    const std::string other_file = ":00000001FF\n; the file on the tmpfs\n";
    const std::string script =
        "exec <sub/data.hex && mount -t tmpfs brisol-test sub && printf '%s' '" + other_file +
        "' >sub/data.hex || exit 99\n"
        "\"$@\"; status=$?\n"
        "cat sub/data.hex; exit $status\n";

    const tool_result result =
        run({.arguments = {"/dev/stdin", "/dev/stdin"},
             .standard_input = input_source::closed,
             .launcher = {name_of(*unshare), "--mount", "/bin/sh", "-c", script, "sh"}});

    EXPECT_EQ(result.output, banner + failure(cannot_open_output, "/dev/stdin") + other_file);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_bytes("sub/data.hex"), sample_input);
    EXPECT_EQ(folder_entries("sub"), std::set<std::string>{"data.hex"});
}

// Standard input is data.hex, opened by the shell that starts the run and holds it open after
// it, and the run fails to rewrite it in place (a file-size limit stops its write), so the
// original stays: a writer that the shell then starts opens the file at once, with no lease of
// the run's left on the open file that the shell still holds.
class LeaseOnStandardInput : public ToolTest {};

TEST_F(LeaseOnStandardInput, GoesWithTheRun) {
    const std::optional<fs::path> timeout = find_on_path("timeout");
    if (!timeout) {
        GTEST_SKIP() << "needs timeout (coreutils)";
    }
    constexpr std::uintmax_t records = 10'000;
    write_repeated("data.hex", lf_record, records);
    const std::string writer = "'" + name_of(*timeout) + "' 5 sh -c ': >>data.hex'";
    const std::string script =
        "exec <data.hex || exit 99\n"
        "\"$@\"; status=$?\n" +
        writer + " || exit 98\n" + "exit $status\n";

    const tool_result result = run({.arguments = {"/dev/stdin", "/dev/stdin"},
                                    .standard_input = input_source::closed,
                                    .file_size_limit = 64 * 1024,
                                    .launcher = {"/bin/sh", "-c", script, "sh"}});

    EXPECT_EQ(result.output, banner + failure(cannot_write_output, "/dev/stdin"));
    EXPECT_EQ(result.exit_status, 1) << "98: the writer waited for the run's lease";
    EXPECT_TRUE(holds_repeated("data.hex", lf_record, records));
    EXPECT_EQ(folder_entries("."), std::set<std::string>{"data.hex"});
}

// ---- Append-only folders and files ------------------------------------------------------------

// The rewrite in place of sub/data.hex ended with `message`, and the folder holds the original
// alone.
void expect_original_alone(const tool_result& result, const std::string& message) {
    EXPECT_EQ(result.output, banner + failure(message, "sub/data.hex"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_snapshot("sub"),
              (std::map<std::string, std::string>{{"data.hex", sample_input}}));
}

// Makes a folder or file append-only (chattr +a) for the life of the object, if the file system
// and the user allow it.
class append_only {
  public:
    explicit append_only(const fs::path& name)
        : descriptor_(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
#ifdef __linux__
        set_ = descriptor_ >= 0 && ::ioctl(descriptor_, FS_IOC_GETFLAGS, &flags_) == 0 &&
               change(flags_ | FS_APPEND_FL);
        error_ = set_ ? 0 : errno;
#else
        error_ = ENOTSUP;  // the flags are Linux's; the file layer sees them through statx
#endif
    }
    ~append_only() {
        if (set_) {
            change(flags_);
        }
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    append_only(const append_only&) = delete;
    append_only& operator=(const append_only&) = delete;
    bool set() const {
        return set_;
    }
    int error() const {
        return error_;
    }

  private:
#ifdef __linux__
    bool change(int flags) {
        return ::ioctl(descriptor_, FS_IOC_SETFLAGS, &flags) == 0;
    }
#else
    bool change(int) {
        return false;
    }
#endif

    int descriptor_;
    int flags_ = 0;
    bool set_ = false;
    int error_ = 0;
};

// An append-only folder takes a new file but never lets it take the old one's place, nor be
// removed again, and an append-only file is never replaced: the run is refused before it makes
// anything, and the folder is as it was.
struct append_only_case {
    const char* label;
    std::string made_append_only;
};

const append_only_case append_only_cases[] = {
    {"Folder", "sub"},
    {"File", "sub/data.hex"},
};

class AppendOnly : public ToolTest, public ::testing::WithParamInterface<append_only_case> {};

TEST_P(AppendOnly, IsRefusedInPlaceAndNothingIsLeft) {
    fs::create_directory("sub");
    write_bytes("sub/data.hex", sample_input);
    const append_only fixed(GetParam().made_append_only);
    if (!fixed.set()) {
        GTEST_SKIP() << "cannot make " << GetParam().made_append_only
                     << " append-only here: " << std::strerror(fixed.error());
    }

    expect_original_alone(run({.arguments = {"sub/data.hex", "sub/data.hex"}}), cannot_open_output);
}

INSTANTIATE_TEST_SUITE_P(, AppendOnly, ::testing::ValuesIn(append_only_cases), case_label);

// The rename that would put the new file in place would fail, so the run is refused before it
// reads anything, with "Couldn't open output file", and the file is left as it was: in a sticky
// folder that anyone may write, as /tmp, another user who may write root's file but owns neither
// it nor the folder rewrites it, or root without the capability CAP_FOWNER rewrites another
// user's file there; a file mounted over the name of another (root only), as a container mounts a
// volume of one file, is rewritten in place.
struct unreplaceable_case {
    const char* label;
    bool in_sticky_folder;  // or mounted over its name
    bool by_root_without_cap_fowner = false;
};

const unreplaceable_case unreplaceable_cases[] = {
    {"InAStickyFolderOfAnother", true},
    {"InAStickyFolderOfAnotherByRootWithoutCapFowner", true, true},
    {"MountedOverItsName", false},
};

class Unreplaceable : public ToolTest, public ::testing::WithParamInterface<unreplaceable_case> {};

TEST_P(Unreplaceable, IsRefusedBeforeAnyWork) {
    const unreplaceable_case& c = GetParam();
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root, for root's file or a mount";
    }
    // Outside the working folder, which the runner gives to nobody with all in it.
    const fs::path folder = c.in_sticky_folder ? scratch_ / "shared" : work_ / "sub";
    const fs::path file = folder / "data.hex";
    fs::create_directory(folder);
    own_mount volume;
    std::vector<std::string> launcher;
    if (c.by_root_without_cap_fowner) {
#ifndef __linux__
        GTEST_SKIP() << "only Linux is asked for the capability; elsewhere root is root";
#endif
        const std::optional<fs::path> setpriv = find_on_path("setpriv");
        if (!setpriv) {
            GTEST_SKIP() << "needs setpriv, to drop a capability";
        }
        launcher = {name_of(*setpriv), "--bounding-set", "-fowner"};
    }
    if (c.in_sticky_folder) {
        write_bytes(file, sample_input);
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        if (c.by_root_without_cap_fowner) {
            ASSERT_EQ(::chown(folder.c_str(), nobody, nogroup), 0);
            ASSERT_EQ(::chown(file.c_str(), nobody, nogroup), 0);
        }
    } else {
        write_bytes(file, "");
        write_bytes(scratch_ / "volume.hex", sample_input);
        if (!volume.bind(scratch_ / "volume.hex", file)) {
            GTEST_SKIP() << volume.failure();
        }
    }
    const std::string name = c.in_sticky_folder ? "../shared/data.hex" : "sub/data.hex";

    const tool_result result =
        run({.arguments = {name, name},
             .unprivileged = c.in_sticky_folder && !c.by_root_without_cap_fowner,
             .launcher = launcher});

    EXPECT_EQ(result.output, banner + failure(cannot_open_output, name));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_bytes(file), sample_input);
    EXPECT_EQ(folder_entries(folder), std::set<std::string>{"data.hex"});
}

INSTANTIATE_TEST_SUITE_P(, Unreplaceable, ::testing::ValuesIn(unreplaceable_cases), case_label);

// A folder mounted a second time elsewhere (a bind mount): a file named as the input through one
// mount and as the output through the other, or through a link into the other, is one file, and
// is rewritten in place.
class SecondMountOfTheFolder : public ToolTest {};

TEST_F(SecondMountOfTheFolder, IsTheSameFileRewrittenInPlace) {
    fs::create_directory("a");
    fs::create_directory("b");
    own_mount mirror;
    if (!mirror.bind(fs::absolute("a"), fs::absolute("b"))) {
        GTEST_SKIP() << mirror.failure();
    }
    fs::create_symlink("b/fw.hex", "link.hex");
    for (const std::string output : {"b/fw.hex", "link.hex"}) {
        write_bytes("a/fw.hex", sample_input);

        const tool_result result = run({.arguments = {"a/fw.hex", output}});

        EXPECT_EQ(result.output, banner + complete) << output;
        EXPECT_EQ(read_bytes("a/fw.hex"), sample_output) << output;
        EXPECT_EQ(folder_entries("a"), std::set<std::string>{"fw.hex"}) << output;
    }
}

// ---- A sync that fails -------------------------------------------------------------------------

// Once the new file has the old one's name, the folder is synced: by fsync where it can be read,
// by syncfs where the user may only write it; then the old file is removed. Made to fail
// (strace's fault injection, after the new file's own fsync), the sync or the removal fails the
// run, and the original is back under its name.
struct failed_sync_case {
    const char* label;
    const char* injected;  // strace's -e inject=
    mode_t folder_mode;
    bool unprivileged;
};

const failed_sync_case failed_sync_cases[] = {
    {"OfTheFolder", "fsync:error=EIO:when=2", 0755, false},
    {"OfTheFileSystemOfAFolderThatCannotBeRead", "syncfs:error=EIO", 0300, true},
    // After the sync: the old file takes its place back, and the new one goes.
    {"RemovalOfTheOldFile", "unlinkat:error=EIO:when=1", 0755, false},
};

class FailedSync : public ToolTest, public ::testing::WithParamInterface<failed_sync_case> {};

TEST_P(FailedSync, FailsTheRunAndKeepsTheOriginal) {
    const failed_sync_case& c = GetParam();
#ifndef __linux__
    if (std::string_view(c.injected).starts_with("syncfs")) {
        GTEST_SKIP() << "without Linux's syncfs, a folder that cannot be read is synced by sync(), "
                        "which reports nothing";
    }
#endif
    const std::optional<fs::path> strace = find_on_path("strace");
    if (!strace) {
        GTEST_SKIP() << "needs strace, to make a sync fail";
    }
    fs::create_directory("sub");
    write_bytes("sub/data.hex", sample_input);
    ASSERT_EQ(::chmod("sub", c.folder_mode), 0);
    const leaks_unchecked under_a_tracer;

    expect_original_alone(run({.arguments = {"sub/data.hex", "sub/data.hex"},
                               .unprivileged = c.unprivileged,
                               .launcher = {name_of(*strace), "-qq", "-o", "/dev/null", "-e",
                                            std::string("inject=") + c.injected}}),
                          cannot_write_output);
}

INSTANTIATE_TEST_SUITE_P(, FailedSync, ::testing::ValuesIn(failed_sync_cases), case_label);

// The folder's sync fails, and so does the exchange that would give the old file its name back
// (without one, the rename of the old file's second name over the new file): the name holds the
// new bytes, and the original stays beside it under the name it was given.
TEST_F(FailedSync, ThenAFailedExchangeBackLeavesBothFiles) {
    const std::optional<fs::path> strace = find_on_path("strace");
    if (!strace) {
        GTEST_SKIP() << "needs strace, to make a sync fail";
    }
    write_bytes("data.hex", sample_input);
    const leaks_unchecked under_a_tracer;
    std::vector<std::string> launcher = under_strace(*strace, "fsync:error=EIO:when=2");
#ifdef RENAME_EXCHANGE
    launcher.insert(launcher.end(), {"-e", "inject=renameat2:error=EIO:when=2"});
#else
    launcher.insert(launcher.end(), {"-e", "inject=renameat:error=EIO:when=2"});
#endif

    const tool_result result = run({.arguments = {"data.hex", "data.hex"}, .launcher = launcher});

    EXPECT_EQ(result.output, banner + failure(cannot_write_output, "data.hex"));
    EXPECT_EQ(result.exit_status, 1);
    const std::map<std::string, std::string> files = folder_snapshot(".");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at("data.hex"), sample_output);
    const auto original = files.begin();  // before "data.hex"
    EXPECT_TRUE(original->first.starts_with(".brisol-")) << original->first;
    EXPECT_EQ(original->second, sample_input);
}

// ---- A stop while the new file takes the old one's place -------------------------------------

// SIGINT while the run puts its new file in place, held there by strace's delay injection. In
// the folder's sync, the old file still has a name of its own and can take its place back: it
// does, and the run ends by the signal, the original alone under its name. In the removal of the
// old file, past the point of no return, the run first reports that it is complete, the file
// rewritten, and then ends by the signal.
struct stopped_commit_case {
    const char* label;
    const char* held_in;  // strace's -e inject=
    bool old_file_named;  // the old file's name, .brisol-*, is there while the run is held
    bool rewritten;
};

const stopped_commit_case stopped_commit_cases[] = {
    {"InTheFolderSync", "fsync:delay_exit=1000000:when=2", true, false},
    {"InTheRemovalOfTheOldFile", "unlinkat:delay_exit=1000000:when=1", false, true},
};

class StoppedCommit : public ToolTest, public ::testing::WithParamInterface<stopped_commit_case> {};

TEST_P(StoppedCommit, EndsByTheSignalWhereTheOriginalCanStay) {
    const stopped_commit_case& c = GetParam();
    const std::optional<fs::path> strace = find_on_path("strace");
    if (!strace) {
        GTEST_SKIP() << "needs strace, to hold the run in its commit";
    }
    write_bytes("data.hex", sample_input);
    struct stat original {};
    ASSERT_EQ(::stat("data.hex", &original), 0);
    const leaks_unchecked under_a_tracer;
    std::string missed;

    const tool_result result =
        run({.arguments = {"data.hex", "data.hex"},
             .standard_input = input_source::null_device,
             .while_running =
                 [&](int launcher_id) {
                     const int process_id = launched_process(launcher_id);
                     const auto held = [&] {
                         struct stat now {};
                         bool old_file_named = false;
                         for (const std::string& entry : folder_entries(".")) {
                             old_file_named = old_file_named || entry.starts_with(".brisol-");
                         }
                         return ::stat("data.hex", &now) == 0 && now.st_ino != original.st_ino &&
                                old_file_named == c.old_file_named;
                     };
                     if (process_id == 0 ||
                         !wait_until([&] { return held() || has_ended(process_id); }) || !held()) {
                         missed = "brisol was not caught in its commit";
                     }
                     ::kill(process_id, SIGINT);
                 },
             .launcher = under_strace(*strace, c.held_in)},
            SIGINT);

    ASSERT_EQ(missed, "");
    EXPECT_EQ(result.output, banner + (c.rewritten ? complete : ""));
    EXPECT_EQ(folder_snapshot("."), (std::map<std::string, std::string>{
                                        {"data.hex", c.rewritten ? sample_output : sample_input}}));
}

INSTANTIATE_TEST_SUITE_P(, StoppedCommit, ::testing::ValuesIn(stopped_commit_cases), case_label);

// ---- A write behind that fails, then a read --------------------------------------------------

// A file-size limit just past the 4 MiB after which a large output is written behind the filter,
// and a read of the input made to fail soon after it is reached (strace's fault injection,
// counting the input's reads alone): the 20th read, while the chunk that fails is filled; the
// 23rd, once it is handed over; the 24th, once its failure is found at the next hand-over, the
// record in hand still to be read. Without the thread the write fails before the 20th read, and
// the run ends: that is what it reports, however late the thread's failure is found. In place the
// original stays whole and alone.
struct write_then_read_case {
    const char* label;
    const char* failed_read;  // the `when` of strace's read fault
    bool in_place;
};

const write_then_read_case write_then_read_cases[] = {
    {"WhileTheFailingChunkIsFilled", "20", false},
    {"AfterTheFailingChunkIsHandedOver", "23", false},
    {"InPlaceAfterTheFailingChunkIsHandedOver", "23", true},
    {"OnceTheFailureIsFound", "24", false},
};

class WriteBehindFailedThenRead : public ToolTest,
                                  public ::testing::WithParamInterface<write_then_read_case> {};

TEST_P(WriteBehindFailedThenRead, IsAFailedWrite) {
    const write_then_read_case& c = GetParam();
    const std::optional<fs::path> strace = find_on_path("strace");
    if (!strace) {
        GTEST_SKIP() << "needs strace, to make a read fail";
    }
    constexpr std::uintmax_t records = 400'000;
    write_repeated("in.hex", lf_record, records);
    const std::string output = c.in_place ? "in.hex" : "out.hex";
    const leaks_unchecked under_a_tracer;

    const tool_result result =
        run({.arguments = {"in.hex", output},
             .standard_input = input_source::null_device,
             .file_size_limit = 4400 * 1024,
             .launcher = {name_of(*strace), "-qqq", "-o", "/dev/null", "-P",
                          fs::canonical("in.hex").string(), "-e",
                          std::string("inject=read:error=EIO:when=") + c.failed_read}});

    EXPECT_EQ(result.output, banner + failure(cannot_write_output, output));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(holds_repeated("in.hex", lf_record, records));
    EXPECT_EQ(folder_entries("."), (std::set<std::string>{"in.hex", output}));
    if (!c.in_place) {
        EXPECT_TRUE(holds_beginning_of(output, crlf_record, records));
    }
}

INSTANTIATE_TEST_SUITE_P(, WriteBehindFailedThenRead, ::testing::ValuesIn(write_then_read_cases),
                         case_label);

// ---- Names and folders of every length --------------------------------------------------------

// In place works wherever plain output does: for a name near NAME_MAX, and in a working folder
// whose path is longer than PATH_MAX, which only relative names reach.
struct long_path_case {
    const char* label;
    int depth;  // of the working folder below the test's, in folders of 100 bytes
    std::string input;
    std::string output;
};

const std::string name_of_250_bytes = std::string(246, 'n') + ".hex";
constexpr int deeper_than_path_max = PATH_MAX / 100 + 2;

const long_path_case long_path_cases[] = {
    {"InPlaceWithA250ByteName", 0, name_of_250_bytes, name_of_250_bytes},
    {"NewOutputDeeperThanPathMax", deeper_than_path_max, "in.hex", "out.hex"},
    {"InPlaceDeeperThanPathMax", deeper_than_path_max, "data.hex", "data.hex"},
};

class LongPath : public ToolTest, public ::testing::WithParamInterface<long_path_case> {
  protected:
    const std::string step_ = std::string(100, 'd');

    // Goes down a folder at a time: no path to the bottom fits in PATH_MAX.
    void SetUp() override {
        ToolTest::SetUp();
        for (int level = 0; level < GetParam().depth; ++level) {
            ASSERT_EQ(::mkdir(step_.c_str(), 0700), 0) << std::strerror(errno);
            ASSERT_EQ(::chdir(step_.c_str()), 0) << std::strerror(errno);
            ++depth_;
        }
        if (depth_ != 0) {
            work_ = ".";
        }
    }

    // Climbs back emptying each folder, since the scratch folder cannot be removed by its path.
    void TearDown() override {
        for (; depth_ != 0; --depth_) {
            for (const std::string& name : folder_entries(".")) {
                fs::remove(name);
            }
            if (::chdir("..") != 0) {
                ADD_FAILURE() << "cannot climb out of the deep folder: " << std::strerror(errno);
                return;
            }
            ::rmdir(step_.c_str());
        }
        ToolTest::TearDown();
    }

  private:
    int depth_ = 0;
};

TEST_P(LongPath, WorksInPlaceAsForANewOutput) {
    const long_path_case& c = GetParam();
    write_bytes(c.input, sample_input);

    const tool_result result = run({.arguments = {c.input, c.output}});

    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_bytes(c.output), sample_output);
    EXPECT_EQ(folder_entries("."), (std::set<std::string>{c.input, c.output}));
}

INSTANTIATE_TEST_SUITE_P(, LongPath, ::testing::ValuesIn(long_path_cases), case_label);

// ---- One pipe named as input and output -------------------------------------------------------

// The run would hold the writing end of its own input and wait for ever; it must be refused at
// once instead, before a FIFO is opened, and the run must not need its patience.
struct one_pipe_case {
    const char* label;
    std::vector<std::string> arguments;
    input_source source;
};

const one_pipe_case one_pipe_cases[] = {
    {"StandardInputTwice", {"/dev/stdin", "/dev/stdin"}, input_source::pipe},
    {"StandardInputByTwoNames", {"/dev/stdin", "/dev/fd/0"}, input_source::pipe},
    {"FifoTwice", {"fifo", "fifo"}, input_source::null_device},
    {"FifoSpeltTwoWays", {"fifo", "./fifo"}, input_source::null_device},
};

class OnePipe : public ToolTest, public ::testing::WithParamInterface<one_pipe_case> {};

TEST_P(OnePipe, IsRefusedAtOnce) {
    const one_pipe_case& c = GetParam();
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);

    const tool_result result = run({.arguments = c.arguments,
                                    .input = sample_input,
                                    .standard_input = c.source,
                                    .patience = std::chrono::seconds(10)});

    EXPECT_EQ(result.output, banner + failure(cannot_open_output, c.arguments[1]));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_entries("."), std::set<std::string>{"fifo"});
}

INSTANTIATE_TEST_SUITE_P(, OnePipe, ::testing::ValuesIn(one_pipe_cases), case_label);

// ---- Standard input named as the input -------------------------------------------------------

// The names are read from standard input, and the records follow them there. Named as the input
// by any of its names, standard input is read on from where the names ended, whatever it is: a
// file (which opening its name anew would read again from its start, names and all, and the colon
// in the output name would start a record) or a socket (which its name does not open at all).
struct standard_input_case {
    const char* label;
    std::string name;
    input_source source;
};

const standard_input_case standard_input_cases[] = {
    {"DevStdinFromAFile", "/dev/stdin", input_source::file},
    {"DevFd0FromAFile", "/dev/fd/0", input_source::file},
    {"ProcSelfFd0FromAFile", "/proc/self/fd/0", input_source::file},
    {"DevStdinFromASocket", "/dev/stdin", input_source::socket},
};

class StandardInputByName : public ToolTest,
                            public ::testing::WithParamInterface<standard_input_case> {};

TEST_P(StandardInputByName, IsReadFromWhereTheNamesEnded) {
    const standard_input_case& c = GetParam();

    const tool_result result =
        run({.input = c.name + " o:4.hex\n" + sample_input, .standard_input = c.source});

    EXPECT_EQ(result.output, banner + prompts + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder_snapshot("."),
              (std::map<std::string, std::string>{{"o:4.hex", sample_output}}));
}

INSTANTIATE_TEST_SUITE_P(, StandardInputByName, ::testing::ValuesIn(standard_input_cases),
                         case_label);

// The names are read from standard input, a file, a byte at a time, and one of its reads fails
// (strace's fault injection, counting that file's reads alone): the name read so far, which names
// a file too, is never used, and the run ends with the message for that name, nothing written.
struct cut_name_case {
    const char* label;
    const char* failed_read;  // the `when` of strace's read fault
    std::string expected;     // after the prompts
};

const cut_name_case cut_name_cases[] = {
    {"InTheInputName", "5", failure(cannot_open_input, "base")},
    {"InTheOutputName", "12", failure(cannot_open_output, "ou")},
};

class NameCutShort : public ToolTest, public ::testing::WithParamInterface<cut_name_case> {};

TEST_P(NameCutShort, IsNeverUsed) {
    const cut_name_case& c = GetParam();
    const std::optional<fs::path> strace = find_on_path("strace");
    if (!strace) {
        GTEST_SKIP() << "needs strace, to make a read fail";
    }
    write_bytes("base.hex", sample_input);
    write_bytes("base", sample_input);
    const std::string typed = "base.hex out.hex\n";
    // Where the runner puts standard input, there before the run, so that strace finds it.
    write_bytes(scratch_ / "standard-input", typed);
    const leaks_unchecked under_a_tracer;

    const tool_result result =
        run({.input = typed,
             .standard_input = input_source::file,
             .launcher = under_strace(*strace, std::string("read:error=EIO:when=") + c.failed_read,
                                      scratch_ / "standard-input")});

    EXPECT_EQ(result.output, banner + prompts + c.expected);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_snapshot("."), (std::map<std::string, std::string>{{"base.hex", sample_input},
                                                                        {"base", sample_input}}));
}

INSTANTIATE_TEST_SUITE_P(, NameCutShort, ::testing::ValuesIn(cut_name_cases), case_label);

// ---- The console's own file as the output -----------------------------------------------------

// Standard output goes to the file `log`; named as the output by any name, it is refused, so the
// records and the messages are never mixed in one file. That holds when it is the input too:
// rewritten in place, the messages already in it would be read as part of it.
struct console_file_case {
    const char* label;
    std::string output;
    std::string input = "in.hex";
};

const console_file_case console_file_cases[] = {
    {"ProcDescriptorOfStandardOutput", "/proc/self/fd/1"},
    {"ItsName", "log"},
    {"AHardLinkToIt", "alias.log"},
    {"AlsoTheInput", "log", "log"},
    {"AlsoTheInputByAnotherName", "log", "alias.log"},
};

class ConsoleFileAsOutput : public ToolTest,
                            public ::testing::WithParamInterface<console_file_case> {};

TEST_P(ConsoleFileAsOutput, IsRefused) {
    const console_file_case& c = GetParam();
    write_bytes("in.hex", sample_input);
    write_bytes("log", "");
    fs::create_hard_link("log", "alias.log");

    const tool_result result = run({.arguments = {c.input, c.output},
                                    .standard_output = output_target::path,
                                    .output_path = "log"});

    EXPECT_EQ(read_bytes("log"), banner + failure(cannot_open_output, c.output));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_bytes("in.hex"), sample_input);
    EXPECT_EQ(folder_entries("."), (std::set<std::string>{"in.hex", "log", "alias.log"}));
}

INSTANTIATE_TEST_SUITE_P(, ConsoleFileAsOutput, ::testing::ValuesIn(console_file_cases),
                         case_label);

// ---- The console written at once --------------------------------------------------------------

// The input is a FIFO with no writer yet, so the tool waits in its open: the banner must be out
// by then. Only once it is shown does the test open the other end and write the records.
class ConsoleAtOnce : public ToolTest {};

TEST_F(ConsoleAtOnce, ShowsTheBannerBeforeTheInputOpens) {
    ASSERT_EQ(::mkfifo("in.fifo", 0600), 0);
    bool fed = false;
    const auto feed_the_fifo = [&] {
        int writer = -1;
        // Without a reader yet, a non-blocking open for writing fails with ENXIO.
        wait_until(
            [&] {
                writer = ::open("in.fifo", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return writer >= 0;
            },
            std::chrono::seconds(5));
        if (writer >= 0) {
            ::fcntl(writer, F_SETFL, 0);
            fed = ::write(writer, sample_input.data(), sample_input.size()) ==
                  static_cast<ssize_t>(sample_input.size());
            ::close(writer);
        }
    };

    const tool_result result =
        run({.arguments = {"in.fifo", "out.hex"},
             .conversation = {{.awaited = banner, .typed = "", .action = feed_the_fifo}},
             .patience = std::chrono::seconds(10)});

    if (!result.stalled.empty()) {
        return;  // reported by run, with the output so far
    }
    EXPECT_TRUE(fed) << "the tool never opened its input for reading";
    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_bytes("out.hex"), sample_output);
}

}  // namespace
}  // namespace brisol_test
