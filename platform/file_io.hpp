// The file layer: what the program needs of the system it runs on, behind one interface with an
// implementation per system (posix/, windows/, dos/, and memory/, a system of files in memory).
// Each of those folders also holds the native_file.hpp that gives the types below their system's
// form.
//
// native_file.hpp also sets file_buffer_size, the buffer of each file's text stream, and
// longest_typed_name: the characters of a word typed at a prompt that are kept, the rest being
// read and dropped (a limit only where memory is scarce; a name that long opens no file there).
//
// Files and the standard streams are byte sources and sinks, always binary: the text translation
// belongs to text_reader and text_writer alone. Every function reports failure by its result and
// never prints; the driver words the messages.
//
// A run: the system's entry point (entry.cpp beside each implementation) sets up the process and
// calls run_brisol() (app/brisol.hpp); that opens the input with open_for_reading(), asking
// names_one_pipe() before and relate_output() after, then either opens the output with
// open_for_writing() or, for a file rewritten in place, opens a replacement and later commits or
// abandons it, and closes what it opened.
#pragma once

#include <string>

#include "native_file.hpp"
#include "text_stream.hpp"

namespace brisol {

// A file name as the user gave it, shown in messages as it stands, and the same name in the
// system's own form, made once.
struct file_name {
    std::string typed;
    native_name native;
};

file_name make_file_name(const std::string& typed);

file_handle standard_input();
file_handle standard_output();

// The console's streams read and write text as the user types and sees it: a name read from
// it, and every text written to it, is UTF-8 bytes (or the system's own bytes, where it has no
// wider characters).
byte_source file_source(file_handle& file);
byte_sink file_sink(file_handle& file);

// Opens an existing file for reading. A folder does not open.
bool open_for_reading(const file_name& name, file_handle& file);
// Opens a file for writing, creating it or emptying it. A regular file that is the open `input`,
// which the name may lead to by now though it did not when related, does not open: POSIX and
// Windows tell by the identity of what they opened, before anything is emptied; the memory layer
// by the name. DOS cannot tell, and opens no file that exists (relate_output() sends every
// existing file through a replacement).
bool open_for_writing(const file_handle& input, const file_name& name, file_handle& file);
// Waits until every byte written to `file` so far has reached the system, which a file written
// behind the caller (on POSIX, by a thread) may not have yet; false if a write of them failed.
// Other files are written as they come, and this is at once.
bool wait_for_writes(file_handle& file);
bool close_file(file_handle& file);

// Whether both names are one pipe or FIFO, which a run that holds it open for writing would wait
// on for ever. Asked before either is opened, since opening a FIFO waits for its other end.
bool names_one_pipe(const file_name& input, const file_name& output);

enum class output_relation {
    other_file,     // opened with open_for_writing()
    input_file,     // the open input, however spelt: opening the output would empty it
    existing_file,  // a file that exists, which the system cannot tell from the input (DOS)
    console_file,   // the regular file that standard output writes to
};

// `input_name` is the name `input` was opened by: an output name that is the same entry of the
// same folder is the input's, whatever the entry holds by now. An input_file or an existing_file
// is rewritten through a replacement, so that the input is never emptied before it is read.
output_relation relate_output(const file_handle& input, const file_name& input_name,
                              const file_name& output, const file_handle& console);

// A new file that takes the place of the file the output name resolves to once it is complete,
// with that file's permissions; a symbolic link stays a link. That file must be the open input
// itself, whatever the name leads to by now (on DOS, which cannot tell, the existing file the
// name gives). Fails, leaving nothing behind, when it is not, when the input is not read from its
// start (standard input past the names read from it), when the file may not be written or its
// folder takes no new file.
bool open_replacement(const file_handle& input, const file_name& output, replacement& result);
// Every system's replacement holds its new file as `file`.
inline file_handle& replacement_file(replacement& pending) {
    return pending.file;
}

enum class commit_outcome {
    done,           // the new file is in place of the old one
    write_failed,   // it could not be made durable or put in place
    input_changed,  // another program changed the input meanwhile: the old file keeps that
};

// Makes the new file durable, closes it and puts it in place of the old one; unless that is done,
// the new file is removed and the old file keeps every byte. `input`, the open input, is closed
// first where the system replaces no file that is still open (Windows, memory, DOS), and stays
// open elsewhere; either way its caller closes it as usual afterwards.
commit_outcome commit_replacement(replacement& pending, file_handle& input);
// Closes and removes the new file.
void abandon_replacement(replacement& pending);

}  // namespace brisol
