// The real executable on POSIX systems when the run is cut short or its names alias something:
// signals during a rewrite, a reader that goes away, who owns a file rewritten in place and what
// it carries, names and folders of every length, one pipe named twice, the console's own file as
// the output, and a console that shows the banner before the input opens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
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
#include "tool_runner.hpp"

namespace brisol_test {
namespace {

using brisol_test::PrintTo;

using clock = std::chrono::steady_clock;

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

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
    return name_end == std::string::npos || name_end + 2 >= line.size() ? 0 : line[name_end + 2];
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

// ---- A run ended by a signal ------------------------------------------------------------------

// A large file rewritten in place, killed while its new file is open: the original keeps every
// byte and nothing else is left in the folder, and the process ends by that signal, which a shell
// shows as 128 plus its number (130, 143, 129). An ordinary output keeps what was written.
// Without /proc the new file cannot be named late, so it has a name from the start, and the
// signal handler must remove it.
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
    std::ifstream written(output, std::ios::binary);
    std::uintmax_t size = 0;
    bool true_beginning = true;
    for (char buffer[65536]; written.read(buffer, sizeof buffer) || written.gcount() > 0;) {
        for (std::streamsize i = 0; i < written.gcount(); ++i, ++size) {
            true_beginning = true_beginning && buffer[i] == crlf_record[size % crlf_record.size()];
        }
    }
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, records * crlf_record.size());
    EXPECT_TRUE(true_beginning);
}

INSTANTIATE_TEST_SUITE_P(, KilledRun, ::testing::ValuesIn(killed_cases),
                         [](const auto& info) { return std::string(info.param.label); });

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

// ---- Who owns a file rewritten in place, and what it carries ----------------------------------

struct file_identity {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;  // permission bits with setuid, setgid and sticky
    std::map<std::string, std::string> attributes;  // every extended attribute, ACLs among them
    bool operator==(const file_identity&) const = default;
};

void PrintTo(const file_identity& identity, std::ostream* out) {
    *out << identity.owner << ':' << identity.group << " mode " << std::oct << identity.mode
         << std::dec;
    for (const auto& [name, value] : identity.attributes) {
        *out << ' ' << name << '(' << value.size() << " bytes)";
    }
}

file_identity identity_of(const fs::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), file.string());
    }
    file_identity identity{status.st_uid, status.st_gid, status.st_mode & 07777, {}};
#ifdef __linux__
    std::string names(65536, '\0');
    const ssize_t length = ::llistxattr(file.c_str(), names.data(), names.size());
    names.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        std::string value(65536, '\0');
        const ssize_t size = ::lgetxattr(file.c_str(), &names[at], value.data(), value.size());
        value.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        identity.attributes[&names[at]] = value;
    }
#endif
    return identity;
}

// Sets an extended attribute, an ACL among them; false (errno ENOTSUP) where the file layer
// keeps none, which is everywhere but Linux.
#ifdef __linux__
bool set_attribute(const fs::path& file, const char* name, const std::string& value) {
    return ::setxattr(file.c_str(), name, value.data(), value.size(), 0) == 0;
}
#else
bool set_attribute(const fs::path&, const char*, const std::string&) {
    errno = ENOTSUP;
    return false;
}
#endif

// A POSIX ACL as Linux keeps it in an extended attribute: version 2, then one entry of tag,
// permissions and id per line of `getfacl`, in the order of their tags and ids, all little-endian.
struct acl_entry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id = 0xFFFFFFFF;  // for a named user or group only
};

constexpr std::uint16_t owner_entry = 0x01;
constexpr std::uint16_t user_entry = 0x02;
constexpr std::uint16_t group_owner_entry = 0x04;
constexpr std::uint16_t group_entry = 0x08;
constexpr std::uint16_t mask_entry = 0x10;
constexpr std::uint16_t other_entry = 0x20;

std::string acl(std::initializer_list<acl_entry> entries) {
    std::string value;
    const auto put = [&value](std::uint32_t number, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            value += static_cast<char>((number >> (8 * i)) & 0xFF);
        }
    };
    put(2, 4);
    for (const acl_entry& entry : entries) {
        put(entry.tag, 2);
        put(entry.permissions, 2);
        put(entry.id, 4);
    }
    return value;
}

constexpr const char* access_acl = "system.posix_acl_access";
constexpr const char* default_acl = "system.posix_acl_default";

struct kept_case {
    const char* label;
    bool unprivileged;  // brisol runs as nobody when the tests run as root
    // When the tests run as root, the file's owner and group; otherwise the file is the runner's.
    std::optional<std::pair<uid_t, gid_t>> owner;
    mode_t mode;
    std::map<std::string, std::string> attributes;  // set on the file
    std::string folder_default_acl;                 // set on its folder; empty for none
    bool owner_lost;  // the new file stays the runner's, so setuid and setgid are dropped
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
};
// clang-format on

class InPlaceKeeps : public ToolTest, public ::testing::WithParamInterface<kept_case> {};

TEST_P(InPlaceKeeps, WhoOwnsTheFileAndWhatItCarries) {
    const kept_case& c = GetParam();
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
    ASSERT_EQ(::chown(folder.c_str(), runner_uid, runner_gid), 0);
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

INSTANTIATE_TEST_SUITE_P(, InPlaceKeeps, ::testing::ValuesIn(kept_cases),
                         [](const auto& info) { return std::string(info.param.label); });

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

INSTANTIATE_TEST_SUITE_P(, LongPath, ::testing::ValuesIn(long_path_cases),
                         [](const auto& info) { return std::string(info.param.label); });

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

INSTANTIATE_TEST_SUITE_P(, OnePipe, ::testing::ValuesIn(one_pipe_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- The console's own file as the output -----------------------------------------------------

// Standard output goes to the file `log`; named as the output by any name, it is refused, so the
// records and the messages are never mixed in one file.
struct console_file_case {
    const char* label;
    std::string output;
};

const console_file_case console_file_cases[] = {
    {"ProcDescriptorOfStandardOutput", "/proc/self/fd/1"},
    {"ItsName", "log"},
    {"AHardLinkToIt", "alias.log"},
};

class ConsoleFileAsOutput : public ToolTest,
                            public ::testing::WithParamInterface<console_file_case> {};

TEST_P(ConsoleFileAsOutput, IsRefused) {
    const console_file_case& c = GetParam();
    write_bytes("in.hex", sample_input);
    write_bytes("log", "");
    fs::create_hard_link("log", "alias.log");

    const tool_result result = run({.arguments = {"in.hex", c.output},
                                    .standard_output = output_target::path,
                                    .output_path = "log"});

    EXPECT_EQ(read_bytes("log"), banner + failure(cannot_open_output, c.output));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_bytes("in.hex"), sample_input);
    EXPECT_EQ(folder_entries("."), (std::set<std::string>{"in.hex", "log", "alias.log"}));
}

INSTANTIATE_TEST_SUITE_P(, ConsoleFileAsOutput, ::testing::ValuesIn(console_file_cases),
                         [](const auto& info) { return std::string(info.param.label); });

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
