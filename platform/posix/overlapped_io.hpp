// Reading ahead and writing behind: the byte source and sink of a file on POSIX systems. A large
// regular file is read or written by a thread of its own, a few chunks ahead of or behind the
// caller, so that the kernel's copying and block allocation run while the caller filters. Every
// other file (small, a pipe, a device, the console) is read and written as it comes, on the
// caller's thread.
//
// The caller sees every failure where it would without the thread: a failed read after the last
// byte read before it, a failed write at the next hand-over. Once a failure is seen, every file's
// thread ends, writes done and reads ahead dropped, before the caller goes on. The threads take
// no signal: the caller's thread takes them all.
#pragma once

#include "native_file.hpp"
#include "text_stream.hpp"

namespace brisol {

byte_source overlapped_source(file_handle& file);
byte_sink overlapped_sink(file_handle& file);

// Ends the file's thread, if it has one, once the bytes handed to it are written, and frees what
// it held; the file's offset is then where the caller's reads or writes ended. False if a write
// failed. Must be called before the file is closed.
bool end_overlap(file_handle& file);

}  // namespace brisol
