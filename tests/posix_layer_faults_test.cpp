// The POSIX file layer's answers to what its system calls report, the dialogue run in this process
// over the table of calls that a test may change (system_calls.hpp, system_call_faults.hpp): the
// other way it takes where the system cannot do what it asked first, and the failures it must not
// take for one; what a rewrite in place carries over, or else refuses, whatever fails; names it
// gives up and never removes again; the signals it leaves alone; and a close that reports a write
// behind that failed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brisol.hpp"
#include "expected_text.hpp"
#include "file_io.hpp"
#include "file_metadata.hpp"
#include "system_call_faults.hpp"
#include "system_calls.hpp"
#include "tool_runner.hpp"

namespace brisol_test {
namespace {

using brisol::posix::sys;
using brisol::posix::system_call_table;
using brisol_test::PrintTo;
using fault = brisol::system_call_fault;

// The entries under a test's own: what the counting wrappers, or the system, do.
system_call_table below{};

// Under a lease where the system grants one, and without.
#ifdef F_SETLEASE
constexpr bool lease_or_not[] = {true, false};
#else
constexpr bool lease_or_not[] = {false};
#endif

bool is_new_name(const char* name) {
    return std::string_view(name).starts_with(".brisol-");
}

struct run_result {
    int exit_status;
    std::string console;
};

class PosixLayer : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        system_ = sys;
    }
    void TearDown() override {
        brisol::end_system_call_faults();
        sys = system_;
        ToolTest::TearDown();
    }

    // Plans `faults`, then lets `hooks` put a test's functions in the table over the counting
    // wrappers (which `below` then holds).
    void plan(const std::vector<fault>& faults, void (*hooks)() = nullptr) {
        brisol::end_system_call_faults();
        sys = system_;
        brisol::reset_system_call_faults();
        const std::vector<std::string> names = brisol::system_call_names();
        for (const fault& planned : faults) {
            if (std::find(names.begin(), names.end(), planned.call) == names.end()) {
                GTEST_SKIP() << "this build makes no " << planned.call << " call";
            }
            brisol::plan_system_call_fault(planned);
        }
        below = sys;
        if (hooks != nullptr) {
            hooks();
        }
    }

    // Runs the dialogue in this process, its console text sent to a file and read back; lets in
    // the signals that a commit held, as the entry point does.
    run_result run_dialogue(const std::vector<std::string>& arguments) {
        const fs::path console = scratch_ / "console.txt";
        std::fflush(stdout);
        const int previous = ::dup(STDOUT_FILENO);
        const int file = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDOUT_FILENO);
        ::close(file);
        sigset_t given;
        ::sigprocmask(SIG_SETMASK, nullptr, &given);
        const int status = brisol::run_brisol(arguments);
        ::sigprocmask(SIG_SETMASK, &given, nullptr);
        ::dup2(previous, STDOUT_FILENO);
        ::close(previous);
        return run_result{status, read_bytes(console)};
    }

    // The same in a child process, which lets in the signals a commit held, as the entry point
    // does, and then raises `signal_number` (none for 0): how it ended, and its console text.
    run_result run_dialogue_then_raise(const std::vector<std::string>& arguments,
                                       int signal_number) {
        const fs::path console = scratch_ / "console.txt";
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            const int file =
                ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(file, STDOUT_FILENO);
            sigset_t given;
            ::sigprocmask(SIG_SETMASK, nullptr, &given);
            const int status = brisol::run_brisol(arguments);
            ::sigprocmask(SIG_SETMASK, &given, nullptr);
            if (signal_number != 0) {
                ::raise(signal_number);
            }
            ::_exit(status);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return run_result{status, read_bytes(console)};
    }

    // Every name in the working folder with its bytes or a link's target.
    static std::map<std::string, std::string> files() { return folder_snapshot("."); }

  private:
    system_call_table system_{};
};

// ---- Another way where the system cannot do what was asked --------------------------------------

// Hooks for what the table's counts cannot pick out: a call known by its arguments.

// A file system that gives no file a second name (a hard link of the old file's name).
int linkat_of_no_second_name(int from_folder, const char* from, int to_folder, const char* to,
                             int flags) {
    if (flags == 0 && !is_new_name(from)) {
        errno = EPERM;
        return -1;
    }
    return below.linkat(from_folder, from, to_folder, to, flags);
}
void refuse_second_names() {
    sys.linkat = linkat_of_no_second_name;
}

// The output file's name turned into a link between the look at it and its open, which O_NOFOLLOW
// tells by ELOOP (EMLINK on FreeBSD).
int link_met = 0;
int openat_meeting_a_link(int folder, const char* path, int flags, mode_t mode) {
    if ((flags & O_CREAT) != 0 && (flags & O_NOFOLLOW) != 0 && link_met != 0) {
        errno = link_met;
        link_met = 0;
        return -1;
    }
    return below.openat(folder, path, flags, mode);
}
void meet_a_link_once() {
    link_met = ELOOP;
    sys.openat = openat_meeting_a_link;
}
void meet_a_link_once_as_freebsd_does() {
    link_met = EMLINK;
    sys.openat = openat_meeting_a_link;
}

// A disk slower than the filter: the thread's writes of whole chunks take their time, and the
// filter waits for room.
ssize_t write_slowly(int descriptor, const void* data, std::size_t size) {
    if (size >= 1024 * 1024) {
        ::usleep(100 * 1000);
    }
    return below.write(descriptor, data, size);
}
void make_the_disk_slow() {
    sys.write = write_slowly;
}

// A folder that may be written but not read, which does not open to be synced.
int openat_of_an_unreadable_folder(int folder, const char* path, int flags, mode_t mode) {
    if (folder != AT_FDCWD && std::string_view(path) == "." && (flags & O_DIRECTORY) != 0 &&
        (flags & O_ACCMODE) == O_RDONLY) {
        errno = EACCES;
        return -1;
    }
    return below.openat(folder, path, flags, mode);
}
void make_folders_unreadable() {
    sys.openat = openat_of_an_unreadable_folder;
}

#ifdef F_SETLEASE
// Another program holds the input open for writing: no lease is granted.
int fcntl_without_leases(int descriptor, int command, int argument) {
    if (command == F_SETLEASE && argument == F_RDLCK) {
        errno = EAGAIN;
        return -1;
    }
    return below.fcntl(descriptor, command, argument);
}
void grant_no_lease() {
    sys.fcntl = fcntl_without_leases;
}
#endif

struct other_way_case {
    const char* label;
    bool in_place;
    std::size_t megabytes;  // of input; 0 for a few records
    std::vector<fault> faults;
    void (*hooks)() = nullptr;
};

