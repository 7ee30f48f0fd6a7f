// The file layer on Windows: the functions of file_io.hpp, over the parts beside this file. Names
// are opened with the UTF-16 calls, so that any name opens as given whatever the code page.
// Every Win32 call about a file, a handle or the console goes through the table of
// system_calls.hpp.
//
// The parts:
//   transfers.cpp        reads and writes on a handle, and on a console in UTF-16
//   identity.cpp         handles, and the volume serial number and file ID that tell one file
//   names.cpp            names in the \\?\ form, the very file an output name opens, letter case,
//                        folder entries and named data streams
//   new_file.cpp         the new file beside the old one, and its delete mark
//   security.cpp         the old file's attributes and access rules, carried over
//   commit.cpp           the old file held and checked, and the rename by handle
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
// once its handle shows that it is not the input (the name may lead to the input by now, though
// it did not when the run looked) and not read-only (which Wine lets root open for writing); a
// file whose type or identity the system does not tell is not emptied.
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
        !may_be_input(input, opened, stream_of(name.native)) &&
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

// Windows has no FIFO in its file system: a named pipe opened twice gives two instances.
bool names_one_pipe(const file_name&, const file_name&) {
    return false;
}

// The output is opened to learn its identity only where that does nothing else: a named pipe,
// whose server may offer a single instance, is opened once, by open_for_writing.
output_relation relate_output(const file_handle& input, const file_name& input_name,
                              const file_name& output, const file_handle& console) {
    file_identity named{};
    file_identity other{};
    const bool on_file_system =
        !output.native.empty() && on_a_file_system(full_path(output.native));
    const bool named_known = on_file_system && named_file_identity(output.native, named);
    if (named_known && disk_file_identity(native(console), other) &&
        may_be_same_file(other, named)) {
        return output_relation::console_file;
    }
    // The streams of a file share its identity: another stream is another file to write. The
    // input's own name goes in place whatever it holds by now: the replacement then takes the
    // place of nothing but the input.
    if (!on_file_system || !disk_file_identity(native(input), other) ||
        !equal_but_case(stream_of(output.native), input.stream)) {
        return output_relation::other_file;
    }
    if (same_entry(input_name.native, output.native) ||
        (named_known && may_be_same_file(other, named))) {
        return output_relation::input_file;
    }
    return output_relation::other_file;
}

// ---- Replacements -------------------------------------------------------------------------------

bool open_replacement(const file_handle& input, const file_name& output, replacement& result) {
    // A replacement is a whole file: a stream, even the file's own (fw.hex::$DATA), is refused.
    if (stream_part(output.native) != std::wstring::npos ||
        !disk_file_identity(native(input), result.identity)) {
        return false;
    }
    result.target = exact_path(output.native, result.identity);
    DWORD attributes = 0;
    if (result.target.empty() || !may_replace(result.target, attributes) ||
        !hold_original(result) || !make_new_file(result, attributes)) {
        abandon_replacement(result);
        return false;
    }
    return true;
}

commit_outcome commit_replacement(replacement& pending, file_handle& input) {
    // Without POSIX semantics, Windows renames no file over one that is still open.
    close_file(input);
    bool committed = false;
    {
        const console_events_held_off held_off;
        const bool ready =
            win32.FlushFileBuffers(native(pending.file)) && original_unchanged(pending);
        // No handle of this run may hold the old file as it is replaced.
        close_held(pending.original);
        committed = ready && put_in_place(pending);
        close_file(pending.file);
    }
    return committed               ? commit_outcome::done
           : pending.input_changed ? commit_outcome::input_changed
                                   : commit_outcome::write_failed;
}

void abandon_replacement(replacement& pending) {
    close_held(pending.original);
    close_file(pending.file);
}

}  // namespace brisol
