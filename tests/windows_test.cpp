// What only the Windows build of the executable can get wrong: Windows spellings of one file,
// names that Windows reads by its ordinary rules unless they come in the \\?\ form, paths longer
// than MAX_PATH, the attributes and access rules of an existing output, names read in UTF-8 or
// the console's code page, a file held open, mapped or changed elsewhere, a named pipe as
// output, and runs killed at any moment. The cases that hold on every system run here too, from
// the other executable-level tests.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
    open_file(const fs::path& name, DWORD sharing, DWORD access = GENERIC_READ)
        : handle_(::CreateFileW(name.c_str(), access, sharing, nullptr, OPEN_EXISTING,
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

// Whether this system renames a file over one that another program holds open, shared for
// deleting: with POSIX semantics (NTFS since Windows 10 1607), which Wine does not have.
bool renames_over_open_files() {
    const fs::path folder =
        fs::temp_directory_path() / ("brisol-rename-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directory(folder);
    write_bytes(folder / "old", "old");
    bool renamed = false;
    {
        const open_file holder(folder / "old", share_all);
        const HANDLE file = ::CreateFileW((folder / "new").c_str(), GENERIC_WRITE | DELETE, 0,
                                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        const std::wstring target = L"\\\\?\\" + fs::absolute(folder / "old").wstring();
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * 2);
        auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
        rename->FileNameLength = static_cast<DWORD>(target.size() * 2);
        std::memcpy(rename->FileName, target.data(), target.size() * 2);
        // FileRenameInfoEx, which these headers declare only for a later _WIN32_WINNT.
        renamed = file != INVALID_HANDLE_VALUE &&
                  ::SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22),
                                               rename, static_cast<DWORD>(buffer.size()));
        if (file != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file);
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return renamed;
}

// The file ID and volume serial number of a file, by a handle; zeros if it does not open.
std::pair<unsigned long long, DWORD> identity_of(const fs::path& name) {
    const HANDLE file = ::CreateFileW(name.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known =
        file != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &information);
    if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
    }
    if (!known) {
        return {0, 0};
    }
    return {static_cast<unsigned long long>(information.nFileIndexHigh) << 32 |
                information.nFileIndexLow,
            information.dwVolumeSerialNumber};
}

// A name of `file` that no drive letter, share or volume name spells: on Windows \\?\GLOBALROOT
// and the volume's device name, under Wine \\?\unix and the file's Unix name; empty where neither
// opens the file.
std::wstring name_off_the_drives(const fs::path& file) {
    std::vector<std::wstring> names;
    const HANDLE handle = ::CreateFileW(file.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    std::wstring device(4096, L'\0');
    const DWORD length =
        handle == INVALID_HANDLE_VALUE
            ? 0
            : ::GetFinalPathNameByHandleW(handle, device.data(), static_cast<DWORD>(device.size()),
                                          VOLUME_NAME_NT);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    if (length != 0 && length < device.size()) {
        names.push_back(L"\\\\?\\GLOBALROOT" + device.substr(0, length));
    }
    using unix_name_call = char* (*)(const wchar_t*);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const auto unix_name = kernel == nullptr
                               ? nullptr
                               : reinterpret_cast<unix_name_call>(reinterpret_cast<void*>(
                                     ::GetProcAddress(kernel, "wine_get_unix_file_name")));
    if (unix_name != nullptr) {
        if (char* const name = unix_name(fs::absolute(file).c_str())) {
            std::wstring spelt = L"\\\\?\\unix" + path_of(name).wstring();
            std::replace(spelt.begin(), spelt.end(), L'/', L'\\');
            names.push_back(spelt);
            ::HeapFree(::GetProcessHeap(), 0, name);
        }
    }
    for (const std::wstring& name : names) {
        if (identity_of(name) == identity_of(file)) {
            return name;
        }
    }
    return {};
}

// Holds every thread of a running process still, as a debugger would, until it goes.
class suspended_process {
  public:
    explicit suspended_process(DWORD process_id) {
        const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = ::Thread32First(snapshot, &entry); more;
             more = ::Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != process_id) {
                continue;
            }
            const HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
            if (thread != nullptr && ::SuspendThread(thread) != static_cast<DWORD>(-1)) {
                threads_.push_back(thread);
            } else if (thread != nullptr) {
                ::CloseHandle(thread);
            }
        }
        ::CloseHandle(snapshot);
    }
    ~suspended_process() {
        for (const HANDLE thread : threads_) {
            ::ResumeThread(thread);
            ::CloseHandle(thread);
        }
    }
    suspended_process(const suspended_process&) = delete;
    suspended_process& operator=(const suspended_process&) = delete;
    bool holds() const { return !threads_.empty(); }

  private:
    std::vector<HANDLE> threads_;
};

