// BRISOL.COM under DOSBox. Each test suite is one batch: its cases are set up, DOSBox starts once
// and runs them all, then each test looks at its own case. Where DOS and Linux should agree, the
// native build of the same sources, run on the same files with the same names, is the reference,
// byte for byte: console text, exit status and every file left in the folder. Where DOS differs
// by design (its file system, its attributes, its limits), the expectations are written out.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "dos_session.hpp"
#include "expected_text.hpp"
#include "filter_cases.hpp"
#include "tool_runner.hpp"

namespace brisol_dos_test {
namespace {

using brisol_test::banner;
using brisol_test::cannot_open_input;
using brisol_test::cannot_open_output;
using brisol_test::cannot_write_output;
using brisol_test::complete;
using brisol_test::failure;
using brisol_test::filter_case;
using brisol_test::filter_cases;
using brisol_test::folder_snapshot;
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
// there fails every test of the suite.
template <typename Suite>
class batch : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        try {
            session_ = std::make_unique<dos_session>();
            Suite::prepare(*session_);
            session_->run();
        } catch (const std::exception& error) {
            error_ = error.what();
        }
    }

    static void TearDownTestSuite() { session_.reset(); }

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

INSTANTIATE_TEST_SUITE_P(dos, filter, ::testing::ValuesIn(filter_cases),
                         [](const auto& info) { return std::string(info.param.label); });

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

INSTANTIATE_TEST_SUITE_P(dos, dialogue, ::testing::ValuesIn(dialogue_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// One file named twice, however spelt: rewritten in place through a new file, which takes the
// old one's name only once it is complete; nothing else is left in the folder.

struct in_place_case {
    const char* label;
    std::string command_line;
    std::optional<std::string> standard_input;
};

const in_place_case in_place_cases[] = {
    {"SameName", "FW.HEX FW.HEX", std::nullopt},
    {"DotBackslash", "FW.HEX .\\FW.HEX", std::nullopt},
    {"ThroughASubfolder", "SUB\\..\\FW.HEX FW.HEX", std::nullopt},
    {"OtherLetterCase", "fw.hex FW.HEX", std::nullopt},
    {"FromTheRoot", "FW.HEX \\T05\\FW.HEX", std::nullopt},
    {"WithTheDrive", "C:FW.HEX C:\\T06\\FW.HEX", std::nullopt},
    {"Prompted", "", ".\\FW.HEX FW.HEX\r\n"},
};

class in_place : public batch<in_place>, public ::testing::WithParamInterface<in_place_case> {
  public:
    static void prepare(dos_session& dos) {
        for (std::size_t i = 0; i < std::size(in_place_cases); ++i) {
            make_files(dos.folder(case_folder(i)), {{"FW.HEX", sample_input}, {"SUB", "/"}});
            dos.add_run(
                "C:\\" + case_folder(i), in_place_cases[i].command_line,
                dos_session::run_options{in_place_cases[i].standard_input, "", "BRISOL.COM"});
        }
    }
};

TEST_P(in_place, RewritesTheOneFile) {
    const in_place_case& c = GetParam();
    const std::size_t index = index_of(in_place_cases, c);
    const dos_result result = session().result(index + 1);

    EXPECT_EQ(result.console, banner + (c.standard_input ? prompts : "") + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder_snapshot(session().folder(case_folder(index))),
              (snapshot{{"FW.HEX", sample_output}, {"SUB", "/"}}));
}

INSTANTIATE_TEST_SUITE_P(dos, in_place, ::testing::ValuesIn(in_place_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Outputs that cannot be opened: the message, status 1, and no file changed. Standard output
// sent to the output file counts as one: records and messages would be mixed in it.

struct refused_output_case {
    const char* label;
    std::string command_line;
    std::string console_redirection;  // empty: standard output goes elsewhere
    std::string console_before;       // what the redirected file holds before the run
    std::string refused_name;
};

const refused_output_case refused_output_cases[] = {
    {"InAMissingFolder", "IN.HEX NOSUCH\\OUT.HEX", "", "", "NOSUCH\\OUT.HEX"},
    {"AFolder", "IN.HEX SUB", "", "", "SUB"},
    {"AFolderWithBackslash", "IN.HEX SUB\\", "", "", "SUB\\"},
    {"TheConsoleFile", "IN.HEX OUT.TXT", ">OUT.TXT", "", "OUT.TXT"},
    {"TheConsoleFileOtherwiseSpelt", "IN.HEX .\\out.txt", ">OUT.TXT", "", ".\\out.txt"},
    {"TheConsoleFileAppendedTo", "IN.HEX LOG.TXT", ">>LOG.TXT", "an earlier run\r\n", "LOG.TXT"},
};

class refused_output : public batch<refused_output>,
                       public ::testing::WithParamInterface<refused_output_case> {
  public:
    static snapshot files_before(const refused_output_case& c) {
        snapshot files{{"IN.HEX", sample_input}, {"SUB", "/"}};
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
    const std::string console = banner + failure(cannot_open_output, c.refused_name);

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
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// A FAT floppy image: a read-only file, a rewrite in place on FAT, and a full disk. DOSBox mounts
// C: from a host folder, where it keeps no attributes and never runs out of room. One image per
// DOSBox start: DOSBox 0.74 mixes up the allocation tables of two FAT drives that are written.

// Records with LF line ends, so the output is longer than the input: about 27 KB.
std::string big_input() {
    std::string text;
    for (int i = 0; i < 600; ++i) {
        text += ":10000000" + std::string(32, "0123456789ABCDEF"[i % 16]) + "zz\n";
    }
    return text;
}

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

INSTANTIATE_TEST_SUITE_P(dos, usage, ::testing::ValuesIn(usage_runs),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace brisol_dos_test
