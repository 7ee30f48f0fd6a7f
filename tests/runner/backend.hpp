// What the test runner needs of the system it starts programs on, with one implementation per
// system (posix.cpp, windows.cpp). The runner (tool_runner.cpp) decides which streams a run
// gets, talks to the program, and collects the result; a backend opens the streams, starts the
// program, moves bytes through a pipe until a deadline, waits for the end and kills.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool_runner.hpp"

namespace brisol_test::backend {

using deadline = std::chrono::steady_clock::time_point;

// A descriptor or a HANDLE, closed when it goes.
class native_handle {
  public:
    static constexpr std::intptr_t none = -1;

    native_handle() = default;
    explicit native_handle(std::intptr_t value) : value_(value) {}
    native_handle(native_handle&& other) noexcept : value_(std::exchange(other.value_, none)) {}
    native_handle& operator=(native_handle&& other) noexcept {
        if (this != &other) {
            close();
            value_ = std::exchange(other.value_, none);
        }
        return *this;
    }
    ~native_handle() { close(); }

    std::intptr_t get() const { return value_; }
    bool valid() const { return value_ != none; }
    void close();

  private:
    std::intptr_t value_ = none;
};

// The system's words for the last call that failed.
std::string last_error();

// A path's name with '/' between its parts, as folder_snapshot() shows it.
std::string generic_name_of(const fs::path& path);
// How PATH separates its folders, and the file that holds the program `name`.
char path_list_separator();
std::string program_file_name(const std::string& name);
// A device that takes no byte, each write failing as on a full disk, where there is one.
std::string full_device_name();

// A file for the program's standard stream: read, or written (created if missing, emptied).
native_handle open_for_child(const fs::path& name, bool for_writing);
native_handle open_null_device();

// A pipe whose `child_end` the program inherits: it reads from it when `child_reads`, else writes
// into it. No transfer on `own_end` keeps the test waiting past its deadline.
bool make_pipe(native_handle& child_end, native_handle& own_end, bool child_reads);

// A connected pair of sockets in place of the standard input pipe, where the system has them.
bool make_socket(native_handle& child_end, native_handle& own_end);

enum class read_outcome { data, ended, timed_out };

// Appends what the pipe holds to `text`, waiting for it until the deadline.
read_outcome read_some(const native_handle& pipe, std::string& text, deadline until);
// How many of `bytes` the pipe took, waiting for room until the deadline: 0 once the time is up
// or the program has closed its end.
std::size_t write_some(const native_handle& pipe, std::string_view bytes, deadline until);

struct child_process {
    int id = -1;
    native_handle process;  // what the wait is on, where that is not the id
};

// The program's standard streams; one that is not valid stays closed.
struct child_streams {
    const native_handle& input;
    const native_handle& output;
    const native_handle& errors;
};

// Starts `program`, after the words of `launcher` if any, in `working_folder` as `options` ask
// (user, /proc, a folder that is gone), with no file larger than `file_size_limit` bytes where
// the system limits that. Returns why it could not start, or an empty text.
std::string start(const fs::path& program, const std::vector<std::string>& launcher,
                  const tool_options& options, const fs::path& working_folder,
                  const fs::path& scratch, const child_streams& streams,
                  std::uintmax_t file_size_limit, child_process& child);

void kill(const child_process& child);

enum class ending { by_itself, out_of_time, file_too_large };

// Waits until the program ends, killing it at the deadline or, where the system does not limit
// a process's files itself, once a file in `scratch` grows beyond `file_size_limit`. Fills in the
// exit status, signal and peak memory.
ending wait_for(const child_process& child, deadline until, const fs::path& scratch,
                std::uintmax_t file_size_limit, tool_result& result);

}  // namespace brisol_test::backend