using failing = brisol::call_failure;

// clang-format off
const other_way_case other_way_cases[] = {
#ifdef AT_EMPTY_PATH
    // Linux before 5.8 asks no descriptor whether it may be written: the name is asked.
    {"WritableAskedOfTheName", true, 0, {{"faccessat", 1, failing::error, EINVAL}}},
#endif
    // A file system that exchanges no names: the old file keeps a second name meanwhile, or
    // where it cannot have one either, is renamed over.
    {"NoExchangeOfNames", true, 0, {{"renameat2", 1, failing::error, EINVAL}}},
    {"NoExchangeOfNamesInTheSystem", true, 0, {{"renameat2", 1, failing::error, ENOSYS}}},
    {"NoExchangeNorSecondName", true, 0, {{"renameat2", 1, failing::error, EINVAL}},
     refuse_second_names},
    // The name the new file would take is taken: another one.
    {"NewFilesNameTaken", true, 0,
     {{"linkat", 1, failing::error, EEXIST}, {"linkat", 2, failing::error, EEXIST}}},
    // Without /proc the new file cannot be named later, and is named from the start.
    {"NoProcToNameTheNewFileLater", true, 0, {{"access", 1, failing::error, ENOENT}}},
    {"FolderSyncedThroughItsFileSystem", true, 0, {}, make_folders_unreadable},
    {"NoExtendedAttributesInTheFileSystem", true, 0,
     {{"flistxattr", 1, failing::error, ENOTSUP}}},
#ifdef F_SETLEASE
    {"NoLease", true, 0, {}, grant_no_lease},
#endif
    {"OutputNameBecameALink", false, 0, {}, meet_a_link_once},
    {"OutputNameBecameALinkOnFreeBsd", false, 0, {}, meet_a_link_once_as_freebsd_does},
    {"SlowDisk", true, 12, {}, make_the_disk_slow},
    // Where no thread, no memory for its chunks or no pipe for its notice is to be had, a large
    // output is written as it comes; a wait that a signal cuts short is waited again.
    {"NoThreadToWriteBehind", false, 6, {{"pthread_create", 1, failing::error, EAGAIN}}},
    {"NoMemoryToWriteBehind", true, 6, {{"mmap", 1, failing::error, ENOMEM}}},
    {"NoNoticeOfFailures", false, 6, {{"pipe", 1, failing::error, EMFILE}}},
    {"WaitForInputInterrupted", false, 6, {{"poll", 1, failing::error, EINTR}}},
};
// clang-format on

class OtherWay : public PosixLayer, public ::testing::WithParamInterface<other_way_case> {};

