// What only Windows can get wrong: the C runtime's text mode on files and the standard streams,
// Windows spellings of one file, names outside the ANSI code page, and a file that cannot be
// replaced while it is open.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli_harness.hpp"
#include "file_io.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brisol;
using brisol_test::banner;
using brisol_test::complete;
using brisol_test::failure;
using brisol_test::folder_entries;
using brisol_test::prompts;
using brisol_test::read_bytes;
using brisol_test::write_bytes;

const std::string damaged = ":0300300002337A00\n:00000001FF\n";
const std::string fixed = ":0300300002337A1E\r\n:00000001FF\r\n";

// Greek and CJK letters: none of them is in code page 1252, or in any other single-byte one.
const char8_t* const unicode_name = u8"Ωμέγα_固件.hex";

std::string utf8(const char8_t* text) {
    return reinterpret_cast<const char*>(text);
}

struct run_result {
    DWORD status;
    std::string output;
};

// Holds a file open, as another program may.
class open_file {
  public:
    explicit open_file(const fs::path& name)
        : handle_(::CreateFileW(name.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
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

class windows_test : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        scratch_ = fs::temp_directory_path() /
                   ("brisol-" + std::to_string(::GetCurrentProcessId()) + "-" + test->name());
        fs::remove_all(scratch_);
        fs::create_directories(folder());
    }
    void TearDown() override { fs::remove_all(scratch_); }

    // The folder the tool runs in; its standard streams live beside it.
    fs::path folder() const { return scratch_ / "work"; }

    run_result run_brisol(const std::vector<std::wstring>& arguments, const std::string& input) {
        const fs::path input_name = scratch_ / "stdin";
        const fs::path output_name = scratch_ / "stdout";
        write_bytes(input_name, input);
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const HANDLE in = ::CreateFileW(input_name.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                        &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const HANDLE out = ::CreateFileW(output_name.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                         &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        const std::wstring program = fs::absolute(BRISOL_EXECUTABLE).wstring();
        std::wstring command = L"\"" + program + L"\"";
        for (const std::wstring& argument : arguments) {
            command += L" \"" + argument + L"\"";
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = out;
        startup.hStdError = out;
        PROCESS_INFORMATION process{};
        const std::wstring directory = folder().wstring();
        run_result result{~DWORD{0}, {}};
        if (::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             directory.c_str(), &startup, &process)) {
            ::WaitForSingleObject(process.hProcess, INFINITE);
            ::GetExitCodeProcess(process.hProcess, &result.status);
            ::CloseHandle(process.hThread);
            ::CloseHandle(process.hProcess);
        } else {
            ADD_FAILURE() << "cannot start " << fs::path(program) << ": error " << ::GetLastError();
        }
        ::CloseHandle(in);
        ::CloseHandle(out);
        result.output = read_bytes(output_name);
        return result;
    }

  private:
    fs::path scratch_;
};

// With the C runtime's text mode, a write would add a CR before each LF, and a read would drop
// the CR of each CR LF and stop at the first Ctrl-Z.
TEST_F(windows_test, files_pass_every_byte_unchanged) {
    const std::string bytes = std::string(
        "a\r\nb\nc\rd\x1a"
        "e\xff\x00\r\n\x1a",
        15);
    const fs::path name = folder() / "bytes";

    file_handle output;
    ASSERT_TRUE(open_for_writing(name, output));
    const byte_sink sink = file_sink(output);
    ASSERT_TRUE(sink.write(sink.context, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()));
    ASSERT_TRUE(close_file(output));
    EXPECT_EQ(read_bytes(name), bytes);

    file_handle input;
    ASSERT_TRUE(open_for_reading(name, input));
    const byte_source source = file_source(input);
    std::string read(64, '\0');
    const std::ptrdiff_t count =
        source.read(source.context, reinterpret_cast<unsigned char*>(read.data()), read.size());
    close_file(input);
    ASSERT_GE(count, 0);
    read.resize(static_cast<std::size_t>(count));
    EXPECT_EQ(read, bytes);
}

TEST_F(windows_test, a_folder_does_not_open_for_reading) {
    file_handle file;
    EXPECT_FALSE(open_for_reading(folder(), file));
}

// On the standard streams: the prompts' answers end in CR LF and every line of the dialogue
// reaches standard output as one CR LF, not CR CR LF.
TEST_F(windows_test, standard_streams_are_binary) {
    write_bytes(folder() / "in.hex", damaged);
    const run_result result = run_brisol({}, "in.hex\r\nout.hex\r\n");
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.output, banner + prompts + complete);
    EXPECT_EQ(read_bytes(folder() / "out.hex"), fixed);
}

TEST_F(windows_test, a_ctrl_z_on_standard_input_ends_the_names) {
    write_bytes(folder() / "in.hex", damaged);
    const run_result result = run_brisol({}, "in.hex\x1aout.hex\r\n");
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.output, banner + prompts + failure("Couldn't open output file : ", ""));
    EXPECT_EQ(folder_entries(folder()), std::set<std::string>{"in.hex"});
}

// Windows spells one file in many ways; the tool must see that the output is the input, or
// opening the output would empty the input before it is read.
const char* const same_file_spellings[] = {".\\in.hex", "IN.HEX", "sub\\..\\in.hex",
                                           ".\\sub\\..\\In.Hex"};

class same_file_test : public windows_test, public ::testing::WithParamInterface<const char*> {};

TEST_P(same_file_test, is_found_by_identity) {
    write_bytes(folder() / "in.hex", damaged);
    fs::create_directory(folder() / "sub");
    const fs::path current = fs::current_path();
    fs::current_path(folder());
    file_handle input;
    const bool opened = open_for_reading("in.hex", input);
    const bool same = opened && names_open_file(input, path_from_name(GetParam()));
    close_file(input);
    fs::current_path(current);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(same);
}

TEST_P(same_file_test, is_rewritten_in_place) {
    write_bytes(folder() / "in.hex", damaged);
    fs::create_directory(folder() / "sub");
    const std::wstring output = fs::path(GetParam()).wstring();
    const run_result result = run_brisol({L"in.hex", output}, "");
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(read_bytes(folder() / "in.hex"), fixed);
    EXPECT_EQ(folder_entries(folder()), (std::set<std::string>{"in.hex", "sub"}));
}

INSTANTIATE_TEST_SUITE_P(spellings, same_file_test, ::testing::ValuesIn(same_file_spellings));

// The link stays a link and the file it points to gets the result.
TEST_F(windows_test, a_symbolic_link_as_output_is_kept) {
    write_bytes(folder() / "in.hex", damaged);
    const fs::path link = folder() / "link.hex";
    // Windows makes links only in Developer Mode or with the right to; Wine 8 only pretends to.
    const auto link_reads_the_input = [&link] {
        try {
            return read_bytes(link) == damaged;
        } catch (const std::runtime_error&) {
            return false;
        }
    };
    if (!::CreateSymbolicLinkW(link.c_str(), L"in.hex",
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        !link_reads_the_input()) {
        GTEST_SKIP() << "cannot make symbolic links here";
    }
    const run_result result = run_brisol({L"in.hex", L"link.hex"}, "");
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(read_bytes(folder() / "in.hex"), fixed);
    EXPECT_NE(::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(folder_entries(folder()), (std::set<std::string>{"in.hex", "link.hex"}));
}

TEST_F(windows_test, other_files_are_not_the_input) {
    write_bytes(folder() / "in.hex", damaged);
    write_bytes(folder() / "other.hex", damaged);
    file_handle input;
    ASSERT_TRUE(open_for_reading(folder() / "in.hex", input));
    EXPECT_FALSE(names_open_file(input, folder() / "other.hex"));
    EXPECT_FALSE(names_open_file(input, folder() / "missing.hex"));
    EXPECT_FALSE(names_open_file(input, folder()));
    close_file(input);
}

TEST_F(windows_test, a_name_outside_the_ansi_code_page_opens_as_given_as_argument) {
    write_bytes(folder() / unicode_name, damaged);
    const std::wstring name = fs::path(unicode_name).wstring();
    const run_result result = run_brisol({name, L"out-" + name}, "");
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(read_bytes(folder() / (u8"out-" + std::u8string(unicode_name))), fixed);
}

// A name typed at a prompt arrives as bytes, taken as UTF-8.
TEST_F(windows_test, a_name_outside_the_ansi_code_page_opens_as_given_at_the_prompt) {
    write_bytes(folder() / unicode_name, damaged);
    const run_result result =
        run_brisol({}, utf8(unicode_name) + " out-" + utf8(unicode_name) + "\r\n");
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.output, banner + prompts + complete);
    EXPECT_EQ(read_bytes(folder() / (u8"out-" + std::u8string(unicode_name))), fixed);
}

TEST_F(windows_test, messages_show_a_name_as_utf8) {
    const run_result result = run_brisol({fs::path(unicode_name).wstring(), L"out.hex"}, "");
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.output, banner + failure("Couldn't open input file : ", utf8(unicode_name)));
}

// Wine shows the system's full device as Z:\dev\full; Windows has no such device.
TEST_F(windows_test, a_failed_write_is_reported) {
    const fs::path full_device = "Z:\\dev\\full";
    if (!is_writable(full_device)) {
        GTEST_SKIP() << "no device that is always full here";
    }
    write_bytes(folder() / "in.hex", damaged);
    const run_result result = run_brisol({L"in.hex", full_device.wstring()}, "");
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.output, banner + failure("Couldn't write output file : ", "Z:\\dev\\full"));
}

// Windows does not replace a file that another program holds open: the rewrite fails, the
// original keeps every byte and the temporary file is removed.
TEST_F(windows_test, a_file_held_open_elsewhere_is_not_rewritten_in_place) {
    write_bytes(folder() / "in.hex", damaged);
    {
        const open_file elsewhere(folder() / "in.hex");
        ASSERT_TRUE(elsewhere.is_open());
        const run_result result = run_brisol({L"in.hex", L".\\IN.HEX"}, "");
        EXPECT_EQ(result.status, 1u);
        EXPECT_EQ(result.output, banner + failure("Couldn't write output file : ", ".\\IN.HEX"));
    }
    EXPECT_EQ(read_bytes(folder() / "in.hex"), damaged);
    EXPECT_EQ(folder_entries(folder()), std::set<std::string>{"in.hex"});
}

}  // namespace
