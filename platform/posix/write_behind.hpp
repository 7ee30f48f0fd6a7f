// The byte source and sink of a file on POSIX systems, with writing behind: a large regular output
// file is written by a thread of its own, a few chunks behind the caller, so that the kernel's
// work on it (allocating blocks and pages, copying) runs while the caller filters. Every other
// file (small, a pipe, a device, the console) is written as it comes, on the caller's thread, and
// every file is read so.
//
// The caller sees a failed write behind at its next hand-over, as a failed write of its own, or
// when it waits for the writes, and the thread has then ended. While such a failure is not yet
// waited for, a read of any file ends the input, and a read that waits for input waits for such a
// failure too: the run learns of it even when nothing more is written, and its input gives nothing
// more; which failure it reports is the caller's to decide. The threads take no signal: the
// caller's thread takes them all.
#pragma once

#include "native_file.hpp"
#include "text_stream.hpp"

namespace brisol::posix {

byte_source descriptor_source(file_handle& file);
byte_sink descriptor_sink(file_handle& file);

// Ends the file's thread, if it has one, once the bytes handed to it are written; what is written
// next is written as it comes. False if a write failed.
bool wait_for_writes_behind(file_handle& file);

// Ends the file's thread as wait_for_writes_behind does, and frees what it held. False if a write
// failed. Must be called before the file is closed.
bool end_writes_behind(file_handle& file);

}  // namespace brisol::posix
