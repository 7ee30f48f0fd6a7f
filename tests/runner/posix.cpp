// The runner's backend on POSIX systems: fork and exec, with the child set up between them (its
// streams, folder, file-size limit, user, and on Linux a /proc of its own); pipes polled until a
// deadline; wait4, which also gives the child's peak memory.
#include <fcntl.h>
#include <grp.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "runner/backend.hpp"

namespace brisol_test {

fs::path path_of(const std::string& name) {
    return fs::path(name);
}

std::string name_of(const fs::path& path) {
    return path.string();
}

bool running_as_root() {
    return ::geteuid() == 0;
}

std::optional<std::string> unsupported(const tool_options& options) {
#ifdef __linux__
    if (options.without_proc && !running_as_root()) {
        return "hiding /proc from the program takes root";
    }
#else
    if (options.without_proc) {
        return "hiding /proc from the program takes Linux's mount namespaces";
    }
#endif
    return std::nullopt;
}

namespace backend {

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// What the child tells the test, over a pipe that its exec closes, when it cannot start.
struct start_report {
    int step;
    int error;
};

const char* const start_steps[] = {
    "set up standard input", "set up standard output", "set up standard error",
    "enter the folder",      "remove the folder",      "set the file-size limit",
    "become the other user", "execute the program",    "hide /proc",
};

[[noreturn]] void report_start_failure(int report, int step) {
    const start_report failure{step, errno};
    [[maybe_unused]] const ssize_t ignored = ::write(report, &failure, sizeof failure);
    ::_exit(127);
}

int descriptor_of(const native_handle& handle) {
    return static_cast<int>(handle.get());
}

int milliseconds_until(deadline until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// What another user needs to start the program and work in the folder: a copy of the program
// beside the folder, both reachable, and the folder with all in it as that user's own.
std::string prepare_for_other_user(const fs::path& program, const fs::path& working_folder,
                                   const fs::path& scratch, fs::path& copy) {
    constexpr fs::perms reachable = fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec;
    const fs::path absolute_scratch = fs::absolute(scratch);
    for (fs::path folder = absolute_scratch.parent_path(); folder != folder.parent_path();
         folder = folder.parent_path()) {
        if ((fs::status(folder).permissions() & fs::perms::others_exec) == fs::perms::none) {
            return "uid " + std::to_string(nobody) + " cannot reach " + folder.string();
        }
    }
    fs::permissions(scratch, reachable);
    copy = scratch / program.filename();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, reachable);
    if (::lchown(working_folder.c_str(), nobody, nogroup) != 0) {
        return "cannot give " + working_folder.string() + " to uid " + std::to_string(nobody);
    }
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(working_folder)) {
        if (::lchown(entry.path().c_str(), nobody, nogroup) != 0) {
            return "cannot give " + entry.path().string() + " to uid " + std::to_string(nobody);
        }
    }
    return {};
}

// Makes `descriptor` the standard stream `stream`, open across exec; closes the stream for -1.
bool become(int descriptor, int stream) {
    if (descriptor < 0) {
        ::close(stream);
        return true;
    }
    // dup2 onto itself would leave the descriptor to be closed on exec.
    return descriptor == stream ? ::fcntl(stream, F_SETFD, 0) == 0
                                : ::dup2(descriptor, stream) == stream;
}

// What the child does between fork and exec, prepared before the fork.
struct child_setup {
    char* const* argv;
    int input;
    int output;
    int errors;
    int folder;
    const char* removed_folder;  // the working folder's whole name if it is to go, else empty
    rlim_t file_size_limit;
    bool without_proc;
    bool switch_user;
    int report;
};

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void start_child(const child_setup& setup) {
    // As a shell leaves them: every signal at its default action, none blocked.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &default_action, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (!become(setup.input, STDIN_FILENO)) {
        report_start_failure(setup.report, 0);
    }
    if (!become(setup.output, STDOUT_FILENO)) {
        report_start_failure(setup.report, 1);
    }
    if (!become(setup.errors, STDERR_FILENO)) {
        report_start_failure(setup.report, 2);
    }
    // Entered by its descriptor: a folder deeper than PATH_MAX has no path that chdir takes.
    if (::fchdir(setup.folder) != 0) {
        report_start_failure(setup.report, 3);
    }
    if (setup.removed_folder[0] != '\0' && ::rmdir(setup.removed_folder) != 0) {
        report_start_failure(setup.report, 4);
    }
    const rlimit limit{setup.file_size_limit, setup.file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        report_start_failure(setup.report, 5);
    }
#ifdef __linux__
    // Private first, or the empty /proc would be the whole system's.
    if (setup.without_proc &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0 ||
         // The program's name stays there, where a sanitizer looks for it.
         ::mkdir("/proc/self", 0755) != 0 || ::symlink(setup.argv[0], "/proc/self/exe") != 0)) {
        report_start_failure(setup.report, 8);
    }
