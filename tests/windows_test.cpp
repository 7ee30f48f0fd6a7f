// What only the Windows build of the executable can get wrong: Windows spellings of one file, a
// name typed in UTF-8 at the prompt, and a file that cannot be replaced while it is open. The
// cases that hold on every system run here too, from the other executable-level tests.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "expected_text.hpp"
#include "tool_runner.hpp"

namespace brisol_test {
namespace {

using brisol_test::PrintTo;

// Holds a file open, as another program may.
class open_file {
  public:
    explicit open_file(const fs::path& name)
        : handle_(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~open_file() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
        }
    }
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
    bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
};

// Windows spells one file in many ways; the tool must see that the output is the input, or
// opening the output would empty the input before it is read.
struct spelling_case {
    const char* label;
    std::string output;
};

const spelling_case spelling_cases[] = {
    {"DotBackslash", ".\\in.hex"},
    {"OtherLetterCase", "IN.HEX"},
    {"ThroughASubfolder", "sub\\..\\in.hex"},
    {"AllAtOnce", ".\\sub\\..\\In.Hex"},
};

class WindowsSpelling : public ToolTest, public ::testing::WithParamInterface<spelling_case> {};

TEST_P(WindowsSpelling, IsRewrittenInPlace) {
    write_bytes("in.hex", sample_input);
    fs::create_directory("sub");

    const tool_result result = run({.arguments = {"in.hex", GetParam().output}});

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(read_bytes("in.hex"), sample_output);
    EXPECT_EQ(folder_entries("."), (std::set<std::string>{"in.hex", "sub"}));
}

INSTANTIATE_TEST_SUITE_P(, WindowsSpelling, ::testing::ValuesIn(spelling_cases),
                         [](const auto& info) { return std::string(info.param.label); });

class Windows : public ToolTest {};

// A name typed at a prompt arrives as bytes, taken as UTF-8: letters outside the ANSI code page
// (Greek, CJK) must not be turned into question marks on the way to the file system.
TEST_F(Windows, PromptedNameOutsideTheAnsiCodePageOpens) {
    const std::string name = "Ωμέγα_固件.hex";
    write_bytes(path_of(name), sample_input);

    const tool_result result = run({.input = name + " out-" + name + "\r\n"});

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, banner + prompts + complete);
    EXPECT_EQ(read_bytes(path_of("out-" + name)), sample_output);
}

// Windows does not replace a file that another program holds open, as most programs open files,
// without letting others delete it: the rewrite fails, the original keeps every byte and the
// temporary file is removed.
TEST_F(Windows, FileHeldOpenElsewhereIsNotRewrittenInPlace) {
    write_bytes("in.hex", sample_input);
    {
        const open_file elsewhere("in.hex");
        ASSERT_TRUE(elsewhere.is_open());

        const tool_result result = run({.arguments = {"in.hex", ".\\IN.HEX"}});

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.output, banner + failure(cannot_write_output, ".\\IN.HEX"));
    }
    EXPECT_EQ(read_bytes("in.hex"), sample_input);
    EXPECT_EQ(folder_entries("."), std::set<std::string>{"in.hex"});
}

}  // namespace
}  // namespace brisol_test