// The new files of in-place runs in a folder, the working folder unless told: .brisol-N, with the
// folder's name before them.
std::vector<std::wstring> new_files(const std::wstring& folder = L"") {
    std::vector<std::wstring> names;
    const std::wstring prefix = folder.empty() ? L"" : folder + L"\\";
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW((prefix + L".brisol-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        names.emplace_back(prefix + found.cFileName);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return names;
}

bool process_ended(DWORD process_id) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, process_id);
    if (process == nullptr) {
        return true;
    }
    const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

// Polls until a new file of an in-place run shows in the folder, or the program ends.
bool new_file_seen(DWORD process_id, const std::wstring& folder = L"") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (new_files(folder).empty()) {
        if (process_ended(process_id) || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A record whose checksum is right, on an LF line: rewritten, only its line end changes, so a
// file shows whether it is still the original.
const std::string lf_record = std::string(data_record) + "\n";
const std::string crlf_record = std::string(data_record) + "\r\n";
const std::string other_record = ":10010000214601360121470136007EFE09D2190141\n";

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
struct read_only_case {
    const char* label;
    std::string output;
};

const read_only_case read_only_cases[] = {
    {"InPlace", "in.hex"},
    {"PlainOutput", "out.hex"},
};

class ReadOnlyOutput : public ToolTest, public ::testing::WithParamInterface<read_only_case> {};

TEST_P(ReadOnlyOutput, IsNotWritten) {
    const fs::path output = path_of(GetParam().output);
    write_bytes("in.hex", sample_input);
    write_bytes(output, sample_input);
    ASSERT_TRUE(::SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_READONLY));

    const tool_result result = run({.arguments = {"in.hex", GetParam().output}});
    const DWORD attributes = ::GetFileAttributesW(output.c_str());
    ::SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_NORMAL);

    EXPECT_EQ(result.output, banner + failure(cannot_open_output, GetParam().output));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_bytes(output), sample_input);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(folder_entries(".").size(), GetParam().output == "in.hex" ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(, ReadOnlyOutput, ::testing::ValuesIn(read_only_cases), case_label);

// A file rewritten in place keeps its access rules: a DACL of its own, protected from what the
// folder would give it. Wine keeps no DACL as set (it maps one to Unix permissions), so there
// the test cannot show it.
TEST_F(Windows, AccessRulesAreKeptInPlace) {
    write_bytes("in.hex", sample_input);
    // Full access for the owner and for the system; Everyone may only read.
    const wchar_t* const rules = L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FR;;;WD)";
    PSECURITY_DESCRIPTOR wanted = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(rules, SDDL_REVISION_1,
                                                                       &wanted, nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    ::GetSecurityDescriptorDacl(wanted, &present, &acl, &defaulted);
    const DWORD set =
        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(L"in.hex"), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, acl, nullptr);
    ::LocalFree(wanted);
    ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
    const auto rules_of = [](const wchar_t* name) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        std::wstring text;
        if (::GetNamedSecurityInfoW(name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
            wchar_t* words = nullptr;
            if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
                    descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &words, nullptr)) {
                text = words;
                ::LocalFree(words);
            }
            ::LocalFree(descriptor);
        }
        return text;
    };
    const std::wstring before = rules_of(L"in.hex");
    if (before.find(L"D:P") != 0) {
        GTEST_SKIP() << "this system keeps no DACL as set (Wine maps one to Unix permissions)";
    }

    const tool_result result = run({.arguments = {"in.hex", "in.hex"}});

    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(read_bytes("in.hex"), sample_output);
    EXPECT_EQ(rules_of(L"in.hex"), before);
}

