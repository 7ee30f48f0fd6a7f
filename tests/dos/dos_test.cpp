// BRISOL.COM under DOSBox. Each test suite is one batch: its cases are set up, DOSBox starts once
// and runs them all, then each test looks at its own case. Where DOS and Linux should agree, the
// native build of the same sources, run on the same files with the same names, is the reference,
// byte for byte: console text, exit status and every file left in the folder. Where DOS differs
// by design (its file system, its attributes, its limits), the expectations are written out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "case_label.hpp"
#include "dos_session.hpp"
#include "expected_text.hpp"
#include "filter_cases.hpp"
#include "tool_runner.hpp"

namespace brisol_dos_test {
namespace {

using brisol_test::banner;
using brisol_test::cannot_open_input;
using brisol_test::cannot_open_output;
using brisol_test::cannot_read_input;
using brisol_test::cannot_write_output;
using brisol_test::case_label;
using brisol_test::complete;
using brisol_test::failure;
using brisol_test::filter_case;
using brisol_test::filter_cases;
using brisol_test::folder_snapshot;
using brisol_test::PrintTo;
using brisol_test::prompts;
using brisol_test::read_bytes;
using brisol_test::sample_input;
using brisol_test::sample_output;
using brisol_test::write_bytes;

using snapshot = std::map<std::string, std::string>;

const std::string previous_output = ":00000001FF\r\nprevious output\r\n";

// The folder of a case: T01, T02, ...
std::string case_folder(std::size_t index) {
    char name[8];
    std::snprintf(name, sizeof name, "T%02zu", index + 1);
    return name;
}

// A batch of cases in one DOSBox session. The suite's prepare() fills the session; a failure
// there fails every test of the suite. Its TEST_F and TEST_P tests, which gtest runs as two
// suites, share the one session, which is removed when the program ends.
template <typename Suite>
class batch : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (session_ || !error_.empty()) {
            return;
        }
        try {
            session_ = std::make_unique<dos_session>();
            Suite::prepare(*session_);
            session_->run();
        } catch (const std::exception& error) {
            error_ = error.what();
        }
    }

    void SetUp() override { ASSERT_EQ(error_, "") << "the DOS batch did not run"; }

    static dos_session& session() { return *session_; }

    static inline std::unique_ptr<dos_session> session_;
    static inline std::string error_;
};

// The files of a snapshot, folders as "/", in `folder`.
void make_files(const fs::path& folder, const snapshot& files) {
    for (const auto& [name, bytes] : files) {
        if (bytes == "/") {
            fs::create_directories(folder / name);
        } else {
            write_bytes(folder / name, bytes);
        }
    }
}

// The native build's run: the same command line, with / for \, in a folder of its own that holds
// the same files.
struct native_run {
    brisol_test::tool_result result;
    snapshot files;
};

std::vector<std::string> native_arguments(const std::string& command_line) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : command_line + ' ') {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
        } else {
            word += c == '\\' ? '/' : c;
        }
    }
    return words;
}

class native_folders {
  public:
    native_folders() : root_(fs::temp_directory_path() / ("brisol-native-" + random_suffix())) {
        fs::create_directories(root_ / "scratch");
    }
    ~native_folders() {
        std::error_code error;
        fs::remove_all(root_, error);
    }

    // Copies `files` (a snapshot, folders as "/") into a new folder and runs the native build
    // there.
    native_run run(const snapshot& files, const std::string& command_line,
                   const std::optional<std::string>& standard_input) {
        const fs::path folder = root_ / std::to_string(++runs_);
        fs::create_directories(folder);
        make_files(folder, files);
        native_run run;
        run.result = brisol_test::run_tool(BRISOL_EXECUTABLE,
                                           {.arguments = native_arguments(command_line),
                                            .input = standard_input.value_or(""),
                                            .standard_input = brisol_test::input_source::file},
                                           folder, root_ / "scratch");
        run.files = folder_snapshot(folder);
        return run;
    }

  private:
    static std::string random_suffix() { return std::to_string(std::random_device()()); }

    fs::path root_;
    int runs_ = 0;
};

// The native build's console text with the names spelt as on DOS.
std::string dos_spelling(std::string text) {
    for (char& c : text) {
        c = c == '/' ? '\\' : c;
    }
    return text;
}

// A DOS name as the host spells it: / for \.
std::string host_spelling(std::string name) {
    for (char& c : name) {
        c = c == '\\' ? '/' : c;
    }
    return name;
}

std::string repeated(const std::string& text, int times) {
    std::string result;
    while (times-- > 0) {
        result += text;
    }
    return result;
}

// Where a test's case stands in its table: GetParam() is a copy.
template <typename Case, std::size_t size>
std::size_t index_of(const Case (&table)[size], const Case& wanted) {
    for (std::size_t i = 0; i < size; ++i) {
        if (table[i].label == wanted.label) {
            return i;
        }
    }
    throw std::invalid_argument("the case is not in its table");
}

// ---------------------------------------------------------------------------------------------
// The filter: the cases of the record filter's own tests (tests/filter_cases.hpp), each
// rewritten by BRISOL.COM and by the native build.

class filter : public batch<filter>, public ::testing::WithParamInterface<filter_case> {
  public:
    static void prepare(dos_session& dos) {
        for (std::size_t i = 0; i < std::size(filter_cases); ++i) {
            write_bytes(dos.folder(case_folder(i)) / "IN.HEX", filter_cases[i].input);
            dos.add_run("C:\\" + case_folder(i), "IN.HEX OUT.HEX");
        }
    }
};

TEST_P(filter, WritesWhatTheNativeBuildWrites) {
    const std::size_t index = index_of(filter_cases, GetParam());
    native_folders native;
    const native_run expected =
        native.run({{"IN.HEX", GetParam().input}}, "IN.HEX OUT.HEX", std::nullopt);
    const dos_result result = session().result(index + 1);

    EXPECT_EQ(result.console, expected.result.output);
    EXPECT_EQ(result.exit_status, expected.result.exit_status);
    ASSERT_EQ(expected.files.count("OUT.HEX"), 1u);
    EXPECT_EQ(folder_snapshot(session().folder(case_folder(index))), expected.files);
}

INSTANTIATE_TEST_SUITE_P(dos, filter, ::testing::ValuesIn(filter_cases), case_label);

// ---------------------------------------------------------------------------------------------
// The dialogue: names from the command tail or from standard input redirected with <.

struct dialogue_case {
    const char* label;
    std::string command_line;
    std::optional<std::string> standard_input;
    bool output_exists;  // OUT.HEX holds an earlier output before the run
    // Where DOS differs by design: the console text after the banner, and whether OUT.HEX then
    // holds the rewritten records (else every file stays as it was). Otherwise the native build
    // gives the expectations.
    std::optional<std::string> dos_console = std::nullopt;
    bool dos_output_written = false;
};

const std::string typed_name_128 = "IN.HEX" + std::string(122, 'X');

// IN.HEX holds the sample; MISSING.HEX, OTHER.HEX and EXTRA never exist.
const dialogue_case dialogue_cases[] = {
    {"ArgumentsInputPresent", "IN.HEX OUT.HEX", std::nullopt, true},
    {"ArgumentsInputPresentNewOutput", "IN.HEX OUT.HEX", std::nullopt, false},
    {"ArgumentsInputMissing", "MISSING.HEX OUT.HEX", std::nullopt, true},
    {"ArgumentsStandardInputUnread", "IN.HEX OUT.HEX", "MISSING.HEX OTHER.HEX\r\n", false},
    {"ArgumentsBetweenTabsAndBlanks", "\t IN.HEX \t OUT.HEX  ", std::nullopt, false},
    {"PromptNoArguments", "", "IN.HEX\r\nOUT.HEX\r\n", true},
    {"PromptNoArgumentsInputMissing", "", "MISSING.HEX\r\nOUT.HEX\r\n", true},
    {"PromptOneArgument", "MISSING.HEX", "IN.HEX\r\nOUT.HEX\r\n", false},
    {"PromptThreeArguments", "MISSING.HEX OTHER.HEX EXTRA", "IN.HEX\r\nOUT.HEX\r\n", true},
    {"PromptThreeArgumentsInputMissing", "IN.HEX OTHER.HEX EXTRA", "MISSING.HEX\r\nOUT.HEX\r\n",
     false},
    {"BothNamesOnOneLine", "", "IN.HEX OUT.HEX\r\n", false},
    {"NamesOnLfLines", "", "IN.HEX\nOUT.HEX\n", false},
    {"InputEndsBeforeTheFirstName", "", "", true},
    {"InputEndsBeforeTheSecondName", "", "IN.HEX\r\n", true},
    {"CtrlZEndsTheInput", "", "IN.HEX\x1a OUT.HEX\r\n", true},
    // The longest command tail DOS passes leaves a name of this length whole.
    {"LongArgumentUsedWhole", "NOSUCH\\" + std::string(90, 'N') + "\\IN.HEX OUT.HEX", std::nullopt,
     false},
    // DOS matches names in any case.
    {"NamesInLowerCase", "in.hex out.hex", std::nullopt, false, complete, true},
    // A typed word is kept to 128 characters and a name of 128 is more than DOS takes whole:
    // it opens nothing, where DOS would cut it to IN.HEX.
    {"TypedNameOf128Refused", "", typed_name_128 + " OUT.HEX\r\n", false,
     prompts + failure(cannot_open_input, typed_name_128)},
    {"TypedNameCutTo128", "", typed_name_128 + std::string(100, 'Y') + " OUT.HEX\r\n", false,
     prompts + failure(cannot_open_input, typed_name_128)},
    // A shorter name goes to DOS as it stands, which cuts its parts to eight and three letters.
    {"DosCutsANameToEightAndThree", "IN.HEXADECIMAL OUT.HEX", std::nullopt, false, complete, true},
};

class dialogue : public batch<dialogue>, public ::testing::WithParamInterface<dialogue_case> {
  public:
    static snapshot files_before(const dialogue_case& c) {
        snapshot files{{"IN.HEX", sample_input}};
        if (c.output_exists) {
            files["OUT.HEX"] = previous_output;
        }
        return files;
    }

