#include "tool_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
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
#endif

namespace brisol_test {

namespace {

// Taken when the tests start, before any of them changes the working folder.
const fs::path tool = fs::absolute(BRISOL_EXECUTABLE);

}  // namespace

#ifdef _WIN32

fs::path path_of(const std::string& name) {
    return fs::path(std::u8string(name.begin(), name.end()));
}

std::string name_of(const fs::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

std::string generic_name_of(const fs::path& path) {
    const std::u8string name = path.generic_u8string();
    return std::string(name.begin(), name.end());
}

#else

fs::path path_of(const std::string& name) {
    return fs::path(name);
}

std::string name_of(const fs::path& path) {
    return path.string();
}

std::string generic_name_of(const fs::path& path) {
    return path.generic_string();
}

#endif

std::string read_bytes(const fs::path& name) {
    std::ifstream file(name, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + name_of(name));
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& name, const std::string& bytes) {
    std::ofstream file(name, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + name_of(name));
    }
}

void write_repeated(const fs::path& name, std::string_view unit, std::uintmax_t count,
                    std::string_view tail) {
    constexpr std::uintmax_t chunk_size = 1024 * 1024;
    std::ofstream file(name, std::ios::binary | std::ios::trunc);
    const std::uintmax_t per_chunk = std::max<std::uintmax_t>(1, chunk_size / unit.size());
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
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + name_of(name));
    }
}

bool holds_repeated(const fs::path& name, std::string_view unit, std::uintmax_t count) {
    std::error_code error;
    if (fs::file_size(name, error) != count * unit.size() || error) {
        return false;
    }
    std::ifstream file(name, std::ios::binary);
    std::string chunk(unit.size() * 4096, '\0');
    for (std::uintmax_t left = count; left != 0;) {
        const std::uintmax_t units = std::min<std::uintmax_t>(left, 4096);
        file.read(chunk.data(), static_cast<std::streamsize>(units * unit.size()));
        for (std::uintmax_t i = 0; i < units; ++i) {
            if (std::string_view(chunk).substr(i * unit.size(), unit.size()) != unit) {
                return false;
            }
        }
        left -= units;
    }
    return true;
}

std::set<std::string> folder_entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.insert(name_of(entry.path().filename()));
    }
    return names;
}

std::map<std::string, std::string> folder_snapshot(const fs::path& folder) {
    std::map<std::string, std::string> snapshot;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = generic_name_of(entry.path().lexically_relative(folder));
        if (entry.is_symlink()) {
            snapshot[name] = "-> " + generic_name_of(fs::read_symlink(entry.path()));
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
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, separator);) {
        std::error_code error;
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / file_name;
        if (fs::is_regular_file(candidate, error)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string> full_device() {
#ifdef _WIN32
    // Wine shows the system's /dev/full on its drive Z:; Windows itself has no such device.
    const std::string name = "Z:\\dev\\full";
#else
    const std::string name = "/dev/full";
#endif
    std::ofstream device(path_of(name), std::ios::binary | std::ios::app);
    if (!device.is_open()) {
        return std::nullopt;
    }
    return name;
}

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length == 0) {
        throw std::invalid_argument("not UTF-8: " + text);
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
    return wide;
}

// Quotes one argument so that the C runtime's splitting of the command line gives it back
// unchanged: backslashes count only before a quote, where each is doubled.
std::wstring quoted(const std::wstring& argument) {
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        result.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        result += c;
    }
    result.append(2 * backslashes, L'\\');
    return result + L'"';
}

// Closes the handles it holds when the run ends, however it ends.
class handles {
  public:
    handles() = default;
    handles(const handles&) = delete;
    handles& operator=(const handles&) = delete;
    ~handles() {
        for (const HANDLE handle : held_) {
            ::CloseHandle(handle);
        }
    }
    HANDLE hold(HANDLE handle) {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            held_.push_back(handle);
        }
        return handle;
    }
    void close(HANDLE& handle) {
        std::erase(held_, handle);
        ::CloseHandle(handle);
        handle = nullptr;
    }

  private:
    std::vector<HANDLE> held_;
};

std::string error_text(const std::string& what) {
    return what + ": error " + std::to_string(::GetLastError());
}

HANDLE open_inherited(const fs::path& name, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A pipe whose one end the child inherits; the other stays with the test.
bool make_pipe(HANDLE& child_end, HANDLE& own_end, bool child_reads) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherited, 0)) {
        return false;
    }
    child_end = child_reads ? read_end : write_end;
    own_end = child_reads ? write_end : read_end;
    return ::SetHandleInformation(own_end, HANDLE_FLAG_INHERIT, 0);
}

