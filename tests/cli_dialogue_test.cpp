// The console dialogue of the real executable: banner, names from the command line or from the
// prompts, messages and exit status, byte for byte; a console that cannot be written; names
// that a shell passes through unchanged.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "expected_text.hpp"
#include "tool_runner.hpp"

namespace brisol_test {
namespace {

using brisol_test::PrintTo;

using namespace std::string_literals;

const std::string previous_output = ":00000001FF\r\nprevious output\r\n";

struct dialogue_case {
    const char* label;
    std::vector<std::string> arguments{};
    std::string standard_input{};
    input_source source = input_source::pipe;
    std::optional<std::string> output_before{};  // out.hex before the run, if it exists
    std::string expected;                        // standard output after the banner
    int exit_status;
    bool output_written;  // out.hex holds the rewritten records afterwards
};

// in.hex holds the sample; missing.hex, other.hex and extra never exist. Where the names are
// prompted for, the arguments name the other file, so a tool that used them would be seen.
// Lines that end in CR LF on standard input and on standard output, byte for byte, also show
// that the C runtime on Windows does not translate the standard streams as text.
const dialogue_case dialogue_cases[] = {
    {.label = "ArgumentsInputPresent",
     .arguments = {"in.hex", "out.hex"},
     .output_before = previous_output,
     .expected = complete,
     .exit_status = 0,
     .output_written = true},
    {.label = "ArgumentsInputPresentNewOutput",
     .arguments = {"in.hex", "out.hex"},
     .expected = complete,
     .exit_status = 0,
     .output_written = true},
    {.label = "ArgumentsInputMissing",
     .arguments = {"missing.hex", "out.hex"},
     .output_before = previous_output,
     .expected = failure(cannot_open_input, "missing.hex"),
     .exit_status = 1,
     .output_written = false},
    {.label = "ArgumentsInputMissingNoOutput",
     .arguments = {"missing.hex", "out.hex"},
     .expected = failure(cannot_open_input, "missing.hex"),
     .exit_status = 1,
     .output_written = false},
    {.label = "ArgumentsStandardInputUnread",
     .arguments = {"in.hex", "out.hex"},
     .standard_input = "missing.hex other.hex\n",
     .expected = complete,
     .exit_status = 0,
     .output_written = true},
    {.label = "ArgumentsStandardInputClosed",
     .arguments = {"in.hex", "out.hex"},
     .source = input_source::closed,
     .expected = complete,
     .exit_status = 0,
     .output_written = true},

    {.label = "PromptNoArguments",
     .standard_input = "in.hex\nout.hex\n",
     .output_before = previous_output,
     .expected = prompts + complete,
     .exit_status = 0,
     .output_written = true},
    {.label = "PromptNoArgumentsInputMissing",
     .standard_input = "missing.hex\nout.hex\n",
     .output_before = previous_output,
     .expected = prompts + failure(cannot_open_input, "missing.hex"),
     .exit_status = 1,
     .output_written = false},
    {.label = "PromptOneArgument",
     .arguments = {"missing.hex"},
     .standard_input = "in.hex\nout.hex\n",
     .expected = prompts + complete,
     .exit_status = 0,
     .output_written = true},
    {.label = "PromptOneArgumentInputMissing",
     .arguments = {"in.hex"},
     .standard_input = "missing.hex\nout.hex\n",
     .expected = prompts + failure(cannot_open_input, "missing.hex"),
     .exit_status = 1,
     .output_written = false},
    {.label = "PromptThreeArguments",
     .arguments = {"missing.hex", "other.hex", "extra"},
     .standard_input = "in.hex\nout.hex\n",
     .output_before = previous_output,
     .expected = prompts + complete,
     .exit_status = 0,
     .output_written = true},
    {.label = "PromptThreeArgumentsInputMissing",
     .arguments = {"in.hex", "other.hex", "extra"},
     .standard_input = "missing.hex\nout.hex\n",
     .expected = prompts + failure(cannot_open_input, "missing.hex"),
     .exit_status = 1,
     .output_written = false},

    {.label = "BothNamesOnOneLine",
     .standard_input = "in.hex out.hex\n",
     .expected = prompts + complete,
     .exit_status = 0,
     .output_written = true},
    {.label = "NamesAreTheFirstTwoWordsOfAFile",
     .standard_input = "  \tin.hex \t out.hex other.hex\nextra\n",
     .source = input_source::file,
     .output_before = previous_output,
     .expected = prompts + complete,
     .exit_status = 0,
     .output_written = true},
    {.label = "NamesOnCrLfLines",
     .standard_input = "in.hex\r\nout.hex\r\n",
     .source = input_source::file,
     .expected = prompts + complete,
     .exit_status = 0,
     .output_written = true},
    {.label = "EndOfInputEndsTheSecondName",
     .standard_input = "in.hex out.hex",
     .expected = prompts + complete,
     .exit_status = 0,
     .output_written = true},
#ifndef _WIN32
    // The names leave the rest of the pipe, the records, to the input file read through it.
    {.label = "RecordsAfterTheNamesOnOnePipe",
     .standard_input = "/dev/stdin out.hex\n" + sample_input,
     .expected = prompts + complete,
     .exit_status = 0,
     .output_written = true},
#endif
    {.label = "InputEndsBeforeTheFirstName",
     .output_before = previous_output,
     .expected = prompts + failure(cannot_open_input, ""),
     .exit_status = 1,
     .output_written = false},
    {.label = "InputIsClosed",
     .source = input_source::closed,
     .output_before = previous_output,
     .expected = prompts + failure(cannot_open_input, ""),
     .exit_status = 1,
     .output_written = false},
    {.label = "InputHoldsOnlyWhiteSpace",
     .standard_input = " \t\n\v\f\r\n",
     .source = input_source::file,
     .output_before = previous_output,
     .expected = prompts + failure(cannot_open_input, ""),
     .exit_status = 1,
     .output_written = false},
    {.label = "InputEndsBeforeTheSecondName",
     .standard_input = "in.hex\n",
     .output_before = previous_output,
     .expected = prompts + failure(cannot_open_output, ""),
     .exit_status = 1,
     .output_written = false},
    {.label = "ZeroByteEndsTheInput",
     .standard_input = "in.hex\0 out.hex\n"s,
     .source = input_source::file,
     .output_before = previous_output,
     .expected = prompts + failure(cannot_open_output, ""),
     .exit_status = 1,
     .output_written = false},
    {.label = "CtrlZEndsTheInput",
     .standard_input = "in.hex\x1a out.hex\n",
     .source = input_source::file,
     .output_before = previous_output,
     .expected = prompts + failure(cannot_open_output, ""),
     .exit_status = 1,
     .output_written = false},
};

class Dialogue : public ToolTest, public ::testing::WithParamInterface<dialogue_case> {};

TEST_P(Dialogue, PrintsTheDialogueAndWritesOnlyTheOutput) {
    const dialogue_case& c = GetParam();
    const tool_options options{
        .arguments = c.arguments, .input = c.standard_input, .standard_input = c.source};
    if (const auto reason = unsupported(options)) {
        GTEST_SKIP() << *reason;
    }
    write_bytes("in.hex", sample_input);
    if (c.output_before) {
        write_bytes("out.hex", *c.output_before);
    }

    const tool_result result = run(options);

    EXPECT_EQ(result.output, banner + c.expected);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(read_bytes("in.hex"), sample_input);
    std::set<std::string> expected_entries{"in.hex"};
    if (c.output_written) {
        EXPECT_EQ(read_bytes("out.hex"), sample_output);
        expected_entries.insert("out.hex");
    } else if (c.output_before) {
        EXPECT_EQ(read_bytes("out.hex"), *c.output_before);
        expected_entries.insert("out.hex");
    }
    EXPECT_EQ(folder_entries("."), expected_entries);
}

INSTANTIATE_TEST_SUITE_P(, Dialogue, ::testing::ValuesIn(dialogue_cases), case_label);

// A name is used whole, however long, as an argument or as a prompted word.
class LongName : public ToolTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(LongName, IsUsedWhole) {
    const int length = std::get<0>(GetParam());
    const bool by_prompt = std::get<1>(GetParam());
    const auto name = [length](char letter) {
        return std::string(static_cast<std::size_t>(length) - 4, letter) + ".hex";
    };
    const std::string input = name('i');
    const std::string output = name('o');
    const std::string missing = name('m');
    write_bytes(input, sample_input);
    const auto run_with = [&](const std::string& input_name) {
        return by_prompt ? run({.input = input_name + " " + output + "\n"})
                         : run({.arguments = {input_name, output}});
    };
    const std::string dialogue_start = banner + (by_prompt ? prompts : "");

