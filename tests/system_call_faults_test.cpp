// The program's dialogue over this system's real file layer, run in this process, with each of
// the system calls a run makes failing in turn (system_call_faults.hpp): whatever fails, the run
// either succeeds with every byte right, or reports a failure with status 1 and leaves the
// original whole and nothing beside it; an interrupted or short transfer is taken up again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "brisol.hpp"
#include "expected_text.hpp"
#include "file_io.hpp"
#include "system_call_faults.hpp"
#include "tool_runner.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace brisol_test {
namespace {

using brisol_test::PrintTo;  // a row printed as its label
using files = std::map<std::string, std::string>;

// The errors each call is failed with: the usual one of a failing disk, the one of a full disk,
// and others a caller may take for something else (try again, another device, another name).
#ifdef _WIN32
const std::vector<unsigned long> planned_errors = {ERROR_ACCESS_DENIED, ERROR_DISK_FULL,
                                                   ERROR_SHARING_VIOLATION, ERROR_FILE_EXISTS};
// The call that takes a name away: where it fails for good, a new file named beside the original
// cannot go again.
const std::string removes_names = "DeleteFileW";
#else
const std::vector<unsigned long> planned_errors = {EIO, ENOSPC, EAGAIN, EXDEV};
const std::string removes_names = "unlinkat";
// An interrupted call moves nothing and is made again.
constexpr unsigned long interrupted = EINTR;
#endif

struct run_result {
    int exit_status;
    std::string console;
    files after;
};

// Standard output sent to a file for one run of the dialogue in this process.
class console_file {
  public:
    explicit console_file(const fs::path& path) : path_(path) {
        std::fflush(stdout);
#ifdef _WIN32
        file_ = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        previous_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
        ::SetStdHandle(STD_OUTPUT_HANDLE, file_);
#else
        previous_ = ::dup(STDOUT_FILENO);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDOUT_FILENO);
        ::close(file);
#endif
    }
    ~console_file() {
#ifdef _WIN32
        ::SetStdHandle(STD_OUTPUT_HANDLE, previous_);
        ::CloseHandle(file_);
#else
        ::dup2(previous_, STDOUT_FILENO);
        ::close(previous_);
#endif
    }
    console_file(const console_file&) = delete;
    console_file& operator=(const console_file&) = delete;

  private:
    fs::path path_;
#ifdef _WIN32
    HANDLE file_;
    HANDLE previous_;
#else
    int previous_;
#endif
};

struct walk_case {
    const char* label;
    std::vector<std::string> arguments;
    // What each name holds, as folder_snapshot shows it: bytes, or "-> " and a link's target.
    files before;
    files written;      // after a run that succeeds
    std::string input;  // the names the messages may give
    std::string output;
    // Planned in every run of the row, the first too: a system that always answers so.
    std::vector<brisol::system_call_fault> always = {};
};

// Longer than the new output, so that an output written over it without being emptied first shows.
const std::string previous_output = ":00000001FF\r\n" + std::string(4 * sample_output.size(), '#');

#ifndef _WIN32
// A link's target longer than a first guess at its length: "./" over and over, then the name.
std::string long_link_to(const std::string& name) {
    std::string target = "-> ";
    while (target.size() < 600) {
        target += "./";
    }
    return target + name;
}
#endif

