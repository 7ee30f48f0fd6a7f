// What the real executable does to the files it is given: outputs that cannot be opened or
// written, inputs that cannot be opened or read, one file named twice, and a round trip through
// GNU objcopy as an independent Intel HEX writer and reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli_harness.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace brisol_test {
namespace {

const std::string open_input = "Couldn't open input file : ";
const std::string open_output = "Couldn't open output file : ";
const std::string write_output = "Couldn't write output file : ";
const std::string read_input = "Couldn't read input file : ";
const std::string previous_output = "previous output\r\n";

bool on_windows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

// `count` data records of 16 bytes each, all with the checksum 00.
std::string many_records(int count) {
    std::string text;
    char line[64];
    for (int record = 0; record < count; ++record) {
        std::snprintf(line, sizeof line, ":10%04X00", static_cast<unsigned>(record) * 16 % 0x10000);
        text += line;
        for (int i = 0; i < 16; ++i) {
            std::snprintf(line, sizeof line, "%02X", (record * 31 + i * 7) & 0xFF);
            text += line;
        }
        text += "00\n";
    }
    return text;
}

// An output that does not open: the filter is not run, the input and every other file stay as
// they were, and nothing claims success.
struct unopenable_output_case {
    const char* label;
    void (*prepare)();
    std::string output_name;
    bool needs_refused_permission;
};

const unopenable_output_case unopenable_output_cases[] = {
    {"OutputIsAFolder", [] { fs::create_directory("folder"); }, "folder", false},
    {"OutputIsAFolderNamedWithSlash", [] { fs::create_directory("folder"); }, "folder/", false},
    {"OutputInAMissingFolder", [] {}, "missing/out.hex", false},
    {"EmptyOutputName", [] {}, "", false},
    {"OutputWithoutWritePermission",
     [] {
         write_bytes("out.hex", previous_output);
         fs::permissions("out.hex", fs::perms::owner_read);
     },
     "out.hex", true},
    {"OutputInAFolderWithoutWritePermission",
     [] {
         fs::create_directory("locked");
         fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
     },
     "locked/out.hex", true},
};

class unopenable_output : public cli_test,
                          public ::testing::WithParamInterface<unopenable_output_case> {};

TEST_P(unopenable_output, IsReportedAndNothingChanges) {
    const unopenable_output_case& c = GetParam();
    if (c.needs_refused_permission && (running_as_root() || on_windows())) {
        GTEST_SKIP() << "needs a user whose file permissions are enforced";
    }
    write_bytes("in.hex", sample_input);
    c.prepare();
    const auto before = folder_snapshot(".");

    const run_result result = run({"in.hex", c.output_name});

    EXPECT_EQ(result.output, banner + failure(open_output, c.output_name));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.error_output, "");
    EXPECT_EQ(folder_snapshot("."), before);
}

