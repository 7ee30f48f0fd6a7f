// The file layer called directly, on this system: files pass every byte as it is, a folder is
// not an input, and how an output name relates to the open input and to standard output.
#include <gtest/gtest.h>

#include <string>

#include "file_io.hpp"
#include "tool_runner.hpp"

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <thread>
#else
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
    // A file's own data is its unnamed stream, which a name may spell out; a named stream of the
    // input is another file to write.
    {"OwnDataStream", "In.Hex::$data", output_relation::input_file},
    {"NamedStream", "in.hex:notes", output_relation::other_file},
#else
    {"ThroughASubfolder", "./sub/../in.hex", output_relation::input_file},
    {"InTheRootFolder", "/in.hex", output_relation::other_file},
#endif
    {"OtherFile", "other.hex", output_relation::other_file},
    {"SameNameInAnotherFolder", "sub/in.hex", output_relation::other_file},
    {"MissingFile", "missing.hex", output_relation::other_file},
    {"Folder", "sub", output_relation::other_file},
    {"ConsoleFile", "console.txt", output_relation::console_file},
    // The input's own entry, though it holds another file now: in place, the replacement then
    // refuses to take the place of anything but the input.
    {"InputsNameNowAnotherFile", "in.hex", output_relation::input_file, true},
#ifdef _WIN32
    {"InputsNameNowAnotherFileThroughASubfolder", ".\\sub\\..\\in.hex", output_relation::input_file,
     true},
    {"InputsNameNowAnotherFileInOtherLetterCase", "IN.HEX", output_relation::input_file, true},
#else
    {"InputsNameNowAnotherFileThroughASubfolder", "./sub/../in.hex", output_relation::input_file,
     true},
#endif
};

// Another file takes the name of the open input. Windows renames no file over one that is open,
// so there the input leaves its name first.
void give_inputs_name_to(const fs::path& other, const fs::path& input) {
#ifdef _WIN32
    fs::rename(input, "moved.hex");
#endif
    fs::rename(other, input);
}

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
        give_inputs_name_to("other.hex", "in.hex");
    }

    EXPECT_EQ(
        relate_output(input, make_file_name("in.hex"), make_file_name(GetParam().output), console),
        GetParam().expected);
    close_file(input);
    close_file(console);
}

INSTANTIATE_TEST_SUITE_P(Names, OutputRelation, ::testing::ValuesIn(relation_cases), case_label);

#ifdef _WIN32
// Wine's own call for a Windows name's Unix name, where the tests run under Wine.
using unix_name_call = char* (*)(const wchar_t*);

unix_name_call wine_unix_name() {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel == nullptr ? nullptr
                             : reinterpret_cast<unix_name_call>(reinterpret_cast<void*>(
                                   ::GetProcAddress(kernel, "wine_get_unix_file_name")));
}

// Renames a file as a Linux program does under Wine, past Windows' rules; Wine starts the Linux
// program and goes on without waiting for it, so the rename is awaited by its effect.
std::string rename_from_linux(const fs::path& from, const fs::path& to) {
    const unix_name_call unix_name = wine_unix_name();
    if (unix_name == nullptr) {
        return "not under Wine: there is no Linux side to rename from";
    }
    const auto quoted = [unix_name](const fs::path& path) {
        char* const name = unix_name(fs::absolute(path).c_str());
        const std::string result = name == nullptr ? "" : '"' + std::string(name) + '"';
        ::HeapFree(::GetProcessHeap(), 0, name);
        return result;
    };
    std::wstring command =
        L"/bin/mv -- " + path_of(quoted(from)).wstring() + L" " + path_of(quoted(to)).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(L"Z:\\bin\\mv", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &process)) {
        return "/bin/mv does not start under Wine here";
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::exists(from) || !fs::exists(to)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return "/bin/mv did not rename the file";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}
#endif

#ifdef _WIN32
// Wine's own call for a Unix name's Windows name.
using dos_name_call = wchar_t* (*)(const char*);

// A hard link of `file` in a folder of its own that another drive reaches than the file's (under
// Wine, drive C: is a folder of the prefix, and Z: the whole Linux file system), where Wine gives
// the file another volume serial number. Empty, with the reason, where there is none.
fs::path link_on_another_drive(const fs::path& file, std::string& reason) {
    const unix_name_call unix_name = wine_unix_name();
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const auto dos_name = reinterpret_cast<dos_name_call>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "wine_get_dos_file_name")));
    if (unix_name == nullptr || dos_name == nullptr) {
        reason = "not under Wine: one file has one volume serial number, whatever names it";
        return {};
    }
    const fs::path whole = fs::absolute(file);
    const std::string folder_name = "brisol-link-" + std::to_string(::GetCurrentProcessId());
    fs::path folder;
    if (whole.wstring().starts_with(L"C:") || whole.wstring().starts_with(L"c:")) {
        // Beside the prefix, whose drive_c is drive C:.
        char* const name = unix_name(whole.c_str());
        const std::string unix_path = name == nullptr ? "" : name;
        ::HeapFree(::GetProcessHeap(), 0, name);
        std::size_t drive_c = unix_path.find("/dosdevices/c:/");
        if (drive_c == std::string::npos) {
            drive_c = unix_path.find("/drive_c/");
        }
        if (drive_c == std::string::npos) {
            reason = "drive C: is not in the Wine prefix: " + unix_path;
            return {};
        }
        const std::string prefix = unix_path.substr(0, drive_c);
        wchar_t* const beside =
            dos_name((prefix.substr(0, prefix.rfind('/')) + "/" + folder_name).c_str());
        folder = beside == nullptr ? fs::path() : fs::path(beside);
        ::HeapFree(::GetProcessHeap(), 0, beside);
    } else {
        folder = fs::path(L"C:\\") / folder_name;
    }
    const fs::path link = folder / "link.hex";
    if (folder.empty() || !::CreateDirectoryW(folder.c_str(), nullptr)) {
        reason =
            "no folder could be made on another drive: error " + std::to_string(::GetLastError());
        return {};
    }
    if (!::CreateHardLinkW(link.c_str(), whole.c_str(), nullptr)) {
        reason = "no hard link could be made on another drive (another file system?): error " +
                 std::to_string(::GetLastError());
        ::RemoveDirectoryW(folder.c_str());
        return {};
    }
    return link;
}