const walk_case walk_cases[] = {
    {"NewOutput",
     {"in.hex", "out.hex"},
     {{"in.hex", sample_input}, {"out.hex", previous_output}},
     {{"in.hex", sample_input}, {"out.hex", sample_output}},
     "in.hex",
     "out.hex"},
    {"InPlace",
     {"fw.hex", "fw.hex"},
     {{"fw.hex", sample_input}},
     {{"fw.hex", sample_output}},
     "fw.hex",
     "fw.hex"},
    // Outputs large enough to be written behind the filter where the system does that.
    {"LargeNewOutput",
     {"in.hex", "out.hex"},
     {{"in.hex", large_input()}},
     {{"in.hex", large_input()}, {"out.hex", output_of(large_input())}},
     "in.hex",
     "out.hex"},
    {"LargeInPlace",
     {"fw.hex", "fw.hex"},
     {{"fw.hex", large_input()}},
     {{"fw.hex", output_of(large_input())}},
     "fw.hex",
     "fw.hex"},
#ifndef _WIN32
    // An output name that is a symbolic link, followed to the file it names (Windows makes links
    // only with a privilege).
    {"NewOutputThroughALink",
     {"in.hex", "link.hex"},
     {{"in.hex", sample_input},
      {"out.hex", previous_output},
      {"link.hex", long_link_to("out.hex")}},
     {{"in.hex", sample_input}, {"out.hex", sample_output}, {"link.hex", long_link_to("out.hex")}},
     "in.hex",
     "link.hex"},
    {"InPlaceThroughALink",
     {"link.hex", "link.hex"},
     {{"fw.hex", sample_input}, {"link.hex", long_link_to("fw.hex")}},
     {{"fw.hex", sample_output}, {"link.hex", long_link_to("fw.hex")}},
     "link.hex",
     "link.hex"},
#endif
#ifdef RENAME_EXCHANGE
    // A file system where Linux exchanges no names (EINVAL): the old file keeps a second name.
    {"InPlaceWithoutAnExchangeOfNames",
     {"fw.hex", "fw.hex"},
     {{"fw.hex", sample_input}},
     {{"fw.hex", sample_output}},
     "fw.hex",
     "fw.hex",
     {{"renameat2", 1, brisol::call_failure::error, EINVAL}}},
#endif
};

// Names and sizes, for files too large to show.
std::string shown(const files& folder) {
    std::string text;
    for (const auto& [name, bytes] : folder) {
        text += name + " (" + std::to_string(bytes.size()) + " bytes) ";
    }
    return text;
}

class SystemCallFaults : public ToolTest, public ::testing::WithParamInterface<walk_case> {
  protected:
    void TearDown() override {
        brisol::end_system_call_faults();
        ToolTest::TearDown();
    }

    // How many calls of each entry a run without a fault makes, once it is checked.
    std::map<std::string, unsigned> calls_of_a_clean_run() {
        const run_result clean = run_once({});
        EXPECT_EQ(clean.exit_status, 0) << clean.console;
        EXPECT_TRUE(clean.after == GetParam().written) << shown(clean.after);
        std::map<std::string, unsigned> made;
        for (const std::string& call : brisol::system_call_names()) {
            made[call] = brisol::system_calls_made(call);
        }
        return made;
    }

    run_result run_once(const std::vector<brisol::system_call_fault>& faults) {
        for (const auto& [name, bytes] : GetParam().before) {
            if (bytes.starts_with("-> ")) {
                fs::create_symlink(path_of(bytes.substr(3)), path_of(name));
            } else {
                write_bytes(name, bytes);
            }
        }
        const fs::path console = scratch_ / "console.txt";
        int status = 0;
        {
            const console_file redirected(console);
            brisol::reset_system_call_faults();
            for (const brisol::system_call_fault& fault : faults) {
                brisol::plan_system_call_fault(fault);
            }
            for (const brisol::system_call_fault& fault : GetParam().always) {
                if (std::none_of(faults.begin(), faults.end(), [&](const auto& walked) {
                        return walked.call == fault.call && walked.nth == fault.nth;
                    })) {
                    brisol::plan_system_call_fault(fault);
                }
            }
            status = brisol::run_brisol(GetParam().arguments);
        }
        files after;
        for (const auto& [name, bytes] : folder_snapshot(work_)) {
            after[name] = bytes;
        }
        for (const auto& [name, bytes] : after) {
            fs::remove(name);
        }
        return run_result{status, read_bytes(console), after};
    }