TEST_P(OtherWay, IsTakenAndTheRunSucceeds) {
    const other_way_case& c = GetParam();
    const std::string input = c.megabytes != 0 ? large_input(c.megabytes) : sample_input;
    const std::string output = c.megabytes != 0 ? output_of(input) : sample_output;
    write_bytes("in.hex", input);
    plan(c.faults, c.hooks);
    if (IsSkipped()) {
        return;
    }

    const run_result result = run_dialogue({"in.hex", c.in_place ? "in.hex" : "out.hex"});

    EXPECT_EQ(result.console, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    const std::map<std::string, std::string> expected =
        c.in_place ? std::map<std::string, std::string>{{"in.hex", output}}
                   : std::map<std::string, std::string>{{"in.hex", input}, {"out.hex", output}};
    EXPECT_TRUE(files() == expected) << "the folder holds " << files().size() << " files";
}

INSTANTIATE_TEST_SUITE_P(, OtherWay, ::testing::ValuesIn(other_way_cases), case_label);

// ---- Failures that are not taken for another way ------------------------------------------------

struct refused_case {
    const char* label;
    std::vector<fault> faults;
    const char* message;
    void (*hooks)() = nullptr;
};

// Every name the new file could take taken, whether it is made under one or linked to one later.
int openat_of_taken_names(int folder, const char* path, int flags, mode_t mode) {
    if ((flags & O_EXCL) != 0 && is_new_name(path)) {
        errno = EEXIST;
        return -1;
    }
    return below.openat(folder, path, flags, mode);
}
int linkat_to_taken_names(int from_folder, const char* from, int to_folder, const char* to,
                          int flags) {
    if (is_new_name(to)) {
        errno = EEXIST;
        return -1;
    }
    return below.linkat(from_folder, from, to_folder, to, flags);
}
void take_every_new_name() {
    sys.openat = openat_of_taken_names;
    sys.linkat = linkat_to_taken_names;
}

// clang-format off
const refused_case refused_cases[] = {
    // The file may not be written, or the system cannot say: not asked again of its name.
    {"NotWritable", {{"faccessat", 1, failing::error, EACCES}}, cannot_open_output},
    {"WritableUnknown", {{"faccessat", 1, failing::error, EIO}}, cannot_open_output},
    // A failed exchange of names is no file system without them.
    {"ExchangeFailed", {{"renameat2", 1, failing::error, EIO}}, cannot_write_output},
    {"RenameFailedWithoutExchangeNorSecondName",
     {{"renameat2", 1, failing::error, EINVAL}, {"renameat", 1, failing::error, EIO}},
     cannot_write_output, refuse_second_names},
    // Attributes that cannot be listed may not be carried over.
    {"AttributesUnlisted", {{"flistxattr", 1, failing::error, EIO}}, cannot_open_output},
#ifdef O_TMPFILE
    // The unnamed new file cannot be named in the folder, by its descriptor or by /proc.
    {"NewFileCannotBeNamed",
     {{"linkat", 1, failing::error, EIO}, {"linkat", 2, failing::error, EIO}}, cannot_write_output},
#endif
    // Named at the commit where the system makes it unnamed, else from the start.
#ifdef O_TMPFILE
    {"NoFreeNameForTheNewFile", {}, cannot_write_output, take_every_new_name},
#else
    {"NoFreeNameForTheNewFile", {}, cannot_open_output, take_every_new_name},
#endif
};
// clang-format on

class NotAnotherWay : public PosixLayer, public ::testing::WithParamInterface<refused_case> {};

TEST_P(NotAnotherWay, FailsTheRunAndKeepsTheOriginal) {
    const refused_case& c = GetParam();
    write_bytes("fw.hex", sample_input);
    plan(c.faults, c.hooks);
    if (IsSkipped()) {
        return;
    }

    const run_result result = run_dialogue({"fw.hex", "fw.hex"});

    EXPECT_EQ(result.console, banner + failure(c.message, "fw.hex"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(files() == (std::map<std::string, std::string>{{"fw.hex", sample_input}}));
}

INSTANTIATE_TEST_SUITE_P(, NotAnotherWay, ::testing::ValuesIn(refused_cases), case_label);

// A file system that neither exchanges names nor gives a file a second one leaves the old file no
// name once the new one has taken it: a sync of the folder that fails then is reported, the new
// bytes in place.
TEST_F(PosixLayer, FailedSyncAfterAPlainRenameIsReported) {
    write_bytes("fw.hex", sample_input);
    plan({{"renameat2", 1, failing::error, EINVAL}, {"fsync", 2, failing::error, EIO}},
         refuse_second_names);
    if (IsSkipped()) {
        return;
    }

    const run_result result = run_dialogue({"fw.hex", "fw.hex"});

    EXPECT_EQ(result.console, banner + failure(cannot_write_output, "fw.hex"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(files() == (std::map<std::string, std::string>{{"fw.hex", sample_output}}));
}

// An output name whose links lead back to it opens nothing.
TEST_F(PosixLayer, OutputNameALoopOfLinksIsNotOpened) {
    write_bytes("in.hex", sample_input);
    fs::create_symlink("loop.hex", "loop.hex");
    plan({});

    const run_result result = run_dialogue({"in.hex", "loop.hex"});

    EXPECT_EQ(result.console, banner + failure(cannot_open_output, "loop.hex"));
    EXPECT_EQ(result.exit_status, 1);
}

// As many links as Linux follows in one name lead an output, and a rewrite in place, to the file.
TEST_F(PosixLayer, FortyLinksAreFollowed) {
    write_bytes("fw.hex", sample_input);
    std::string target = "fw.hex";
    for (int link = 1; link <= 40; ++link) {
        const std::string name = "link" + std::to_string(link) + ".hex";
        fs::create_symlink(target, name);
        target = name;
    }
    plan({});

    EXPECT_EQ(run_dialogue({target, target}).console, banner + complete);
    EXPECT_EQ(read_bytes("fw.hex"), sample_output);
    fs::remove("fw.hex");
    write_bytes("in.hex", sample_input);
    EXPECT_EQ(run_dialogue({"in.hex", target}).console, banner + complete);
    EXPECT_EQ(read_bytes("fw.hex"), sample_output);
}

// The thread's first write fails, slowly, while the filter, all chunks handed over, waits for
// room: the filter is woken and fails too.
int chunks_written_slowly = 0;
ssize_t write_slowly_then_fail(int descriptor, const void* data, std::size_t size) {
    if (size >= 1024 * 1024 && ++chunks_written_slowly == 1) {
        ::usleep(300 * 1000);
        errno = ENOSPC;
        return -1;
    }
    return below.write(descriptor, data, size);
}

TEST_F(PosixLayer, FailedWriteBehindWakesTheWaitingFilter) {
    const std::string input = large_input(12);
    write_bytes("in.hex", input);
    chunks_written_slowly = 0;
    plan({}, [] { sys.write = write_slowly_then_fail; });

    const run_result result = run_dialogue({"in.hex", "out.hex"});

    if (chunks_written_slowly == 0) {
        GTEST_SKIP() << "nothing is written behind on one processor";
    }
    EXPECT_EQ(result.console, banner + failure(cannot_write_output, "out.hex"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_bytes("in.hex"), input);
}

// ---- Another program's change of the input during the commit -----------------------------------

// Another program that holds the input open changes it while the run syncs the new file's data,
// before the new file takes the old one's owner and mode, or while it syncs the folder, once the
// names are exchanged. Where the run holds a lease, which shows that the data did not change, a
// new owner or mode comes over in the first moment; any other change, and any change where there
// is no lease, is news of the input: the run fails, and the old file keeps the change.
const std::string appended = ":00000001FF\n";
int held_input = -1;  // the other program's descriptor of the input

void change_mode() {
    ::fchmod(held_input, 0600);
}
void change_group() {
    [[maybe_unused]] const int changed = ::fchown(held_input, static_cast<uid_t>(-1), nogroup);
}
void change_owner() {
    [[maybe_unused]] const int changed = ::fchown(held_input, nobody, static_cast<gid_t>(-1));
}
void append_a_record() {
    const std::string path = "/proc/self/fd/" + std::to_string(held_input);
    const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    [[maybe_unused]] const ssize_t written = ::write(writer, appended.data(), appended.size());
    ::close(writer);
}
// A file of another program's own, written beside the input and renamed over its name.
const std::string saved_by_another = ":0400000001020304F2\r\n:00000001FF\r\n";

void save_by_rename() {
    write_bytes("saved.tmp", saved_by_another);
    ::rename("saved.tmp", "fw.hex");
}

void set_the_time_back() {
    const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ::futimens(held_input, times);
}

void (*change)() = nullptr;

int fdatasync_while_changed(int descriptor) {
    if (change != nullptr) {
        change();
        change = nullptr;
    }
    return below.fdatasync(descriptor);
}

int fsync_of_the_folder_while_changed(int descriptor) {
    struct stat status {};
    if (change != nullptr && ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        change();
        change = nullptr;
    }
    return below.fsync(descriptor);
}

struct changed_case {
    const char* label;
    void (*change)();
    bool in_the_folder_sync;
    bool kept_under_a_lease;  // the new file takes the change, and the run succeeds
    bool needs_root = false;
};

const changed_case changed_cases[] = {
    {"ModeInTheDataSync", change_mode, false, true},
    {"GroupInTheDataSync", change_group, false, true, true},
    {"OwnerInTheDataSync", change_owner, false, true, true},
    {"RecordAppendedInTheDataSync", append_a_record, false, false},
    {"TimeSetBackInTheDataSync", set_the_time_back, false, false},
    {"SavedByRenameInTheDataSync", save_by_rename, false, false},
    {"ModeInTheFolderSync", change_mode, true, false},
    {"GroupInTheFolderSync", change_group, true, false, true},
    {"OwnerInTheFolderSync", change_owner, true, false, true},
    {"RecordAppendedInTheFolderSync", append_a_record, true, false},
    {"TimeSetBackInTheFolderSync", set_the_time_back, true, false},
};

class InputChangedInTheCommit : public PosixLayer,
                                public ::testing::WithParamInterface<changed_case> {};

TEST_P(InputChangedInTheCommit, IsKeptOrNewsOfTheInput) {
    const changed_case& c = GetParam();
    if (c.needs_root && !running_as_root()) {
        GTEST_SKIP() << "needs root to give a file to another user or group";
    }
    for (const bool leased : lease_or_not) {
        const std::string how = leased ? "under a lease" : "without a lease";
        fs::remove("fw.hex");
        write_bytes("fw.hex", sample_input);
        ::chmod("fw.hex", 0644);
        held_input = ::open("fw.hex", O_RDONLY | O_CLOEXEC);
        plan({});
        if (c.in_the_folder_sync) {
            sys.fsync = fsync_of_the_folder_while_changed;
        } else {
            sys.fdatasync = fdatasync_while_changed;
        }
#ifdef F_SETLEASE
        if (!leased) {
            grant_no_lease();
        }
#endif
        change = c.change;

        const run_result result = run_dialogue({"fw.hex", "fw.hex"});
        ::close(held_input);

        EXPECT_EQ(change, nullptr) << how << ": the change was never made";
        const bool kept = leased && c.kept_under_a_lease;
        EXPECT_EQ(result.console, banner + (kept ? complete : failure(cannot_read_input, "fw.hex")))
            << how;
        EXPECT_EQ(result.exit_status, kept ? 0 : 1) << how;
        EXPECT_EQ(folder_entries("."), std::set<std::string>{"fw.hex"}) << how;
        if (c.change == append_a_record) {
            EXPECT_EQ(read_bytes("fw.hex"), sample_input + appended) << how;
        } else if (c.change == save_by_rename) {
            EXPECT_EQ(read_bytes("fw.hex"), saved_by_another) << how;
        } else {
            EXPECT_EQ(read_bytes("fw.hex"), kept ? sample_output : sample_input) << how;
            // The change is there, whichever file holds the name.
            const file_identity now = identity_of("fw.hex");
            if (c.change == change_mode) {
                EXPECT_EQ(now.mode, 0600u) << how;
            } else if (c.change == change_group) {
                EXPECT_EQ(now.group, nogroup) << how;
            } else if (c.change == change_owner) {
                EXPECT_EQ(now.owner, nobody) << how;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, InputChangedInTheCommit, ::testing::ValuesIn(changed_cases), case_label);

// A writer that holds the old file open appends to it just as a plain rename (on a file system
// that neither exchanges names nor gives the old file a second one) puts the new file in its
// place: the change cannot be kept under the name any more, and the run reports it.
int renameat_then_changed(int from_folder, const char* from, int to_folder, const char* to) {
    const int result = below.renameat(from_folder, from, to_folder, to);
    if (result == 0 && change != nullptr) {
        change();
        change = nullptr;
    }
    return result;
}

void refuse_second_names_and_change_at_the_rename() {
    refuse_second_names();
    sys.renameat = renameat_then_changed;
}

TEST_F(PosixLayer, ChangeAsAPlainRenamePutsTheNewFileInPlaceIsReported) {
    for (const bool leased : lease_or_not) {
        const std::string how = leased ? "under a lease" : "without a lease";
        fs::remove("fw.hex");
        write_bytes("fw.hex", sample_input);
        held_input = ::open("fw.hex", O_RDONLY | O_CLOEXEC);
#ifdef RENAME_EXCHANGE
        plan({{"renameat2", 1, failing::error, EINVAL}},
             refuse_second_names_and_change_at_the_rename);
#else
        plan({}, refuse_second_names_and_change_at_the_rename);
#endif
#ifdef F_SETLEASE
        if (!leased) {
            grant_no_lease();
        }
#endif
        change = append_a_record;

        const run_result result = run_dialogue({"fw.hex", "fw.hex"});
        ::close(held_input);

        EXPECT_EQ(change, nullptr) << how << ": the change was never made";
        EXPECT_EQ(result.console, banner + failure(cannot_read_input, "fw.hex")) << how;
        EXPECT_EQ(result.exit_status, 1) << how;
        EXPECT_TRUE(files() == (std::map<std::string, std::string>{{"fw.hex", sample_output}}))
            << how;
    }
}

// Another program saves a file of its own under the name (written beside it, then renamed over
// it), appends to the file through the name or removes the name, in the instant after the new
// file takes the name or while the run syncs the folder with the new file in place: whether the
// sync then succeeds or fails, the name keeps what that program put there (or stays removed),
// nothing else is left, and the run reports a failed read.
void remove_the_name() {
    ::unlink("fw.hex");
}

void append_through_the_name() {
    const int writer = ::open("fw.hex", O_WRONLY | O_APPEND | O_CLOEXEC);
    [[maybe_unused]] const ssize_t written = ::write(writer, appended.data(), appended.size());
    ::close(writer);
}

bool folder_sync_fails = false;

int fsync_of_the_folder_changed_through_the_name(int descriptor) {
    struct stat status {};
    if (change != nullptr && ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        change();
        change = nullptr;
        if (folder_sync_fails) {
            errno = EIO;
            return -1;
        }
    }
    return below.fsync(descriptor);
}

#ifdef RENAME_EXCHANGE
int renameat2_then_changed(int from_folder, const char* from, int to_folder, const char* to,
                           unsigned flags) {
    const int result = below.renameat2(from_folder, from, to_folder, to, flags);
    if (result == 0 && change != nullptr) {
        change();
        change = nullptr;
    }
    return result;
}
#endif

void change_as_the_new_file_takes_the_name() {
#ifdef RENAME_EXCHANGE
    sys.renameat2 = renameat2_then_changed;
#endif
    sys.renameat = renameat_then_changed;
}

void change_in_the_folder_sync() {
    sys.fsync = fsync_of_the_folder_changed_through_the_name;
}

struct changed_name_case {
    const char* label;
    void (*change)();
    std::map<std::string, std::string> left;
};

const changed_name_case changed_name_cases[] = {
    {"SavedByRename", save_by_rename, {{"fw.hex", saved_by_another}}},
    {"AppendedThroughTheName", append_through_the_name, {{"fw.hex", sample_output + appended}}},
    {"NameRemoved", remove_the_name, {}},
};

class NameChangedInTheFolderSync : public PosixLayer,
                                   public ::testing::WithParamInterface<changed_name_case> {};

TEST_P(NameChangedInTheFolderSync, IsLeftToTheOtherProgram) {
    const changed_name_case& c = GetParam();
    for (const bool in_the_sync : {true, false}) {
        for (const bool exchanged : {true, false}) {
            for (const bool sync_fails : {false, true}) {
                if (!in_the_sync && sync_fails) {
                    continue;  // made before the sync, the change makes the run fail then
                }
                const std::string how =
                    std::string(in_the_sync ? "in the sync, " : "as the name is taken, ") +
                    (exchanged ? "names exchanged" : "by a second name") +
                    (sync_fails ? ", the sync failing" : "");
                for (const std::string& name : folder_entries(".")) {
                    fs::remove(name);
                }
                write_bytes("fw.hex", sample_input);
                plan(exchanged ? std::vector<fault>{}
                               : std::vector<fault>{{"renameat2", 1, failing::error, EINVAL}},
                     in_the_sync ? change_in_the_folder_sync
                                 : change_as_the_new_file_takes_the_name);
                if (IsSkipped()) {
                    return;
                }
                change = c.change;
                folder_sync_fails = sync_fails;

                const run_result result = run_dialogue({"fw.hex", "fw.hex"});

                EXPECT_EQ(change, nullptr) << how << ": the change was never made";
                EXPECT_EQ(result.console, banner + failure(cannot_read_input, "fw.hex")) << how;
                EXPECT_EQ(result.exit_status, 1) << how;
                EXPECT_TRUE(files() == c.left) << how;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, NameChangedInTheFolderSync, ::testing::ValuesIn(changed_name_cases),
                         case_label);

// ---- What a rewrite in place carries over, whatever fails ---------------------------------------

#ifdef __linux__

// A file of another user's, with an ACL and an attribute of its own, or a plain one in a folder
// whose default ACL a new file takes; every call that carries them failing in turn.
struct carried_case {
    const char* label;
    std::map<std::string, std::string> attributes;  // set on the file
    std::string folder_default_acl;                 // set on its folder; empty for none
};

const carried_case carried_cases[] = {
    {"OwnerAclAndAttribute",
     {{access_acl, acl({{owner_entry, 6},
                        {user_entry, 4, nobody},
                        {group_owner_entry, 4},
                        {mask_entry, 4},
                        {other_entry, 0}})},
      {"user.origin", "board 7, bench 3"},
      {"trusted.brisol-test", "kept where it may be"}},
     ""},
    {"NoAclInAFolderWithADefaultOne",
     {},
     acl({{owner_entry, 7},
          {user_entry, 7, nobody},
          {group_owner_entry, 5},
          {mask_entry, 7},
          {other_entry, 5}})},
};

// The owner, the mode, the ACL and the user's own attributes as they were; any other attribute
// as it was or gone, since the system may refuse to let the caller set it.
bool carries(const file_identity& now, const file_identity& original) {
    file_identity required = now;
    for (const auto& [name, value] : original.attributes) {
        if (!name.starts_with("user.") && name != access_acl && !now.attributes.contains(name)) {
            required.attributes[name] = value;
        }
    }
    return required == original;
}

class Carried : public PosixLayer, public ::testing::WithParamInterface<carried_case> {
  protected:
    // The file as the case has it; false, with the reason, where this system cannot set it up.
    bool set_up(std::string& why) {
        write_bytes("fw.hex", sample_input);
        if (::chown("fw.hex", nobody, nogroup) != 0 || ::chmod("fw.hex", 0640) != 0) {
            why = "needs root to give a file to another user";
            return false;
        }
        for (const auto& [name, value] : GetParam().attributes) {
            if (!set_attribute("fw.hex", name.c_str(), value)) {
                why = "cannot set " + name + " here: " + std::strerror(errno);
                return false;
            }
        }
        if (!GetParam().folder_default_acl.empty() &&
            !set_attribute(".", default_acl, GetParam().folder_default_acl)) {
            why = std::string("cannot set a default ACL here: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
};

TEST_P(Carried, OrTheRunFails) {
    std::string why;
    if (!set_up(why)) {
        GTEST_SKIP() << why;
    }
    const file_identity original = identity_of("fw.hex");
    plan({});
    ASSERT_EQ(run_dialogue({"fw.hex", "fw.hex"}).exit_status, 0);
    ASSERT_EQ(identity_of("fw.hex"), original);
    std::map<std::string, unsigned> made;
    for (const char* call :
         {"fchown", "fchmod", "flistxattr", "fgetxattr", "fsetxattr", "fremovexattr"}) {
        made[call] = brisol::system_calls_made(call);
    }
    // Each call in turn, and every call of one kind (a later one may give what an earlier one
    // could not).
    for (const auto& [call, count] : made) {
        for (unsigned nth = 0; nth <= count; ++nth) {
            ASSERT_TRUE(set_up(why)) << why;
            std::vector<fault> faults;
            for (unsigned each = nth == 0 ? 1 : nth; each <= (nth == 0 ? 64 : nth); ++each) {
                faults.push_back({call, each, failing::error, EIO});
            }
            plan(faults);

            const run_result result = run_dialogue({"fw.hex", "fw.hex"});

            const std::string fault =
                call + (nth == 0 ? " every time" : " #" + std::to_string(nth));
            EXPECT_TRUE(carries(identity_of("fw.hex"), original))
                << fault << ": " << ::testing::PrintToString(identity_of("fw.hex"));
            EXPECT_EQ(folder_entries("."), std::set<std::string>{"fw.hex"}) << fault;
            if (result.exit_status == 0) {
                EXPECT_EQ(read_bytes("fw.hex"), sample_output) << fault;
            } else {
                EXPECT_EQ(read_bytes("fw.hex"), sample_input) << fault;
                EXPECT_EQ(result.exit_status, 1) << fault;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, Carried, ::testing::ValuesIn(carried_cases), case_label);

// Where the system refuses to let the caller give the file's owner (EPERM), or its owner and group
// together, the new file stays the caller's as far as it must, and loses its set-id bits.
int fchown_of_no_owner(int descriptor, uid_t owner, gid_t group) {
    if (owner != static_cast<uid_t>(-1)) {
        errno = EPERM;
        return -1;
    }
    return below.fchown(descriptor, owner, group);
}
int fchown_refused(int, uid_t, gid_t) {
    errno = EPERM;
    return -1;
}

struct refused_owner_case {
    const char* label;
    int (*fchown)(int, uid_t, gid_t);
    gid_t group;  // the new file's
};

const refused_owner_case refused_owner_cases[] = {
    {"GroupGivenAlone", fchown_of_no_owner, nogroup},
    {"NeitherGiven", fchown_refused, 0},
};

class OwnerRefused : public PosixLayer, public ::testing::WithParamInterface<refused_owner_case> {};

TEST_P(OwnerRefused, LeavesTheNewFileTheCallersWithoutSetIdBits) {
    static int (*refusal)(int, uid_t, gid_t) = nullptr;
    refusal = GetParam().fchown;
    write_bytes("fw.hex", sample_input);
    if (::chown("fw.hex", nobody, nogroup) != 0 || ::chmod("fw.hex", 02664) != 0 ||
        ::getegid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    plan({}, [] { sys.fchown = refusal; });

    const run_result result = run_dialogue({"fw.hex", "fw.hex"});

    EXPECT_EQ(result.console, banner + complete);
    EXPECT_EQ(read_bytes("fw.hex"), sample_output);
    const file_identity now = identity_of("fw.hex");
    EXPECT_EQ(now.owner, 0u);
    EXPECT_EQ(now.group, GetParam().group);
    EXPECT_EQ(now.mode, 0664u);
}

INSTANTIATE_TEST_SUITE_P(, OwnerRefused, ::testing::ValuesIn(refused_owner_cases), case_label);

// Another program gives the file to another user while the run syncs its data under a lease, and
// the system refuses the new file that owner (as it does to a caller who is not root): the change
// would be undone, so the old file keeps it, and the run reports the input changed.
TEST_F(PosixLayer, OwnerChangedThatTheNewFileCannotTakeIsNewsOfTheInput) {
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    write_bytes("fw.hex", sample_input);
    held_input = ::open("fw.hex", O_RDONLY | O_CLOEXEC);
    change = change_owner;
    plan({}, [] {
        sys.fdatasync = fdatasync_while_changed;
        sys.fchown = fchown_of_no_owner;
    });

    const run_result result = run_dialogue({"fw.hex", "fw.hex"});
    ::close(held_input);

    EXPECT_EQ(change, nullptr) << "the owner was never changed";
    EXPECT_EQ(result.console, banner + failure(cannot_read_input, "fw.hex"));
    EXPECT_TRUE(files() == (std::map<std::string, std::string>{{"fw.hex", sample_input}}));
    EXPECT_EQ(identity_of("fw.hex").owner, nobody);
}

// Another program writes an attribute anew just as the run reads it, between the call that gives
// its size and the one that gives its bytes, a longer value and a shorter one by turns: the new
// file takes the value as it was read, no longer and no shorter.
const std::string long_origin = "board 7, bench 3, shelf 12";
const std::string short_origin = "b7";

ssize_t fgetxattr_rewritten_meanwhile(int descriptor, const char* name, void* value,
                                      std::size_t size) {
    if (value != nullptr && std::string_view(name) == "user.origin") {
        static bool longer = false;
        const std::string& now = longer ? long_origin : short_origin;
        longer = !longer;
        below.fsetxattr(descriptor, name, now.data(), now.size(), 0);
    }
    return below.fgetxattr(descriptor, name, value, size);
}

// The same of the list of the old file's attributes: one comes and goes by turns.
ino_t original_file = 0;

ssize_t flistxattr_changed_meanwhile(int descriptor, char* names, std::size_t size) {
    static bool added = false;
    struct stat status {};
    if (names != nullptr && ::fstat(descriptor, &status) == 0 && status.st_ino == original_file) {
        if (added) {
            below.fremovexattr(descriptor, "user.note");
        } else {
            below.fsetxattr(descriptor, "user.note", "n", 1, 0);
        }
        added = !added;
    }
    return below.flistxattr(descriptor, names, size);
}

TEST_F(PosixLayer, AttributesRewrittenWhileReadAreCarriedAsRead) {
    write_bytes("fw.hex", sample_input);
    if (!set_attribute("fw.hex", "user.origin", long_origin)) {
        GTEST_SKIP() << "cannot set an extended attribute here: " << std::strerror(errno);
    }
    struct stat original {};
    ASSERT_EQ(::stat("fw.hex", &original), 0);
    original_file = original.st_ino;
    plan({}, [] {
        sys.fgetxattr = fgetxattr_rewritten_meanwhile;
        sys.flistxattr = flistxattr_changed_meanwhile;
    });

    const run_result result = run_dialogue({"fw.hex", "fw.hex"});

    EXPECT_EQ(result.console, banner + complete);
    EXPECT_EQ(read_bytes("fw.hex"), sample_output);
    EXPECT_EQ(identity_of("fw.hex").attributes,
              (std::map<std::string, std::string>{{"user.origin", short_origin}}));
}

#endif

// ---- Names given up -----------------------------------------------------------------------------

// Another program makes a file under each name the run gives up, the moment it does: the old
// file's second name or the new file's own, removed or renamed away. The run never removes such
// a file, nor does the handler of a signal that comes at the run's next close, which ends it.
const std::string theirs = "another program's file\n";

// The names taken, one a line, in a file outside the working folder: a child process's too.
fs::path taken_list;
bool raise_at_a_close_once_taken = false;

void take_if_free(int folder, const char* name) {
    if (!is_new_name(name) || !fs::exists(taken_list) ||
        read_bytes(taken_list).find(std::string(name) + "\n") != std::string::npos) {
        return;
    }
    const int taken = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (taken >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(taken, theirs.data(), theirs.size());
        ::close(taken);
        write_bytes(taken_list, read_bytes(taken_list) + name + "\n");
    }
}

int unlinkat_then_taken(int folder, const char* name, int flags) {
    const int result = below.unlinkat(folder, name, flags);
    if (result == 0) {
        take_if_free(folder, name);
    }
    return result;
}

int renameat_then_taken(int from_folder, const char* from, int to_folder, const char* to) {
    const int result = below.renameat(from_folder, from, to_folder, to);
    if (result == 0) {
        take_if_free(from_folder, from);
    }
    return result;
}

int close_then_terminated(int descriptor) {
    if (raise_at_a_close_once_taken && !read_bytes(taken_list).empty()) {
        raise_at_a_close_once_taken = false;
        ::raise(SIGTERM);
    }
    return below.close(descriptor);
}

void take_names_given_up() {
    sys.unlinkat = unlinkat_then_taken;
    sys.renameat = renameat_then_taken;
    sys.close = close_then_terminated;
}

void take_names_given_up_and_refuse_second_names() {
    take_names_given_up();
    refuse_second_names();
}

struct given_up_case {
    const char* label;
    std::vector<fault> faults;
    bool second_names = true;  // where the file system gives the old file one
    bool rewritten = true;
};

// clang-format off
const given_up_case given_up_cases[] = {
    {"CommittedByExchange", {}},
    {"CommittedBySecondName", {{"renameat2", 1, failing::error, EINVAL}}},
    {"CommittedByRename", {{"renameat2", 1, failing::error, EINVAL}}, false},
    // A new file named from the start, removed after a failed read of the input.
    {"AbandonedAfterAFailedRead",
     {{"access", 1, failing::error, ENOENT}, {"read", 1, failing::error, EIO}}, true, false},
    // The old file's name back after a failed sync of the folder, and the new file removed.
    {"GoneBackAfterAFailedSync", {{"fsync", 2, failing::error, EIO}}, true, false},
    {"GoneBackFromASecondName",
     {{"renameat2", 1, failing::error, EINVAL}, {"fsync", 2, failing::error, EIO}}, true, false},
};
// clang-format on

class NamesGivenUp : public PosixLayer, public ::testing::WithParamInterface<given_up_case> {};

TEST_P(NamesGivenUp, AreNeverRemovedAgain) {
    const given_up_case& c = GetParam();
    taken_list = scratch_ / "taken.txt";
    for (const bool signalled : {false, true}) {
        for (const std::string& name : folder_entries(".")) {
            fs::remove(name);
        }
        write_bytes("fw.hex", sample_input);
        write_bytes(taken_list, "");
        raise_at_a_close_once_taken = signalled;
        plan(c.faults,
             c.second_names ? take_names_given_up : take_names_given_up_and_refuse_second_names);
        if (IsSkipped()) {
            return;
        }
        const std::string how = signalled ? "ended by SIGTERM" : "alone";

        if (signalled) {
            const int status = run_dialogue_then_raise({"fw.hex", "fw.hex"}, SIGTERM).exit_status;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << how;
        } else {
            EXPECT_EQ(run_dialogue({"fw.hex", "fw.hex"}).exit_status, c.rewritten ? 0 : 1) << how;
        }

        std::map<std::string, std::string> expected{{"fw.hex", files()["fw.hex"]}};
        if (!signalled) {
            EXPECT_EQ(expected["fw.hex"], c.rewritten ? sample_output : sample_input) << how;
        }
        EXPECT_TRUE(expected["fw.hex"] == sample_input || expected["fw.hex"] == sample_output);
        const std::string taken = read_bytes(taken_list);
        EXPECT_FALSE(taken.empty()) << how << ": the run gave up no name";
        for (std::size_t at = 0; at < taken.size(); at = taken.find('\n', at) + 1) {
            expected[taken.substr(at, taken.find('\n', at) - at)] = theirs;
        }
        EXPECT_TRUE(files() == expected) << how << ": names taken " << taken;
    }
}

INSTANTIATE_TEST_SUITE_P(, NamesGivenUp, ::testing::ValuesIn(given_up_cases), case_label);

// ---- Signals in the commit ----------------------------------------------------------------------

// A signal raised while the run syncs the folder, the new file in place and the old one still
// named (the names exchanged, or the old file given a second name): every one that ends a
// process by default gives the old file its name back and ends the run, leaving nothing else; one
// that the run's starter set to be ignored (nohup, a background job) or holds off stops nothing,
// even where it comes while the run holds the ending signals off and Linux keeps it pending.
int raised_in_the_folder_sync = 0;

int fsync_of_the_folder_then_signalled(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::raise(raised_in_the_folder_sync);
    }
    return below.fsync(descriptor);
}

enum class starter_sets { nothing, ignored, held_off };

struct signalled_case {
    const char* label;
    int signal_number;  // 0 for the first real-time signal
    starter_sets starter = starter_sets::nothing;
};

const signalled_case signalled_cases[] = {
    {"Sigterm", SIGTERM},
    {"Sigusr1", SIGUSR1},
    {"Sigusr2", SIGUSR2},
    {"Sigalrm", SIGALRM},
    {"Sigxcpu", SIGXCPU},
    {"Sigvtalrm", SIGVTALRM},
    {"Sigprof", SIGPROF},
#ifdef SIGPWR
    {"Sigpwr", SIGPWR},
#endif
    {"RealTimeSignal", 0},
    {"IgnoredSigterm", SIGTERM, starter_sets::ignored},
    {"IgnoredSighup", SIGHUP, starter_sets::ignored},
    {"HeldOffSigterm", SIGTERM, starter_sets::held_off},
};

class SignalInTheFolderSync : public PosixLayer,
                              public ::testing::WithParamInterface<signalled_case> {};

TEST_P(SignalInTheFolderSync, StopsTheRunUnlessTheStarterSetItAside) {
    const signalled_case& c = GetParam();
    int signal_number = c.signal_number;
#ifdef SIGRTMIN
    signal_number = signal_number == 0 ? SIGRTMIN : signal_number;
#endif
    if (signal_number == 0) {
        GTEST_SKIP() << "no real-time signals here";
    }
    write_bytes("fw.hex", sample_input);
    raised_in_the_folder_sync = signal_number;
    plan({}, [] { sys.fsync = fsync_of_the_folder_then_signalled; });
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        if (c.starter == starter_sets::ignored) {
            ::signal(signal_number, SIG_IGN);
        } else if (c.starter == starter_sets::held_off) {
            sigset_t held;
            ::sigemptyset(&held);
            ::sigaddset(&held, signal_number);
            ::sigprocmask(SIG_BLOCK, &held, nullptr);
        }
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::_exit(brisol::run_brisol({"fw.hex", "fw.hex"}));
    }
    int status = 0;
    ::waitpid(child, &status, 0);

    const bool stopped = c.starter == starter_sets::nothing;
    if (stopped) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
            << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "");
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "");
    }
    EXPECT_TRUE(files() == (std::map<std::string, std::string>{
                               {"fw.hex", stopped ? sample_input : sample_output}}));
}

INSTANTIATE_TEST_SUITE_P(, SignalInTheFolderSync, ::testing::ValuesIn(signalled_cases), case_label);

// A stop once the old file's name is gone, at each close that follows (the last descriptor of the
// old file frees its blocks, which takes a while on a large file): the run reports that the file
// is rewritten before it ends by the signal, as it does for a stop held in the commit.
bool old_file_removed = false;

int unlinkat_noting_the_old_file(int folder, const char* name, int flags) {
    const int result = below.unlinkat(folder, name, flags);
    old_file_removed = old_file_removed || (result == 0 && is_new_name(name));
    return result;
}

int close_then_terminated_once_removed(int descriptor) {
    if (old_file_removed) {
        ::raise(SIGTERM);
    }
    return below.close(descriptor);
}

void terminate_at_closes_once_removed() {
    sys.unlinkat = unlinkat_noting_the_old_file;
    sys.close = close_then_terminated_once_removed;
}

TEST_F(PosixLayer, StopAsTheOldFileIsClosedComesAfterTheReport) {
    for (const bool exchanged : {true, false}) {
        const std::string how = exchanged ? "names exchanged" : "by a second name";
        fs::remove("fw.hex");
        write_bytes("fw.hex", sample_input);
        old_file_removed = false;
        plan(exchanged ? std::vector<fault>{}
                       : std::vector<fault>{{"renameat2", 1, failing::error, EINVAL}},
             terminate_at_closes_once_removed);
        if (IsSkipped()) {
            return;
        }

        const run_result result = run_dialogue_then_raise({"fw.hex", "fw.hex"}, 0);

        EXPECT_TRUE(WIFSIGNALED(result.exit_status) && WTERMSIG(result.exit_status) == SIGTERM)
            << how;
        EXPECT_EQ(result.console, banner + complete) << how;
        EXPECT_TRUE(files() == (std::map<std::string, std::string>{{"fw.hex", sample_output}}))
            << how;
    }
}

#ifdef F_SETLEASE
// A SIGIO that another process of the user queues, with the lease's descriptor as its value,
// looks like the kernel's news of a broken lease to a handler that does not ask who sent it.
int lease_holder = -1;

int open_noting_the_lease(const char* path, int flags, mode_t mode) {
    const int descriptor = below.open(path, flags, mode);
    if (std::string_view(path).starts_with("/proc/self/fd/")) {
        lease_holder = descriptor;
    }
    return descriptor;
}

int fsync_after_a_forged_break(int descriptor) {
    if (lease_holder >= 0) {
        ::sigqueue(::getpid(), SIGIO, sigval{lease_holder});
    }
    return below.fsync(descriptor);
}

TEST_F(PosixLayer, LeaseHeldThroughAQueuedSigio) {
    write_bytes("fw.hex", sample_input);
    lease_holder = -1;
    plan({}, [] {
        sys.open = open_noting_the_lease;
        sys.fsync = fsync_after_a_forged_break;
    });

    const run_result result = run_dialogue({"fw.hex", "fw.hex"});

    if (lease_holder < 0) {
        GTEST_SKIP() << "no lease to be had here";
    }
    EXPECT_EQ(result.console, banner + complete);
    EXPECT_EQ(read_bytes("fw.hex"), sample_output);
}
#endif

// ---- Standard input named as the input ----------------------------------------------------------

// Another process that shares standard input reads from it (as dd does) just as the run starts to
// read the file through it in place: the run reads through an open of its own, from the start, and
// loses no record.
bool shared_reader_to_come = false;

ssize_t read_after_another_reader(int descriptor, void* buffer, std::size_t size) {
    if (shared_reader_to_come) {
        shared_reader_to_come = false;
        char taken[64];  // past the first record
        [[maybe_unused]] const ssize_t read = ::read(STDIN_FILENO, taken, sizeof taken);
    }
    return below.read(descriptor, buffer, size);
}

TEST_F(PosixLayer, StandardInputReadInPlaceByAnotherProcessTooLosesNoRecord) {
#ifndef __linux__
    GTEST_SKIP() << "an open of the input's own goes through Linux's /proc";
#endif
    if (!fs::exists("/proc/self/fd")) {
        GTEST_SKIP() << "an open of the input's own goes through /proc";
    }
    write_bytes("fw.hex", sample_input);
    const int given = ::dup(STDIN_FILENO);
    const int file = ::open("fw.hex", O_RDONLY | O_CLOEXEC);
    ::dup2(file, STDIN_FILENO);
    ::close(file);
    shared_reader_to_come = true;
    plan({}, [] { sys.read = read_after_another_reader; });

    const run_result result = run_dialogue({"/dev/stdin", "/dev/stdin"});
    ::dup2(given, STDIN_FILENO);
    ::close(given);

    EXPECT_FALSE(shared_reader_to_come) << "the file was never read";
    EXPECT_EQ(result.console, banner + complete);
    EXPECT_EQ(read_bytes("fw.hex"), sample_output);
}

// ---- A close after a failed write behind --------------------------------------------------------

// The caller that closes a large output without waiting for its writes is told that one failed,
// though the close itself does not fail.
TEST_F(PosixLayer, CloseReportsAFailedWriteBehind) {
    write_bytes("in.hex", sample_input);
    brisol::file_handle input;
    ASSERT_TRUE(brisol::open_for_reading(brisol::make_file_name("in.hex"), input));
    brisol::file_handle output;
    ASSERT_TRUE(brisol::open_for_writing(input, brisol::make_file_name("out.hex"), output));
    const std::string block(256 * 1024, 'x');
    const auto write_blocks = [&](int count) {
        const brisol::byte_sink sink = brisol::file_sink(output);
        for (int i = 0; i < count; ++i) {
            sink.write(sink.context, reinterpret_cast<const unsigned char*>(block.data()),
                       block.size());
        }
    };
    // Up to where a thread takes the writes over, then a failure of the thread's first.
    plan({});
    write_blocks(16);
    const unsigned written = brisol::system_calls_made("write");
    if (brisol::system_calls_made("pthread_create") == 0) {
        GTEST_SKIP() << "nothing is written behind on one processor";
    }
    brisol::plan_system_call_fault({"write", written + 1, failing::error, ENOSPC});
    write_blocks(16);

    EXPECT_FALSE(brisol::close_file(output));
    EXPECT_TRUE(brisol::close_file(input));
}

// So is the caller that commits a large replacement without waiting for its writes.
TEST_F(PosixLayer, CommitReportsAFailedWriteBehind) {
    write_bytes("fw.hex", sample_input);
    brisol::file_handle input;
    ASSERT_TRUE(brisol::open_for_reading(brisol::make_file_name("fw.hex"), input));
    brisol::replacement pending;
    ASSERT_TRUE(brisol::open_replacement(input, brisol::make_file_name("fw.hex"), pending));
    const brisol::byte_sink sink = brisol::file_sink(brisol::replacement_file(pending));
    const std::string block(256 * 1024, 'x');
    plan({});
    for (int i = 0; i < 16; ++i) {
        sink.write(sink.context, reinterpret_cast<const unsigned char*>(block.data()),
                   block.size());
    }
    if (brisol::system_calls_made("pthread_create") == 0) {
        brisol::abandon_replacement(pending);
        brisol::close_file(input);
        GTEST_SKIP() << "nothing is written behind on one processor";
    }
    brisol::plan_system_call_fault(
        {"write", brisol::system_calls_made("write") + 1, failing::error, ENOSPC});
    for (int i = 0; i < 16; ++i) {
        sink.write(sink.context, reinterpret_cast<const unsigned char*>(block.data()),
                   block.size());
    }

    EXPECT_EQ(brisol::commit_replacement(pending, input), brisol::commit_outcome::write_failed);
    brisol::close_file(input);
    EXPECT_TRUE(files() == (std::map<std::string, std::string>{{"fw.hex", sample_input}}));
}

}  // namespace
}  // namespace brisol_test
