// The file layer on Windows: the functions of file_io.hpp, over the parts beside this file. Names
// are opened with the UTF-16 calls, so that any name opens as given whatever the code page.
// Every Win32 call about a file, a handle or the console goes through the table of
// system_calls.hpp.
//
// The parts:
//   transfers.cpp        reads and writes on a handle, and on a console in UTF-16
//   identity.cpp         handles, opened by name or in a folder's handle, and the volume serial
//                        number, file ID and lock that tell one file
//   names.cpp            names in the \\?\ form, the very file an output name opens, names that
//                        lead to a file system, letter case, folder entries and named data streams
//   new_file.cpp         the new file beside the old one, and its delete mark
//   security.cpp         the old file's attributes, creation time and access rules, carried over
//   commit.cpp           the old file and its folder held, the old file checked, and the rename
//                        by handle
//   console_events.cpp   Ctrl-C, Ctrl-Break and a closed window, which never stop a commit
//
// Here:
//   opening        the standard handles, files by name, and what the output name stands for
//   replacements   the new file opened, committed or abandoned
#include <windows.h>

#include <optional>

#include "commit.hpp"
#include "console_events.hpp"
#include "file_io.hpp"
#include "identity.hpp"
#include "names.hpp"
#include "new_file.hpp"
#include "security.hpp"
#include "system_calls.hpp"
#include "transfers.hpp"
#include "unicode.hpp"