void write_all(HANDLE pipe, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 65536));
        // A program that ends without reading all of it breaks the pipe; that is its business.
        if (!::WriteFile(pipe, bytes.data() + done, chunk, &written, nullptr)) {
            return;
        }
        done += written;
    }
}

// Reads what the pipe holds into `text` until it ends with `awaited` (or, for an empty
// `awaited`, until the pipe ends). False when the deadline passes first.
bool read_until(HANDLE pipe, std::string& text, const std::string& awaited,
                std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (!awaited.empty() && text.ends_with(awaited)) {
            return true;
        }
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            return awaited.empty();  // the program has closed its end
        }
        if (available == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            ::Sleep(5);
            continue;
        }
        char buffer[4096];
        DWORD count = 0;
        if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &count, nullptr)) {
            return awaited.empty();
        }
        text.append(buffer, count);
    }
}

}  // namespace

bool running_as_root() {
    return false;
}

std::optional<std::string> unsupported(const tool_options& options) {
    if (options.while_running) {
        return "the tests act on a running program only on POSIX systems";
    }
    if (options.file_size_limit != 0) {
        return "Windows has no file-size limit for a process";
    }
    if (options.unprivileged) {
        return "the tests do not run programs as another user on Windows";
    }
    if (options.remove_working_folder) {
        return "Windows starts no program in a folder that is gone";
    }
    if (options.without_proc) {
        return "Windows has no /proc";
    }
    if (!options.launcher.empty()) {
        return "the tests start no program through another on Windows";
    }
    if (options.standard_input == input_source::socket) {
        return "the tests give a program no socket as standard input on Windows";
    }
    return std::nullopt;
}

