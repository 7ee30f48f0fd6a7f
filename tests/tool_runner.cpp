// The portable part of the runner: the files a test reads and writes, and the run itself, whose
// streams, conversation and result are the same on every system; runner/backend.hpp is what a
// system provides for it.
#include "tool_runner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "runner/backend.hpp"

namespace brisol_test {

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
        const std::string name = backend::generic_name_of(entry.path().lexically_relative(folder));
        if (entry.is_symlink()) {
            snapshot[name] = "-> " + backend::generic_name_of(fs::read_symlink(entry.path()));
        } else if (entry.is_directory()) {
            snapshot[name] = "/";
        } else {
            snapshot[name] = read_bytes(entry.path());
        }
    }
    return snapshot;
}

std::optional<fs::path> find_on_path(const std::string& name) {
    const std::string file_name = backend::program_file_name(name);
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, backend::path_list_separator());) {
        std::error_code error;
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / file_name;
        if (fs::is_regular_file(candidate, error)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string> full_device() {
    const std::string name = backend::full_device_name();
    std::ofstream device(path_of(name), std::ios::binary | std::ios::app);
    if (!device.is_open()) {
        return std::nullopt;
    }
    return name;
}

namespace {

// Taken when the tests start, before any of them changes the working folder.
const fs::path tool = fs::absolute(BRISOL_EXECUTABLE);

// No case writes a file near this size; a broken build that writes without end stops here
// instead of filling the disk.
constexpr std::uintmax_t runaway_file_size = std::uintmax_t{1} << 30;

// The program's standard streams, and the ends the test keeps of those that are pipes.
struct run_streams {
    backend::native_handle input;
    backend::native_handle output;
    backend::native_handle errors;
    backend::native_handle typed;   // the program's standard input
    backend::native_handle screen;  // its standard output
};

std::string set_up_streams(const tool_options& options, const fs::path& scratch,
                           run_streams& streams) {
    const bool conversing = !options.conversation.empty();
    if (conversing || options.standard_input == input_source::pipe) {
        if (!backend::make_pipe(streams.input, streams.typed, true)) {
            return "cannot make the standard input pipe: " + backend::last_error();
        }
    } else if (options.standard_input == input_source::socket) {
        if (!backend::make_socket(streams.input, streams.typed)) {
            return "cannot make the standard input socket: " + backend::last_error();
        }
    } else if (options.standard_input == input_source::file) {
        write_bytes(scratch / "standard-input", options.input);
        streams.input = backend::open_for_child(scratch / "standard-input", false);
    } else if (options.standard_input == input_source::null_device) {
        streams.input = backend::open_null_device();
    }
    if (conversing || options.standard_output == output_target::broken_pipe) {
        if (!backend::make_pipe(streams.output, streams.screen, false)) {
            return "cannot make the standard output pipe: " + backend::last_error();
        }
        if (!conversing) {
            streams.screen.close();
        }
    } else if (options.standard_output == output_target::captured) {
        streams.output = backend::open_for_child(scratch / "standard-output", true);
    } else if (options.standard_output == output_target::path) {
        streams.output = backend::open_for_child(path_of(options.output_path), true);
    }
    streams.errors = backend::open_for_child(scratch / "standard-error", true);
    const bool input_wanted = conversing || options.standard_input != input_source::closed;
    const bool output_wanted = conversing || options.standard_output != output_target::closed;
    if ((input_wanted && !streams.input.valid()) || (output_wanted && !streams.output.valid()) ||
        !streams.errors.valid()) {
        return "cannot open the standard streams: " + backend::last_error();
    }
    return {};
}

// The words before the program's name: the case's launcher and, for the tool built for another
// processor, its emulator; the host's programs (objcopy) run as they are.
std::vector<std::string> launcher_of([[maybe_unused]] const fs::path& program,
                                     const tool_options& options) {
    std::vector<std::string> words = options.launcher;
#ifdef BRISOL_EMULATOR
    if (program == tool) {
        words.insert(words.end(), {BRISOL_EMULATOR});
    }
#endif
    return words;
}

// Reads from `pipe` into `text` until it ends with `awaited` (or, for an empty `awaited`, until
// the pipe ends). False when the deadline passes first, or the pipe ends before `awaited`.
bool read_until(const backend::native_handle& pipe, std::string& text, const std::string& awaited,
                backend::deadline until) {
    for (;;) {
        if (!awaited.empty() && text.ends_with(awaited)) {
            return true;
        }
        switch (backend::read_some(pipe, text, until)) {
            case backend::read_outcome::data:
                break;
            case backend::read_outcome::ended:
                return awaited.empty();
            case backend::read_outcome::timed_out:
                return false;
        }
    }
}

// As much as the program takes before the deadline. A program that ends without reading all of
// it breaks the pipe; that is its business.
void write_all(const backend::native_handle& pipe, std::string_view bytes,
               backend::deadline until) {
    while (!bytes.empty()) {
        const std::size_t written = backend::write_some(pipe, bytes, until);
        if (written == 0) {
            return;
        }
        bytes.remove_prefix(written);
    }
}

// Waits for each prompt and types its answer; returns what it still awaited when time ran out.
std::string converse(const std::vector<conversation_step>& conversation, run_streams& streams,
                     backend::deadline until, std::string& transcript) {
    for (const conversation_step& step : conversation) {
        if (!read_until(streams.screen, transcript, step.awaited, until)) {
            return step.awaited;
        }
        if (step.action) {
            step.action();
        }
        write_all(streams.typed, step.typed, until);
    }
    // The keyboard stays open: the program must finish with what it was given.
    if (!read_until(streams.screen, transcript, "", until)) {
        return "the end of the output";
    }
    return {};
}

}  // namespace

tool_result run_tool(const fs::path& program, const tool_options& options,
                     const fs::path& working_folder, const fs::path& scratch) {
    tool_result result;
    if (const auto reason = unsupported(options)) {
        result.start_failure = *reason;
        return result;
    }
    run_streams streams;
    result.start_failure = set_up_streams(options, scratch, streams);
    if (!result.start_failure.empty()) {
        return result;
    }
    const std::uintmax_t file_size_limit =
        options.file_size_limit != 0 ? options.file_size_limit : runaway_file_size;
    const auto deadline = std::chrono::steady_clock::now() + options.patience;
    backend::child_process child;
    result.start_failure =
        backend::start(program, launcher_of(program, options), options, working_folder, scratch,
                       {streams.input, streams.output, streams.errors}, file_size_limit, child);
    // The program has its own copies now; the pipes end when it closes them.
    streams.input.close();
    streams.output.close();
    streams.errors.close();
    if (!result.start_failure.empty()) {
        return result;
    }

    const bool conversing = !options.conversation.empty();
    if (conversing) {
        result.stalled = converse(options.conversation, streams, deadline, result.output);
    } else if (streams.typed.valid()) {
        write_all(streams.typed, options.input, deadline);
        streams.typed.close();
    }
    if (!result.stalled.empty()) {
        backend::kill(child);
    } else if (options.while_running) {
        options.while_running(child.id);
    }
    streams.typed.close();
    streams.screen.close();

    switch (backend::wait_for(child, deadline, scratch, file_size_limit, result)) {
        case backend::ending::by_itself:
            break;
        case backend::ending::out_of_time:
            if (result.stalled.empty()) {
                result.stalled = "the end of the run";
            }
            break;
        case backend::ending::file_too_large:
            result.stalled = "the end of the run, its files within " +
                             std::to_string(file_size_limit) + " bytes";
            break;
    }
    if (!conversing && options.standard_output == output_target::captured) {
        result.output = read_bytes(scratch / "standard-output");
    }
    result.error_output = read_bytes(scratch / "standard-error");
    return result;
}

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
    // A program just ended may hold its files for a moment yet (Windows, Wine).
    std::error_code removal;
    for (int attempt = 0; attempt < 50; ++attempt) {
        fs::remove_all(scratch_, removal);
        if (!fs::exists(scratch_, error)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the scratch folder " << name_of(scratch_)
                  << " stays behind: " << removal.message();
}

namespace {

// Under qemu-user, a program that a signal ends with a core dump (SIGQUIT) has the emulator say
// so on standard error; that line is the emulator's, not the program's.
std::string without_emulator_report([[maybe_unused]] const std::string& error_output,
                                    [[maybe_unused]] int ending_signal) {
#ifdef BRISOL_EMULATOR
    const std::string report = "qemu: uncaught target signal ";
    if (ending_signal != 0 && error_output.starts_with(report) &&
        error_output.find('\n') == error_output.size() - 1) {
        return {};
    }
#endif
    return error_output;
}

// In a coverage build, a program run as another user cannot add its counts to the files gcov
// keeps in the build folder, and its run time says so on standard error, line by line.
std::string without_coverage_reports(const std::string& error_output) {
#ifdef BRISOL_COVERAGE
    std::string kept;
    for (std::size_t start = 0; start < error_output.size();) {
        const std::size_t end = std::min(error_output.find('\n', start), error_output.size() - 1);
        if (error_output.compare(start, 10, "profiling:") != 0) {
            kept.append(error_output, start, end + 1 - start);
        }
        start = end + 1;
    }
    return kept;
#else
    return error_output;
#endif
}

}  // namespace

tool_result ToolTest::run(const tool_options& options, int ending_signal) {
    tool_result result = run_tool(tool, options, work_, scratch_);
    EXPECT_EQ(result.start_failure, "") << "brisol did not start";
    if (!result.stalled.empty()) {
        ADD_FAILURE() << "brisol had not got to \"" << result.stalled
                      << "\" when the runner ended it; its output so far: \"" << result.output
                      << '"';
    } else {
        EXPECT_EQ(result.signal, ending_signal) << "brisol was ended by signal " << result.signal;
    }
    EXPECT_EQ(without_emulator_report(without_coverage_reports(result.error_output), ending_signal),
              "")
        << "brisol wrote to standard error";
    return result;
}

}  // namespace brisol_test