    static void prepare(dos_session& dos) {
        for (std::size_t i = 0; i < std::size(dialogue_cases); ++i) {
            const dialogue_case& c = dialogue_cases[i];
            make_files(dos.folder(case_folder(i)), files_before(c));
            dos.add_run("C:\\" + case_folder(i), c.command_line,
                        dos_session::run_options{c.standard_input, "", "BRISOL.COM"});
        }
    }
};

TEST_P(dialogue, AsTheNativeBuildOrAsDosDoes) {
    const dialogue_case& c = GetParam();
    const std::size_t index = index_of(dialogue_cases, c);
    const dos_result result = session().result(index + 1);
    const snapshot after = folder_snapshot(session().folder(case_folder(index)));

    if (c.dos_console) {
        EXPECT_EQ(result.console, banner + *c.dos_console);
        EXPECT_EQ(result.exit_status, c.dos_output_written ? 0 : 1);
        snapshot expected = files_before(c);
        if (c.dos_output_written) {
            expected["OUT.HEX"] = sample_output;
        }
        EXPECT_EQ(after, expected);
        return;
    }
    native_folders native;
    const native_run expected = native.run(files_before(c), c.command_line, c.standard_input);
    EXPECT_EQ(result.console, dos_spelling(expected.result.output));
    EXPECT_EQ(result.exit_status, expected.result.exit_status);
    EXPECT_EQ(after, expected.files);
}

INSTANTIATE_TEST_SUITE_P(dos, dialogue, ::testing::ValuesIn(dialogue_cases), case_label);

// ---------------------------------------------------------------------------------------------
// Command lines longer than the command tail's 126 characters, which DOSBox passes cut there,
// setting no CMDLINE. Where a case has one, the batch sets it before the run, as MS-DOS 7, 4DOS
// and FreeCOM do for such a line, and clears it after. Each case runs in a folder of its own that
// holds IN.HEX in a deep folder, beside an empty folder FIXED; standard input holds two names, for
// a run that would ask for them.

const std::string deep_path = "AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF";
const std::string deep_input = deep_path + "\\IN.HEX";
const std::string deep_output = deep_path + "\\FIXED\\MAINFIX.HEX";
const std::string long_line = deep_input + " " + deep_output;  // 132 characters

// The last word of the command tail of `command_line`, cut short.
std::string end_of_cut_tail(const std::string& command_line) {
    const std::string tail = (" " + command_line).substr(0, 126);
    return tail.substr(tail.find_last_of(' ') + 1);
}

struct long_line_case {
    const char* label;
    std::string command_line;
    std::optional<std::string> cmdline;
    std::string console;       // after the banner
    std::string written = "";  // the file that then holds the records, as the host names it
};

const long_line_case long_line_cases[] = {
    {"OutputCutWithoutCmdline", long_line, std::nullopt,
     failure(cannot_open_output, end_of_cut_tail(long_line))},
    {"WholeLineFromCmdline", long_line, "C:\\BRISOL.COM " + long_line, complete,
     host_spelling(deep_output)},
    {"CmdlineOfAnotherLine", long_line, "C:\\BRISOL.COM IN.HEX OTHER.HEX",
     failure(cannot_open_output, end_of_cut_tail(long_line))},
    {"InputCut", repeated(".\\", 60) + "IN.HEX OUT.HEX", std::nullopt,
     failure(cannot_open_input, end_of_cut_tail(repeated(".\\", 60) + "IN.HEX OUT.HEX"))},
    {"OutputCutAway", deep_input + std::string(70, ' ') + "OUT.HEX", std::nullopt,
     failure(cannot_open_output, "")},
    {"ShortLineWithACmdlineLeftOver", deep_input + " OUT.HEX", "C:\\BRISOL.COM IN.HEX OTHER.HEX",
     complete, "OUT.HEX"},
    // The program's name as typed, without its folder and extension.
    {"CmdlineWithTheBareName", long_line, "brisol " + long_line, complete,
     host_spelling(deep_output)},
    // Another program's line that goes on as the tail does: its first word is no name of this
    // program's, so the tail's cut name stays refused.
    {"CmdlineOfAnotherProgram", long_line, "COPY" + (" " + long_line).substr(0, 126) + "PUT.HEX",
     failure(cannot_open_output, end_of_cut_tail(long_line))},
};

class long_command_line : public batch<long_command_line>,
                          public ::testing::WithParamInterface<long_line_case> {
  public:
    static snapshot files_before() {
        snapshot files;
        std::string folder;
        for (std::size_t at = 0; at != std::string::npos;) {
            const std::size_t end = deep_path.find('\\', at);
            folder = host_spelling(deep_path.substr(0, end));
            files[folder] = "/";
            at = end == std::string::npos ? end : end + 1;
        }
        files[folder + "/FIXED"] = "/";
        files[folder + "/IN.HEX"] = sample_input;
        return files;
    }

    static void prepare(dos_session& dos) {
        for (std::size_t i = 0; i < std::size(long_line_cases); ++i) {
            const long_line_case& c = long_line_cases[i];
            make_files(dos.folder(case_folder(i)), files_before());
            if (c.cmdline) {
                dos.add_command("SET CMDLINE=" + *c.cmdline);
            }
            dos.add_run(
                "C:\\" + case_folder(i), c.command_line,
                dos_session::run_options{deep_input + "\r\nOTHER.HEX\r\n", "", "BRISOL.COM"});
            if (c.cmdline) {
                dos.add_command("SET CMDLINE=");
            }
        }
    }
};

TEST_P(long_command_line, TakesTheWholeLineOrRefusesTheCutName) {
    const long_line_case& c = GetParam();
    const std::size_t index = index_of(long_line_cases, c);
    const dos_result result = session().result(index + 1);
    snapshot expected = files_before();
    if (!c.written.empty()) {
        expected[c.written] = sample_output;
    }

    EXPECT_EQ(result.console, banner + c.console);
    EXPECT_EQ(result.exit_status, c.written.empty() ? 1 : 0);
    EXPECT_EQ(folder_snapshot(session().folder(case_folder(index))), expected);
}

INSTANTIATE_TEST_SUITE_P(dos, long_command_line, ::testing::ValuesIn(long_line_cases), case_label);

// ---------------------------------------------------------------------------------------------
// One file named twice, however spelt, on whatever drive: rewritten in place through a new file,
// whose bytes go into the old one only once it is complete; nothing else is left in the folder.
// Some spellings have canonical names that differ: a trailing dot, a folder spelt with one, a
// name longer than eight letters, a second drive on the same folder (MOUNT, SUBST, a network
// drive). DOS opens both names as the one file all the same.

struct in_place_case {
    const char* label;
    std::string command_line;
    std::optional<std::string> standard_input;
    std::string file = "FW.HEX";  // as the host names it: the sample before, the result after
};

// D: is C:\ again, E: is C:\T15.
const in_place_case in_place_cases[] = {
    {"SameName", "FW.HEX FW.HEX", std::nullopt},
    {"DotBackslash", "FW.HEX .\\FW.HEX", std::nullopt},
    {"ThroughASubfolder", "SUB\\..\\FW.HEX FW.HEX", std::nullopt},
    {"OtherLetterCase", "fw.hex FW.HEX", std::nullopt},
    {"FromTheRoot", "FW.HEX \\T05\\FW.HEX", std::nullopt},
    {"WithTheDrive", "C:FW.HEX C:\\T06\\FW.HEX", std::nullopt},
    {"Prompted", "", ".\\FW.HEX FW.HEX\r\n"},
    {"TrailingDotOnTheOutput", "FW FW.", std::nullopt, "FW"},
    {"TrailingDotOnTheInput", "FW. FW", std::nullopt, "FW"},
    {"FolderWithATrailingDot", "SUB\\FW.HEX SUB.\\FW.HEX", std::nullopt, "SUB/FW.HEX"},
    {"NameCutToEightLetters", "FIRMWARE FIRMWARE1.", std::nullopt, "FIRMWARE"},
    {"TypedWithATrailingDot", "", "FW\r\nFW.\r\n", "FW"},
    {"OutputOnASecondDrive", "FW.HEX D:\\T13\\FW.HEX", std::nullopt},
    {"InputOnASecondDrive", "D:\\T14\\FW.HEX FW.HEX", std::nullopt},
    {"DriveOnTheFolder", "FW.HEX E:\\FW.HEX", std::nullopt},
};

class in_place : public batch<in_place>, public ::testing::WithParamInterface<in_place_case> {
  public:
    static void prepare(dos_session& dos) {
        dos.add_mount('D', "");
        dos.add_mount('E', case_folder(14));
        for (std::size_t i = 0; i < std::size(in_place_cases); ++i) {
            const in_place_case& c = in_place_cases[i];
            make_files(dos.folder(case_folder(i)), {{"SUB", "/"}, {c.file, sample_input}});
            dos.add_run("C:\\" + case_folder(i), c.command_line,
                        dos_session::run_options{c.standard_input, "", "BRISOL.COM"});
        }
        // Standard output sent to the output through the other drive.
        make_files(dos.folder("CONSOLE"), {{"IN.HEX", sample_input}});
        dos.add_run("C:\\CONSOLE", "IN.HEX OUT.TXT",
                    dos_session::run_options{std::nullopt, ">D:\\CONSOLE\\OUT.TXT", "BRISOL.COM"});
    }
};

TEST_P(in_place, RewritesTheOneFile) {
    const in_place_case& c = GetParam();
    const std::size_t index = index_of(in_place_cases, c);
    const dos_result result = session().result(index + 1);

    EXPECT_EQ(result.console, banner + (c.standard_input ? prompts : "") + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder_snapshot(session().folder(case_folder(index))),
              (snapshot{{"SUB", "/"}, {c.file, sample_output}}));
}

INSTANTIATE_TEST_SUITE_P(dos, in_place, ::testing::ValuesIn(in_place_cases), case_label);