    // What a run may end as, whatever failed: done; or a failure reported, with status 1, the
    // original whole and nothing beside it but an output written in part; or either, with what
    // standard output was to show cut short by a failed write to it.
    // The original whole with one more file beside it: the new file, whole, under a name of its
    // own, which a system that takes no name away any more leaves there.
    static bool original_and_new_file(const files& after, const walk_case& c) {
        files rest = after;
        for (const auto& [name, bytes] : c.before) {
            if (!rest.contains(name) || rest.at(name) != bytes) {
                return false;
            }
            rest.erase(name);
        }
        if (rest.size() != 1 || !rest.begin()->first.starts_with(".brisol-")) {
            return false;
        }
        // The file rewritten, which the output name may reach through a link.
        for (const auto& [name, bytes] : c.written) {
            if (bytes != c.before.at(name) && bytes == rest.begin()->second) {
                return true;
            }
        }
        return false;
    }

    void expect_sound(const run_result& result, const std::string& fault, bool names_stay = false) {
        const walk_case& c = GetParam();
        const bool in_place = c.input == c.output;
        if (result.exit_status == 0) {
            EXPECT_EQ(result.console, banner + complete) << fault;
            EXPECT_TRUE(result.after == c.written) << fault << ": " << shown(result.after);
            return;
        }
        EXPECT_EQ(result.exit_status, 1) << fault;
        const std::string open_input = banner + failure(cannot_open_input, c.input);
        const std::string open_output = banner + failure(cannot_open_output, c.output);
        const std::vector<std::string> reports = {open_input, open_output,
                                                  banner + failure(cannot_read_input, c.input),
                                                  banner + failure(cannot_write_output, c.output)};
        bool reported = false;
        bool cut = false;
        for (const std::string& report : reports) {
            reported = reported || result.console == report;
        }
        for (const std::string& shown_text :
             {reports[0], reports[1], reports[2], reports[3], banner + complete}) {
            cut = cut || (!reported && shown_text.starts_with(result.console));
        }
        ASSERT_TRUE(reported || cut) << fault << ": the console shows \"" << result.console << '"';

        files created_empty = c.before;
        created_empty.emplace(c.output, "");
        if (in_place) {
            // The original whole and alone, or, where only standard output failed, the result.
            EXPECT_TRUE(result.after == c.before || (cut && result.after == c.written) ||
                        (names_stay && original_and_new_file(result.after, c)))
                << fault << ": " << shown(result.after);
        } else if (result.console == open_input) {
            EXPECT_TRUE(result.after == c.before) << fault << ": " << shown(result.after);
        } else if (result.console == open_output) {
            // Nothing written; a missing output may have been made before it was refused.
            EXPECT_TRUE(result.after == c.before || result.after == created_empty)
                << fault << ": " << shown(result.after);
        } else {
            // An output written in part: the input whole, nothing else beside them.
            EXPECT_TRUE(result.after.contains(c.input) &&
                        result.after.at(c.input) == c.before.at(c.input))
                << fault;
            EXPECT_LE(result.after.size(), created_empty.size())
                << fault << ": " << shown(result.after);
        }
    }
};

TEST_P(SystemCallFaults, EveryFailingCallEndsSoundly) {
    unsigned walked = 0;
    for (const auto& [call, count] : calls_of_a_clean_run()) {
        for (unsigned nth = 1; nth <= count; ++nth) {
            for (const unsigned long error : planned_errors) {
                const run_result result =
                    run_once({{call, nth, brisol::call_failure::error, error}});
                expect_sound(result, call + " #" + std::to_string(nth) + " failing with error " +
                                         std::to_string(error));
                ++walked;
            }
        }
    }
    EXPECT_GT(walked, 0u) << "the run made no system call through the table";
}