// The input named as the output through a hard link on another drive, whose volume serial number
// Wine gives as another than the input's: it is the input all the same, which goes in place and
// is never emptied as a plain output.
TEST_F(FileLayer, AHardLinkOnAnotherDriveIsTheInput) {
    write_bytes("in.hex", "in\n");
    write_bytes("console.txt", "");
    std::string reason;
    const fs::path link = link_on_another_drive("in.hex", reason);
    if (link.empty()) {
        GTEST_SKIP() << reason;
    }
    file_handle input;
    file_handle console;
    ASSERT_TRUE(open_for_reading(make_file_name("in.hex"), input));
    ASSERT_TRUE(open_for_reading(make_file_name("console.txt"), console));

    EXPECT_EQ(
        relate_output(input, make_file_name("in.hex"), make_file_name(name_of(link)), console),
        output_relation::input_file);
    file_handle output;
    EXPECT_FALSE(open_for_writing(input, make_file_name(name_of(link)), output));
    close_file(output);
    close_file(input);
    close_file(console);
    EXPECT_EQ(read_bytes("in.hex"), "in\n");
    ::DeleteFileW(link.c_str());
    ::RemoveDirectoryW(link.parent_path().c_str());
}
#endif

// The input opened for writing as a plain output: a regular file whose name the input has taken
// since the run looked does not open and is not emptied; a device may be both.
enum class renamed { not_at_all, by_this_system, from_linux };

struct writing_case {
    const char* label;
    std::string input;
    std::string output;
    renamed renamed_to_output;  // the input's name becomes the output's once it is open
    bool opens;
};

const writing_case writing_cases[] = {
    {"InputRenamedToTheOutputsName", "in.hex", "out.hex", renamed::by_this_system, false},
#ifdef _WIN32
    // Wine then knows no volume serial number for the input's handle, only its file ID.
    {"InputRenamedToTheOutputsNameFromLinux", "in.hex", "out.hex", renamed::from_linux, false},
    {"DeviceNamedTwice", "NUL", "NUL", renamed::not_at_all, true},
#else
    {"DeviceNamedTwice", "/dev/null", "/dev/null", renamed::not_at_all, true},
#endif
};

class InputOpenedForWriting : public ToolTest,
                              public ::testing::WithParamInterface<writing_case> {};

TEST_P(InputOpenedForWriting, OpensOnlyWhereNothingIsLost) {
    const writing_case& c = GetParam();
    write_bytes("in.hex", "in\n");
    file_handle input;
    ASSERT_TRUE(open_for_reading(make_file_name(c.input), input));
    if (c.renamed_to_output == renamed::by_this_system) {
        fs::rename(c.input, c.output);
    } else if (c.renamed_to_output == renamed::from_linux) {
#ifdef _WIN32
        const std::string refused = rename_from_linux(c.input, c.output);
        if (!refused.empty()) {
            close_file(input);
            GTEST_SKIP() << refused;
        }
#endif
    }

    file_handle output;
    EXPECT_EQ(open_for_writing(input, make_file_name(c.output), output), c.opens);
    close_file(output);
    close_file(input);
    if (c.renamed_to_output != renamed::not_at_all) {
        EXPECT_EQ(read_bytes(c.output), "in\n");
    }
}

INSTANTIATE_TEST_SUITE_P(, InputOpenedForWriting, ::testing::ValuesIn(writing_cases), case_label);

TEST_F(FileLayer, OneFifoNamedTwiceIsOnePipe) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no FIFO in its file system: a named pipe opened twice gives two "
                    "instances of it (a Linux FIFO under Wine, which opens without waiting, is "
                    "told by the open input: wine_host.fifo-named-twice)";
#else
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    ASSERT_EQ(::mkfifo("other", 0600), 0);
    write_bytes("in.hex", "in\n");
    EXPECT_TRUE(names_one_pipe(make_file_name("fifo"), make_file_name("./fifo")));
    EXPECT_FALSE(names_one_pipe(make_file_name("fifo"), make_file_name("other")));
    EXPECT_FALSE(names_one_pipe(make_file_name("in.hex"), make_file_name("in.hex")));
#endif
}

}  // namespace
}  // namespace brisol_test