#endif
    if (setup.switch_user &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0)) {
        report_start_failure(setup.report, 6);
    }
    ::execv(setup.argv[0], setup.argv);
    report_start_failure(setup.report, 7);
}

bool make_pipe(int& read_end, int& write_end) {
    int ends[2];
    // pipe2 is not everywhere (macOS); the tests start no process on another thread meanwhile.
    if (::pipe(ends) != 0) {
        return false;
    }
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    read_end = ends[0];
    write_end = ends[1];
    return true;
}

// A limit above the hard one that the test itself runs under would not be granted; one within it
// fits in rlim_t, however wide that is.
rlim_t granted_file_size(std::uintmax_t wanted) {
    rlimit current{};
    ::getrlimit(RLIMIT_FSIZE, &current);
    return static_cast<rlim_t>(std::min<std::uintmax_t>(current.rlim_max, wanted));
}

}  // namespace

void native_handle::close() {
    if (value_ != none) {
        ::close(static_cast<int>(value_));
    }
    value_ = none;
}

std::string last_error() {
    return std::strerror(errno);
}

std::string generic_name_of(const fs::path& path) {
    return path.generic_string();
}

char path_list_separator() {
    return ':';
}

std::string program_file_name(const std::string& name) {
    return name;
}

std::string full_device_name() {
    return "/dev/full";
}

native_handle open_for_child(const fs::path& name, bool for_writing) {
    const int flags = for_writing ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDONLY | O_CLOEXEC;
    return native_handle(::open(name.c_str(), flags, 0600));
}

native_handle open_null_device() {
    return open_for_child("/dev/null", false);
}

bool make_pipe(native_handle& child_end, native_handle& own_end, bool child_reads) {
    int read_end = -1;
    int write_end = -1;
    if (!make_pipe(read_end, write_end)) {
        return false;
    }
    child_end = native_handle(child_reads ? read_end : write_end);
    own_end = native_handle(child_reads ? write_end : read_end);
    // A write waits in poll(), until the deadline, never in write() itself.
    return !child_reads || ::fcntl(descriptor_of(own_end), F_SETFL, O_NONBLOCK) == 0;
}

bool make_socket(native_handle& child_end, native_handle& own_end) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    child_end = native_handle(ends[0]);
    own_end = native_handle(ends[1]);
    return ::fcntl(descriptor_of(own_end), F_SETFL, O_NONBLOCK) == 0;
}

read_outcome read_some(const native_handle& pipe, std::string& text, deadline until) {
    for (;;) {
        const int left = milliseconds_until(until);
        pollfd ready{descriptor_of(pipe), POLLIN, 0};
        if (left == 0 || ::poll(&ready, 1, left) <= 0) {
            return read_outcome::timed_out;
        }
        char buffer[4096];
        const ssize_t count = ::read(descriptor_of(pipe), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return read_outcome::ended;
        }
        text.append(buffer, static_cast<std::size_t>(count));
        return read_outcome::data;
    }
}

