// The file layer on Windows, called directly: the C runtime's text mode on files, a folder as
// input, and Windows spellings of one file.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "file_io.hpp"
#include "tool_runner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brisol;
using brisol_test::read_bytes;
using brisol_test::write_bytes;

const std::string damaged = ":0300300002337A00\n:00000001FF\n";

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

    fs::path folder() const { return scratch_ / "work"; }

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

INSTANTIATE_TEST_SUITE_P(spellings, same_file_test, ::testing::ValuesIn(same_file_spellings));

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

}  // namespace
