// The file layer called directly, on this system: files pass every byte as it is, a folder is
// not an input, and how an output name relates to the open input and to standard output.
#include <gtest/gtest.h>

#include <string>

#include "file_io.hpp"
#include "tool_runner.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace brisol_test {
namespace {

using brisol::close_file;
using brisol::file_handle;
using brisol::make_file_name;
using brisol::output_relation;
using brisol_test::PrintTo;

class FileLayer : public ToolTest {};

// A C runtime in text mode would add a CR before each LF when writing, and drop the CR of each
// CR LF and stop at the first Ctrl-Z when reading.
TEST_F(FileLayer, FilesPassEveryByteUnchanged) {
    const std::string bytes(
        "a\r\nb\nc\rd\x1a"
        "e\xff\x00\r\n\x1a",
        15);

    file_handle output;
    ASSERT_TRUE(open_for_writing(file_handle{}, make_file_name("bytes"), output));
    const brisol::byte_sink sink = file_sink(output);
    ASSERT_TRUE(sink.write(sink.context, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()));
    ASSERT_TRUE(close_file(output));
    EXPECT_EQ(read_bytes("bytes"), bytes);

    file_handle input;
    ASSERT_TRUE(open_for_reading(make_file_name("bytes"), input));
    const brisol::byte_source source = file_source(input);
    std::string read(64, '\0');
    const std::ptrdiff_t count =
        source.read(source.context, reinterpret_cast<unsigned char*>(read.data()), read.size());
    close_file(input);
    ASSERT_GE(count, 0);
    read.resize(static_cast<std::size_t>(count));
    EXPECT_EQ(read, bytes);
}

TEST_F(FileLayer, AFolderDoesNotOpenForReading) {
    fs::create_directory("folder");
    file_handle file;
    EXPECT_FALSE(open_for_reading(make_file_name("folder"), file));
}

struct relation_case {
    const char* label;
    std::string output;
    output_relation expected;
    bool renamed_over_input = false;  // other.hex takes in.hex's name once the input is open
};

const relation_case relation_cases[] = {
    {"SameName", "in.hex", output_relation::input_file},
#ifdef _WIN32
    {"OtherLetterCase", "IN.HEX", output_relation::input_file},
    {"ThroughASubfolder", ".\\sub\\..\\In.Hex", output_relation::input_file},
#else
    {"ThroughASubfolder", "./sub/../in.hex", output_relation::input_file},
#endif
    {"OtherFile", "other.hex", output_relation::other_file},
    {"MissingFile", "missing.hex", output_relation::other_file},
    {"Folder", "sub", output_relation::other_file},
    {"ConsoleFile", "console.txt", output_relation::console_file},
#ifndef _WIN32
    // The input's own entry, though it holds another file now: in place, the replacement then
    // refuses to take the place of anything but the input.
    {"InputsNameNowAnotherFile", "in.hex", output_relation::input_file, true},
    {"InputsNameNowAnotherFileThroughASubfolder", "./sub/../in.hex", output_relation::input_file,
     true},
#endif
};

class OutputRelation : public ToolTest, public ::testing::WithParamInterface<relation_case> {};

TEST_P(OutputRelation, IsFoundByIdentity) {
    write_bytes("in.hex", "in\n");
    write_bytes("other.hex", "in\n");
    write_bytes("console.txt", "");
    fs::create_directory("sub");
    file_handle input;
    file_handle console;
    ASSERT_TRUE(open_for_reading(make_file_name("in.hex"), input));
    ASSERT_TRUE(open_for_reading(make_file_name("console.txt"), console));
    if (GetParam().renamed_over_input) {
        fs::rename("other.hex", "in.hex");
    }

    EXPECT_EQ(
        relate_output(input, make_file_name("in.hex"), make_file_name(GetParam().output), console),
        GetParam().expected);
    close_file(input);
    close_file(console);
}

INSTANTIATE_TEST_SUITE_P(Names, OutputRelation, ::testing::ValuesIn(relation_cases), case_label);

#ifndef _WIN32
// The input opened for writing as a plain output: a regular file whose name the input has taken
// since the run looked does not open and is not emptied; a device may be both.
struct writing_case {
    const char* label;
    std::string input;
    std::string output;
    bool renamed_to_output;  // the input's name becomes the output's once it is open
    bool opens;
};

const writing_case writing_cases[] = {
    {"InputRenamedToTheOutputsName", "in.hex", "out.hex", true, false},
    {"DeviceNamedTwice", "/dev/null", "/dev/null", false, true},
};

class InputOpenedForWriting : public ToolTest,
                              public ::testing::WithParamInterface<writing_case> {};

TEST_P(InputOpenedForWriting, OpensOnlyWhereNothingIsLost) {
    const writing_case& c = GetParam();
    write_bytes("in.hex", "in\n");
    file_handle input;
    ASSERT_TRUE(open_for_reading(make_file_name(c.input), input));
    if (c.renamed_to_output) {
        fs::rename(c.input, c.output);
    }

    file_handle output;
    EXPECT_EQ(open_for_writing(input, make_file_name(c.output), output), c.opens);
    close_file(output);
    close_file(input);
    if (c.renamed_to_output) {
        EXPECT_EQ(read_bytes(c.output), "in\n");
    }
}

INSTANTIATE_TEST_SUITE_P(, InputOpenedForWriting, ::testing::ValuesIn(writing_cases), case_label);

TEST_F(FileLayer, OneFifoNamedTwiceIsOnePipe) {
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    ASSERT_EQ(::mkfifo("other", 0600), 0);
    write_bytes("in.hex", "in\n");
    EXPECT_TRUE(names_one_pipe(make_file_name("fifo"), make_file_name("./fifo")));
    EXPECT_FALSE(names_one_pipe(make_file_name("fifo"), make_file_name("other")));
    EXPECT_FALSE(names_one_pipe(make_file_name("in.hex"), make_file_name("in.hex")));
}
#endif

}  // namespace
}  // namespace brisol_test