std::size_t write_some(const native_handle& pipe, std::string_view bytes, deadline until) {
    for (;;) {
        const ssize_t count = ::write(descriptor_of(pipe), bytes.data(), bytes.size());
        if (count > 0) {
            return static_cast<std::size_t>(count);
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        pollfd ready{descriptor_of(pipe), POLLOUT, 0};
        if (count == 0 || errno != EAGAIN || milliseconds_until(until) == 0 ||
            ::poll(&ready, 1, milliseconds_until(until)) <= 0 || (ready.revents & POLLOUT) == 0) {
            return 0;
        }
    }
}

std::string start(const fs::path& program, const std::vector<std::string>& launcher,
                  const tool_options& options, const fs::path& working_folder,
                  const fs::path& scratch, const child_streams& streams,
                  std::uintmax_t file_size_limit, child_process& child) {
    // Writes to a program that has gone, the test's own among them, must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    fs::path executable = program;
    const bool switch_user = options.unprivileged && running_as_root();
    if (switch_user) {
        const std::string failure =
            prepare_for_other_user(program, working_folder, scratch, executable);
        if (!failure.empty()) {
            return failure;
        }
    }
    std::vector<std::string> words = launcher;
    words.push_back(executable.string());
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const native_handle folder(::open(working_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        return "cannot open the working folder: " + last_error();
    }
    // Only a folder that is to be removed needs its whole name, and it is never a deep one.
    const std::string removed_folder =
        options.remove_working_folder ? fs::absolute(working_folder).string() : std::string();
    int report_read = -1;
    int report_write = -1;
    if (!make_pipe(report_read, report_write)) {
        return "cannot make the start report pipe";
    }
    const native_handle report(report_read);
    native_handle report_end(report_write);

    const child_setup setup{argv.data(),
                            descriptor_of(streams.input),
                            descriptor_of(streams.output),
                            descriptor_of(streams.errors),
                            descriptor_of(folder),
                            removed_folder.c_str(),
                            granted_file_size(file_size_limit),
                            options.without_proc,
                            switch_user,
                            report_write};
    const pid_t process = ::fork();
    if (process < 0) {
        return "cannot fork";
    }
    if (process == 0) {
        start_child(setup);
    }
    report_end.close();
    start_report failure{};
    ssize_t count = 0;
    do {
        count = ::read(descriptor_of(report), &failure, sizeof failure);
    } while (count < 0 && errno == EINTR);
    if (count == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (::waitpid(process, &status, 0) < 0 && errno == EINTR) {
        }
        return std::string("cannot ") + start_steps[failure.step] + ": " +
               std::strerror(failure.error);
    }
    child.id = static_cast<int>(process);
    return {};
}

void kill(const child_process& child) {
    ::kill(static_cast<pid_t>(child.id), SIGKILL);
}

ending wait_for(const child_process& child, deadline until, const fs::path&, std::uintmax_t,
                tool_result& result) {
    const auto process = static_cast<pid_t>(child.id);
    ending end = ending::by_itself;
    auto pause = std::chrono::microseconds(500);
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t waited =
            ::wait4(process, &status, end == ending::by_itself ? WNOHANG : 0, &usage);
        if (waited == process) {
            break;
        }
        if (waited < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "cannot wait for the program");
        }
        if (waited == 0 && std::chrono::steady_clock::now() >= until) {
            kill(child);
            end = ending::out_of_time;
        } else if (waited == 0) {
            const auto nanoseconds = std::chrono::nanoseconds(pause).count();
            const timespec interval{0, static_cast<long>(nanoseconds)};
            ::nanosleep(&interval, nullptr);
            pause = std::min<std::chrono::microseconds>(2 * pause, std::chrono::milliseconds(10));
        }
    }
#ifdef __APPLE__
    result.peak_memory_kib = usage.ru_maxrss / 1024;  // in bytes there
#else
    result.peak_memory_kib = usage.ru_maxrss;
#endif
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return end;
}

}  // namespace backend

}  // namespace brisol_test
