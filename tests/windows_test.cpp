// What only the Windows build of the executable can get wrong: Windows spellings of one file,
// names that Windows reads by its ordinary rules unless they come in the \\?\ form, paths longer
// than MAX_PATH, the attributes of an existing output, names read in UTF-8 or the console's code
// page, a file held open elsewhere, and a run killed halfway. The cases that hold on every system
// run here too, from the other executable-level tests.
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

// Taken when the tests start, before any of them changes the working folder.
const fs::path brisol_program = fs::absolute(BRISOL_EXECUTABLE);

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Holds a file open, as another program may, letting others do what `sharing` allows.
class open_file {
  public:
    open_file(const fs::path& name, DWORD sharing)
        : handle_(::CreateFileW(name.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)) {}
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

INSTANTIATE_TEST_SUITE_P(, WindowsSpelling, ::testing::ValuesIn(spelling_cases), case_label);

// The \\?\ form names a file as it stands: no dot or blank at the end is dropped and no device
// name is looked for. A file in place must be rewritten as that very file, never as the one the
// ordinary rules would find (`x.hex` for `x.hex.`, the NUL device for `nul.txt`). The same must
// hold in folders deeper than MAX_PATH, where Wine gives no final name for an open file.
enum class spelling {
    verbatim,    // \\?\C:\...\file
    absolute,    // C:\...\file
    short_name,  // C:\...\FILE~1.HEX, the file's 8.3 name
};

struct exact_name_case {
    const char* label;
    bool deep;            // in a folder whose path is longer than MAX_PATH
    std::string file;     // its name in that folder
    std::string sibling;  // beside it, what the ordinary rules make of its name; "" for none
    spelling spelled;
    bool in_place;  // else in.hex, beside it, is the input
};

const exact_name_case exact_name_cases[] = {
    {"TrailingDot", false, "x.hex.", "x.hex", spelling::verbatim, true},
    {"TrailingBlank", false, "x.hex ", "x.hex", spelling::verbatim, true},
    {"DeviceNameNul", false, "nul.txt", "", spelling::verbatim, true},
    {"DeviceNameCon", false, "con.hex", "", spelling::verbatim, true},
    {"TrailingDotAsPlainOutput", false, "x.hex.", "x.hex", spelling::verbatim, false},
    {"LongPath", true, "fw.hex", "", spelling::absolute, true},
    {"LongPathAsPlainOutput", true, "fw.hex", "", spelling::absolute, false},
    // Put in place under the name given, the new file would take the 8.3 name as its own.
    {"LongPathByShortName", true, "firmware-image.hex", "", spelling::short_name, true},
};

// A whole path in the \\?\ form, which Windows takes as it stands.
fs::path verbatim_form(const fs::path& path) {
    return fs::path(L"\\\\?\\" + fs::absolute(path).make_preferred().wstring());
}

// The names in a folder, and their removal, through the \\?\ form: std::filesystem lists no
// folder deeper than MAX_PATH here, and its remove_all never ends on a file named `x.hex.`.
std::set<std::string> entries_of(const fs::path& folder) {
    std::set<std::string> names;
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW((folder / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.insert(name_of(name));
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return names;
}

void remove_entries(const fs::path& folder) {
    for (const std::string& name : entries_of(folder)) {
        const fs::path entry = folder / path_of(name);
        if (::GetFileAttributesW(entry.c_str()) & FILE_ATTRIBUTE_DIRECTORY) {
            remove_entries(entry);
            ::RemoveDirectoryW(entry.c_str());
        } else {
            ::DeleteFileW(entry.c_str());
        }
    }
}

class ExactName : public ToolTest, public ::testing::WithParamInterface<exact_name_case> {
  protected:
    void TearDown() override {
        remove_entries(verbatim_form(work_));
        ToolTest::TearDown();
    }

    // The folder of the case, made as needed, in the \\?\ form and as an ordinary path.
    void make_folder(fs::path& verbatim, fs::path& absolute) {
        absolute = fs::absolute(work_).make_preferred();
        verbatim = verbatim_form(absolute);
        if (!GetParam().deep) {
            return;
        }
        for (int depth = 1; depth <= 12; ++depth) {
            const std::string part = "folder-of-some-depth-" + std::to_string(depth);
            absolute /= part;
            verbatim /= part;
            fs::create_directory(verbatim);
        }
        ASSERT_GT(absolute.wstring().size(), std::size_t{MAX_PATH});
    }
};

TEST_P(ExactName, NamesThatOneFile) {
    const exact_name_case& c = GetParam();
    fs::path verbatim;
    fs::path absolute;
    make_folder(verbatim, absolute);
    if (HasFatalFailure()) {
        return;
    }
    std::set<std::string> entries{c.file};
    if (!c.sibling.empty()) {
        write_bytes(verbatim / c.sibling, sample_input);
        entries.insert(c.sibling);
    }
    if (c.in_place) {
        write_bytes(verbatim / c.file, sample_input);
    } else {
        write_bytes(verbatim / "in.hex", sample_input);
        entries.insert("in.hex");
    }
    std::string name;
    std::string input;
    switch (c.spelled) {
        case spelling::verbatim:
            name = name_of(verbatim / c.file);
            input = name_of(verbatim / "in.hex");
            break;
        case spelling::absolute:
            name = name_of(absolute / c.file);
            input = name_of(absolute / "in.hex");
            break;
        case spelling::short_name: {
            WIN32_FIND_DATAW found{};
            const HANDLE search = ::FindFirstFileW((verbatim / c.file).c_str(), &found);
            ASSERT_NE(search, INVALID_HANDLE_VALUE);
            ::FindClose(search);
            if (found.cAlternateFileName[0] == L'\0') {
                GTEST_SKIP() << "this file system gives no 8.3 names";
            }
            name = name_of(absolute / found.cAlternateFileName);
            break;
        }
    }

    const tool_result result = run({.arguments = {c.in_place ? name : input, name}});

    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    ASSERT_EQ(entries_of(verbatim), entries);
    EXPECT_EQ(read_bytes(verbatim / c.file), sample_output);
    if (!c.sibling.empty()) {
        EXPECT_EQ(read_bytes(verbatim / c.sibling), sample_input);
    }
}

INSTANTIATE_TEST_SUITE_P(, ExactName, ::testing::ValuesIn(exact_name_cases), case_label);

// An existing file that is hidden and a system file is written with those attributes kept, in
// place and as plain output alike: one that came back visible would show up in every listing, or
// be taken for a user's file. Windows refuses to empty such a file as CreateFileW usually does.
// Wine does not refuse it, so there PlainOutput cannot fail that way; it can on Windows.
struct attributes_case {
    const char* label;
    std::string output;
};

const attributes_case attributes_cases[] = {
    {"InPlace", "in.hex"},
    {"PlainOutput", "out.hex"},
};

class HiddenSystemOutput : public ToolTest,
                           public ::testing::WithParamInterface<attributes_case> {};

TEST_P(HiddenSystemOutput, KeepsItsAttributes) {
    constexpr DWORD hidden_system = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    const fs::path output = path_of(GetParam().output);
    write_bytes(output, sample_input + sample_input);
    write_bytes("in.hex", sample_input);
    ASSERT_TRUE(::SetFileAttributesW(output.c_str(), hidden_system));

    const tool_result result = run({.arguments = {"in.hex", GetParam().output}});

    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_bytes(output), sample_output);
    EXPECT_EQ(::GetFileAttributesW(output.c_str()) & hidden_system, hidden_system);
    EXPECT_EQ(folder_entries(".").size(), GetParam().output == "in.hex" ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(, HiddenSystemOutput, ::testing::ValuesIn(attributes_cases), case_label);

class Windows : public ToolTest {};

// Read-only is the one attribute that says the file is not to be written; whoever runs the
// tool (Wine lets root write such a file) gets it refused before anything is written.
TEST_F(Windows, ReadOnlyFileIsNotRewrittenInPlace) {
    write_bytes("in.hex", sample_input);
    ASSERT_TRUE(::SetFileAttributesW(L"in.hex", FILE_ATTRIBUTE_READONLY));

    const tool_result result = run({.arguments = {"in.hex", "in.hex"}});
    const DWORD attributes = ::GetFileAttributesW(L"in.hex");
    ::SetFileAttributesW(L"in.hex", FILE_ATTRIBUTE_NORMAL);

    EXPECT_EQ(result.output, banner + failure(cannot_open_output, "in.hex"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_bytes("in.hex"), sample_input);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(folder_entries("."), std::set<std::string>{"in.hex"});
}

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

// Another program holds the file open while it is rewritten in place: what it lets others do
// decides. Without sharing for reading the file does not open as input; without sharing for
// writing it may not be written; without sharing for deleting it cannot be replaced. Shared
// fully, it is replaced, and the old file stays, under its backup name, until the other program
// closes it. The original keeps every byte wherever the rewrite fails, and nothing else remains.
struct sharing_case {
    const char* label;
    DWORD sharing;
    std::string output;
    int exit_status;
    std::size_t entries_while_open;
};

const sharing_case sharing_cases[] = {
    {"NotShared", 0, failure(cannot_open_input, "in.hex"), 1, 1},
    {"SharedForReading", FILE_SHARE_READ, failure(cannot_open_output, ".\\IN.HEX"), 1, 1},
    {"SharedForReadingAndWriting", FILE_SHARE_READ | FILE_SHARE_WRITE,
     failure(cannot_write_output, ".\\IN.HEX"), 1, 1},
    {"SharedFully", share_all, complete, 0, 2},
};

class FileHeldOpenElsewhere : public ToolTest,
                              public ::testing::WithParamInterface<sharing_case> {};

TEST_P(FileHeldOpenElsewhere, IsRewrittenInPlaceOnlyWhereItsSharingAllows) {
    const sharing_case& c = GetParam();
    write_bytes("in.hex", sample_input);
    {
        const open_file elsewhere("in.hex", c.sharing);
        ASSERT_TRUE(elsewhere.is_open());

        const tool_result result = run({.arguments = {"in.hex", ".\\IN.HEX"}});

        EXPECT_EQ(result.output, banner + c.output);
        EXPECT_EQ(result.exit_status, c.exit_status);
        EXPECT_EQ(folder_entries(".").size(), c.entries_while_open);
    }
    EXPECT_EQ(read_bytes("in.hex"), c.exit_status == 0 ? sample_output : sample_input);
    EXPECT_EQ(folder_entries("."), std::set<std::string>{"in.hex"});
}

INSTANTIATE_TEST_SUITE_P(, FileHeldOpenElsewhere, ::testing::ValuesIn(sharing_cases), case_label);

// TerminateProcess, as taskkill /F, Task Manager and a time-out use, runs nothing of the program:
// the new file of an in-place rewrite must go with the process all the same, and the original
// keep every byte.
TEST_F(Windows, InPlaceRunKilledLeavesNothing) {
    // Short lines make a rewrite slow enough to be caught halfway.
    constexpr std::uintmax_t lines = 60'000'000;
    write_repeated("big.hex", ":12\r\n", lines);
    const std::wstring program = brisol_program.wstring();
    std::wstring command = L"brisol big.hex big.hex";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nullptr;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                                 nullptr, nullptr, &startup, &process));
    ::CloseHandle(process.hThread);
    bool caught = false;
    for (int wait = 0; wait < 3000 && !caught; ++wait) {
        caught = folder_entries(".").size() > 1;
        if (!caught && ::WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0) {
            break;
        }
    }
    ::TerminateProcess(process.hProcess, 9);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hProcess);

    ASSERT_TRUE(caught) << "the run ended before its new file was seen";
    EXPECT_EQ(folder_entries("."), std::set<std::string>{"big.hex"});
    EXPECT_TRUE(holds_repeated("big.hex", ":12\r\n", lines));
}

// A name read from a pipe or a file that is not UTF-8 was written in the code page of the
// console (a batch file's echo, a program of the ANSI code page): it opens as those letters.
TEST_F(Windows, RedirectedNameInTheConsoleCodePageOpens) {
    const std::wstring name = L"caf\u00e9.hex";
    const UINT console = ::GetConsoleCP();
    const UINT code_page = console != 0 ? console : ::GetACP();
    char bytes[16];
    BOOL lossy = FALSE;
    const int length = ::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, name.c_str(), -1,
                                             bytes, sizeof bytes, nullptr, &lossy);
    if (length <= 1 || lossy || code_page == CP_UTF8) {
        GTEST_SKIP() << "code page " << code_page << " has no byte of its own for the letter";
    }
    const std::string typed(bytes, static_cast<std::size_t>(length - 1));
    write_bytes(name, sample_input);

    const tool_result result = run({.input = typed + " out.hex\r\n"});

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, banner + prompts + complete);
    EXPECT_EQ(read_bytes("out.hex"), sample_output);
}

}  // namespace
}  // namespace brisol_test