TEST_F(in_place, ConsoleFileOnTheOtherDriveIsRefused) {
    const dos_result result = session().result(std::size(in_place_cases) + 1);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_snapshot(session().folder("CONSOLE")),
              (snapshot{{"IN.HEX", sample_input},
                        {"OUT.TXT", banner + failure(cannot_open_output, "OUT.TXT")}}));
}

// ---------------------------------------------------------------------------------------------
// Under DOSBox, a file rewritten in place keeps its host name, letter case and long name
// included, and its host permissions: the new bytes go into the old file.

struct host_name_case {
    const char* label;
    std::string host_name;
    std::string command_line;
    fs::perms permissions;
};

const host_name_case host_name_cases[] = {
    {"LowerCase", "fw.hex", "FW.HEX FW.HEX", fs::perms(0640)},
    {"LongName", "firmware-long.hex", "FIRMWA~1.HEX FIRMWA~1.HEX", fs::perms(0604)},
    {"ExistingOutput", "out.hex", "IN.HEX OUT.HEX", fs::perms(0600)},
};

class host_name : public batch<host_name>, public ::testing::WithParamInterface<host_name_case> {
  public:
    static snapshot files_before(const host_name_case& c) {
        snapshot files{{c.host_name, sample_input}};
        if (c.command_line.starts_with("IN.HEX")) {
            files = {{"IN.HEX", sample_input}, {c.host_name, previous_output}};
        }
        return files;
    }

    static void prepare(dos_session& dos) {
        for (std::size_t i = 0; i < std::size(host_name_cases); ++i) {
            const host_name_case& c = host_name_cases[i];
            const fs::path folder = dos.folder(case_folder(i));
            make_files(folder, files_before(c));
            fs::permissions(folder / c.host_name, c.permissions);
            dos.add_run("C:\\" + case_folder(i), c.command_line);
        }
    }
};

TEST_P(host_name, StaysWithTheFile) {
    const host_name_case& c = GetParam();
    const std::size_t index = index_of(host_name_cases, c);
    const dos_result result = session().result(index + 1);
    const fs::path folder = session().folder(case_folder(index));
    snapshot expected = files_before(c);
    expected[c.host_name] = sample_output;

    EXPECT_EQ(result.console, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder_snapshot(folder), expected);
    EXPECT_EQ(fs::status(folder / c.host_name).permissions(), c.permissions);
}

INSTANTIATE_TEST_SUITE_P(dos, host_name, ::testing::ValuesIn(host_name_cases), case_label);

// ---------------------------------------------------------------------------------------------
// A folder as deep as DOSBox takes a file A.HEX in (it limits a whole name to 79 characters
// after the drive): in place works there as plain output does.

const std::string deep_folder = [] {
    std::string path;
    for (int i = 0; i < 7; ++i) {
        path += std::string(8, static_cast<char>('A' + i)) + "\\";
    }
    return path + "HHHHHHH.HH";
}();

class deep_folder_run : public batch<deep_folder_run> {
  public:
    static void prepare(dos_session& dos) {
        write_bytes(dos.folder(deep_folder) / "A.HEX", sample_input);
        dos.add_run("C:\\" + deep_folder, "A.HEX B.HEX");
        dos.add_run("C:\\" + deep_folder, "A.HEX A.HEX");
    }
};

TEST_F(deep_folder_run, RewritesInPlaceWherePlainOutputWorks) {
    ASSERT_EQ(deep_folder.size() + std::string("\\A.HEX").size(), 79u);
    EXPECT_EQ(session().result(1).console, banner + complete);
    EXPECT_EQ(session().result(2).console, banner + complete);
    EXPECT_EQ(session().result(2).exit_status, 0);
    EXPECT_EQ(folder_snapshot(session().folder(deep_folder)),
              (snapshot{{"A.HEX", sample_output}, {"B.HEX", sample_output}}));
}

// Records with LF line ends, so the output is longer than the input: about 27 KB.
std::string big_input() {
    std::string text;
    for (int i = 0; i < 600; ++i) {
        text += ":10000000" + std::string(32, "0123456789ABCDEF"[i % 16]) + "zz\n";
    }
    return text;
}

// What the native build makes of big_input().
std::string big_output() {
    native_folders native;
    return native.run({{"FW.HEX", big_input()}}, "FW.HEX OUT.HEX", std::nullopt)
        .files.at("OUT.HEX");
}

// ---------------------------------------------------------------------------------------------
// A run stopped at any of its file calls by Ctrl-C or by a critical error answered "Abort"
// (STOPAT.COM raises them where DOS would): the file written through a new file holds its old
// or its new bytes, nothing else is left, and the status is not 0. A Ctrl-C while the new bytes
// are copied back waits until they all are, and so does an Abort that fails a call of the copy
// back, which is made once more. Each sweep goes on past the run's last call.
//
// A disk that fails a write of the copy back twice, at the call and at the next one: while only
// the old file's new end has been written, the old file is cut back to its length and keeps its
// bytes, and under DOSBox its host name and mode. Later, the new file takes its name (DOSBox
// then spells it in capitals, with a new file's mode), but for a name that DOSBox made up for a
// long host name (FIRMWA~1.HEX for firmware-v1.hex), which a rename would lose and give to the
// next such file in the folder: the damaged file keeps its name and the result stays beside it.
// In every case the failure is reported and no other file changes.

struct stop_sweep {
    const char* label;
    std::string arming;  // STOPAT's kind and function
    std::string command_line;
    std::optional<std::string> standard_input;
    std::string output;          // FW.HEX, or OUT.HEX holding an earlier output
    int calls = 90;              // the calls swept, more than the run makes
    std::string host_name = "";  // the output as the host names it, if not as DOS does
    bool large = false;          // FW.HEX is big_input(), else the sample
    std::optional<fs::perms> permissions = std::nullopt;  // the output's on the host
    // What the stops leave, call after call (stop_outcome()), if the sweep checks their order.
    const char* outcomes = nullptr;
    int repeats = 1;  // calls that fail in a row
    // A host file that DOSBox gives a short name like the output's, with the same bytes: which
    // of the two is FIRMWA~1.HEX depends on the order in which the host lists them.
    std::string sibling = "";
};

const stop_sweep stop_sweeps[] = {
    {"CtrlCInPlace", "C **", "FW.HEX FW.HEX", std::nullopt, "FW.HEX"},
    // The names are read a byte at a time.
    {"CtrlCInPlacePrompted", "C **", "", ".\\FW.HEX FW.HEX\r\n", "FW.HEX", 120},
    {"CtrlCExistingOutput", "C **", "FW.HEX OUT.HEX", std::nullopt, "OUT.HEX"},
    {"AbortInPlace", "A **", "FW.HEX FW.HEX", std::nullopt, "FW.HEX"},
    {"AbortExistingOutput", "A **", "FW.HEX OUT.HEX", std::nullopt, "OUT.HEX"},
    // Every write: the old file untouched, then the new bytes in place, for an Abort at a write
    // of the copy back too.
    {"AbortWritesOfACopyBack", "A 40", "FW.HEX FW.HEX", std::nullopt, "FW.HEX", 30, "fw.hex", true,
     fs::perms(0640), "O+N+S+"},
    // The old file untouched, then reported so while its new end was written, then the new
    // file under the name, in place once copied back.
    {"TwoFailedWritesOfACopyBack", "A 40", "FW.HEX FW.HEX", std::nullopt, "FW.HEX", 30, "fw.hex",
     true, fs::perms(0640), "O+M+R+N+S+", 2},
    {"AbortWritesOfACopyBackUnderALongName", "A 40", "FIRMWA~1.HEX FIRMWA~1.HEX", std::nullopt,
     "FIRMWA~1.HEX", 30, "firmware-v1.hex", true, fs::perms(0640), "O+N+S+", 1, "firmware-v2.hex"},
    {"TwoFailedWritesOfACopyBackUnderALongName", "A 40", "FIRMWA~1.HEX FIRMWA~1.HEX", std::nullopt,
     "FIRMWA~1.HEX", 30, "firmware-v1.hex", true, fs::perms(0640), "O+M+K+N+S+", 2,
     "firmware-v2.hex"},
};

std::string stop_folder(std::size_t sweep, int call) {
    char name[16];
    std::snprintf(name, sizeof name, "S%zuN%02d", sweep + 1, call);
    return name;
}

std::string host_output(const stop_sweep& c) {
    return c.host_name.empty() ? c.output : c.host_name;
}

class stopped : public batch<stopped>, public ::testing::WithParamInterface<stop_sweep> {
  public:
    static snapshot files_before(const stop_sweep& c) {
        const bool in_place = c.output == "FW.HEX" || c.output == "FIRMWA~1.HEX";
        snapshot files{
            {in_place ? host_output(c) : "FW.HEX", c.large ? big_input() : sample_input}};
        if (!in_place) {
            files[host_output(c)] = previous_output;
        }
        if (!c.sibling.empty()) {
            files[c.sibling] = files[host_output(c)];
        }
        return files;
    }

    static void prepare(dos_session& dos) {
        for (std::size_t i = 0; i < std::size(stop_sweeps); ++i) {
            const stop_sweep& c = stop_sweeps[i];
            for (int call = 1; call <= c.calls; ++call) {
                const fs::path folder = dos.folder(stop_folder(i, call));
                make_files(folder, files_before(c));
                for (const std::string& name : {host_output(c), c.sibling}) {
                    if (c.permissions && !name.empty()) {
                        fs::permissions(folder / name, *c.permissions);
                    }
                }
                dos.add_command("C:\\STOPAT.COM " + c.arming + " " + std::to_string(call) + " " +
                                std::to_string(c.repeats));
                dos.add_run("C:\\" + stop_folder(i, call), c.command_line,
                            dos_session::run_options{c.standard_input, "", "BRISOL.COM"});
                dos.add_run("C:\\", "", dos_session::run_options{std::nullopt, "", "STOPAT.COM"});
            }
        }
    }
};