INSTANTIATE_TEST_SUITE_P(cli, unopenable_output, ::testing::ValuesIn(unopenable_output_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// A full device refuses the writes: a small output fails at the last flush, a large one while
// the records are still being written.
class full_output : public cli_test, public ::testing::WithParamInterface<int> {};

TEST_P(full_output, IsReportedAsNotWritten) {
    if (on_windows() || !fs::exists("/dev/full")) {
        GTEST_SKIP() << "needs /dev/full";
    }
    const std::string input = GetParam() == 0 ? sample_input : many_records(GetParam());
    write_bytes("in.hex", input);

    const run_result result = run({"in.hex", "/dev/full"});

    EXPECT_EQ(result.output, banner + failure(write_output, "/dev/full"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_bytes("in.hex"), input);
}

INSTANTIATE_TEST_SUITE_P(cli, full_output, ::testing::Values(0, 5000), [](const auto& info) {
    return info.param == 0 ? std::string("SmallOutput") : std::string("LargerThanOneBuffer");
});

// An input name that names a folder does not open, and the output is left alone.
class folder_as_input : public cli_test, public ::testing::WithParamInterface<const char*> {};

TEST_P(folder_as_input, IsReportedAndTheOutputIsUntouched) {
    fs::create_directory("folder");
    write_bytes("folder/in.hex", sample_input);
    write_bytes("out.hex", previous_output);
    const auto before = folder_snapshot(".");

    const run_result result = run({GetParam(), "out.hex"});

    EXPECT_EQ(result.output, banner + failure(open_input, GetParam()));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_snapshot("."), before);
}

INSTANTIATE_TEST_SUITE_P(cli, folder_as_input, ::testing::Values("folder", "folder/", "."),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(cli_test, InputThatFailsToReadIsNotTakenAsItsEnd) {
    // Reading a process's memory at offset 0 fails: nothing is ever mapped there.
    if (!fs::exists("/proc/self/mem")) {
        GTEST_SKIP() << "needs /proc/self/mem";
    }
    const run_result result = run({"/proc/self/mem", "out.hex"});

    EXPECT_EQ(result.output, banner + failure(read_input, "/proc/self/mem"));
    EXPECT_EQ(result.exit_status, 1);
}

// Input and output naming one file, however spelt: the file is rewritten in place with the
// ordinary dialogue, its permission bits kept, links kept, and no temporary file left behind.
struct in_place_case {
    const char* label;
    void (*prepare)();  // makes data.hex or sub/data.hex and any links to it
    std::vector<std::string> arguments;
    std::string standard_input;
    std::vector<std::string> rewritten;  // names that read as the rewritten records afterwards
    std::vector<std::string> original;   // names that keep the original bytes
    std::vector<std::pair<std::string, std::string>> links;  // symbolic links and their targets
    std::string file;                                        // whose permission bits are set
    fs::perms permissions;
    bool posix_only;
};

void make_data() {
    write_bytes("data.hex", sample_input);
}
void make_data_and_sub() {
    make_data();
    fs::create_directory("sub");
}
void make_hard_link() {
    make_data();
    fs::create_hard_link("data.hex", "alias.hex");
}
void make_link() {
    make_data();
    fs::create_symlink("data.hex", "link.hex");
}
void make_relative_link_in_sub() {
    make_data_and_sub();
    fs::create_symlink("../data.hex", "sub/link.hex");
}
void make_link_into_sub() {
    fs::create_directory("sub");
    write_bytes("sub/data.hex", sample_input);
    fs::create_symlink("sub/data.hex", "link.hex");
}

// clang-format off
const in_place_case in_place_cases[] = {
    {"SameName", make_data, {"data.hex", "data.hex"}, "", {"data.hex"}, {}, {}, "data.hex",
     fs::perms(0640), false},
    {"DotSlash", make_data, {"data.hex", "./data.hex"}, "", {"data.hex"}, {}, {}, "data.hex",
     fs::perms(0664), false},
    {"ThroughASubfolder", make_data_and_sub, {"sub/../data.hex", "data.hex"}, "", {"data.hex"},
     {}, {}, "data.hex", fs::perms(0600), false},
    {"Prompted", make_data, {}, "./data.hex data.hex\n", {"data.hex"}, {}, {}, "data.hex",
     fs::perms(0640), false},
    {"HardLink", make_hard_link, {"data.hex", "alias.hex"}, "", {"alias.hex"}, {"data.hex"}, {},
     "alias.hex", fs::perms(0640), true},
    {"SymbolicLinkAsOutput", make_link, {"data.hex", "link.hex"}, "", {"data.hex", "link.hex"},
     {}, {{"link.hex", "data.hex"}}, "data.hex", fs::perms(0664), true},
    {"SymbolicLinkAsInput", make_link, {"link.hex", "data.hex"}, "", {"data.hex", "link.hex"},
     {}, {{"link.hex", "data.hex"}}, "data.hex", fs::perms(0640), true},
    {"RelativeLinkInASubfolder", make_relative_link_in_sub, {"data.hex", "sub/link.hex"}, "",
     {"data.hex", "sub/link.hex"}, {}, {{"sub/link.hex", "../data.hex"}}, "data.hex",
     fs::perms(0640), true},
    {"LinkToAFileInASubfolder", make_link_into_sub, {"sub/data.hex", "link.hex"}, "",
     {"sub/data.hex", "link.hex"}, {}, {{"link.hex", "sub/data.hex"}}, "sub/data.hex",
     fs::perms(0640), true},
};
// clang-format on

class in_place : public cli_test, public ::testing::WithParamInterface<in_place_case> {};

TEST_P(in_place, RewritesTheOneFile) {
    const in_place_case& c = GetParam();
    if (c.posix_only && on_windows()) {
        GTEST_SKIP() << "needs POSIX links";
    }
#ifndef _WIN32
    // Bits that this mask takes away must come back: the result file takes the original's.
    ::umask(022);
#endif
    c.prepare();
    fs::permissions(c.file, c.permissions);
    std::set<std::string> names_before;
    for (const auto& [name, content] : folder_snapshot(".")) {
        names_before.insert(name);
    }

    const run_result result = run(c.arguments, c.standard_input);

    EXPECT_EQ(result.output, banner + (c.standard_input.empty() ? "" : prompts) + complete);
    EXPECT_EQ(result.exit_status, 0);
    for (const std::string& name : c.rewritten) {
        EXPECT_EQ(read_bytes(name), sample_output) << name;
    }
    for (const std::string& name : c.original) {
        EXPECT_EQ(read_bytes(name), sample_input) << name;
    }
    for (const auto& [link, target] : c.links) {
        EXPECT_TRUE(fs::is_symlink(link)) << link;
        EXPECT_EQ(fs::read_symlink(link), target) << link;
    }
    if (!on_windows()) {
        EXPECT_EQ(fs::status(c.file).permissions() & fs::perms::mask, c.permissions);
    }
    std::set<std::string> names_after;
    for (const auto& [name, content] : folder_snapshot(".")) {
        names_after.insert(name);
    }
    EXPECT_EQ(names_after, names_before);
}

INSTANTIATE_TEST_SUITE_P(cli, in_place, ::testing::ValuesIn(in_place_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// One file named twice that cannot be rewritten: reported as an output that does not open, with
// the file and its folder as they were.
struct in_place_failure_case {
    const char* label;
    void (*prepare)();
    std::string name;
    bool needs_refused_permission;
};

const in_place_failure_case in_place_failure_cases[] = {
    {"FileWithoutWritePermission",
     [] {
         make_data();
         fs::permissions("data.hex", fs::perms::owner_read);
     },
     "data.hex", true},
    {"FolderTakesNoNewFile",
     [] {
         fs::create_directory("sub");
         write_bytes("sub/data.hex", sample_input);
         fs::permissions("sub", fs::perms::owner_read | fs::perms::owner_exec);
     },
     "sub/data.hex", true},
    // The folders under /proc take no new file, whoever asks.
    {"ProcessFolderTakesNoNewFile", [] {}, "/proc/self/comm", false},
};

class in_place_failure : public cli_test,
                         public ::testing::WithParamInterface<in_place_failure_case> {};

TEST_P(in_place_failure, LeavesTheFileAsItWas) {
    const in_place_failure_case& c = GetParam();
    if (c.needs_refused_permission && (running_as_root() || on_windows())) {
        GTEST_SKIP() << "needs a user whose file permissions are enforced";
    }
    if (c.name.starts_with("/proc/") && !fs::exists(c.name)) {
        GTEST_SKIP() << "needs " << c.name;
    }
    c.prepare();
    const auto before = folder_snapshot(".");

    const run_result result = run({c.name, c.name});

    EXPECT_EQ(result.output, banner + failure(open_output, c.name));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_snapshot("."), before);
}

INSTANTIATE_TEST_SUITE_P(cli, in_place_failure, ::testing::ValuesIn(in_place_failure_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// objcopy writes a binary as Intel HEX; the same records with damaged checksums, mixed line ends
// and lines of comment between them must come back exactly as objcopy wrote them.
std::string damaged(const std::string& hex) {
    static const char* const line_ends[] = {"\n", "\r\n", "\n\r\n", "\r\n; address block\n"};
    std::string result;
    std::istringstream lines(hex);
    std::size_t number = 0;
    for (std::string line; std::getline(lines, line); ++number) {
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        const unsigned long checksum = std::stoul(line.substr(line.size() - 2), nullptr, 16);
        line.resize(line.size() - 2);
        char digits[3];
        if (number % 3 == 2) {
            std::snprintf(digits, sizeof digits, "zz");
        } else {
            std::snprintf(digits, sizeof digits, number % 3 == 0 ? "%02x" : "%02X",
                          static_cast<unsigned>((checksum + 0x11) & 0xFF));
        }
        result += line + digits + line_ends[number % 4];
    }
    return result;
}

std::string with_crlf(const std::string& text) {
    std::string result;
    for (const char c : text) {
        if (c == '\n') {
            result += "\r\n";
        } else if (c != '\r') {
            result += c;
        }
    }
    return result;
}

class objcopy_round_trip : public cli_test, public ::testing::WithParamInterface<int> {};

TEST_P(objcopy_round_trip, GivesBackWhatObjcopyWrote) {
    const std::optional<fs::path> objcopy = find_on_path("objcopy");
    if (!objcopy) {
        GTEST_SKIP() << "objcopy (GNU binutils) is not on PATH";
    }
    std::mt19937 generator(20261222);
    std::string binary(static_cast<std::size_t>(GetParam()), '\0');
    for (char& byte : binary) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    write_bytes("image.bin", binary);
    ASSERT_EQ(run_program(*objcopy, {"-I", "binary", "-O", "ihex", "image.bin", "image.hex"}, "",
                          input_from::file, scratch_)
                  .exit_status,
              0);
    const std::string reference = read_bytes("image.hex");
    const std::string input = damaged(reference);
    ASSERT_NE(with_crlf(input), with_crlf(reference));
    write_bytes("damaged.hex", input);

    const run_result result = run({"damaged.hex", "fixed.hex"});

    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_bytes("fixed.hex"), with_crlf(reference));
    // objcopy checks every checksum it reads.
    const run_result back =
        run_program(*objcopy, {"-I", "ihex", "-O", "binary", "fixed.hex", "back.bin"}, "",
                    input_from::file, scratch_);
    EXPECT_EQ(back.exit_status, 0) << back.error_output;
    EXPECT_EQ(read_bytes("back.bin"), binary);
}

// A few KiB, and enough to need extended address records and to span several input buffers.
INSTANTIATE_TEST_SUITE_P(cli, objcopy_round_trip, ::testing::Values(3 * 1024 + 5, 200 * 1024 + 7),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

}  // namespace
}  // namespace brisol_test