    const tool_result failed = run_with(missing);
    EXPECT_EQ(failed.output, dialogue_start + failure(cannot_open_input, missing));
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_EQ(folder_entries("."), std::set<std::string>{input});

    const tool_result done = run_with(input);
    EXPECT_EQ(done.output, dialogue_start + complete);
    EXPECT_EQ(done.exit_status, 0);
    EXPECT_EQ(read_bytes(output), sample_output);
    EXPECT_EQ(folder_entries("."), (std::set<std::string>{input, output}));
}

INSTANTIATE_TEST_SUITE_P(, LongName,
                         ::testing::Combine(::testing::Values(11, 12, 40, 200), ::testing::Bool()),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "Characters" +
                                    (std::get<1>(info.param) ? "Prompted" : "Arguments");
                         });

// The tool talking to a program through pipes on both standard streams: each prompt must be
// visible before the tool waits for its answer, and a line holding both names must be enough.
struct conversation_case {
    const char* label;
    std::vector<conversation_step> steps;
};

const conversation_case conversation_cases[] = {
    {"OneNamePerLine", {{banner + input_prompt, "in.hex\n"}, {output_prompt, "out.hex\n"}}},
    {"BothNamesOnOneLine", {{banner + input_prompt, "in.hex out.hex\n"}}},
};

class Conversation : public ToolTest, public ::testing::WithParamInterface<conversation_case> {};

TEST_P(Conversation, PromptsBeforeWaitingAndNeedsNoMoreInput) {
    write_bytes("in.hex", sample_input);

    const tool_result result = run({.conversation = GetParam().steps});

    if (!result.stalled.empty()) {
        return;  // reported by run, with the output so far
    }
    EXPECT_EQ(result.output, banner + prompts + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_bytes("out.hex"), sample_output);
}

INSTANTIATE_TEST_SUITE_P(, Conversation, ::testing::ValuesIn(conversation_cases), case_label);

// The output file is complete, but the report could not be shown: that is not a success. A
// pipe that nobody reads must fail the writes, not end the tool by a signal.
class UnwritableStandardOutput : public ToolTest,
                                 public ::testing::WithParamInterface<output_target> {};

TEST_P(UnwritableStandardOutput, FailsTheRunAndKeepsTheOutputFileWhole) {
    tool_options options{.arguments = {"in.hex", "out.hex"}, .standard_output = GetParam()};
    if (GetParam() == output_target::path) {
        const std::optional<std::string> device = full_device();
        if (!device) {
            GTEST_SKIP() << "no device that is always full here";
        }
        options.output_path = *device;
    }
    if (const auto reason = unsupported(options)) {
        GTEST_SKIP() << *reason;
    }
    write_bytes("in.hex", sample_input);

    EXPECT_EQ(run(options).exit_status, 1);
    EXPECT_EQ(folder_snapshot("."), (std::map<std::string, std::string>{
                                        {"in.hex", sample_input}, {"out.hex", sample_output}}));
}

INSTANTIATE_TEST_SUITE_P(, UnwritableStandardOutput,
                         ::testing::Values(output_target::closed, output_target::path,
                                           output_target::broken_pipe),
                         [](const auto& info) {
                             switch (info.param) {
                                 case output_target::closed:
                                     return std::string("Closed");
                                 case output_target::path:
                                     return std::string("FullDevice");
                                 default:
                                     return std::string("PipeWithoutReader");
                             }
                         });

// Names as a shell passes them: blanks, leading dashes and any bytes are part of the name.
struct names_case {
    const char* label;
    std::string input;
    std::string output;
    bool utf8;  // Windows takes names as UTF-16, which only UTF-8 bytes can be made into
};

const names_case names_cases[] = {
    {"Blanks", "my board.hex", "fixed board .hex", true},
    {"LeadingDash", "-in.hex", "--out.hex", true},
    {"LoneDash", "-", "-o", true},
    {"NotUtf8", "\xFF\xFE.hex", "caf\xE9 \xC3(.hex", false},
    // Greek and CJK letters: none of them is in code page 1252, or in any other single-byte one.
    {"OutsideTheAnsiCodePage", "Ωμέγα_固件.hex", "out-Ωμέγα_固件.hex", true},
};

class Names : public ToolTest, public ::testing::WithParamInterface<names_case> {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
#ifdef _WIN32
        if (!GetParam().utf8) {
            GTEST_SKIP() << "Windows names are UTF-16, and these bytes are not UTF-8";
        }
#endif
    }
};

TEST_P(Names, AreUsedAsGiven) {
    const names_case& names = GetParam();
    write_bytes(path_of(names.input), sample_input);

    const tool_result result = run({.arguments = {names.input, names.output}});

    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder_snapshot("."),
              (std::map<std::string, std::string>{{names.input, sample_input},
                                                  {names.output, sample_output}}));
}

TEST_P(Names, MissingInputIsNamedByteForByte) {
    const names_case& names = GetParam();

    const tool_result result = run({.arguments = {names.input, names.output}});

    EXPECT_EQ(result.output, banner + failure(cannot_open_input, names.input));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_entries("."), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(, Names, ::testing::ValuesIn(names_cases), case_label);

}  // namespace
}  // namespace brisol_test