// A system that goes on failing once it has failed, as a disk gone bad or a share gone away
// does: a layer that takes one failed check for an answer must not be let through by the next.
TEST_P(SystemCallFaults, CallsFailingFromOneOnEndSoundly) {
    for (const auto& [call, count] : calls_of_a_clean_run()) {
        for (unsigned nth = 1; nth <= count; ++nth) {
            std::vector<brisol::system_call_fault> plan;
            // A failing run may make more calls than the clean one, on its way out.
            for (unsigned later = nth; later <= count + 16; ++later) {
                plan.push_back({call, later, brisol::call_failure::error, planned_errors[0]});
            }
            expect_sound(run_once(plan), call + " failing from #" + std::to_string(nth) + " on",
                         call == removes_names);
        }
    }
}

// A transfer that moves fewer bytes than asked, or (on POSIX) is interrupted, is made again.
TEST_P(SystemCallFaults, ShortAndInterruptedTransfersAreTakenUpAgain) {
    run_once({});
    for (const std::string& call : brisol::system_call_names()) {
        if (!brisol::system_call_moves_bytes(call)) {
            continue;
        }
        const unsigned count = brisol::system_calls_made(call);
        for (unsigned nth = 1; nth <= count; ++nth) {
            std::vector<std::vector<brisol::system_call_fault>> plans = {
                {{call, nth, brisol::call_failure::short_transfer}}};
#ifndef _WIN32
            plans.push_back({{call, nth, brisol::call_failure::error, interrupted}});
#endif
            for (const auto& plan : plans) {
                const run_result result = run_once(plan);
                const std::string fault =
                    call + " #" + std::to_string(nth) +
                    (plan[0].failure == brisol::call_failure::short_transfer ? " short"
                                                                             : " interrupted");
                EXPECT_EQ(result.exit_status, 0) << fault << ": " << result.console;
                EXPECT_EQ(result.console, banner + complete) << fault;
                EXPECT_TRUE(result.after == GetParam().written)
                    << fault << ": " << shown(result.after);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, SystemCallFaults, ::testing::ValuesIn(walk_cases), case_label);

#ifdef _WIN32
// An output named as a device, a pipe or the console is related to the input without being
// opened, which open_for_writing then does once: opening a named pipe takes one of the instances
// its server offers, which the output's own open would then find taken, and opening a device may
// start talking to it. Every open of the layer goes through the table, so none is counted.
struct unopened_case {
    const char* label;
    std::string output;
};

const unopened_case unopened_cases[] = {
    {"SerialPort", "COM1"},
    {"AuxiliaryDevice", "aux"},
    {"NullDevice", "NUL"},
    {"Console", "CON"},
    {"ConsoleOutput", "CONOUT$"},
    {"PipeByDevicePrefix", "\\\\.\\pipe\\brisol-unopened"},
    {"PipeByVerbatimPrefix", "\\\\?\\pipe\\brisol-unopened"},
    {"PipeByObjectManagerPrefix", "\\??\\pipe\\brisol-unopened"},
};

class UnopenedOutput : public ToolTest, public ::testing::WithParamInterface<unopened_case> {
  protected:
    void TearDown() override {
        brisol::end_system_call_faults();
        ToolTest::TearDown();
    }
};

TEST_P(UnopenedOutput, IsRelatedWithoutAnOpen) {
    write_bytes("in.hex", sample_input);
    write_bytes("console.txt", "");
    brisol::file_handle input;
    brisol::file_handle console;
    ASSERT_TRUE(open_for_reading(brisol::make_file_name("in.hex"), input));
    ASSERT_TRUE(open_for_reading(brisol::make_file_name("console.txt"), console));
    brisol::reset_system_call_faults();

    EXPECT_EQ(relate_output(input, brisol::make_file_name("in.hex"),
                            brisol::make_file_name(GetParam().output), console),
              brisol::output_relation::other_file);
    EXPECT_EQ(brisol::system_calls_made("CreateFileW"), 0u);
    EXPECT_EQ(brisol::system_calls_made("NtCreateFile"), 0u);
    brisol::end_system_call_faults();
    close_file(input);
    close_file(console);
}

INSTANTIATE_TEST_SUITE_P(, UnopenedOutput, ::testing::ValuesIn(unopened_cases), case_label);
#endif

}  // namespace
}  // namespace brisol_test