tool_result run_tool(const fs::path& program, const tool_options& options,
                     const fs::path& working_folder, const fs::path& scratch) {
    tool_result result;
    if (const auto reason = unsupported(options)) {
        result.start_failure = *reason;
        return result;
    }
    const fs::path input_file = scratch / "standard-input";
    const fs::path output_file = scratch / "standard-output";
    const fs::path error_file = scratch / "standard-error";
    const bool conversing = !options.conversation.empty();
    handles held;

    HANDLE input = nullptr;
    HANDLE typed = nullptr;
    if (conversing) {
        if (!make_pipe(input, typed, true)) {
            result.start_failure = error_text("cannot make the keyboard pipe");
            return result;
        }
        held.hold(input);
        held.hold(typed);
    } else {
        switch (options.standard_input) {
            case input_source::pipe:
                if (!make_pipe(input, typed, true)) {
                    result.start_failure = error_text("cannot make the input pipe");
                    return result;
                }
                held.hold(input);
                held.hold(typed);
                break;
            case input_source::file:
                write_bytes(input_file, options.input);
                input = held.hold(open_inherited(input_file, GENERIC_READ, OPEN_EXISTING));
                break;
            case input_source::null_device:
                input = held.hold(open_inherited("NUL", GENERIC_READ, OPEN_EXISTING));
                break;
            case input_source::closed:
            case input_source::socket:  // refused by unsupported()
                break;
        }
    }

    HANDLE output = nullptr;
    HANDLE screen = nullptr;
    if (conversing) {
        if (!make_pipe(output, screen, false)) {
            result.start_failure = error_text("cannot make the screen pipe");
            return result;
        }
        held.hold(output);
        held.hold(screen);
    } else if (options.standard_output == output_target::captured) {
        output = held.hold(open_inherited(output_file, GENERIC_WRITE, CREATE_ALWAYS));
    } else if (options.standard_output == output_target::path) {
        output =
            held.hold(open_inherited(path_of(options.output_path), GENERIC_WRITE, OPEN_ALWAYS));
    } else if (options.standard_output == output_target::broken_pipe) {
        if (!make_pipe(output, screen, false)) {
            result.start_failure = error_text("cannot make the standard output pipe");
            return result;
        }
        held.hold(output);
        ::CloseHandle(screen);
        screen = nullptr;
    }
    HANDLE errors = held.hold(open_inherited(error_file, GENERIC_WRITE, CREATE_ALWAYS));
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE ||
        errors == INVALID_HANDLE_VALUE) {
        result.start_failure = error_text("cannot open the standard streams");
        return result;
    }

    const std::wstring program_name = program.wstring();
    std::wstring command = quoted(program_name);
    for (const std::string& argument : options.arguments) {
        command += L' ' + quoted(widen(argument));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = errors;
    PROCESS_INFORMATION process{};
    const std::wstring folder = working_folder.wstring();
    if (!::CreateProcessW(program_name.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          folder.c_str(), &startup, &process)) {
        result.start_failure = error_text("cannot start " + name_of(program));
        return result;
    }
    held.hold(process.hThread);
    held.hold(process.hProcess);
    // The child has its own copies now; the pipes end when it closes them.
    for (HANDLE* handle : {&input, &output, &errors}) {
        if (*handle != nullptr) {
            held.close(*handle);
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + options.patience;
    if (conversing) {
        for (const conversation_step& step : options.conversation) {
            if (!read_until(screen, result.output, step.awaited, deadline)) {
                result.stalled = step.awaited;
                break;
            }
            if (step.action) {
                step.action();
            }
            write_all(typed, step.typed);
        }
        if (result.stalled.empty() && !read_until(screen, result.output, "", deadline)) {
            result.stalled = "the end of the output";
        }
        if (!result.stalled.empty()) {
            ::TerminateProcess(process.hProcess, 259);
        }
    } else if (typed != nullptr) {
        write_all(typed, options.input);
        held.close(typed);
    }

    // The peak is read while the program runs: of a process that has ended, Wine tells none.
    do {
        PROCESS_MEMORY_COUNTERS memory{};
        if (::K32GetProcessMemoryInfo(process.hProcess, &memory, sizeof memory) &&
            memory.PeakWorkingSetSize != 0) {
            result.peak_memory_kib = static_cast<long>(memory.PeakWorkingSetSize / 1024);
        }
        if (std::chrono::steady_clock::now() >= deadline && result.stalled.empty()) {
            result.stalled = "the end of the run";
            ::TerminateProcess(process.hProcess, 259);
        }
    } while (::WaitForSingleObject(process.hProcess, 20) == WAIT_TIMEOUT);
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    result.exit_status = static_cast<int>(status);
    if (!conversing && options.standard_output == output_target::captured) {
        result.output = read_bytes(output_file);
    }
    result.error_output = read_bytes(error_file);
    return result;
}

#else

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

// One descriptor, closed when the run ends.
class descriptor {
  public:
    descriptor() = default;
    explicit descriptor(int value) : value_(value) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() { close(); }
    descriptor& operator=(int value) {
        close();
        value_ = value;
        return *this;
    }
    int get() const { return value_; }
    void close() {
        if (value_ >= 0) {
            ::close(value_);
        }
        value_ = -1;
    }

  private:
    int value_ = -1;
};

bool make_pipe(descriptor& read_end, descriptor& write_end) {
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

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Writes into a pipe whose end here does not block, as far as the reader takes it before the
// deadline. A program that ends without reading all of it breaks the pipe; that is its business.
void write_all(int pipe, const std::string& bytes, std::chrono::steady_clock::time_point deadline) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t count = ::write(pipe, bytes.data() + done, bytes.size() - done);
        if (count > 0) {
            done += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        pollfd ready{pipe, POLLOUT, 0};
        if (count == 0 || errno != EAGAIN || milliseconds_until(deadline) == 0 ||
            ::poll(&ready, 1, milliseconds_until(deadline)) <= 0 ||
            (ready.revents & POLLOUT) == 0) {
            return;
        }
    }
}

// Waits for the child to end until the deadline, then kills it; false if it had to.
bool wait_for(pid_t child, std::chrono::steady_clock::time_point deadline, int& status,
              rusage& usage) {
    bool ended_in_time = true;
    auto pause = std::chrono::microseconds(500);
    for (;;) {
        const pid_t waited = ::wait4(child, &status, ended_in_time ? WNOHANG : 0, &usage);
        if (waited == child) {
            return ended_in_time;
        }
        if (waited < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "cannot wait for the program");
        }
        if (waited == 0 && std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ended_in_time = false;
        } else if (waited == 0) {
            const auto nanoseconds = std::chrono::nanoseconds(pause).count();
            const timespec interval{0, static_cast<long>(nanoseconds)};
            ::nanosleep(&interval, nullptr);
            pause = std::min<std::chrono::microseconds>(2 * pause, std::chrono::milliseconds(10));
        }
    }
}

// Reads from `pipe` into `text` until it ends with `awaited` (or, for an empty `awaited`, until
// the pipe ends). False when the deadline passes first, or the pipe ends before `awaited`.
bool read_until(int pipe, std::string& text, const std::string& awaited,
                std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (!awaited.empty() && text.ends_with(awaited)) {
            return true;
        }
        const int left = milliseconds_until(deadline);
        pollfd ready{pipe, POLLIN, 0};
        if (left == 0 || ::poll(&ready, 1, left) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t count = ::read(pipe, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return awaited.empty();
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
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

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void start_child(char* const* argv, const tool_options& options, int input, int output,
                              int errors, int folder, const char* folder_name, bool switch_user,
                              int report) {
    // As a shell leaves them: every signal at its default action, none blocked.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &default_action, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (!become(input, STDIN_FILENO)) {
        report_start_failure(report, 0);
    }
    if (!become(output, STDOUT_FILENO)) {
        report_start_failure(report, 1);
    }
    if (!become(errors, STDERR_FILENO)) {
        report_start_failure(report, 2);
    }
    // Entered by its descriptor: a folder deeper than PATH_MAX has no path that chdir takes.
    if (::fchdir(folder) != 0) {
        report_start_failure(report, 3);
    }
    if (options.remove_working_folder && ::rmdir(folder_name) != 0) {
        report_start_failure(report, 4);
    }
    if (options.file_size_limit != 0) {
        const auto size = static_cast<rlim_t>(options.file_size_limit);
        const rlimit limit{size, size};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            report_start_failure(report, 5);
        }
    }
#ifdef __linux__
    // Private first, or the empty /proc would be the whole system's.
    if (options.without_proc &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0 ||
         // The program's name stays there, where a sanitizer looks for it.
         ::mkdir("/proc/self", 0755) != 0 || ::symlink(argv[0], "/proc/self/exe") != 0)) {
        report_start_failure(report, 8);
    }
#endif
    if (switch_user &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0)) {
        report_start_failure(report, 6);
    }
    ::execv(argv[0], argv);
    report_start_failure(report, 7);
}

}  // namespace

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

