// The console dialogue of the real executable: banner, names from the command line or from the
// prompts, messages and exit status, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cli_harness.hpp"

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace brisol_test {
namespace {

using namespace std::string_literals;

const std::string open_input = "Couldn't open input file : ";
const std::string open_output = "Couldn't open output file : ";
const std::string previous_output = ":00000001FF\r\nprevious output\r\n";

struct dialogue_case {
    const char* label;
    std::vector<std::string> arguments;
    std::string standard_input;
    input_from source;
    std::optional<std::string> output_before;  // out.hex before the run, if it exists
    std::string expected;                      // standard output after the banner
    int exit_status;
    bool output_written;  // out.hex holds the rewritten records afterwards
};

// in.hex holds the sample; missing.hex, other.hex and extra never exist. Where the names are
// prompted for, the arguments name the other file, so a tool that used them would be seen.
// clang-format off
const dialogue_case dialogue_cases[] = {
    {"ArgumentsInputPresent", {"in.hex", "out.hex"}, "", input_from::pipe, previous_output,
     complete, 0, true},
    {"ArgumentsInputPresentNewOutput", {"in.hex", "out.hex"}, "", input_from::pipe, std::nullopt,
     complete, 0, true},
    {"ArgumentsInputMissing", {"missing.hex", "out.hex"}, "", input_from::pipe, previous_output,
     failure(open_input, "missing.hex"), 1, false},
    {"ArgumentsInputMissingNoOutput", {"missing.hex", "out.hex"}, "", input_from::pipe,
     std::nullopt, failure(open_input, "missing.hex"), 1, false},
    {"ArgumentsStandardInputUnread", {"in.hex", "out.hex"}, "missing.hex other.hex\n",
     input_from::pipe, std::nullopt, complete, 0, true},

    {"PromptNoArguments", {}, "in.hex\nout.hex\n", input_from::pipe, previous_output,
     prompts + complete, 0, true},
    {"PromptNoArgumentsInputMissing", {}, "missing.hex\nout.hex\n", input_from::pipe,
     previous_output, prompts + failure(open_input, "missing.hex"), 1, false},
    {"PromptOneArgument", {"missing.hex"}, "in.hex\nout.hex\n", input_from::pipe, std::nullopt,
     prompts + complete, 0, true},
    {"PromptOneArgumentInputMissing", {"in.hex"}, "missing.hex\nout.hex\n", input_from::pipe,
     std::nullopt, prompts + failure(open_input, "missing.hex"), 1, false},
    {"PromptThreeArguments", {"missing.hex", "other.hex", "extra"}, "in.hex\nout.hex\n",
     input_from::pipe, previous_output, prompts + complete, 0, true},
    {"PromptThreeArgumentsInputMissing", {"in.hex", "other.hex", "extra"},
     "missing.hex\nout.hex\n", input_from::pipe, std::nullopt,
     prompts + failure(open_input, "missing.hex"), 1, false},

    {"BothNamesOnOneLine", {}, "in.hex out.hex\n", input_from::pipe, std::nullopt,
     prompts + complete, 0, true},
    {"NamesAreTheFirstTwoWordsOfAFile", {}, "  \tin.hex \t out.hex other.hex\nextra\n",
     input_from::file, previous_output, prompts + complete, 0, true},
    {"NamesOnCrLfLines", {}, "in.hex\r\nout.hex\r\n", input_from::file, std::nullopt,
     prompts + complete, 0, true},
    {"EndOfInputEndsTheSecondName", {}, "in.hex out.hex", input_from::pipe, std::nullopt,
     prompts + complete, 0, true},
    {"InputEndsBeforeTheFirstName", {}, "", input_from::pipe, previous_output,
     prompts + failure(open_input, ""), 1, false},
    {"InputHoldsOnlyWhiteSpace", {}, " \t\n\v\f\r\n", input_from::file, previous_output,
     prompts + failure(open_input, ""), 1, false},
    {"InputEndsBeforeTheSecondName", {}, "in.hex\n", input_from::pipe, previous_output,
     prompts + failure(open_output, ""), 1, false},
    {"ZeroByteEndsTheInput", {}, "in.hex\0 out.hex\n"s, input_from::file, previous_output,
     prompts + failure(open_output, ""), 1, false},
    {"CtrlZEndsTheInput", {}, "in.hex\x1a out.hex\n", input_from::file, previous_output,
     prompts + failure(open_output, ""), 1, false},
};
// clang-format on

class dialogue : public cli_test, public ::testing::WithParamInterface<dialogue_case> {};

TEST_P(dialogue, PrintsTheDialogueAndWritesOnlyTheOutput) {
    const dialogue_case& c = GetParam();
    write_bytes("in.hex", sample_input);
    if (c.output_before) {
        write_bytes("out.hex", *c.output_before);
    }

    const run_result result = run(c.arguments, c.standard_input, c.source);

    EXPECT_EQ(result.output, banner + c.expected);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.error_output, "");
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

INSTANTIATE_TEST_SUITE_P(cli, dialogue, ::testing::ValuesIn(dialogue_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// A name is used whole, however long, as an argument or as a prompted word.
class long_name : public cli_test, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(long_name, IsUsedWhole) {
    const auto [length, by_prompt] = GetParam();
    const auto name = [length = length](char letter) {
        return std::string(static_cast<std::size_t>(length) - 4, letter) + ".hex";
    };
    const std::string input = name('i');
    const std::string output = name('o');
    const std::string missing = name('m');
    write_bytes(input, sample_input);
    const auto run_with = [&](const std::string& input_name) {
        return by_prompt ? run({}, input_name + " " + output + "\n") : run({input_name, output});
    };
    const std::string dialogue_start = banner + (by_prompt ? prompts : "");

    const run_result failed = run_with(missing);
    EXPECT_EQ(failed.output, dialogue_start + failure(open_input, missing));
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_EQ(folder_entries("."), std::set<std::string>{input});

    const run_result done = run_with(input);
    EXPECT_EQ(done.output, dialogue_start + complete);
    EXPECT_EQ(done.exit_status, 0);
    EXPECT_EQ(read_bytes(output), sample_output);
    EXPECT_EQ(folder_entries("."), (std::set<std::string>{input, output}));
}

INSTANTIATE_TEST_SUITE_P(cli, long_name,
                         ::testing::Combine(::testing::Values(11, 12, 40, 200), ::testing::Bool()),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "Characters" +
                                    (std::get<1>(info.param) ? "Prompted" : "Arguments");
                         });

#ifndef _WIN32

// The tool talking to a program through pipes on both standard streams: each prompt must be
// visible before the tool waits for its answer, and a line holding both names must be enough.
struct conversation_step {
    std::string awaited;  // what the output ends with before anything is typed
    std::string typed;
};

struct conversation_case {
    const char* label;
    std::vector<conversation_step> steps;
};

const conversation_case conversation_cases[] = {
    {"OneNamePerLine",
     {{banner + "Enter input file name  : ", "in.hex\n"},
      {"Enter output file name : ", "out.hex\n"}}},
    {"BothNamesOnOneLine", {{banner + "Enter input file name  : ", "in.hex out.hex\n"}}},
};

constexpr auto patience = std::chrono::seconds(10);

// Reads from `descriptor` into `text` until it ends with `awaited` (or, for an empty `awaited`,
// until the end of the stream). False when the time runs out or the stream ends first.
bool read_until(int descriptor, std::string& text, const std::string& awaited,
                std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (!awaited.empty() && text.ends_with(awaited)) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{descriptor, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count <= 0) {
            return awaited.empty();
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

class conversation : public cli_test, public ::testing::WithParamInterface<conversation_case> {};

TEST_P(conversation, PromptsBeforeWaitingAndNeedsNoMoreInput) {
    ::signal(SIGPIPE, SIG_IGN);
    write_bytes("in.hex", sample_input);
    int keyboard[2];
    int screen[2];
    ASSERT_EQ(::pipe(keyboard), 0);
    ASSERT_EQ(::pipe(screen), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, keyboard[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, screen[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, screen[1], STDERR_FILENO);
    for (const int end : {keyboard[0], keyboard[1], screen[0], screen[1]}) {
        posix_spawn_file_actions_addclose(&actions, end);
    }
    std::string program = BRISOL_EXECUTABLE;
    char* argv[] = {program.data(), nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(keyboard[0]);
    ::close(screen[1]);
    ASSERT_EQ(spawned, 0);

    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string transcript;
    bool on_time = true;
    for (const conversation_step& step : GetParam().steps) {
        on_time = read_until(screen[0], transcript, step.awaited, deadline);
        if (!on_time) {
            ADD_FAILURE() << "no prompt \"" << step.awaited << "\" before the input; so far: \""
                          << transcript << '"';
            break;
        }
        ASSERT_EQ(::write(keyboard[1], step.typed.data(), step.typed.size()),
                  static_cast<ssize_t>(step.typed.size()));
    }
    // The keyboard stays open: the tool must finish with what it was given.
    if (on_time && !read_until(screen[0], transcript, "", deadline)) {
        ADD_FAILURE() << "the tool waits for more input; so far: \"" << transcript << '"';
        on_time = false;
    }
    if (!on_time) {
        ::kill(child, SIGKILL);
    }
    ::close(keyboard[1]);
    ::close(screen[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!on_time) {
        return;
    }
    EXPECT_EQ(transcript, banner + prompts + complete);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_bytes("out.hex"), sample_output);
}

INSTANTIATE_TEST_SUITE_P(cli, conversation, ::testing::ValuesIn(conversation_cases),
                         [](const auto& info) { return std::string(info.param.label); });

#endif

}  // namespace
}  // namespace brisol_test
