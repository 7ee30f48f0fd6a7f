// What the real executable does to the files it is given: outputs that cannot be opened or
// written, inputs that cannot be opened or read, one file named twice, a huge input, a file over
// 4 GiB, and a round trip through GNU objcopy as an independent Intel HEX writer and reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "expected_text.hpp"
#include "tool_runner.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace brisol_test {
namespace {

using brisol_test::PrintTo;

using folder_contents = std::map<std::string, std::string>;

const std::string previous_output = "previous output\r\n";

constexpr std::uintmax_t mebibyte = 1024 * 1024;

bool on_windows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

std::string repeated(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

// Makes `link` a symbolic link to `target`; false where this system or user cannot.
bool make_symlink(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
    // Windows makes links only in Developer Mode or with the right to; Wine 8 only pretends to.
    const fs::path native = fs::path(target).make_preferred();
    if (!::CreateSymbolicLinkW(link.c_str(), native.c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        return false;
    }
    std::error_code error;
    return fs::is_symlink(link, error) && fs::exists(link, error);
#else
    fs::create_symlink(target, link);
    return true;
#endif
}

// ---- Outputs that do not open -----------------------------------------------------------------

// The filter is not run, the input and every other file stay as they were, and nothing claims
// success. A file named as input and output that cannot be rewritten is reported the same way.
struct unopenable_output_case {
    const char* label;
    void (*prepare)() = [] {};  // makes the files of the case beside in.hex
    std::string input;
    std::string output;
    bool unprivileged = false;  // needs a user whose file permissions are enforced
    std::vector<std::string> launcher = {};
};

const unopenable_output_case unopenable_output_cases[] = {
    {.label = "OutputIsAFolder",
     .prepare = [] { fs::create_directory("folder"); },
     .input = "in.hex",
     .output = "folder"},
    {.label = "OutputIsAFolderNamedWithSlash",
     .prepare = [] { fs::create_directory("folder"); },
     .input = "in.hex",
     .output = "folder/"},
    {.label = "OutputInAMissingFolder", .input = "in.hex", .output = "missing/out.hex"},
    {.label = "EmptyOutputName", .input = "in.hex", .output = ""},
    {.label = "OutputWithoutWritePermission",
     .prepare =
         [] {
             write_bytes("out.hex", previous_output);
             fs::permissions("out.hex", fs::perms::owner_read);
         },
     .input = "in.hex",
     .output = "out.hex",
     .unprivileged = true},
    {.label = "OutputInAFolderWithoutWritePermission",
     .prepare =
         [] {
             fs::create_directory("locked");
             fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
         },
     .input = "in.hex",
     .output = "locked/out.hex",
     .unprivileged = true},
    {.label = "InPlaceFileWithoutWritePermission",
     .prepare =
         [] {
             write_bytes("data.hex", sample_input);
             fs::permissions("data.hex", fs::perms::owner_read);
         },
     .input = "data.hex",
     .output = "data.hex",
     .unprivileged = true},
    // The file may be written, but the new file that replaces it cannot be made beside it.
    {.label = "InPlaceInAFolderWithoutWritePermission",
     .prepare =
         [] {
             fs::create_directory("sub");
             write_bytes("sub/data.hex", sample_input);
             fs::permissions("sub", fs::perms::owner_read | fs::perms::owner_exec);
         },
     .input = "sub/data.hex",
     .output = "sub/data.hex",
     .unprivileged = true},
    // The folders under /proc take no new file, whoever asks.
    {.label = "InPlaceInAProcessFolder", .input = "/proc/self/comm", .output = "/proc/self/comm"},
    // Standard input is data.hex past its first line: rewritten in place, that line would go.
    {.label = "InPlaceFromStandardInputPastItsStart",
     .prepare = [] { write_bytes("data.hex", sample_input); },
     .input = "/dev/stdin",
     .output = "/dev/stdin",
     .launcher = {"/bin/sh", "-c", "exec <data.hex && read -r line && exec \"$@\"", "sh"}},
};

class UnopenableOutput : public ToolTest,
                         public ::testing::WithParamInterface<unopenable_output_case> {};

TEST_P(UnopenableOutput, IsReportedAndNothingChanges) {
    const unopenable_output_case& c = GetParam();
    const tool_options options{
        .arguments = {c.input, c.output}, .unprivileged = c.unprivileged, .launcher = c.launcher};
    if (const auto reason = unsupported(options)) {
        GTEST_SKIP() << *reason;
    }
    if (c.input.starts_with("/proc/") && (on_windows() || !fs::exists(c.input))) {
        GTEST_SKIP() << "needs " << c.input;
    }
    write_bytes("in.hex", sample_input);
    c.prepare();
    const folder_contents before = folder_snapshot(".");

    const tool_result result = run(options);

    EXPECT_EQ(result.output, banner + failure(cannot_open_output, c.output));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_snapshot("."), before);
}

INSTANTIATE_TEST_SUITE_P(, UnopenableOutput, ::testing::ValuesIn(unopenable_output_cases),
                         case_label);

class RemovedWorkingFolder : public ToolTest {};

TEST_F(RemovedWorkingFolder, TakesNoNewOutput) {
    const tool_options options{.arguments = {name_of(scratch_ / "in.hex"), "out.hex"},
                               .remove_working_folder = true};
    if (const auto reason = unsupported(options)) {
        GTEST_SKIP() << *reason;
    }
    write_bytes(scratch_ / "in.hex", sample_input);

    const tool_result result = run(options);

    EXPECT_EQ(result.output, banner + failure(cannot_open_output, "out.hex"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_bytes(scratch_ / "in.hex"), sample_input);
    EXPECT_FALSE(fs::exists(work_));
}

// ---- Inputs that do not open or fail while being read ------------------------------------------

// An input name that names a folder does not open, and the output is left alone.
struct folder_as_input_case {
    const char* label;
    std::string name;
};

const folder_as_input_case folder_as_input_cases[] = {
    {"Folder", "folder"},
    {"FolderNamedWithSlash", "folder/"},
    {"WorkingFolder", "."},
};

class FolderAsInput : public ToolTest,
                      public ::testing::WithParamInterface<folder_as_input_case> {};

TEST_P(FolderAsInput, IsReportedAndTheOutputIsUntouched) {
    const std::string& name = GetParam().name;
    fs::create_directory("folder");
    write_bytes("folder/in.hex", sample_input);
    write_bytes("out.hex", previous_output);
    const folder_contents before = folder_snapshot(".");

    const tool_result result = run({.arguments = {name, "out.hex"}});

    EXPECT_EQ(result.output, banner + failure(cannot_open_input, name));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_snapshot("."), before);
}

INSTANTIATE_TEST_SUITE_P(, FolderAsInput, ::testing::ValuesIn(folder_as_input_cases), case_label);

// A file that opens but whose first read fails, if this system has one: /proc/self/mem reads
// the memory of the process, where nothing is ever mapped at address 0. Wine shows it on its
// drive Z:.
std::optional<std::string> failing_input() {
#ifdef _WIN32
    const std::string name = "Z:\\proc\\self\\mem";
    const HANDLE file =
        ::CreateFileW(path_of(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    char byte = 0;
    DWORD count = 0;
    const bool failed = !::ReadFile(file, &byte, 1, &count, nullptr);
    ::CloseHandle(file);
#else
    const std::string name = "/proc/self/mem";
    const int descriptor = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    char byte = 0;
    const bool failed = ::pread(descriptor, &byte, 1, 0) < 0 && errno == EIO;
    ::close(descriptor);
#endif
    return failed ? std::optional(name) : std::nullopt;
}

class FailedRead : public ToolTest {};

TEST_F(FailedRead, IsReportedNotTakenAsTheEnd) {
    const std::optional<std::string> input = failing_input();
    if (!input) {
        GTEST_SKIP() << "this system has no file whose read fails (/proc/self/mem)";
    }
    const tool_result result = run({.arguments = {*input, "out.hex"}});

    EXPECT_EQ(result.output, banner + failure(cannot_read_input, *input));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_snapshot("."), (folder_contents{{"out.hex", ""}}));
}

// ---- Outputs whose writes fail ----------------------------------------------------------------

// A full device refuses every write: a small output fails at the last flush, a large one while
// the records are still being written. A file-size limit stops the output after megabytes; in
// place, the original must then stay as it was.
struct failed_write_case {
    const char* label;
    std::uintmax_t records = 0;  // copies of data_record on LF lines; 0 for sample_input
    std::string output{};        // as given to the tool; empty for the full device
    std::uintmax_t file_size_limit = 0;
};

const failed_write_case failed_write_cases[] = {
    {.label = "FullDeviceAtTheLastFlush"},
    {.label = "FullDeviceWhileWriting", .records = 300'000},
    {.label = "FileSizeLimit",
     .records = 300'000,
     .output = "out.hex",
     .file_size_limit = 4 * mebibyte},
    {.label = "FileSizeLimitInPlace",
     .records = 300'000,
     .output = "in.hex",
     .file_size_limit = 4 * mebibyte},
    // Far enough into a large file that its writes are done behind the filter.
    {.label = "FileSizeLimitWrittenBehind",
     .records = 600'000,
     .output = "out.hex",
     .file_size_limit = 12 * mebibyte},
    {.label = "FileSizeLimitInPlaceWrittenBehind",
     .records = 600'000,
     .output = "in.hex",
     .file_size_limit = 12 * mebibyte},
};

class FailedWrite : public ToolTest, public ::testing::WithParamInterface<failed_write_case> {};

TEST_P(FailedWrite, IsReportedAndTheInputKept) {
    const failed_write_case& c = GetParam();
    const std::optional<std::string> output = c.output.empty() ? full_device() : c.output;
    if (!output) {
        GTEST_SKIP() << "no device that is always full here";
    }
    const tool_options options{.arguments = {"in.hex", *output},
                               .file_size_limit = c.file_size_limit};
    if (const auto reason = unsupported(options)) {
        GTEST_SKIP() << *reason;
    }
    const std::string record_line = std::string(data_record) + "\n";
    if (c.records == 0) {
        write_bytes("in.hex", sample_input);
    } else {
        write_repeated("in.hex", record_line, c.records);
    }
    const folder_contents before = folder_snapshot(".");

    const tool_result result = run(options);

    EXPECT_EQ(result.output, banner + failure(cannot_write_output, *output));
    EXPECT_EQ(result.exit_status, 1);
    folder_contents after = folder_snapshot(".");
    if (after.contains("out.hex") && !before.contains("out.hex")) {
        // What did reach the disk is a true beginning of the output, within the limit.
        const std::string written = after["out.hex"];
        after.erase("out.hex");
        EXPECT_LE(written.size(), c.file_size_limit);
        const std::string whole_lines =
            repeated(std::string(data_record) + "\r\n", written.size() / (record_line.size() + 1));
        EXPECT_TRUE(written.starts_with(whole_lines));
        EXPECT_TRUE(std::string(data_record).starts_with(written.substr(whole_lines.size())));
    }
    EXPECT_TRUE(after == before) << "the input changed, or a file was left behind";
}

INSTANTIATE_TEST_SUITE_P(, FailedWrite, ::testing::ValuesIn(failed_write_cases), case_label);

// ---- One file named as input and output -------------------------------------------------------

// However spelt, the file is rewritten in place with the ordinary dialogue, its permission bits
// kept, links kept, and no temporary file left behind.
struct in_place_case {
    const char* label;
    bool (*prepare)();  // makes data.hex or sub/data.hex and any links; false if it cannot
    std::vector<std::string> arguments{};
    std::string standard_input{};
    std::vector<std::string> rewritten;   // names that read as the rewritten records afterwards
    std::vector<std::string> original{};  // names that keep the original bytes
    std::vector<std::pair<std::string, std::string>> links{};  // symbolic links and their targets
    std::string file;                                          // whose permission bits are set
    fs::perms permissions;
};

bool make_data() {
    write_bytes("data.hex", sample_input);
    return true;
}
bool make_data_and_sub() {
    make_data();
    return fs::create_directory("sub");
}
bool make_hard_link() {
    make_data();
    std::error_code error;
    fs::create_hard_link("data.hex", "alias.hex", error);
    return !error;
}
bool make_link() {
    make_data();
    return make_symlink("data.hex", "link.hex");
}
bool make_relative_link_in_sub() {
    make_data_and_sub();
    return make_symlink("../data.hex", "sub/link.hex");
}
bool make_link_into_sub() {
    fs::create_directory("sub");
    write_bytes("sub/data.hex", sample_input);
    return make_symlink("sub/data.hex", "link.hex");
}

const in_place_case in_place_cases[] = {
    {.label = "SameName",
     .prepare = make_data,
     .arguments = {"data.hex", "data.hex"},
     .rewritten = {"data.hex"},
     .file = "data.hex",
     .permissions = fs::perms(0640)},
    {.label = "DotSlash",
     .prepare = make_data,
     .arguments = {"data.hex", "./data.hex"},
     .rewritten = {"data.hex"},
     .file = "data.hex",
     .permissions = fs::perms(0664)},
    {.label = "ThroughASubfolder",
     .prepare = make_data_and_sub,
     .arguments = {"sub/../data.hex", "data.hex"},
     .rewritten = {"data.hex"},
     .file = "data.hex",
     .permissions = fs::perms(0600)},
    {.label = "Prompted",
     .prepare = make_data,
     .standard_input = "./data.hex data.hex\n",
     .rewritten = {"data.hex"},
     .file = "data.hex",
     .permissions = fs::perms(0640)},
    {.label = "HardLink",
     .prepare = make_hard_link,
     .arguments = {"data.hex", "alias.hex"},
     .rewritten = {"alias.hex"},
     .original = {"data.hex"},
     .file = "alias.hex",
     .permissions = fs::perms(0640)},
    {.label = "SymbolicLinkAsOutput",
     .prepare = make_link,
     .arguments = {"data.hex", "link.hex"},
     .rewritten = {"data.hex", "link.hex"},
     .links = {{"link.hex", "data.hex"}},
     .file = "data.hex",
     .permissions = fs::perms(0664)},
    {.label = "SymbolicLinkAsInput",
     .prepare = make_link,
     .arguments = {"link.hex", "data.hex"},
     .rewritten = {"data.hex", "link.hex"},
     .links = {{"link.hex", "data.hex"}},
     .file = "data.hex",
     .permissions = fs::perms(0640)},
    {.label = "RelativeLinkInASubfolder",
     .prepare = make_relative_link_in_sub,
     .arguments = {"data.hex", "sub/link.hex"},
     .rewritten = {"data.hex", "sub/link.hex"},
     .links = {{"sub/link.hex", "../data.hex"}},
     .file = "data.hex",
     .permissions = fs::perms(0640)},
    {.label = "LinkToAFileInASubfolder",
     .prepare = make_link_into_sub,
     .arguments = {"sub/data.hex", "link.hex"},
     .rewritten = {"sub/data.hex", "link.hex"},
     .links = {{"link.hex", "sub/data.hex"}},
     .file = "sub/data.hex",
     .permissions = fs::perms(0640)},
};

class InPlace : public ToolTest, public ::testing::WithParamInterface<in_place_case> {};

TEST_P(InPlace, RewritesTheOneFile) {
    const in_place_case& c = GetParam();
#ifndef _WIN32
    // Bits that this mask takes away must come back: the result file takes the original's.
    ::umask(022);
#endif
    if (!c.prepare()) {
        GTEST_SKIP() << "cannot make the links of this case here";
    }
    fs::permissions(c.file, c.permissions);
    std::set<std::string> names_before;
    for (const auto& [name, content] : folder_snapshot(".")) {
        names_before.insert(name);
    }

    const tool_result result = run({.arguments = c.arguments, .input = c.standard_input});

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
        EXPECT_EQ(fs::read_symlink(link), fs::path(target).make_preferred()) << link;
    }
    // Windows keeps only a read-only attribute, which these cases do not set.
    if (!on_windows()) {
        EXPECT_EQ(fs::status(c.file).permissions() & fs::perms::mask, c.permissions);
    }
    std::set<std::string> names_after;
    for (const auto& [name, content] : folder_snapshot(".")) {
        names_after.insert(name);
    }
    EXPECT_EQ(names_after, names_before);
}

INSTANTIATE_TEST_SUITE_P(, InPlace, ::testing::ValuesIn(in_place_cases), case_label);

// ---- A huge input -----------------------------------------------------------------------------

// ThreadSanitizer's shadow memory grows with the memory a program touches: a run's peak then
// says nothing of the program's own.
#if defined(__SANITIZE_THREAD__)
constexpr bool under_thread_sanitizer = true;
#elif defined(__has_feature)
constexpr bool under_thread_sanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool under_thread_sanitizer = false;
#endif

// 100 MB without a single line end must be filtered in the memory a small file needs.
class HugeInput : public ToolTest {
  protected:
    // Peak memory of a run on `name`, beyond that of a run on a small file, in KiB; none where
    // the peak memory of a process is not known.
    std::optional<long> extra_peak_memory(const std::string& name) {
        write_bytes("small.hex", sample_input);
        const tool_result small = run({.arguments = {"small.hex", "small.out"}});
        EXPECT_EQ(small.exit_status, 0);

        const tool_result result = run({.arguments = {name, "out.hex"}});
        EXPECT_EQ(result.output, banner + complete);
        EXPECT_EQ(result.exit_status, 0);
        if (small.peak_memory_kib < 0 || result.peak_memory_kib < 0 || under_thread_sanitizer) {
            return std::nullopt;
        }
        return result.peak_memory_kib - small.peak_memory_kib;
    }

    static constexpr std::uintmax_t huge = 100 * mebibyte;
    static constexpr long memory_margin_kib = 8 * 1024;
};

TEST_F(HugeInput, BackToBackRecordsRunInConstantMemory) {
    const std::uintmax_t records = huge / data_record.size() + 1;
    write_repeated("huge.hex", data_record, records);

    const std::optional<long> extra = extra_peak_memory("huge.hex");
    EXPECT_TRUE(holds_repeated("out.hex", std::string(data_record) + "\r\n", records));
    if (!extra) {
        GTEST_SKIP() << "the peak memory of a process is not known here";
    }
    EXPECT_LT(*extra, memory_margin_kib);
}

TEST_F(HugeInput, TextWithoutRecordsRunsInConstantMemory) {
    write_repeated("huge.hex", "no record here; ", huge / 16, ":00000001FF");

    const std::optional<long> extra = extra_peak_memory("huge.hex");
    EXPECT_EQ(read_bytes("out.hex"), ":00000001FF\r\n");
    if (!extra) {
        GTEST_SKIP() << "the peak memory of a process is not known here";
    }
    EXPECT_LT(*extra, memory_margin_kib);
}

// ---- Beyond 4 GiB ------------------------------------------------------------------------------

// Sizes and offsets of 64 bits, which a 32-bit build has only when asked: records at the end of
// a sparse file just over 4 GiB, where an offset cut to 32 bits would point at its start.
struct large_file_case {
    const char* label;
    const char* output;
};

const large_file_case large_file_cases[] = {
    {"ToAnotherFile", "out.hex"},
    {"InPlace", "big.hex"},
};

class LargeFile : public ToolTest, public testing::WithParamInterface<large_file_case> {};

TEST_P(LargeFile, RecordsAtItsEndAreRewritten) {
    if (on_windows()) {
        GTEST_SKIP() << "Windows makes a file sparse only when asked to";
    }
    write_bytes("big.hex", "");
    fs::resize_file("big.hex", 4 * 1024 * mebibyte + 1);
    {
        std::ofstream file("big.hex", std::ios::binary | std::ios::app);
        ASSERT_TRUE(file << sample_input << std::flush);
    }

    const tool_result result = run({.arguments = {"big.hex", GetParam().output}});
    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_bytes(GetParam().output), sample_output);
}

INSTANTIATE_TEST_SUITE_P(, LargeFile, ::testing::ValuesIn(large_file_cases), case_label);

// ---- A round trip through objcopy -------------------------------------------------------------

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

class ObjcopyRoundTrip : public ToolTest, public ::testing::WithParamInterface<int> {
  protected:
    tool_result objcopy(const fs::path& program, const std::vector<std::string>& arguments) {
        return run_tool(program,
                        {.arguments = arguments, .standard_input = input_source::null_device},
                        work_, scratch_);
    }
};

TEST_P(ObjcopyRoundTrip, GivesBackWhatObjcopyWrote) {
    const std::optional<fs::path> program = find_on_path("objcopy");
    if (!program) {
        GTEST_SKIP() << "objcopy (GNU binutils) is not on PATH";
    }
    std::mt19937 generator(20261222);
    std::string binary(static_cast<std::size_t>(GetParam()), '\0');
    for (char& byte : binary) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    write_bytes("image.bin", binary);
    const tool_result to_hex =
        objcopy(*program, {"-I", "binary", "-O", "ihex", "image.bin", "image.hex"});
    ASSERT_EQ(to_hex.exit_status, 0) << to_hex.start_failure << to_hex.error_output;
    const std::string reference = read_bytes("image.hex");
    const std::string input = damaged(reference);
    ASSERT_NE(with_crlf(input), with_crlf(reference));
    write_bytes("damaged.hex", input);

    const tool_result result = run({.arguments = {"damaged.hex", "fixed.hex"}});

    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_bytes("fixed.hex"), with_crlf(reference));
    // objcopy checks every checksum it reads.
    const tool_result back =
        objcopy(*program, {"-I", "ihex", "-O", "binary", "fixed.hex", "back.bin"});
    EXPECT_EQ(back.exit_status, 0) << back.start_failure << back.error_output;
    EXPECT_EQ(read_bytes("back.bin"), binary);
}

// A few KiB, and enough to need extended address records and to span several input buffers.
INSTANTIATE_TEST_SUITE_P(, ObjcopyRoundTrip, ::testing::Values(3 * 1024 + 5, 200 * 1024 + 7),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

}  // namespace
}  // namespace brisol_test
