// The program's dialogue on the file layer over memory, with a fault planned at each point where
// a run can fail: the console text, the exit status and the files left afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "brisol.hpp"
#include "case_label.hpp"
#include "expected_text.hpp"
#include "faults.hpp"
#include "file_io.hpp"
#include "memory_files.hpp"

namespace brisol_test {
namespace {

using brisol::memory_call;
using brisol::memory_faults;
using brisol::memory_files;
using brisol_test::PrintTo;

using files = std::map<std::string, std::string>;

struct run_result {
    std::string console;
    int exit_status;
    files after;
};

struct planned_fault {
    memory_call kind;
    unsigned nth;
};

struct fault_case {
    const char* label;
    std::vector<planned_fault> faults;
    std::string console;
    int exit_status;
    files after;
};

const std::string previous_output = ":00000001FF\r\nprevious output\r\n";

class DialogueFaults : public ::testing::Test {
  protected:
    // A run on `before`, with the faults planned; afterwards no file may be open.
    static run_result run(const std::vector<std::string>& arguments, const files& before,
                          const std::vector<planned_fault>& faults = {},
                          const std::string& typed = "") {
        memory_files() = brisol::memory_system{before, typed, {}, {}};
        memory_faults() = brisol::memory_fault_plan{};
        for (const planned_fault& fault : faults) {
            memory_faults().plan_fault(fault.kind, fault.nth);
        }
        const int status = brisol::run_brisol(arguments);
        EXPECT_TRUE(memory_files().open_files.empty()) << "a file is left open";
        return run_result{memory_files().standard_output, status, memory_files().files};
    }
};

// A table walks every call of a run when it plans each one, alone, in some row.
template <std::size_t size>
void expect_every_call_walked(const fault_case (&table)[size]) {
    for (const memory_call kind :
         {memory_call::open, memory_call::read, memory_call::write, memory_call::close,
          memory_call::commit, memory_call::abandon, memory_call::change}) {
        std::vector<unsigned> walked;
        for (const fault_case& c : table) {
            if (c.faults.size() == 1 && c.faults[0].kind == kind) {
                walked.push_back(c.faults[0].nth);
            }
        }
        std::sort(walked.begin(), walked.end());
        std::vector<unsigned> made;
        for (unsigned n = 1; n <= memory_faults().made(kind); ++n) {
            made.push_back(n);
        }
        EXPECT_EQ(walked, made) << "calls of kind " << static_cast<int>(kind);
    }
}

class PlannedFaults : public DialogueFaults, public ::testing::WithParamInterface<fault_case> {
  protected:
    void expect_planned_outcome(const std::vector<std::string>& arguments, const files& before) {
        const fault_case& c = GetParam();
        const run_result result = run(arguments, before, c.faults);
        EXPECT_EQ(result.console, c.console);
        EXPECT_EQ(result.exit_status, c.exit_status);
        EXPECT_EQ(result.after, c.after);
    }
};

const std::string completion_line = "*** Brisol check complete ***\r\n";

// ---------------------------------------------------------------------------------------------
// IN.HEX rewritten to OUT.HEX, which holds an earlier output. The calls, in order: write the
// banner; open IN.HEX, open OUT.HEX; read IN.HEX and read its end; write OUT.HEX; close OUT.HEX,
// close IN.HEX; write the completion line, write the final line end.

const files new_output_before = {{"IN.HEX", sample_input}, {"OUT.HEX", previous_output}};
const files new_output_written = {{"IN.HEX", sample_input}, {"OUT.HEX", sample_output}};
const files new_output_emptied = {{"IN.HEX", sample_input}, {"OUT.HEX", ""}};

const fault_case new_output_cases[] = {
    {"OpenInput",
     {{memory_call::open, 1}},
     banner + failure(cannot_open_input, "IN.HEX"),
     1,
     new_output_before},
    {"OpenOutput",
     {{memory_call::open, 2}},
     banner + failure(cannot_open_output, "OUT.HEX"),
     1,
     new_output_before},
    {"ReadInput",
     {{memory_call::read, 1}},
     banner + failure(cannot_read_input, "IN.HEX"),
     1,
     new_output_emptied},
    {"ReadInputsEnd",
     {{memory_call::read, 2}},
     banner + failure(cannot_read_input, "IN.HEX"),
     1,
     new_output_written},
    {"WriteBanner", {{memory_call::write, 1}}, "", 1, new_output_written},
    {"WriteOutput",
     {{memory_call::write, 2}},
     banner + failure(cannot_write_output, "OUT.HEX"),
     1,
     new_output_emptied},
    {"WriteCompletionLine", {{memory_call::write, 3}}, banner, 1, new_output_written},
    {"WriteFinalLineEnd",
     {{memory_call::write, 4}},
     banner + completion_line,
     1,
     new_output_written},
    {"CloseOutput",
     {{memory_call::close, 1}},
     banner + failure(cannot_write_output, "OUT.HEX"),
     1,
     new_output_written},
    // Nothing is lost when the input, read to its end, does not close.
    {"CloseInput", {{memory_call::close, 2}}, banner + complete, 0, new_output_written},
    // The first failure is the one reported.
    {"ReadAndWriteOutput",
     {{memory_call::read, 2}, {memory_call::write, 2}},
     banner + failure(cannot_read_input, "IN.HEX"),
     1,
     new_output_emptied},
    {"ReadAndCloseOutput",
     {{memory_call::read, 1}, {memory_call::close, 1}},
     banner + failure(cannot_read_input, "IN.HEX"),
     1,
     new_output_emptied},
    {"WriteAndCloseOutput",
     {{memory_call::write, 2}, {memory_call::close, 1}},
     banner + failure(cannot_write_output, "OUT.HEX"),
     1,
     new_output_emptied},
};

class NewOutputFaults : public PlannedFaults {};

TEST_P(NewOutputFaults, AreReportedAsTheyHappen) {
    expect_planned_outcome({"IN.HEX", "OUT.HEX"}, new_output_before);
}

INSTANTIATE_TEST_SUITE_P(, NewOutputFaults, ::testing::ValuesIn(new_output_cases), case_label);

TEST_F(DialogueFaults, NewOutputTableWalksEveryCall) {
    const run_result result = run({"IN.HEX", "OUT.HEX"}, new_output_before);
    ASSERT_EQ(result.console, banner + complete);
    ASSERT_EQ(result.after, new_output_written);
    expect_every_call_walked(new_output_cases);
}

// ---------------------------------------------------------------------------------------------
// FW.HEX rewritten in place. The calls, in order: write the banner; open FW.HEX, open its new
// file; read FW.HEX and read its end; write the new file; at the commit, close FW.HEX, a change
// of it by another program (none unless planned) and the commit itself; write the completion
// line, write the final line end. The new file is FW.HEX.new until it is committed.

const files in_place_before = {{"FW.HEX", sample_input}};
const files in_place_written = {{"FW.HEX", sample_output}};

const fault_case in_place_cases[] = {
    {"OpenInput",
     {{memory_call::open, 1}},
     banner + failure(cannot_open_input, "FW.HEX"),
     1,
     in_place_before},
    {"OpenNewFile",
     {{memory_call::open, 2}},
     banner + failure(cannot_open_output, "FW.HEX"),
     1,
     in_place_before},
    {"ReadInput",
     {{memory_call::read, 1}},
     banner + failure(cannot_read_input, "FW.HEX"),
     1,
     in_place_before},
    {"ReadInputsEnd",
     {{memory_call::read, 2}},
     banner + failure(cannot_read_input, "FW.HEX"),
     1,
     in_place_before},
    {"WriteBanner", {{memory_call::write, 1}}, "", 1, in_place_written},
    {"WriteNewFile",
     {{memory_call::write, 2}},
     banner + failure(cannot_write_output, "FW.HEX"),
     1,
     in_place_before},
    {"WriteCompletionLine", {{memory_call::write, 3}}, banner, 1, in_place_written},
    {"WriteFinalLineEnd", {{memory_call::write, 4}}, banner + completion_line, 1, in_place_written},
    {"CloseInput", {{memory_call::close, 1}}, banner + complete, 0, in_place_written},
    {"Commit",
     {{memory_call::commit, 1}},
     banner + failure(cannot_write_output, "FW.HEX"),
     1,
     in_place_before},
    // Another program's change is news of the input, and the old file keeps it.
    {"InputChangedBeforeTheCommit",
     {{memory_call::change, 1}},
     banner + failure(cannot_read_input, "FW.HEX"),
     1,
     {{"FW.HEX", sample_input + brisol::another_programs_change}}},
    // A new file that cannot be removed stays beside the original, which is whole.
    {"ReadAndAbandon",
     {{memory_call::read, 1}, {memory_call::abandon, 1}},
     banner + failure(cannot_read_input, "FW.HEX"),
     1,
     {{"FW.HEX", sample_input}, {"FW.HEX.new", ""}}},
    {"WriteAndAbandon",
     {{memory_call::write, 2}, {memory_call::abandon, 1}},
     banner + failure(cannot_write_output, "FW.HEX"),
     1,
     {{"FW.HEX", sample_input}, {"FW.HEX.new", ""}}},
};

class InPlaceFaults : public PlannedFaults {};

TEST_P(InPlaceFaults, LeaveTheOriginalWhole) {
    expect_planned_outcome({"FW.HEX", "FW.HEX"}, in_place_before);
}

INSTANTIATE_TEST_SUITE_P(, InPlaceFaults, ::testing::ValuesIn(in_place_cases), case_label);

TEST_F(DialogueFaults, InPlaceTableWalksEveryCall) {
    const run_result result = run({"FW.HEX", "FW.HEX"}, in_place_before);
    ASSERT_EQ(result.console, banner + complete);
    ASSERT_EQ(result.after, in_place_written);
    expect_every_call_walked(in_place_cases);
}

// Names and sizes, for files too large to show.
std::string file_sizes(const files& folder) {
    std::string shown;
    for (const auto& [name, bytes] : folder) {
        shown += name + " (" + std::to_string(bytes.size()) + " bytes) ";
    }
    return shown;
}

// An input of several buffers: a read or a write of the new file that fails at any of them
// leaves the original whole and nothing else.
TEST_F(DialogueFaults, InPlaceFailureAtAnyBufferLeavesTheOriginalWhole) {
    std::string large;
    while (large.size() < 3 * brisol::file_buffer_size) {
        large += sample_input;
    }
    const files before = {{"FW.HEX", large}};
    run({"FW.HEX", "FW.HEX"}, before);
    const unsigned reads = memory_faults().made(memory_call::read);
    const unsigned writes = memory_faults().made(memory_call::write);
    ASSERT_GE(reads, 4u);
    // The first write is the banner, the last two are the completion line and the final line end.
    ASSERT_GE(writes, 6u);

    for (unsigned n = 1; n <= reads; ++n) {
        const run_result result = run({"FW.HEX", "FW.HEX"}, before, {{memory_call::read, n}});
        EXPECT_EQ(result.console, banner + failure(cannot_read_input, "FW.HEX")) << "read " << n;
        EXPECT_TRUE(result.after == before) << "read " << n << ": " << file_sizes(result.after);
    }
    for (unsigned n = 2; n <= writes - 2; ++n) {
        const run_result result = run({"FW.HEX", "FW.HEX"}, before, {{memory_call::write, n}});
        EXPECT_EQ(result.console, banner + failure(cannot_write_output, "FW.HEX")) << "write " << n;
        EXPECT_TRUE(result.after == before) << "write " << n << ": " << file_sizes(result.after);
    }
}

// Names typed on standard input, which is read a byte at a time: what follows the character that
// ends the second name stays unread, and an input that fails at once gives two empty names.
TEST_F(DialogueFaults, TypedNamesLeaveTheRestOfStandardInput) {
    const run_result result = run({}, new_output_before, {}, "IN.HEX OUT.HEX\n:00000001FF\r\n");
    EXPECT_EQ(result.console, banner + prompts + complete);
    EXPECT_EQ(result.after, new_output_written);
    EXPECT_EQ(memory_files().standard_input, ":00000001FF\r\n");
}

TEST_F(DialogueFaults, FailedStandardInputGivesEmptyNames) {
    const run_result result =
        run({}, new_output_before, {{memory_call::read, 1}}, "IN.HEX OUT.HEX\r\n");
    EXPECT_EQ(result.console, banner + prompts + failure(cannot_open_input, ""));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.after, new_output_before);
}

}  // namespace
}  // namespace brisol_test