namespace brisol {

namespace {

file_handle standard_stream(DWORD which) {
    const HANDLE handle = win32.GetStdHandle(which);
    file_handle file;
    file.handle = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    return file;
}

}  // namespace

// ---- Opening ------------------------------------------------------------------------------------

file_name make_file_name(const std::string& typed) {
    return file_name{typed, utf16_from_name(typed)};
}

file_handle standard_input() {
    return standard_stream(STD_INPUT_HANDLE);
}

file_handle standard_output() {
    return standard_stream(STD_OUTPUT_HANDLE);
}

byte_source file_source(file_handle& file) {
    return byte_source{is_console(native(file)) ? read_console : read_file, &file};
}

byte_sink file_sink(file_handle& file) {
    return byte_sink{is_console(native(file)) ? write_console : write_file, &file};
}

// Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open.
bool open_for_reading(const file_name& name, file_handle& file) {
    if (name.native.empty() ||
        !adopt(open_handle(name.native, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL),
               file)) {
        return false;
    }
    file.stream = stream_of(name.native);
    return true;
}

// CREATE_ALWAYS refuses an existing hidden or system file unless it is asked for the same
// attributes; opened as it is and emptied, the file keeps them. A file on a disk is emptied only
// once its handle shows that it is neither the input (the name may lead to the input by now,
// though it did not when the run looked) nor the file standard output writes to, whatever name
// led there, and not read-only (which Wine lets root open for writing); a file whose type or
// identity the system does not tell is not emptied.
bool open_for_writing(const file_handle& input, const file_name& name, file_handle& file) {
    if (name.native.empty() ||
        !adopt(open_handle(name.native, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL), file)) {
        return false;
    }
    const HANDLE handle = native(file);
    const std::optional<bool> disk = on_disk(handle);
    // A pipe, a console or a device: nothing to empty, and not the input.
    if (disk == false) {
        return true;
    }
    file_identity opened{};
    FILE_BASIC_INFO basic{};
    const bool usable =
        disk.has_value() && file_id(handle, opened) &&
        !may_be_input(input, handle, stream_of(name.native)) && !may_be_standard_output(handle) &&
        win32.GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0 && win32.SetEndOfFile(handle);
    if (!usable) {
        close_file(file);
        return false;
    }
    return true;
}

// Every write is done as it comes.
bool wait_for_writes(file_handle&) {
    return true;
}

bool close_file(file_handle& file) {
    const HANDLE handle = native(file);
    file.handle = nullptr;
    return handle == nullptr || win32.CloseHandle(handle);
}

// Windows has no FIFO in its file system: a named pipe opened twice gives two instances. Wine
// opens a Linux FIFO without waiting for its other end, so relate_output tells one named twice by
// the open input.
bool names_one_pipe(const file_name&, const file_name&) {
    return false;
}

namespace {

// What a name opens, to learn which file it is: for reading where it may be read, so that a lock
// can tell it from another file with the same ID.
HANDLE open_to_compare(const std::wstring& name) {
    const HANDLE handle =
        open_handle(name, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    return handle != INVALID_HANDLE_VALUE
               ? handle
               : open_handle(name, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

// Whether the name opens the pipe the open input reads. Wine shows a Linux FIFO as a pipe with a
// file ID; the input holds that FIFO open already, so opening it once more changes nothing for
// its other end.
bool names_the_pipe(const std::wstring& name, HANDLE input) {
    const HANDLE handle = open_handle(name, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    file_identity named{};
    file_identity read{};
    const bool same = win32.GetFileType(handle) == FILE_TYPE_PIPE && file_id(handle, named) &&
                      file_id(input, read) && named.volume == read.volume && same_id(named, read);
    win32.CloseHandle(handle);
    return same;
}

}  // namespace

// The output is opened to learn its identity only where that does nothing else: a name on a file
// system whose folder shows an entry for it (Wine shows none for a Linux FIFO or device). A named
// pipe, whose server may offer a single instance, or a device is opened once, by
// open_for_writing, which looks at what it opened. One pipe named twice, which the run would read
// while holding it open for writing for ever, goes to a replacement, which takes no pipe.
output_relation relate_output(const file_handle& input, const file_name& input_name,
                              const file_name& output, const file_handle& console) {
    if (output.native.empty() || !names_a_file_system_entry(output.native)) {
        return output_relation::other_file;
    }
    const HANDLE read = native(input);
    if (win32.GetFileType(read) == FILE_TYPE_PIPE) {
        return names_the_pipe(output.native, read) ? output_relation::input_file
                                                   : output_relation::other_file;
    }
    const HANDLE named = win32.GetFileAttributesW(output.native.c_str()) == INVALID_FILE_ATTRIBUTES
                             ? INVALID_HANDLE_VALUE
                             : open_to_compare(output.native);
    const bool named_on_disk = on_disk(named) == true;
    output_relation relation = output_relation::other_file;
    if (named_on_disk && on_disk(native(console)) == true &&
        may_be_same_file(native(console), named)) {
        relation = output_relation::console_file;
    } else if (on_disk(read) == true && equal_but_case(stream_of(output.native), input.stream) &&
               (same_entry(input_name.native, output.native) ||
                (named_on_disk && may_be_same_file(read, named)))) {
        // The streams of a file share its identity: another stream is another file to write. The
        // input's own name goes in place whatever it holds by now: the replacement then takes the
        // place of nothing but the input.
        relation = output_relation::input_file;
    }
    if (named != INVALID_HANDLE_VALUE) {
        win32.CloseHandle(named);
    }
    return relation;
}

// ---- Replacements -------------------------------------------------------------------------------

// The file standard output writes to is refused even when it is the input: rewritten, the
// messages written into it so far would become part of it.
bool open_replacement(const file_handle& input, const file_name& output, replacement& result) {
    // A replacement is a whole file: a stream, even the file's own (fw.hex::$DATA), is refused.
    if (stream_part(output.native) != std::wstring::npos ||
        !disk_file_identity(native(input), result.identity)) {
        return false;
    }
    result.target = exact_path(output.native, result.identity);
    DWORD attributes = 0;
    LARGE_INTEGER created{};
    if (result.target.empty() || !hold_original(native(input), result) ||
        !may_replace(static_cast<HANDLE>(result.original), attributes, created) ||
        may_be_standard_output(static_cast<HANDLE>(result.original)) ||
        !make_new_file(result, attributes, created)) {
        abandon_replacement(result);
        return false;
    }
    return true;
}

// Without POSIX semantics, Windows renames no file over one that is still open.
commit_outcome commit_replacement(replacement& pending, file_handle& input) {
    close_file(input);
    bool committed = false;
    {
        const console_events_held_off held_off;
        committed = win32.FlushFileBuffers(native(pending.file)) && original_unchanged(pending) &&
                    put_in_place(pending);
        close_file(pending.file);
    }
    close_held(pending.original);
    close_held(pending.folder);
    return committed               ? commit_outcome::done
           : pending.input_changed ? commit_outcome::input_changed
                                   : commit_outcome::write_failed;
}

void abandon_replacement(replacement& pending) {
    close_held(pending.original);
    close_file(pending.file);
    close_held(pending.folder);
}

}  // namespace brisol