// What a run left: S not stopped, and then complete; stopped, O the old file as it was, M the
// same with the failed write reported, N the new bytes in the old file, R the new file under
// the old one's name (spelt by DOS) with the failed write reported, K the old file changed
// under its name and the new one beside it, complete, with the failed write reported; X
// anything else.
char stop_outcome(const stop_sweep& c, const fs::path& folder, bool fired, const dos_result& result,
                  const std::string& output) {
    const std::string name = host_output(c);
    const snapshot after = folder_snapshot(folder);
    const bool mode_kept =
        !c.permissions || fs::status(folder / name).permissions() == *c.permissions;
    const std::string prompted = banner + (c.standard_input ? prompts : "");
    const bool reported = result.console == prompted + failure(cannot_write_output, c.output);
    snapshot old_file = stopped::files_before(c);
    snapshot new_bytes = old_file;
    new_bytes[name] = output;
    snapshot renamed = old_file;
    renamed.erase(name);
    renamed[c.output] = output;

    if (!fired) {
        return result.console == prompted + complete && result.exit_status == 0 &&
                       after == new_bytes && mode_kept
                   ? 'S'
                   : 'X';
    }
    if (result.exit_status == 0) {
        return 'X';
    }
    if (after == old_file && mode_kept) {
        return reported ? 'M' : 'O';
    }
    if (after == new_bytes && mode_kept) {
        return 'N';
    }
    if (after == renamed && reported) {
        return 'R';
    }
    snapshot kept = after;
    const auto new_file = std::find_if(kept.begin(), kept.end(), [](const auto& file) {
        return std::regex_match(file.first, std::regex(R"(BRIS[0-9A-F]{4}\.\$\$\$)"));
    });
    if (new_file == kept.end() || new_file->second != output || !kept.count(name) ||
        kept[name] == output || !mode_kept || !reported) {
        return 'X';
    }
    kept.erase(new_file);
    kept[name] = old_file[name];
    return kept == old_file ? 'K' : 'X';
}

// The files in `folder`, each with its size, its mode and whether it holds `output`.
std::string files_left(const fs::path& folder, const std::string& output) {
    std::string text;
    for (const auto& [name, bytes] : folder_snapshot(folder)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o",
                      static_cast<unsigned>(fs::status(folder / name).permissions()));
        text += " " + name + " (" + std::to_string(bytes.size()) + " bytes, " + mode +
                (bytes == output ? ", the output)" : ")");
    }
    return text;
}

TEST_P(stopped, LeavesTheFileWholeAndNothingElse) {
    const stop_sweep& c = GetParam();
    const std::size_t index = index_of(stop_sweeps, c);
    std::size_t first_run = 1;
    for (std::size_t i = 0; i < index; ++i) {
        first_run += 2 * stop_sweeps[i].calls;
    }
    const std::string output = c.large ? big_output() : sample_output;
    std::string outcomes;
    int stops = 0;
    for (int call = 1; call <= c.calls; ++call) {
        const dos_result result = session().result(first_run + (call - 1) * 2);
        const bool fired = session().result(first_run + (call - 1) * 2 + 1).exit_status == 1;
        const fs::path folder = session().folder(stop_folder(index, call));
        char outcome = stop_outcome(c, folder, fired, result, output);
        if (outcome == 'X' && !c.sibling.empty()) {
            // The sibling holds the same bytes: DOSBox may give either the short name.
            stop_sweep other = c;
            std::swap(other.host_name, other.sibling);
            outcome = stop_outcome(other, folder, fired, result, output);
        }
        stops += fired ? 1 : 0;
        outcomes += outcome;
        EXPECT_NE(outcome, 'X') << (fired ? "stopped at call " : "not stopped, call ") << call
                                << ", status " << result.exit_status << ", printed "
                                << ::testing::PrintToString(result.console) << ", left"
                                << files_left(folder, output);
    }
    const auto after_the_copy = std::count_if(outcomes.begin(), outcomes.end(),
                                              [](char o) { return o == 'N' || o == 'R'; });
    EXPECT_LT(stops, c.calls) << "the sweep ends before the run does";
    EXPECT_GT(stops, 0);
    EXPECT_GT(after_the_copy, 0) << "no stop during or after the copy back";
    if (c.outcomes) {
        EXPECT_TRUE(std::regex_match(outcomes, std::regex(c.outcomes))) << outcomes;
    }
    std::cout << c.label << ": " << stops << " file calls, " << after_the_copy
              << " of them once the old file held the new bytes: " << outcomes << "\n";
}

INSTANTIATE_TEST_SUITE_P(dos, stopped, ::testing::ValuesIn(stop_sweeps), case_label);

// ---------------------------------------------------------------------------------------------
// A folder where DOS deletes no file (on the host, append-only): the new file of a rewrite in
// place stays beside the old one once its bytes are copied back, and the run has not succeeded.
// Nor can a copy back that a failing disk stops half-way (Abort at a write and at the next)
// give the new file the old one's name: the complete result stays in the new file, and the
// failure is reported.

class undeletable : public batch<undeletable> {
  public:
    static constexpr int calls = 30;  // STOPAT's calls of function 40h, more than the run makes

    static std::string sweep_folder(int call) { return "U" + std::to_string(call); }

    static void prepare(dos_session& dos) {
        const fs::path folder = dos.folder("KEPT");
        make_files(folder, {{"fw.hex", sample_input}});
        fs::permissions(folder / "fw.hex", fs::perms(0640));
        refused_ = !dos.add_folder_without_deletes("KEPT");
        dos.add_run("C:\\KEPT", "FW.HEX FW.HEX");
        for (int call = 1; call <= calls; ++call) {
            const fs::path swept = dos.folder(sweep_folder(call));
            make_files(swept, {{"fw.hex", big_input()}});
            fs::permissions(swept / "fw.hex", fs::perms(0640));
            refused_ = !dos.add_folder_without_deletes(sweep_folder(call)) || refused_;
            dos.add_command("C:\\STOPAT.COM A 40 " + std::to_string(call) + " 2");
            dos.add_run("C:\\" + sweep_folder(call), "FW.HEX FW.HEX");
            dos.add_run("C:\\", "", dos_session::run_options{std::nullopt, "", "STOPAT.COM"});
        }
    }

    void SetUp() override {
        batch::SetUp();
        if (refused_) {
            GTEST_SKIP() << "chattr +a is missing or refused here (it takes root and a file system "
                            "that keeps the attribute)";
        }
    }

    static inline bool refused_ = false;
};

