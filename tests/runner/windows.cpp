// The runner's backend on Windows: CreateProcessW with the standard handles; pipes whose end here
// is overlapped, so that a read or a write waits only until the deadline; and a wait that reads
// the peak memory while the program runs and, since Windows limits no file's size for a process,
// ends a program whose files in the scratch folder grow beyond the limit.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "command_line.hpp"
#include "runner/backend.hpp"

namespace brisol_test {

fs::path path_of(const std::string& name) {
    return fs::path(std::u8string(name.begin(), name.end()));
}

std::string name_of(const fs::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

bool running_as_root() {
    return false;
}

std::optional<std::string> unsupported(const tool_options& options) {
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

namespace backend {

namespace {

HANDLE handle_of(const native_handle& handle) {
    return handle.valid() ? reinterpret_cast<HANDLE>(handle.get()) : nullptr;
}

native_handle held(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return native_handle();
    }
    return native_handle(reinterpret_cast<std::intptr_t>(handle));
}

// A day at most: a wait of INFINITE (0xFFFFFFFF) would never end.
DWORD milliseconds_until(deadline until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return static_cast<DWORD>(
        std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 86'400'000));
}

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

enum class transfer_end { done, failed, timed_out };

// Runs one overlapped ReadFile or WriteFile, begun by `begin`, until the deadline; one still
// pending then is cancelled, keeping what it moved before.
template <typename Begin>
transfer_end overlapped_transfer(HANDLE pipe, deadline until, DWORD& count, Begin begin) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        return transfer_end::failed;
    }
    transfer_end end = transfer_end::done;
    if (!begin(overlapped) && ::GetLastError() != ERROR_IO_PENDING) {
        end = transfer_end::failed;
    } else {
        if (::WaitForSingleObject(overlapped.hEvent, milliseconds_until(until)) == WAIT_TIMEOUT) {
            ::CancelIoEx(pipe, &overlapped);
        }
        if (!::GetOverlappedResult(pipe, &overlapped, &count, TRUE)) {
            end = ::GetLastError() == ERROR_OPERATION_ABORTED ? transfer_end::timed_out
                                                              : transfer_end::failed;
        }
    }
    ::CloseHandle(overlapped.hEvent);
    return end;
}

// Whether a file under `folder` has grown beyond `limit` bytes.
bool holds_file_beyond(const fs::path& folder, std::uintmax_t limit) {
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(folder, error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        if (entry->is_regular_file(error) && entry->file_size(error) > limit && !error) {
            return true;
        }
    }
    return false;
}

}  // namespace

void native_handle::close() {
    if (value_ != none) {
        ::CloseHandle(reinterpret_cast<HANDLE>(value_));
    }
    value_ = none;
}

std::string last_error() {
    return "error " + std::to_string(::GetLastError());
}

std::string generic_name_of(const fs::path& path) {
    const std::u8string name = path.generic_u8string();
    return std::string(name.begin(), name.end());
}

char path_list_separator() {
    return ';';
}

std::string program_file_name(const std::string& name) {
    return name + ".exe";
}

std::string full_device_name() {
    // Wine shows the system's /dev/full on its drive Z:; Windows itself has no such device.
    return "Z:\\dev\\full";
}

native_handle open_for_child(const fs::path& name, bool for_writing) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return held(::CreateFileW(name.c_str(), for_writing ? GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                              for_writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
}

native_handle open_null_device() {
    return open_for_child("NUL", false);
}

// A named pipe, since only those take overlapped transfers; its server end is the test's.
bool make_pipe(native_handle& child_end, native_handle& own_end, bool child_reads) {
    static std::atomic<unsigned> pipes_made{0};
    const std::wstring name = L"\\\\.\\pipe\\brisol-test-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++pipes_made);
    const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
    own_end = held(::CreateNamedPipeW(
        name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
        65536, 0, nullptr));
    if (!own_end.valid()) {
        return false;
    }
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    child_end = held(::CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0,
                                   &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return child_end.valid();
}

bool make_socket(native_handle&, native_handle&) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

read_outcome read_some(const native_handle& pipe, std::string& text, deadline until) {
    char buffer[4096];
    DWORD count = 0;
    const transfer_end end =
        overlapped_transfer(handle_of(pipe), until, count, [&](OVERLAPPED& overlapped) {
            return ::ReadFile(handle_of(pipe), buffer, sizeof buffer, nullptr, &overlapped);
        });
    text.append(buffer, count);
    if (count != 0) {
        return read_outcome::data;
    }
    return end == transfer_end::timed_out ? read_outcome::timed_out : read_outcome::ended;
}

std::size_t write_some(const native_handle& pipe, std::string_view bytes, deadline until) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 65536));
    DWORD count = 0;
    overlapped_transfer(handle_of(pipe), until, count, [&](OVERLAPPED& overlapped) {
        return ::WriteFile(handle_of(pipe), bytes.data(), chunk, nullptr, &overlapped);
    });
    return count;
}

std::string start(const fs::path& program, const std::vector<std::string>&,
                  const tool_options& options, const fs::path& working_folder, const fs::path&,
                  const child_streams& streams, std::uintmax_t, child_process& child) {
    const std::wstring program_name = program.wstring();
    std::wstring command = brisol::quoted_argument(program_name);
    for (const std::string& argument : options.arguments) {
        command += L' ' + brisol::quoted_argument(widen(argument));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handle_of(streams.input);
    startup.hStdOutput = handle_of(streams.output);
    startup.hStdError = handle_of(streams.errors);
    PROCESS_INFORMATION process{};
    const std::wstring folder = working_folder.wstring();
    if (!::CreateProcessW(program_name.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          folder.c_str(), &startup, &process)) {
        return "cannot start " + name_of(program) + ": " + last_error();
    }
    ::CloseHandle(process.hThread);
    child.id = static_cast<int>(process.dwProcessId);
    child.process = held(process.hProcess);
    return {};
}

void kill(const child_process& child) {
    ::TerminateProcess(handle_of(child.process), 259);
}

ending wait_for(const child_process& child, deadline until, const fs::path& scratch,
                std::uintmax_t file_size_limit, tool_result& result) {
    const HANDLE process = handle_of(child.process);
    ending end = ending::by_itself;
    auto next_look = std::chrono::steady_clock::now();
    // The peak is read while the program runs: of a process that has ended, Wine tells none.
    do {
        PROCESS_MEMORY_COUNTERS memory{};
        if (::K32GetProcessMemoryInfo(process, &memory, sizeof memory) &&
            memory.PeakWorkingSetSize != 0) {
            result.peak_memory_kib = static_cast<long>(memory.PeakWorkingSetSize / 1024);
        }
        const auto now = std::chrono::steady_clock::now();
        if (end == ending::by_itself && now >= until) {
            end = ending::out_of_time;
            kill(child);
        } else if (end == ending::by_itself && now >= next_look) {
            next_look = now + std::chrono::milliseconds(200);
            if (holds_file_beyond(scratch, file_size_limit)) {
                end = ending::file_too_large;
                kill(child);
            }
        }
    } while (::WaitForSingleObject(process, 20) == WAIT_TIMEOUT);
    DWORD status = 0;
    ::GetExitCodeProcess(process, &status);
    result.exit_status = static_cast<int>(status);
    return end;
}

}  // namespace backend

}  // namespace brisol_test
