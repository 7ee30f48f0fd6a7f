// The byte source and sink of a file on POSIX systems, with writing behind: a large regular output
// file is written by a thread of its own, a few chunks behind the caller, so that the kernel's
// work on it (allocating blocks and pages, copying) runs while the caller filters. Every other
// file (small, a pipe, a device, the console) is written as it comes, on the caller's thread, and
// every file is read so.
//
// The caller sees every failure as it would without the thread: a failed write at the next
// hand-over, and its thread has then ended. A write behind that fails also ends the input at the
// caller's next read, which waits for such a failure as well as for input: the run learns of it
// even when nothing more is written, and its input gives nothing more. A failed read ends every
// file's thread, its writes done, before the caller sees it; while a file whose write behind
// failed is open, the caller sees the end of the input instead, and then that file fail. The
// threads take no signal: the caller's thread takes them all.
#pragma once

#include "native_file.hpp"
#include "text_stream.hpp"

namespace brisol {

byte_source overlapped_source(file_handle& file);
byte_sink overlapped_sink(file_handle& file);

// Ends the file's thread, if it has one, once the bytes handed to it are written; what is written
// next is written as it comes. False if a write failed.
bool wait_for_writes_behind(file_handle& file);

// Ends the file's thread, if it has one, once the bytes handed to it are written, and frees what
// it held. False if a write failed. Must be called before the file is closed.
bool end_overlap(file_handle& file);

}  // namespace brisol