TEST_F(undeletable, NewFileLeftIsAFailedWrite) {
    const dos_result result = session().result(1);
    const fs::path folder = session().folder("KEPT");
    snapshot after = folder_snapshot(folder);

    EXPECT_EQ(result.console, banner + failure(cannot_write_output, "FW.HEX"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(after["fw.hex"], sample_output);
    EXPECT_EQ(fs::status(folder / "fw.hex").permissions(), fs::perms(0640));
    after.erase("fw.hex");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(std::regex_match(after.begin()->first, std::regex(R"(BRIS[0-9A-F]{4}\.\$\$\$)")))
        << after.begin()->first;
    EXPECT_EQ(after.begin()->second, sample_output);
}

TEST_F(undeletable, AbortInTheCopyBackKeepsTheResult) {
    const std::string output = big_output();
    int damaged = 0;
    for (int call = 1; call <= calls; ++call) {
        const dos_result result = session().result(2 * call);
        if (session().result(2 * call + 1).exit_status != 1) {
            continue;  // not stopped: as NewFileLeftIsAFailedWrite
        }
        const fs::path folder = session().folder(sweep_folder(call));
        snapshot after = folder_snapshot(folder);
        EXPECT_EQ(result.exit_status, 1) << "call " << call;
        EXPECT_EQ(fs::status(folder / "fw.hex").permissions(), fs::perms(0640)) << "call " << call;
        ASSERT_EQ(after.count("fw.hex"), 1u) << "call " << call;
        EXPECT_EQ(result.console.find(complete), std::string::npos) << "call " << call;
        if (after["fw.hex"] == big_input()) {
            continue;
        }
        // A damaged file: stopped in the copy back, which is then reported. The new bytes: stopped
        // after it, perhaps at the writing of the report itself.
        if (after["fw.hex"] != output) {
            ++damaged;
            EXPECT_EQ(result.console, banner + failure(cannot_write_output, "FW.HEX"))
                << "call " << call;
        }
        EXPECT_TRUE(std::any_of(
            after.begin(), after.end(),
            [&](const auto& file) { return file.first != "fw.hex" && file.second == output; }))
            << "call " << call << ": the result is lost;" << files_left(folder, output);
    }
    EXPECT_GT(damaged, 0) << "no stop in the middle of the copy back";
}

// ---------------------------------------------------------------------------------------------
// Outputs that cannot be opened: the message, status 1, and no file changed. Standard output
// sent to the output file counts as one: records and messages would be mixed in it.

struct refused_output_case {
    const char* label;
    std::string command_line;
    std::string console_redirection;  // empty: standard output goes elsewhere
    std::string console_before;       // what the redirected file holds before the run
    std::string refused_name;
    const char* message = cannot_open_output;
};

// Each folder holds IN.HEX, a folder SUB and a host file `.HEX`, which DOS cannot name.
const refused_output_case refused_output_cases[] = {
    {"InAMissingFolder", "IN.HEX NOSUCH\\OUT.HEX", "", "", "NOSUCH\\OUT.HEX"},
    {"AFolder", "IN.HEX SUB", "", "", "SUB"},
    {"AFolderWithBackslash", "IN.HEX SUB\\", "", "", "SUB\\"},
    // DOSBox's host folders would make a host file of that name.
    {"AWildcardName", "IN.HEX *.HEX", "", "", "*.HEX"},
    // A DOS name has a name before its extension; DOSBox would take the host file.
    {"AnExtensionAlone", "IN.HEX .HEX", "", "", ".HEX"},
    {"AnInputThatIsAnExtensionAlone", ".HEX OUT.HEX", "", "", ".HEX", cannot_open_input},
    {"TheConsoleFile", "IN.HEX OUT.TXT", ">OUT.TXT", "", "OUT.TXT"},
    {"TheConsoleFileOtherwiseSpelt", "IN.HEX .\\out.txt", ">OUT.TXT", "", ".\\out.txt"},
    {"TheConsoleFileAppendedTo", "IN.HEX LOG.TXT", ">>LOG.TXT", "an earlier run\r\n", "LOG.TXT"},
};

class refused_output : public batch<refused_output>,
                       public ::testing::WithParamInterface<refused_output_case> {
  public:
    static snapshot files_before(const refused_output_case& c) {
        snapshot files{{"IN.HEX", sample_input}, {"SUB", "/"}, {".HEX", sample_input}};
        if (!c.console_redirection.empty() && !c.console_before.empty()) {
            files[c.console_redirection.substr(c.console_redirection.find_first_not_of('>'))] =
                c.console_before;
        }
        return files;
    }

    static void prepare(dos_session& dos) {
        for (std::size_t i = 0; i < std::size(refused_output_cases); ++i) {
            const refused_output_case& c = refused_output_cases[i];
            make_files(dos.folder(case_folder(i)), files_before(c));
            dos.add_run(
                "C:\\" + case_folder(i), c.command_line,
                dos_session::run_options{std::nullopt, c.console_redirection, "BRISOL.COM"});
        }
    }
};

TEST_P(refused_output, IsReportedAndNothingChanges) {
    const refused_output_case& c = GetParam();
    const std::size_t index = index_of(refused_output_cases, c);
    const dos_result result = session().result(index + 1);
    snapshot expected = files_before(c);
    const std::string console = banner + failure(c.message, c.refused_name);

    if (c.console_redirection.empty()) {
        EXPECT_EQ(result.console, console);
    } else {
        const std::string file =
            c.console_redirection.substr(c.console_redirection.find_first_not_of('>'));
        expected[file] = c.console_before + console;
    }
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_snapshot(session().folder(case_folder(index))), expected);
}

INSTANTIATE_TEST_SUITE_P(dos, refused_output, ::testing::ValuesIn(refused_output_cases),
                         case_label);

// ---------------------------------------------------------------------------------------------
// A FAT floppy image: a read-only file, a rewrite in place on FAT, and a full disk. DOSBox mounts
// C: from a host folder, where it keeps no attributes and never runs out of room. One image per
// DOSBox start: DOSBox 0.74 mixes up the allocation tables of two FAT drives that are written.

// Less than a third of that output.
constexpr std::size_t room_left = 8 * 1024;

class floppy : public batch<floppy> {
  public:
    static void prepare(dos_session& dos) {
        floppy_image& a = dos.add_floppy('A');
        a.put("RO.HEX", sample_input);
        a.set_attribute("RO.HEX", "+r");
        a.put("FW.HEX", sample_input);
        a.put("BIG.HEX", big_input());
        a.fill_leaving("FILL.BIN", room_left);
        write_bytes(dos.folder("BIG") / "BIG.HEX", big_input());

        dos.add_run("A:\\", "RO.HEX RO.HEX");
        dos.add_run("A:\\", "FW.HEX RO.HEX");
        dos.add_run("A:\\", "FW.HEX .\\FW.HEX");
        dos.add_run("A:\\", "BIG.HEX BIG.HEX");
        dos.add_run("A:\\", "C:\\BIG\\BIG.HEX OUT.HEX");
    }

    static const floppy_image& a() { return session().floppy('A'); }
};

TEST_F(floppy, ReadOnlyFileIsNotRewrittenInPlace) {
    const dos_result result = session().result(1);
    EXPECT_EQ(result.console, banner + failure(cannot_open_output, "RO.HEX"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(a().get("RO.HEX"), sample_input);
    EXPECT_EQ(a().attributes("RO.HEX"), "AR");
}

// DOS itself empties no read-only file; DOSBox's FAT drive does, unless the file layer looks at
// the attribute first.
TEST_F(floppy, ReadOnlyFileIsNotOpenedAsOutput) {
    const dos_result result = session().result(2);
    EXPECT_EQ(result.console, banner + failure(cannot_open_output, "RO.HEX"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(a().get("RO.HEX"), sample_input);
}

TEST_F(floppy, FileIsRewrittenInPlace) {
    const dos_result result = session().result(3);
    EXPECT_EQ(result.console, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(a().get("FW.HEX"), sample_output);
}

TEST_F(floppy, FullDiskDuringARewriteInPlaceLeavesTheFileWhole) {
    const dos_result result = session().result(4);
    EXPECT_EQ(result.console, banner + failure(cannot_write_output, "BIG.HEX"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(a().get("BIG.HEX"), big_input());
}

// The run after the failed rewrite in place finds all the room there was before it.
TEST_F(floppy, FullDiskIsAFailedWrite) {
    const dos_result result = session().result(5);
    EXPECT_EQ(result.console, banner + failure(cannot_write_output, "OUT.HEX"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_bytes(session().folder("BIG") / "BIG.HEX"), big_input());
    EXPECT_EQ(a().get("OUT.HEX").size(), room_left);
    EXPECT_EQ(a().free_bytes(), 0u);
}

TEST_F(floppy, NoOtherFileIsLeft) {
    EXPECT_EQ(a().names(),
              (std::set<std::string>{"RO.HEX", "FW.HEX", "BIG.HEX", "FILL.BIN", "OUT.HEX"}));
}

// The new bytes go into the old file's clusters: a hidden file stays hidden, and a file that
// grows is rewritten only where the disk has room for the new file and for the growth.

// End-of-file records with LF line ends: each grows by a CR.
const std::string lf_records = repeated(":00000001FF\n", 10);

// big_input() takes 26 clusters of 1 KiB and its output 27: room for the new file, but not for
// the old one to grow by a cluster.
constexpr std::size_t room_for_the_new_file = 27 * 1024;

class floppy_copy_back : public batch<floppy_copy_back> {
  public:
    static void prepare(dos_session& dos) {
        floppy_image& a = dos.add_floppy('A');
        a.put("HIDDEN.HEX", lf_records);
        a.set_attribute("HIDDEN.HEX", "+h");
        a.put("GROW.HEX", big_input());
        a.put("HIDSYS.HEX", sample_input);
        a.set_attribute("HIDSYS.HEX", "+h");
        a.set_attribute("HIDSYS.HEX", "+s");
        a.fill_leaving("FILL.BIN", room_for_the_new_file);
        dos.add_run("A:\\", "HIDDEN.HEX HIDDEN.HEX");
        dos.add_run("A:\\", "GROW.HEX GROW.HEX");
        dos.add_run("A:\\", "HIDSYS.HEX HIDSYS.HEX");
    }

    static const floppy_image& a() { return session().floppy('A'); }
};

TEST_F(floppy_copy_back, HiddenFileStaysHidden) {
    const dos_result result = session().result(1);
    EXPECT_EQ(result.console, banner + complete);
    EXPECT_EQ(a().get("HIDDEN.HEX"), repeated(":00000001FF\r\n", 10));
    EXPECT_NE(a().attributes("HIDDEN.HEX").find('H'), std::string::npos);
}

TEST_F(floppy_copy_back, NoRoomToGrowLeavesTheFileWhole) {
    const dos_result result = session().result(2);
    EXPECT_EQ(result.console, banner + failure(cannot_write_output, "GROW.HEX"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(a().get("GROW.HEX"), big_input());
    EXPECT_EQ(a().names(), (std::set<std::string>{"GROW.HEX", "FILL.BIN"}));  // mdir hides HIDDEN
    EXPECT_EQ(a().free_bytes(), room_for_the_new_file);
}

// DOSBox's FAT drives cannot shorten a file: a shorter result takes the old file's place by
// renames, and keeps its hidden and system bits all the same.
TEST_F(floppy_copy_back, ShorterHiddenSystemFileKeepsItsAttributes) {
    const dos_result result = session().result(3);
    EXPECT_EQ(result.console, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(a().get("HIDSYS.HEX"), sample_output);
    EXPECT_EQ(a().attributes("HIDSYS.HEX"), "ASH");
    const std::vector<std::string> entries = a().entries("");
    EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()),
              (std::set<std::string>{"FILL.BIN", "GROW.HEX", "HIDDEN.HEX", "HIDSYS.HEX"}));
}

// ---------------------------------------------------------------------------------------------
// Names that DOS cannot write to, on a FAT image: DOSBox's FAT driver takes `*` and `?` in a
// name given to open, create or delete as wildcards, and makes a directory entry for a folder
// given to a call that creates a file. Each case runs in a folder of its own that holds FW.HEX
// first, then IN.HEX and an empty folder SUB: each is refused, and no call changes a thing.

struct refused_name_case {
    const char* label;
    std::string command_line;
    const char* message;
    std::string refused_name;
};

const refused_name_case refused_name_cases[] = {
    {"OutputWithAStar", "IN.HEX *.HEX", cannot_open_output, "*.HEX"},
    {"OutputWithQuestionMarks", "IN.HEX ??.HEX", cannot_open_output, "??.HEX"},
    {"InputWithAStar", "*.HEX OUT.HEX", cannot_open_input, "*.HEX"},
    {"InputWithQuestionMarks", "??.HEX OUT.HEX", cannot_open_input, "??.HEX"},
    {"AFolder", "IN.HEX SUB", cannot_open_output, "SUB"},
    {"AFolderWithBackslash", "IN.HEX SUB\\", cannot_open_output, "SUB\\"},
    {"AFolderWithADot", "IN.HEX SUB\\.", cannot_open_output, "SUB\\."},
    {"TheCurrentFolder", "IN.HEX .", cannot_open_output, "."},
    {"TheParentFolder", "IN.HEX ..", cannot_open_output, ".."},
    {"TheRootFolder", "IN.HEX \\", cannot_open_output, "\\"},
    {"AnExtensionAlone", "IN.HEX .HEX", cannot_open_output, ".HEX"},
    {"AnExtensionAloneInAFolder", "IN.HEX SUB\\.HEX", cannot_open_output, "SUB\\.HEX"},
};

const std::string unrelated_file = ":00000001FF\r\nanother firmware\r\n";

class floppy_refused : public batch<floppy_refused>,
                       public ::testing::WithParamInterface<refused_name_case> {
  public:
    static void prepare(dos_session& dos) {
        floppy_image& a = dos.add_floppy('A');
        for (std::size_t i = 0; i < std::size(refused_name_cases); ++i) {
            const std::string folder = case_folder(i);
            a.make_folder(folder);
            a.put(folder + "/FW.HEX", unrelated_file);
            a.put(folder + "/IN.HEX", sample_input);
            a.make_folder(folder + "/SUB");
            entries_before_[folder] = a.entries("/" + folder);
            dos.add_run("A:\\" + folder, refused_name_cases[i].command_line);
        }
        entries_before_[""] = a.entries("");
    }

    static const floppy_image& a() { return session().floppy('A'); }

    static inline std::map<std::string, std::vector<std::string>> entries_before_;
};

TEST_P(floppy_refused, IsRefusedAndNothingChanges) {
    const refused_name_case& c = GetParam();
    const std::size_t index = index_of(refused_name_cases, c);
    const std::string folder = case_folder(index);
    const dos_result result = session().result(index + 1);

    EXPECT_EQ(result.console, banner + failure(c.message, c.refused_name));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(a().entries("/" + folder), entries_before_[folder]);
    EXPECT_EQ(a().get(folder + "/FW.HEX"), unrelated_file);
    EXPECT_EQ(a().get(folder + "/IN.HEX"), sample_input);
    EXPECT_EQ(a().entries("/" + folder + "/SUB"), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(dos, floppy_refused, ::testing::ValuesIn(refused_name_cases), case_label);

TEST_F(floppy_refused, TheFileSystemStaysClean) {
    EXPECT_EQ(a().entries(""), entries_before_[""]);
    EXPECT_EQ(a().check(), "");
}

// ---------------------------------------------------------------------------------------------
// A rewrite in place stopped at any of its file calls on a FAT image, where a shorter result
// takes the old file's place by renames: by an Abort, which fails the call, or by Ctrl-C; or
// a call failed by a critical error answered "Fail", after which the run goes on. The name
// holds the old file or the new one, whole and hidden and system as the old one was, and
// nothing else is left. Each run is in a folder of its own, under ABORT, CTRLC or FAIL.

struct floppy_stop_sweep {
    const char* label;
    std::string arming;  // STOPAT's kind and function
    std::string folder;
    bool stops = true;  // the run ends with status 1 once the call has failed
};

const floppy_stop_sweep floppy_stop_sweeps[] = {
    {"AbortInPlace", "A **", "ABORT"},
    {"CtrlCInPlace", "C **", "CTRLC"},
    {"FailInPlace", "F **", "FAIL", false},
};

class floppy_stops : public batch<floppy_stops>,
                     public ::testing::WithParamInterface<floppy_stop_sweep> {
  public:
    static constexpr int calls = 90;  // more than the run makes

    static std::string sweep_folder(const floppy_stop_sweep& c, int call) {
        return c.folder + "/" + case_folder(static_cast<std::size_t>(call - 1));
    }

    static void prepare(dos_session& dos) {
        floppy_image& a = dos.add_floppy('A', 0, 1440);
        for (const floppy_stop_sweep& c : floppy_stop_sweeps) {
            a.make_folder(c.folder);
            for (int call = 1; call <= calls; ++call) {
                const std::string folder = sweep_folder(c, call);
                a.make_folder(folder);
                a.put(folder + "/FW.HEX", sample_input);
                a.set_attribute(folder + "/FW.HEX", "+h");
                a.set_attribute(folder + "/FW.HEX", "+s");
                dos.add_command("C:\\STOPAT.COM " + c.arming + " " + std::to_string(call));
                std::string dos_folder = folder;
                std::replace(dos_folder.begin(), dos_folder.end(), '/', '\\');
                dos.add_run("A:\\" + dos_folder, "FW.HEX FW.HEX");
                dos.add_run("C:\\", "", dos_session::run_options{std::nullopt, "", "STOPAT.COM"});
            }
        }
    }

    static const floppy_image& a() { return session().floppy('A'); }
};

TEST_P(floppy_stops, LeavesTheFileWholeUnderItsName) {
    const floppy_stop_sweep& c = GetParam();
    const std::size_t first_run = index_of(floppy_stop_sweeps, c) * 2 * calls + 1;
    int stops = 0;
    int new_bytes = 0;
    for (int call = 1; call <= calls; ++call) {
        const dos_result result = session().result(first_run + (call - 1) * 2);
        const bool fired = session().result(first_run + (call - 1) * 2 + 1).exit_status == 1;
        const std::string folder = sweep_folder(c, call);
        const std::vector<std::string> entries = a().entries("/" + folder);
        stops += fired ? 1 : 0;
        ASSERT_EQ(std::count(entries.begin(), entries.end(), folder + "/FW.HEX"), 1)
            << "call " << call << ": the name holds no file;" << ::testing::PrintToString(entries);
        const std::string bytes = a().get(folder + "/FW.HEX");
        new_bytes += bytes == sample_output ? 1 : 0;
        EXPECT_EQ(entries, std::vector<std::string>{folder + "/FW.HEX"}) << "call " << call;
        EXPECT_TRUE(bytes == sample_input || bytes == sample_output) << "call " << call;
        EXPECT_EQ(a().attributes(folder + "/FW.HEX"), "ASH") << "call " << call;
        if (!fired || result.exit_status == 0) {
            EXPECT_EQ(result.console, banner + complete) << "call " << call;
            EXPECT_EQ(result.exit_status, 0) << "call " << call;
            EXPECT_EQ(bytes, sample_output) << "call " << call;
        }
        if (fired && c.stops) {
            EXPECT_NE(result.exit_status, 0) << "call " << call;
        }
    }
    EXPECT_GT(stops, 0);
    EXPECT_LT(stops, calls) << "the sweep ends before the run does";
    EXPECT_GT(new_bytes, calls - stops) << "no stop once the new file had the name";
    std::cout << c.label << ": " << stops << " file calls, " << new_bytes - (calls - stops)
              << " stops left the new file under the name\n";
}

INSTANTIATE_TEST_SUITE_P(dos, floppy_stops, ::testing::ValuesIn(floppy_stop_sweeps), case_label);

TEST_F(floppy_stops, TheFileSystemStaysClean) {
    EXPECT_EQ(a().check(), "");
}

// ---------------------------------------------------------------------------------------------
// A drive that fills up: a tmpfs of 64 KiB on the host, mounted as root, as a DOSBox drive.
// DOSBox reports a fixed free space for it, writes to it through a buffer and drops the error
// when it cannot write the buffer out: a write and a close that report success may have stored
// less. Each filler leaves the room at which DOSBox drops the error of the last write. A rewrite
// in place whose old file has no room to grow is cut back before an old byte changes, under a
// long host name too, beside a host file that DOSBox gives a short name like it.

constexpr std::size_t small_drive_bytes = 64 * 1024;

// 24,000 bytes of LF lines, whose output of 26,000 takes a page of the tmpfs more.
const std::string growing_input = repeated(":00000001FF\n", 2000);
const std::string growing_output = repeated(":00000001FF\r\n", 2000);

struct small_drive_case {
    const char* label;
    std::string command_line;  // in C:\SMALL, which holds IN.HEX, or on the drive, in place
    std::size_t filler;
    std::string refused_name;
    std::string file_after;            // what the file rewritten in place holds after the run
    std::string host_name = "FW.HEX";  // that file's
    // A host file beside it with the same bytes, which DOSBox gives a short name like it.
    std::string sibling = "";
    std::size_t drive_bytes = small_drive_bytes;
};

// D:, E:, F: and G:.
const small_drive_case small_drive_cases[] = {
    {"NewOutputCutShort", "IN.HEX D:\\OUT.HEX", 40000, "D:\\OUT.HEX", ""},
    {"NewFileOfARewriteCutShort", "FW.HEX FW.HEX", 16000, "FW.HEX", growing_input},
    {"NoRoomToGrow", "FW.HEX FW.HEX", 3 * 4096, "FW.HEX", growing_input},
    // Pages of 4 KiB: 6 for each file, 7 for the new one, and none left for the growth.
    {"NoRoomToGrowUnderALongName", "FIRMWA~1.HEX FIRMWA~1.HEX", 0, "FIRMWA~1.HEX", growing_input,
     "firmware-long.hex", "firmware-longer.hex", 19 * 4096},
};

class small_drive : public batch<small_drive>,
                    public ::testing::WithParamInterface<small_drive_case> {
  public:
    static char drive(std::size_t index) { return static_cast<char>('D' + index); }

    static void prepare(dos_session& dos) {
        write_bytes(dos.folder("SMALL") / "IN.HEX", growing_input);
        for (std::size_t i = 0; i < std::size(small_drive_cases); ++i) {
            const small_drive_case& c = small_drive_cases[i];
            const std::optional<fs::path> path = dos.add_small_drive(drive(i), c.drive_bytes);
            if (!path) {
                refused_ = true;
                return;
            }
            paths_.push_back(*path);
            write_bytes(*path / "FILL.BIN", std::string(c.filler, '\0'));
            if (c.file_after.empty()) {
                dos.add_run("C:\\SMALL", c.command_line);
                continue;
            }
            write_bytes(*path / c.host_name, growing_input);
            if (!c.sibling.empty()) {
                write_bytes(*path / c.sibling, growing_input);
            }
            dos.add_run(std::string(1, drive(i)) + ":\\", c.command_line);
        }
    }

    void SetUp() override {
        batch::SetUp();
        if (refused_) {
            GTEST_SKIP() << "mounting a tmpfs takes root";
        }
    }

    static inline bool refused_ = false;
    static inline std::vector<fs::path> paths_;
};

TEST_P(small_drive, AWriteThatDidNotFitIsAFailedWrite) {
    const small_drive_case& c = GetParam();
    const std::size_t index = index_of(small_drive_cases, c);
    const dos_result result = session().result(index + 1);
    snapshot after = folder_snapshot(paths_[index]);

    EXPECT_EQ(result.console, banner + failure(cannot_write_output, c.refused_name));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(after["FILL.BIN"], std::string(c.filler, '\0'));
    after.erase("FILL.BIN");
    if (c.file_after.empty()) {
        // A new output keeps what was written to it.
        ASSERT_EQ(after.count("OUT.HEX"), 1u);
        EXPECT_LT(after["OUT.HEX"].size(), growing_output.size());
        EXPECT_TRUE(growing_output.starts_with(after["OUT.HEX"]));
        EXPECT_EQ(after.size(), 1u);
    } else {
        snapshot expected{{c.host_name, c.file_after}};
        if (!c.sibling.empty()) {
            expected[c.sibling] = growing_input;
        }
        EXPECT_EQ(after, expected);
    }
    EXPECT_EQ(read_bytes(session().folder("SMALL") / "IN.HEX"), growing_input);
}

INSTANTIATE_TEST_SUITE_P(dos, small_drive, ::testing::ValuesIn(small_drive_cases), case_label);

// ---------------------------------------------------------------------------------------------
// Where no new file can be made beside an existing output, it is written directly if it is
// certainly not the input: of another size, or with another byte. A host folder made immutable
// (chattr +i, as root; skipped where refused) takes no new file, but its files can be written.
// A full root folder of a FAT image takes none either; there the output cannot be emptied, as
// DOSBox's FAT drives cannot shorten a file, and it is left as it was.

class no_new_file : public batch<no_new_file> {
  public:
    static void prepare(dos_session& dos) {
        make_files(dos.folder("KEPT"), kept_before());
        refused_ = !dos.add_folder_without_new_files("KEPT");
        dos.add_run("C:\\KEPT", "IN.HEX OUT.HEX");
        dos.add_run("C:\\KEPT", "FW.HEX FW.HEX");

        floppy_image& a = dos.add_floppy('A', 16);
        a.put("IN.HEX", sample_input);
        a.put("OUT.HEX", previous_output);
        for (int i = 2; i < 16; ++i) {
            a.put("FILL" + std::to_string(i) + ".BIN", "");
        }
        dos.add_run("A:\\", "IN.HEX OUT.HEX");
    }

    static snapshot kept_before() {
        return {{"IN.HEX", sample_input}, {"OUT.HEX", previous_output}, {"FW.HEX", sample_input}};
    }

    void host_folder_only() {
        if (refused_) {
            GTEST_SKIP() << "chattr +i is missing or refused here (it takes root and a file system "
                            "that keeps the attribute)";
        }
    }

    static inline bool refused_ = false;
};

TEST_F(no_new_file, AnOutputThatIsNotTheInputIsWrittenDirectly) {
    host_folder_only();
    const dos_result result = session().result(1);
    snapshot expected = kept_before();
    expected["OUT.HEX"] = sample_output;

    EXPECT_EQ(result.console, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder_snapshot(session().folder("KEPT")), expected);
}

TEST_F(no_new_file, TheInputIsNotRewritten) {
    host_folder_only();
    const dos_result result = session().result(2);
    snapshot expected = kept_before();
    expected["OUT.HEX"] = sample_output;  // by the run before

    EXPECT_EQ(result.console, banner + failure(cannot_open_output, "FW.HEX"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_snapshot(session().folder("KEPT")), expected);
}

TEST_F(no_new_file, AnOutputThatCannotBeEmptiedIsLeftAsItWas) {
    const floppy_image& a = session().floppy('A');
    const dos_result result = session().result(3);
    EXPECT_EQ(result.console, banner + failure(cannot_open_output, "OUT.HEX"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(a.get("OUT.HEX"), previous_output);
    EXPECT_EQ(a.entries("").size(), 16u);
    EXPECT_EQ(a.check(), "");
}

// ---------------------------------------------------------------------------------------------
// The same, with a call failed by a critical error answered "Fail" (STOPAT.COM), at every file
// call of the run in turn: an output written directly that the run may have changed is reported
// as a failed write (or the input's failed read), never as one that could not be opened, and the
// input, which only its bytes tell from the output, is never written. Each run is in an
// immutable folder of its own.

class no_new_file_fails : public batch<no_new_file_fails> {
  public:
    static constexpr int calls = 40;  // more than a run makes

    static std::string sweep_folder(const char* kind, int call) {
        return kind + std::to_string(call);
    }

    static void prepare(dos_session& dos) {
        for (const auto& [kind, command_line] :
             {std::pair{"O", "IN.HEX OUT.HEX"}, std::pair{"I", "FW.HEX FW.HEX"}}) {
            for (int call = 1; call <= calls; ++call) {
                const std::string folder = sweep_folder(kind, call);
                make_files(dos.folder(folder), no_new_file::kept_before());
                refused_ = !dos.add_folder_without_new_files(folder) || refused_;
                dos.add_command("C:\\STOPAT.COM F ** " + std::to_string(call));
                dos.add_run("C:\\" + folder, command_line);
                dos.add_run("C:\\", "", dos_session::run_options{std::nullopt, "", "STOPAT.COM"});
            }
        }
    }

    void SetUp() override {
        batch::SetUp();
        if (refused_) {
            GTEST_SKIP() << "chattr +i is missing or refused here (it takes root and a file system "
                            "that keeps the attribute)";
        }
    }

    static inline bool refused_ = false;
};

TEST_F(no_new_file_fails, AChangedOutputIsAFailedWrite) {
    int changed = 0;
    for (int call = 1; call <= calls; ++call) {
        const dos_result result = session().result(2 * call - 1);
        snapshot after = folder_snapshot(session().folder(sweep_folder("O", call)));
        const std::string output = after["OUT.HEX"];
        after.erase("OUT.HEX");
        snapshot others = no_new_file::kept_before();
        others.erase("OUT.HEX");
        EXPECT_EQ(after, others) << "call " << call;
        if (result.exit_status == 0) {
            EXPECT_EQ(result.console, banner + complete) << "call " << call;
            EXPECT_EQ(output, sample_output) << "call " << call;
        } else if (output != previous_output && output != sample_output) {
            ++changed;
            EXPECT_TRUE(result.console == banner + failure(cannot_write_output, "OUT.HEX") ||
                        result.console == banner + failure(cannot_read_input, "IN.HEX"))
                << "call " << call << " left " << ::testing::PrintToString(output) << ", printed "
                << ::testing::PrintToString(result.console);
        }
    }
    EXPECT_GT(changed, 0) << "no call failed once the output was emptied";
}

TEST_F(no_new_file_fails, TheInputIsNeverWritten) {
    for (int call = 1; call <= calls; ++call) {
        const dos_result result = session().result(2 * (calls + call) - 1);
        EXPECT_EQ(folder_snapshot(session().folder(sweep_folder("I", call))),
                  no_new_file::kept_before())
            << "call " << call;
        EXPECT_EQ(result.exit_status, 1) << "call " << call;
    }
}

// ---------------------------------------------------------------------------------------------
// Standard output redirected into the output file, with a call failed by a critical error
// answered "Fail" at every file call of the run in turn: a check that cannot be made refuses the
// output as the check that finds it does. The file holds console text alone.

class console_fails : public batch<console_fails> {
  public:
    static constexpr int calls = 30;  // more than the run makes

    static void prepare(dos_session& dos) {
        for (int call = 1; call <= calls; ++call) {
            make_files(dos.folder(case_folder(static_cast<std::size_t>(call - 1))),
                       {{"IN.HEX", sample_input}});
            dos.add_command("C:\\STOPAT.COM F ** " + std::to_string(call));
            dos.add_run("C:\\" + case_folder(static_cast<std::size_t>(call - 1)), "IN.HEX OUT.TXT",
                        dos_session::run_options{std::nullopt, ">OUT.TXT", "BRISOL.COM"});
            dos.add_run("C:\\", "", dos_session::run_options{std::nullopt, "", "STOPAT.COM"});
        }
    }
};

TEST_F(console_fails, TheConsoleFileIsNeverWrittenAsTheOutput) {
    int stops = 0;
    for (int call = 1; call <= calls; ++call) {
        const dos_result result = session().result(2 * call - 1);
        stops += session().result(2 * call).exit_status == 1 ? 1 : 0;
        snapshot after = folder_snapshot(session().folder(case_folder(call - 1)));
        const std::string console = after["OUT.TXT"];
        after.erase("OUT.TXT");
        EXPECT_EQ(after, (snapshot{{"IN.HEX", sample_input}})) << "call " << call;
        EXPECT_EQ(result.exit_status, 1) << "call " << call;
        EXPECT_EQ(console.find(complete), std::string::npos) << "call " << call;
        EXPECT_EQ(console.find(":0"), std::string::npos) << "call " << call << ": " << console;
        EXPECT_EQ(console.find(":1"), std::string::npos) << "call " << call << ": " << console;
    }
    EXPECT_LT(stops, calls) << "the sweep ends before the run does";
}

// ---------------------------------------------------------------------------------------------
// A full FAT disk. DOSBox's FAT driver gives a new file that finds no free cluster the first
// cluster of the root folder's end, writes its first bytes over the directory entries there and
// reports them written; so a file that holds no byte yet gets none where its drive shows no
// free cluster, and the write fails. On a disk whose root folder holds 60 files besides the
// others, for a new output, a rewrite in place and standard output redirected into a new file:
// each fails, and every other directory entry and file is as it was.

class floppy_full : public batch<floppy_full> {
  public:
    static void prepare(dos_session& dos) {
        floppy_image& a = dos.add_floppy('A');
        fill_root(a);
        a.put("FW.HEX", sample_input);
        a.fill_leaving("FILL.BIN", 0);
        entries_before_ = a.entries("");
        write_bytes(dos.folder("FULL") / "IN.HEX", sample_input);
        dos.add_run("A:\\", "C:\\FULL\\IN.HEX A:\\NEW.HEX");
        dos.add_run("A:\\", "FW.HEX FW.HEX");
        dos.add_run("A:\\", "C:\\FULL\\IN.HEX C:\\FULL\\OUT.HEX",
                    dos_session::run_options{std::nullopt, ">A:\\LOG.TXT", "BRISOL.COM"});
    }

    static std::string root_file(int i) { return "F" + std::to_string(i) + ".TXT"; }

    static void fill_root(const floppy_image& a) {
        for (int i = 1; i <= 60; ++i) {
            a.put(root_file(i), "file " + std::to_string(i) + "\r\n");
        }
    }

    static void expect_root_files_kept(const floppy_image& a) {
        for (int i = 1; i <= 60; ++i) {
            EXPECT_EQ(a.get(root_file(i)), "file " + std::to_string(i) + "\r\n") << root_file(i);
        }
    }

    static const floppy_image& a() { return session().floppy('A'); }

    static inline std::vector<std::string> entries_before_;
};

TEST_F(floppy_full, ANewOutputIsAFailedWrite) {
    const dos_result result = session().result(1);
    EXPECT_EQ(result.console, banner + failure(cannot_write_output, "A:\\NEW.HEX"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(a().get("NEW.HEX"), "");
}

TEST_F(floppy_full, ARewriteInPlaceLeavesTheFile) {
    const dos_result result = session().result(2);
    EXPECT_EQ(result.console, banner + failure(cannot_write_output, "FW.HEX"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(a().get("FW.HEX"), sample_input);
}

TEST_F(floppy_full, StandardOutputIntoANewFileWritesNothing) {
    EXPECT_EQ(session().result(3).exit_status, 1);
    EXPECT_EQ(a().get("LOG.TXT"), "");
    EXPECT_FALSE(fs::exists(session().folder("FULL") / "OUT.HEX"));
}

TEST_F(floppy_full, NoOtherEntryChanges) {
    std::vector<std::string> expected = entries_before_;
    expected.insert(expected.end(), {"NEW.HEX", "LOG.TXT"});
    EXPECT_EQ(a().entries(""), expected);
    expect_root_files_kept(a());
    EXPECT_EQ(a().check(), "");
}

// The same with one free cluster, which the folder SUB takes for the entry of the new file: its
// only cluster holds 32 entries already. (The free cluster is not the disk's last: mtools 4.0.32
// takes a folder that DOSBox has grown into that one for a damaged disk, though fsck.fat does not.)

class floppy_full_folder : public batch<floppy_full_folder> {
  public:
    static void prepare(dos_session& dos) {
        floppy_image& a = dos.add_floppy('A');
        floppy_full::fill_root(a);
        a.make_folder("SUB");
        a.put("SUB/FW.HEX", sample_input);
        for (int i = 1; i <= 29; ++i) {
            a.put("SUB/E" + std::to_string(i) + ".TXT", "");
        }
        a.put("GAP.BIN", std::string(1024, '\0'));
        a.fill_leaving("FILL.BIN", 0);
        a.remove("GAP.BIN");
        root_before_ = a.entries("");
        folder_before_ = a.entries("/SUB");
        dos.add_run("A:\\SUB", "FW.HEX FW.HEX");
    }

    static inline std::vector<std::string> root_before_;
    static inline std::vector<std::string> folder_before_;
};

TEST_F(floppy_full_folder, ARewriteInPlaceLeavesTheFileAndTheDisk) {
    const floppy_image& a = session().floppy('A');
    const dos_result result = session().result(1);
    ASSERT_EQ(folder_before_.size(), 30u);  // and . and .., which mdir leaves out
    EXPECT_EQ(result.console, banner + failure(cannot_write_output, "FW.HEX"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(a.get("SUB/FW.HEX"), sample_input);
    EXPECT_EQ(a.entries("/SUB"), folder_before_);
    EXPECT_EQ(a.entries(""), root_before_);
    floppy_full::expect_root_files_kept(a);
    EXPECT_EQ(a.check(), "");
}

// ---------------------------------------------------------------------------------------------
// A shorter result on a FAT image whose root folder has one free entry, which the new file
// takes. DOSBox's FAT drives cannot shorten a file, so the result can take the old file's place
// only by renames, and DOSBox's rename needs a free entry: the old file keeps its name and its
// bytes, the new one goes, and the run fails.

class floppy_no_room_to_rename : public batch<floppy_no_room_to_rename> {
  public:
    static void prepare(dos_session& dos) {
        floppy_image& a = dos.add_floppy('A', 16);
        a.put("FW.HEX", sample_input);
        for (int i = 1; i <= 14; ++i) {
            a.put("FILL" + std::to_string(i) + ".BIN", "");
        }
        entries_before_ = a.entries("");
        dos.add_run("A:\\", "FW.HEX FW.HEX");
    }

    static inline std::vector<std::string> entries_before_;
};

TEST_F(floppy_no_room_to_rename, TheOldFileKeepsItsName) {
    const floppy_image& a = session().floppy('A');
    const dos_result result = session().result(1);
    ASSERT_EQ(entries_before_.size(), 15u);
    EXPECT_EQ(result.console, banner + failure(cannot_write_output, "FW.HEX"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(a.get("FW.HEX"), sample_input);
    EXPECT_EQ(a.entries(""), entries_before_);
    EXPECT_EQ(a.check(), "");
}

// ---------------------------------------------------------------------------------------------
// The shipped example: what a DOS user sees is what a Linux user sees.

class shipped_example : public batch<shipped_example> {
  public:
    static void prepare(dos_session& dos) {
        write_bytes(dos.folder("EXAMPLE") / "FIRMWARE.HEX",
                    read_bytes(fs::path(BRISOL_EXAMPLES) / "firmware.hex"));
        dos.add_run("C:\\EXAMPLE", "FIRMWARE.HEX FIXED.HEX");
    }
};

TEST_F(shipped_example, PrintsWhatTheLinuxBuildPrints) {
    const std::string input = read_bytes(fs::path(BRISOL_EXAMPLES) / "firmware.hex");
    native_folders native;
    const native_run expected =
        native.run({{"firmware.hex", input}}, "firmware.hex fixed.hex", std::nullopt);
    const dos_result result = session().result(1);

    EXPECT_EQ(result.console, expected.result.output);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_bytes(session().folder("EXAMPLE") / "FIXED.HEX"),
              read_bytes(fs::path(BRISOL_EXAMPLES) / "firmware.fixed.hex"));
    std::cout << "The DOS run of the example printed " << result.console.size() << " bytes:\n"
              << ::testing::PrintToString(result.console) << '\n';
}

// ---------------------------------------------------------------------------------------------
// What the program needs of DOS: the calls it makes came with DOS 3.3.

class requirements : public batch<requirements> {
  public:
    static void prepare(dos_session& dos) {
        write_bytes(dos.folder("OLD") / "IN.HEX", sample_input);
        dos.add_command("VER SET 3 20");
        dos.add_run("C:\\OLD", "IN.HEX OUT.HEX");
        dos.add_command("VER SET 5 0");
    }
};

TEST_F(requirements, AnOlderDosIsToldSo) {
    const dos_result result = session().result(1);
    EXPECT_EQ(result.console, "BRISOL needs DOS 3.3 or later.\r\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_snapshot(session().folder("OLD")), (snapshot{{"IN.HEX", sample_input}}));
}

// ---------------------------------------------------------------------------------------------
// The stack and the heap: USAGE.COM is BRISOL.COM with a stack filled with a pattern at its
// start and a last line that tells how deep the stack went and how much heap was in use, each
// with the room there is. The runs take the deepest paths: prompted names, a rewrite in place,
// the check of standard output against the output file, names at their longest.

// Records of every length, in upper case (the bulk path) and lower case (byte by byte), and one
// broken by carriage returns.
std::string records_of_every_length() {
    std::string text;
    const char* digits = "0123456789ABCDEF";
    for (int count = 0; count < 256; ++count) {
        std::string record = ":";
        record += digits[count >> 4];
        record += digits[count & 15];
        record += "000000";
        for (int i = 0; i < count; ++i) {
            record += count % 2 == 0 ? "A5" : "c3";
        }
        text += record + "zz\r\n";
    }
    return text + ":02\r00\r000000FF\r\n";
}

const std::string longest_kept_name = std::string(128, 'N');

struct usage_run {
    const char* label;
    std::string command_line;
    std::optional<std::string> standard_input;
    std::string expected;  // after the banner, as BRISOL.COM prints it
};

const usage_run usage_runs[] = {
    {"PromptedInPlace", "", ".\\LARGE.HEX LARGE.HEX\r\n", prompts + complete},
    {"ArgumentsNewOutput", "LARGE.HEX OUT.HEX", std::nullopt, complete},
    {"LongestTypedNames", "", longest_kept_name + "N " + longest_kept_name + "\r\n",
     prompts + failure(cannot_open_input, longest_kept_name)},
};

class usage : public batch<usage>, public ::testing::WithParamInterface<usage_run> {
  public:
    static void prepare(dos_session& dos) {
        for (std::size_t i = 0; i < std::size(usage_runs); ++i) {
            write_bytes(dos.folder(case_folder(i)) / "LARGE.HEX", records_of_every_length());
            dos.add_run("C:\\" + case_folder(i), usage_runs[i].command_line,
                        dos_session::run_options{usage_runs[i].standard_input, "", "USAGE.COM"});
        }
    }
};

// 1 KiB of the stack stays free for the interrupt handlers, which run on the program's stack.
constexpr std::size_t stack_margin = 1024;

TEST_P(usage, StaysWithinTheSegment) {
    const usage_run& c = GetParam();
    const std::size_t index = index_of(usage_runs, c);
    const dos_result result = session().result(index + 1);
    const std::string expected = banner + c.expected;
    ASSERT_EQ(result.console.substr(0, expected.size()), expected);
    const std::string report = result.console.substr(expected.size());
    unsigned stack = 0;
    unsigned stack_room = 0;
    unsigned heap = 0;
    unsigned heap_room = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "stack %u of %u, heap %u of %u\r\n", &stack, &stack_room,
                          &heap, &heap_room),
              4)
        << report;
    EXPECT_LE(stack + stack_margin, stack_room) << report;
    EXPECT_LE(heap, heap_room) << report;
    std::cout << c.label << ": " << report;
}

INSTANTIATE_TEST_SUITE_P(dos, usage, ::testing::ValuesIn(usage_runs), case_label);

}  // namespace
}  // namespace brisol_dos_test