tool_result run_tool(const fs::path& program, const tool_options& options,
                     const fs::path& working_folder, const fs::path& scratch) {
    // Writes to a program that has gone must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    tool_result result;
    const fs::path input_file = scratch / "standard-input";
    const fs::path output_file = scratch / "standard-output";
    const fs::path error_file = scratch / "standard-error";
    const bool conversing = !options.conversation.empty();

    fs::path executable = program;
    const bool switch_user = options.unprivileged && running_as_root();
    if (switch_user) {
        result.start_failure = prepare_for_other_user(program, working_folder, scratch, executable);
        if (!result.start_failure.empty()) {
            return result;
        }
    }

    descriptor input;  // the child's ends
    descriptor output;
    descriptor typed;  // the test's ends
    descriptor screen;
    if (conversing || options.standard_input == input_source::pipe) {
        if (!make_pipe(input, typed)) {
            result.start_failure = "cannot make the standard input pipe";
            return result;
        }
    } else if (options.standard_input == input_source::socket) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            result.start_failure = "cannot make the standard input socket";
            return result;
        }
        input = ends[0];
        typed = ends[1];
    } else if (options.standard_input == input_source::file) {
        write_bytes(input_file, options.input);
        input = ::open(input_file.c_str(), O_RDONLY | O_CLOEXEC);
    } else if (options.standard_input == input_source::null_device) {
        input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (conversing) {
        if (!make_pipe(screen, output)) {
            result.start_failure = "cannot make the standard output pipe";
            return result;
        }
    } else if (options.standard_output == output_target::captured) {
        output = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } else if (options.standard_output == output_target::path) {
        output =
            ::open(options.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } else if (options.standard_output == output_target::broken_pipe) {
        if (!make_pipe(screen, output)) {
            result.start_failure = "cannot make the standard output pipe";
            return result;
        }
        screen.close();
    }
    const descriptor errors(
        ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const bool input_wanted = conversing || options.standard_input != input_source::closed;
    const bool output_wanted = conversing || options.standard_output != output_target::closed;
    if ((input_wanted && input.get() < 0) || (output_wanted && output.get() < 0) ||
        errors.get() < 0) {
        result.start_failure =
            std::string("cannot open the standard streams: ") + std::strerror(errno);
        return result;
    }
    descriptor report_read;
    descriptor report_write;
    if (!make_pipe(report_read, report_write)) {
        result.start_failure = "cannot make the start report pipe";
        return result;
    }

    std::vector<std::string> words = options.launcher;
#ifdef BRISOL_EMULATOR
    // The tool is built for another processor; the host's programs (objcopy) run as they are.
    if (program == tool) {
        words.insert(words.end(), {BRISOL_EMULATOR});
    }
#endif
    words.push_back(executable.string());
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const descriptor folder(::open(working_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        result.start_failure =
            "cannot open the working folder: " + std::string(std::strerror(errno));
        return result;
    }
    // Only a folder that is to be removed needs its whole name, and it is never a deep one.
    const std::string folder_name =
        options.remove_working_folder ? fs::absolute(working_folder).string() : std::string();
    if (typed.get() >= 0 && ::fcntl(typed.get(), F_SETFL, O_NONBLOCK) != 0) {
        result.start_failure = "cannot make the standard input pipe non-blocking";
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + options.patience;

    const pid_t child = ::fork();
    if (child < 0) {
        result.start_failure = "cannot fork";
        return result;
    }
    if (child == 0) {
        start_child(argv.data(), options, input.get(), output.get(), errors.get(), folder.get(),
                    folder_name.c_str(), switch_user, report_write.get());
    }
    input.close();
    output.close();
    report_write.close();
    start_report failure{};
    ssize_t count = 0;
    do {
        count = ::read(report_read.get(), &failure, sizeof failure);
    } while (count < 0 && errno == EINTR);
    if (count == static_cast<ssize_t>(sizeof failure)) {
        result.start_failure = std::string("cannot ") + start_steps[failure.step] + ": " +
                               std::strerror(failure.error);
    }

    if (result.start_failure.empty() && conversing) {
        for (const conversation_step& step : options.conversation) {
            if (!read_until(screen.get(), result.output, step.awaited, deadline)) {
                result.stalled = step.awaited;
                break;
            }
            if (step.action) {
                step.action();
            }
            write_all(typed.get(), step.typed, deadline);
        }
        // The keyboard stays open: the program must finish with what it was given.
        if (result.stalled.empty() && !read_until(screen.get(), result.output, "", deadline)) {
            result.stalled = "the end of the output";
        }
        if (!result.stalled.empty()) {
            ::kill(child, SIGKILL);
        }
    } else if (result.start_failure.empty() && typed.get() >= 0) {
        write_all(typed.get(), options.input, deadline);
        typed.close();
    }
    if (result.start_failure.empty() && result.stalled.empty() && options.while_running) {
        options.while_running(static_cast<int>(child));
    }
    typed.close();
    screen.close();

    int status = 0;
    rusage usage{};
    if (!wait_for(child, deadline, status, usage) && result.stalled.empty()) {
        result.stalled = "the end of the run";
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
    if (!conversing && options.standard_output == output_target::captured) {
        result.output = read_bytes(output_file);
    }
    result.error_output = read_bytes(error_file);
    return result;
}

#endif

void ToolTest::SetUp() {
    std::random_device entropy;
    for (;;) {
        scratch_ = fs::temp_directory_path() / ("brisol-test-" + std::to_string(entropy()));
        if (fs::create_directory(scratch_)) {
            break;
        }
    }
    work_ = scratch_ / "work";
    fs::create_directory(work_);
    previous_folder_ = fs::current_path();
    fs::current_path(work_);
}

void ToolTest::TearDown() {
    fs::current_path(previous_folder_);
    std::error_code error;
    // Some tests take away the write permission of a folder; give it back so it can go.
    for (auto entry = fs::recursive_directory_iterator(scratch_, error);
         entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        if (entry->is_directory(error) && !entry->is_symlink(error)) {
            fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
    }
    fs::remove_all(scratch_, error);
}

tool_result ToolTest::run(const tool_options& options, int ending_signal) {
    tool_result result = run_tool(tool, options, work_, scratch_);
    EXPECT_EQ(result.start_failure, "") << "brisol did not start";
    if (!result.stalled.empty()) {
        ADD_FAILURE() << "brisol had not got to \"" << result.stalled
                      << "\" when its time ran out; its output so far: \"" << result.output << '"';
    } else {
        EXPECT_EQ(result.signal, ending_signal) << "brisol was ended by signal " << result.signal;
    }
    EXPECT_EQ(result.error_output, "") << "brisol wrote to standard error";
    return result;
}

}  // namespace brisol_test