// Standard output sent into a file that the output name spells in a form no drive, share or
// volume name gives, which no program can tell by the name: the output is told from standard
// output's file by what it opened, and refused, so that the records never mix with the messages
// in one file.
TEST_F(Windows, StandardOutputsFileUnderANameOffTheDrivesIsRefused) {
    write_bytes("in.hex", sample_input);
    write_bytes("log", "");
    const std::wstring log = name_off_the_drives("log");
    if (log.empty()) {
        GTEST_SKIP() << "neither \\\\?\\GLOBALROOT nor \\\\?\\unix names a file here";
    }
    const std::string output = name_of(fs::path(log));

    const tool_result result = run({.arguments = {"in.hex", output},
                                    .standard_output = output_target::path,
                                    .output_path = "log"});

    EXPECT_EQ(read_bytes("log"), banner + failure(cannot_open_output, output));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_bytes("in.hex"), sample_input);
    EXPECT_EQ(folder_entries("."), (std::set<std::string>{"in.hex", "log"}));
}

// A file rewritten in place keeps its creation time, as ReplaceFileW keeps it: the file in its
// place would otherwise show as made by the run. Wine keeps no creation time as set (it shows the
// time of the last write), so there the test cannot show it.
TEST_F(Windows, CreationTimeIsKeptInPlace) {
    write_bytes("in.hex", sample_input);
    const auto creation_time = [](const wchar_t* name) {
        const HANDLE file = ::CreateFileW(name, FILE_READ_ATTRIBUTES, share_all, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        FILETIME created{};
        FILETIME accessed{};
        FILETIME written{};
        ::GetFileTime(file, &created, &accessed, &written);
        ::CloseHandle(file);
        return static_cast<unsigned long long>(created.dwHighDateTime) << 32 |
               created.dwLowDateTime;
    };
    SYSTEMTIME long_ago{2001, 1, 0, 1, 12, 0, 0, 0};
    FILETIME wanted{};
    ASSERT_TRUE(::SystemTimeToFileTime(&long_ago, &wanted));
    const HANDLE file = ::CreateFileW(L"in.hex", FILE_WRITE_ATTRIBUTES, share_all, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(::SetFileTime(file, &wanted, nullptr, nullptr));
    ::CloseHandle(file);
    const unsigned long long set =
        static_cast<unsigned long long>(wanted.dwHighDateTime) << 32 | wanted.dwLowDateTime;
    if (creation_time(L"in.hex") != set) {
        GTEST_SKIP() << "this system keeps no creation time as set (Wine shows the last write's)";
    }

    const tool_result result = run({.arguments = {"in.hex", "in.hex"}});

    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(read_bytes("in.hex"), sample_output);
    EXPECT_EQ(creation_time(L"in.hex"), set);
}

// An encrypted file is not rewritten in place: the file in its place would hold its bytes in the
// clear, or encrypted for whoever runs the program rather than for the file's own users. Wine
// encrypts no file (EncryptFileW does nothing there), so there the test cannot show it.
TEST_F(Windows, EncryptedFileIsNotRewrittenInPlace) {
    write_bytes("in.hex", sample_input);
    if (!::EncryptFileW(fs::absolute("in.hex").c_str()) ||
        (::GetFileAttributesW(L"in.hex") & FILE_ATTRIBUTE_ENCRYPTED) == 0) {
        GTEST_SKIP() << "this system encrypts no file here (no EFS)";
    }

    const tool_result result = run({.arguments = {"in.hex", "in.hex"}});

    EXPECT_EQ(result.output, banner + failure(cannot_open_output, "in.hex"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_bytes("in.hex"), sample_input);
    EXPECT_NE(::GetFileAttributesW(L"in.hex") & FILE_ATTRIBUTE_ENCRYPTED, 0u);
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
// fully, it is replaced where the system renames over a file held open (the old file then has
// no name and goes when the other program closes it), and else cannot be. Open for writing
// elsewhere, it could change at any moment of the run, and is not rewritten in place. The
// original keeps every byte wherever the rewrite fails, and nothing else remains.
struct sharing_case {
    const char* label;
    DWORD sharing;
    std::string output;
    int exit_status;
    bool replaced_where_renamed_over_open_files = false;
    DWORD access = GENERIC_READ;
};

const sharing_case sharing_cases[] = {
    {"NotShared", 0, failure(cannot_open_input, "in.hex"), 1},
    {"SharedForReading", FILE_SHARE_READ, failure(cannot_open_output, ".\\IN.HEX"), 1},
    {"SharedForReadingAndWriting", FILE_SHARE_READ | FILE_SHARE_WRITE,
     failure(cannot_write_output, ".\\IN.HEX"), 1},
    {"SharedFully", share_all, failure(cannot_write_output, ".\\IN.HEX"), 1, true},
    {"OpenForWritingAndSharedFully", share_all, failure(cannot_open_output, ".\\IN.HEX"), 1, false,
     GENERIC_WRITE},
};

class FileHeldOpenElsewhere : public ToolTest,
                              public ::testing::WithParamInterface<sharing_case> {};

TEST_P(FileHeldOpenElsewhere, IsRewrittenInPlaceOnlyWhereItsSharingAllows) {
    const sharing_case& c = GetParam();
    const bool replaced = c.replaced_where_renamed_over_open_files && renames_over_open_files();
    write_bytes("in.hex", sample_input);
    {
        const open_file elsewhere("in.hex", c.sharing, c.access);
        ASSERT_TRUE(elsewhere.is_open());

        const tool_result result = run({.arguments = {"in.hex", ".\\IN.HEX"}});

        EXPECT_EQ(result.output, banner + (replaced ? complete : c.output));
        EXPECT_EQ(result.exit_status, replaced ? 0 : c.exit_status);
        EXPECT_EQ(folder_entries("."), std::set<std::string>{"in.hex"});
    }
    EXPECT_EQ(read_bytes("in.hex"), replaced ? sample_output : sample_input);
    EXPECT_EQ(folder_entries("."), std::set<std::string>{"in.hex"});
}

INSTANTIATE_TEST_SUITE_P(, FileHeldOpenElsewhere, ::testing::ValuesIn(sharing_cases), case_label);

// Another program maps the file into its memory, as a viewer or an editor may, and closes its
// handle while the view stays. A view for writing is a writer: the file is not rewritten in
// place. A view for reading may stay on the old bytes: Windows replaces no such file in one step
// (Wine), or replaces it and keeps the old bytes for the view alone. Either way the name holds
// one whole file and, once the view is gone, nothing else remains, no old file under a name of
// its own.
struct mapping_case {
    const char* label;
    DWORD access;
    DWORD protection;
    DWORD view_access;
    std::string refusal;  // the message where the file keeps its bytes
};

const mapping_case mapping_cases[] = {
    {"ReadOnlyView", GENERIC_READ, PAGE_READONLY, FILE_MAP_READ,
     failure(cannot_write_output, "in.hex")},
    {"WritableView", GENERIC_READ | GENERIC_WRITE, PAGE_READWRITE, FILE_MAP_WRITE,
     failure(cannot_open_output, "in.hex")},
};

class MappedElsewhere : public ToolTest, public ::testing::WithParamInterface<mapping_case> {};

TEST_P(MappedElsewhere, LeavesOneWholeFile) {
    const mapping_case& c = GetParam();
    write_bytes("in.hex", sample_input);
    const HANDLE file = ::CreateFileW(L"in.hex", c.access, share_all, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const HANDLE mapping = ::CreateFileMappingW(file, nullptr, c.protection, 0, 0, nullptr);
    ::CloseHandle(file);
    ASSERT_NE(mapping, nullptr);
    void* const view = ::MapViewOfFile(mapping, c.view_access, 0, 0, 0);
    ::CloseHandle(mapping);
    ASSERT_NE(view, nullptr);

    const tool_result result = run({.arguments = {"in.hex", "in.hex"}});
    const bool viewed_whole = std::memcmp(view, sample_input.data(), sample_input.size()) == 0;
    ::UnmapViewOfFile(view);

    EXPECT_TRUE(viewed_whole);
    if (result.exit_status == 0 && c.view_access == FILE_MAP_READ) {
        EXPECT_EQ(result.output, banner + complete);
        EXPECT_EQ(read_bytes("in.hex"), sample_output);
    } else {
        EXPECT_EQ(result.output, banner + c.refusal);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(read_bytes("in.hex"), sample_input);
    }
    EXPECT_EQ(folder_entries("."), std::set<std::string>{"in.hex"});
}

INSTANTIATE_TEST_SUITE_P(, MappedElsewhere, ::testing::ValuesIn(mapping_cases), case_label);

// Catches an in-place run of brisol, `process_id`, with its new file made in `folder` (the working
// folder unless told), holds it still and does `action` meanwhile; what went amiss, empty if
// nothing did.
std::string while_held_still(int process_id, const std::function<void()>& action,
                             const std::wstring& folder = L"") {
    const auto id = static_cast<DWORD>(process_id);
    if (!new_file_seen(id, folder)) {
        return "brisol was not caught with its new file";
    }
    const suspended_process still(id);
    if (!still.holds() || process_ended(id)) {
        return "brisol was not held still";
    }
    action();
    return "";
}

// Another program opens the file for writing while it is rewritten in place, to cut it and write
// it anew: Windows' sharing rules refuse it, and the run completes. Let through, its change would
// be lost with the old file. (A change that no sharing rule stops, from Linux under Wine, is
// wine_host.changed-from-linux.)
TEST_F(Windows, WriterOpeningDuringAnInPlaceRunIsRefused) {
    constexpr std::uintmax_t records = 40'000'000 / 44;
    write_repeated("data.hex", lf_record, records);
    std::string missed;
    HANDLE writer = INVALID_HANDLE_VALUE;
    DWORD refusal = 0;
    bool unchanged = false;

    const tool_result result =
        run({.arguments = {"data.hex", "data.hex"},
             .standard_input = input_source::null_device,
             .while_running = [&](int process_id) {
                 missed = while_held_still(process_id, [&] {
                     writer = ::CreateFileW(L"data.hex", GENERIC_WRITE, share_all, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                     refusal = ::GetLastError();
                     DWORD count = 0;
                     unchanged =
                         writer != INVALID_HANDLE_VALUE &&
                         !(::WriteFile(writer, other_record.data(),
                                       static_cast<DWORD>(other_record.size()), &count, nullptr) &&
                           ::SetEndOfFile(writer));
                 });
             }});
    if (writer != INVALID_HANDLE_VALUE) {
        ::CloseHandle(writer);
    }

    ASSERT_EQ(missed, "");
    ASSERT_FALSE(unchanged) << "the file was opened but not changed";
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(refusal, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder_entries("."), std::set<std::string>{"data.hex"});
    EXPECT_TRUE(holds_repeated("data.hex", crlf_record, records));
}

// Another program makes the file hidden while it is rewritten in place, which no sharing rule
// stops: the change shows in the file's change time, and the old file keeps it rather than give
// way to a new file made with the attributes it had before.
TEST_F(Windows, AttributesChangedDuringAnInPlaceRunAreKept) {
    constexpr std::uintmax_t records = 40'000'000 / 44;
    write_repeated("data.hex", lf_record, records);
    std::string missed;
    bool changed = false;

    const tool_result result =
        run({.arguments = {"data.hex", "data.hex"},
             .standard_input = input_source::null_device,
             .while_running = [&](int process_id) {
                 missed = while_held_still(process_id, [&] {
                     changed = ::SetFileAttributesW(L"data.hex", FILE_ATTRIBUTE_HIDDEN);
                 });
             }});

    ASSERT_EQ(missed, "");
    ASSERT_TRUE(changed) << "error " << ::GetLastError();
    EXPECT_EQ(result.output, banner + failure(cannot_read_input, "data.hex"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(folder_entries("."), std::set<std::string>{"data.hex"});
    EXPECT_EQ(::GetFileAttributesW(L"data.hex") & FILE_ATTRIBUTE_HIDDEN,
              DWORD{FILE_ATTRIBUTE_HIDDEN});
    EXPECT_TRUE(holds_repeated("data.hex", lf_record, records));
}

// Another program swaps the file's folder with another one while the file is rewritten in place,
// by three renames, so that the name the run was given leads to another file of the same name:
// the folder is held open against renames, the first one is refused, and the run replaces the
// file it read and nothing else. Let through, the other folder's file could be replaced by the
// rewritten one, or the swap be seen only as a failed write. (A Linux program's swap, which no
// sharing rule stops, is wine_host.swapped-folders.)
TEST_F(Windows, FolderSwappedDuringAnInPlaceRunIsRefused) {
    constexpr std::uintmax_t records = 40'000'000 / 44;
    fs::create_directory("real");
    fs::create_directory("decoy");
    write_repeated("real\\data.hex", lf_record, records);
    write_bytes("decoy\\data.hex", other_record);
    std::string missed;
    BOOL swapped = FALSE;
    DWORD refusal = 0;

    const tool_result result = run({.arguments = {"real\\data.hex", "real\\data.hex"},
                                    .standard_input = input_source::null_device,
                                    .while_running = [&](int process_id) {
                                        missed = while_held_still(
                                            process_id,
                                            [&] {
                                                swapped = ::MoveFileExW(L"real", L"real.away", 0);
                                                refusal = ::GetLastError();
                                                if (swapped) {
                                                    ::MoveFileExW(L"decoy", L"real", 0);
                                                    ::MoveFileExW(L"real.away", L"decoy", 0);
                                                }
                                            },
                                            L"real");
                                    }});

    ASSERT_EQ(missed, "");
    EXPECT_FALSE(swapped) << "the folder was renamed during the run";
    EXPECT_EQ(refusal, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(folder_entries("."), (std::set<std::string>{"decoy", "real"}));
    EXPECT_EQ(folder_entries("real"), std::set<std::string>{"data.hex"});
    EXPECT_EQ(folder_entries("decoy"), std::set<std::string>{"data.hex"});
    EXPECT_TRUE(
        holds_repeated(swapped ? "decoy\\data.hex" : "real\\data.hex", crlf_record, records));
    EXPECT_EQ(read_bytes(swapped ? "real\\data.hex" : "decoy\\data.hex"), other_record);
}

// Another program keeps trying to open the file for writing while it is rewritten in place, as a
// tool that watches its output may. The hold refuses it until the commit. With POSIX semantics
// the hold lasts through the rename, and such a program gets only the new file; without, the
// run's own hold must go first, and a program that opens the old file in the instant before the
// rename makes it fail: its change is news of the input, kept, and reported so. Some runs are
// made until one is caught so, where the hold must go first.
TEST_F(Windows, WriterOpeningJustBeforeTheRenameIsReported) {
    const bool hold_lasts = renames_over_open_files();
    const std::string change = "XXXXX";
    int caught_runs = 0;
    for (int attempt = 0; attempt < 40 && caught_runs == 0; ++attempt) {
        write_bytes("fw.hex", sample_input);
        const auto old_file = identity_of("fw.hex");
        bool caught = false;
        bool written = false;

        const tool_result result = run(
            {.arguments = {"fw.hex", "fw.hex"},
             .standard_input = input_source::null_device,
             .while_running = [&](int process_id) {
                 const auto id = static_cast<DWORD>(process_id);
                 if (!new_file_seen(id)) {
                     return;
                 }
                 while (!process_ended(id)) {
                     const HANDLE writer =
                         ::CreateFileW(L"fw.hex", GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
                     if (writer == INVALID_HANDLE_VALUE) {
                         continue;
                     }
                     BY_HANDLE_FILE_INFORMATION information{};
                     ::GetFileInformationByHandle(writer, &information);
                     caught = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32 |
                               information.nFileIndexLow) == old_file.first;
                     DWORD count = 0;
                     written =
                         caught && ::WriteFile(writer, change.data(),
                                               static_cast<DWORD>(change.size()), &count, nullptr);
                     while (caught && !process_ended(id)) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     }
                     ::CloseHandle(writer);
                     break;
                 }
             }});

        EXPECT_EQ(folder_entries("."), std::set<std::string>{"fw.hex"});
        if (caught) {
            ++caught_runs;
            EXPECT_TRUE(written);
            EXPECT_EQ(result.output, banner + failure(cannot_read_input, "fw.hex"));
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(read_bytes("fw.hex"), change + sample_input.substr(change.size()));
        } else {
            EXPECT_EQ(result.output, banner + complete);
            EXPECT_EQ(read_bytes("fw.hex"), sample_output);
        }
    }
    if (hold_lasts) {
        EXPECT_EQ(caught_runs, 0) << "a writer opened the old file while it was held";
    } else {
        EXPECT_GT(caught_runs, 0) << "no run was caught between its hold and its rename";
    }
}

// A named pipe as output, from a server that offers a single instance, as most do, under each of
// the prefixes that reach the pipes' file system: the run connects to it once, and the server
// receives the records. Opening it an extra time, to learn whether it is the input, would take
// that instance and leave the run none.
struct pipe_name_case {
    const char* label;
    std::wstring prefix;
};

const pipe_name_case pipe_name_cases[] = {
    {"DevicePrefix", L"\\\\.\\pipe\\"},
    {"VerbatimPrefix", L"\\\\?\\pipe\\"},
    {"ObjectManagerPrefix", L"\\??\\pipe\\"},
};

class NamedPipeOutput : public ToolTest, public ::testing::WithParamInterface<pipe_name_case> {};

TEST_P(NamedPipeOutput, WithOneInstanceReceivesTheRecords) {
    const std::wstring pipe = L"brisol-one-instance-" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring name = L"\\\\.\\pipe\\" + pipe;
    const HANDLE server = ::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
        65536, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    write_bytes("in.hex", sample_input);
    int clients = 0;
    std::string received;
    std::thread serving([&] {
        OVERLAPPED overlapped{};
        overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // One client at a time, until none has come for a while.
        for (;;) {
            ::ResetEvent(overlapped.hEvent);
            if (!::ConnectNamedPipe(server, &overlapped) && ::GetLastError() == ERROR_IO_PENDING &&
                ::WaitForSingleObject(overlapped.hEvent, 20'000) != WAIT_OBJECT_0) {
                ::CancelIoEx(server, &overlapped);
                DWORD ignored = 0;
                ::GetOverlappedResult(server, &overlapped, &ignored, TRUE);
                break;
            }
            ++clients;
            for (;;) {
                char buffer[4096];
                DWORD count = 0;
                ::ResetEvent(overlapped.hEvent);
                if (!::ReadFile(server, buffer, sizeof buffer, nullptr, &overlapped) &&
                    ::GetLastError() != ERROR_IO_PENDING) {
                    break;
                }
                if (!::GetOverlappedResult(server, &overlapped, &count, TRUE) || count == 0) {
                    break;
                }
                received.append(buffer, count);
            }
            ::DisconnectNamedPipe(server);
            if (!received.empty()) {
                break;
            }
        }
        ::CloseHandle(overlapped.hEvent);
    });

    const tool_result result =
        run({.arguments = {"in.hex", name_of(fs::path(GetParam().prefix + pipe))}});
    serving.join();
    ::CloseHandle(server);

    EXPECT_EQ(result.output, banner + complete);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(received, sample_output);
    EXPECT_EQ(clients, 1);
}

INSTANTIATE_TEST_SUITE_P(, NamedPipeOutput, ::testing::ValuesIn(pipe_name_cases), case_label);

// Starts brisol on `in_place` as its input and output, without standard streams, in the working
// folder; null if it does not start.
HANDLE start_in_place(const std::wstring& in_place) {
    const std::wstring program = brisol_program.wstring();
    std::wstring command = L"brisol " + in_place + L" " + in_place;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nullptr;
    PROCESS_INFORMATION process{};
    // Now and then (once in some thousands of starts here) Wine fails to start a program just
    // after another was killed, with ERROR_INTERNAL_ERROR; such a start is made once more.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &process)) {
            ::CloseHandle(process.hThread);
            return process.hProcess;
        }
        if (::GetLastError() != ERROR_INTERNAL_ERROR) {
            break;
        }
    }
    return nullptr;
}

// TerminateProcess, as taskkill /F, Task Manager and a time-out use, runs nothing of the program:
// the new file of an in-place rewrite must go with the process all the same, and the original
// keep every byte.
TEST_F(Windows, InPlaceRunKilledLeavesNothing) {
    // Short lines make a rewrite slow enough to be caught halfway.
    constexpr std::uintmax_t lines = 60'000'000;
    write_repeated("big.hex", ":12\r\n", lines);
    PROCESS_INFORMATION process{};
    process.hProcess = start_in_place(L"big.hex");
    ASSERT_NE(process.hProcess, nullptr);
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

// TerminateProcess at every moment of an in-place run, swept from its start to past its end: the
// name holds the old bytes or the new ones, whole, after every run. Beside it a run may leave
// only its new file, and only from the instants around the two steps that are not one: the new
// file made and marked for deletion, empty then; its mark lifted and its rename, complete then.
// In a folder of thousands of files, where Wine looks a name up slowly, any gap between two
// steps that should be one is wide.
TEST_F(Windows, KilledAtAnyMomentTheNameHoldsOneWholeFile) {
    constexpr int fillers = 4000;
    constexpr int runs = 500;
    for (int i = 0; i < fillers; ++i) {
        const HANDLE filler =
            ::CreateFileW((L"filler-" + std::to_wstring(i) + L".hex").c_str(), GENERIC_WRITE, 0,
                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(filler, INVALID_HANDLE_VALUE);
        ::CloseHandle(filler);
    }
    using clock = std::chrono::steady_clock;
    // How long a whole run takes here, which the load of the machine changes as the sweep goes:
    // the median of the last five runs left to end by themselves, the first three and one in ten.
    std::vector<clock::duration> whole;
    const auto typical_run = [&whole] {
        std::vector<clock::duration> last(whole.end() - std::min<std::ptrdiff_t>(5, whole.size()),
                                          whole.end());
        std::sort(last.begin(), last.end());
        return last[last.size() / 2];
    };
    auto shortest = clock::duration::max();
    auto longest = clock::duration::zero();

    std::map<std::string, int> named;  // what the name held after each run killed
    std::map<std::string, int> left;   // what was left beside it
    for (int run = 0, killed = 0; killed < runs; ++run) {
        write_bytes("fw.hex", sample_input);
        const auto start = clock::now();
        const HANDLE process = start_in_place(L"fw.hex");
        ASSERT_NE(process, nullptr) << "run " << run << ": error " << ::GetLastError();
        if (run < 3 || run % 10 == 0) {
            ::WaitForSingleObject(process, INFINITE);
            whole.push_back(clock::now() - start);
            ::CloseHandle(process);
            ASSERT_EQ(read_bytes("fw.hex"), sample_output) << "run " << run << ", not killed";
            continue;
        }
        // From the start to a tenth past the end of a whole run, in even steps.
        const clock::duration span = typical_run() * 11 / 10;
        shortest = std::min(shortest, span);
        longest = std::max(longest, span);
        const auto moment = start + span * killed++ / runs;
        while (clock::now() < moment && ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        }
        ::TerminateProcess(process, 9);
        ::WaitForSingleObject(process, INFINITE);
        ::CloseHandle(process);
        if (!fs::exists("fw.hex")) {
            ++named["nothing: the name is missing"];
        } else {
            const std::string bytes = read_bytes("fw.hex");
            ++named[bytes == sample_input    ? "the old bytes"
                    : bytes == sample_output ? "the new bytes"
                                             : "other bytes"];
        }
        for (const std::wstring& name : new_files()) {
            const std::string bytes = read_bytes(name);
            ++left[bytes.empty()            ? "the new file, empty"
                   : bytes == sample_output ? "the new file, complete"
                   : bytes == sample_input  ? "the old file"
                                            : "a part of a file"];
            ::DeleteFileW(name.c_str());
        }
    }
    const auto in_ms = [](clock::duration time) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(time).count();
    };
    std::cout << runs << " runs killed over " << in_ms(shortest) << " to " << in_ms(longest)
              << " ms in a folder of " << fillers << " files; the name held:";
    for (const auto& [what, count] : named) {
        std::cout << " " << what << " " << count << ";";
    }
    std::cout << " left beside it:";
    for (const auto& [what, count] : left) {
        std::cout << " " << what << " " << count << ";";
    }
    std::cout << "\n";

    EXPECT_EQ(named["the old bytes"] + named["the new bytes"], runs);
    EXPECT_GT(named["the old bytes"], 0) << "no run was killed before its end";
    EXPECT_GT(named["the new bytes"], 0) << "every run was killed before its end";
    EXPECT_EQ(
        left.size() - left.count("the new file, empty") - left.count("the new file, complete"), 0u);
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
