// The file layer on POSIX systems, with Linux's extras where they are: files made unnamed
// (O_TMPFILE), names opened as what they hold (O_PATH), append-only and immutable files and mount
// points seen (statx), two names exchanged (renameat2), read leases (F_SETLEASE), and extended
// attributes, which carry POSIX ACLs. This file holds the functions of file_io.hpp; the parts
// they are made of, each in a file of its own:
//
//   system_calls      the table every system call goes through
//   output_name       the file an output name stands for, found and checked against the input
//   write_behind      the byte source and sink of files, a large output written by a thread
//   signals           a named new file removed when a signal ends the run
//   lease             another program's open of the input for writing, seen as it comes
//   new_file          made unnamed where it can be, else under a short name of its own
//   keep_metadata     the old file's owner, group, permissions, ACL and extended attributes
//   commit            the new file made durable and put in the old one's place
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "commit.hpp"
#include "descriptors.hpp"
#include "file_io.hpp"
#include "keep_metadata.hpp"
#include "lease.hpp"
#include "new_file.hpp"
#include "output_name.hpp"
#include "signals.hpp"
#include "system_calls.hpp"
#include "write_behind.hpp"

namespace brisol {

using namespace posix;

namespace {

// Puts an open of the run's own behind the input's descriptor, reading from the start: standard
// input named as the input shares its read position with every process that holds it, and one
// that reads or seeks would take records from under the run. Without /proc the input is read as
// it was opened.
bool read_through_own_open(const file_handle& input, const struct stat& status) {
#ifdef __linux__
    const std::string path = "/proc/self/fd/" + std::to_string(input.descriptor);
    const int own = sys.open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
    if (own < 0) {
        return errno == ENOENT;
    }
    struct stat opened {};
    const bool put = sys.fstat(own, &opened) == 0 && same_file(opened, status) &&
                     sys.dup3(own, input.descriptor, O_CLOEXEC) >= 0;
    sys.close(own);
    return put;
#else
    static_cast<void>(input);
    static_cast<void>(status);
    return true;
#endif
}

// The input's second descriptor, and its lease.
void close_input(replacement& pending) {
    let_lease_go(pending.lease);
    close_descriptor(pending.input);
}

}  // namespace

// ---- The interface of file_io.hpp ---------------------------------------------------------------

file_name make_file_name(const std::string& typed) {
    return file_name{typed, typed};
}

file_handle standard_input() {
    return file_handle{STDIN_FILENO};
}

file_handle standard_output() {
    return file_handle{STDOUT_FILENO};
}

byte_source file_source(file_handle& file) {
    return descriptor_source(file);
}

byte_sink file_sink(file_handle& file) {
    return descriptor_sink(file);
}

bool open_for_reading(const file_name& name, file_handle& file) {
    // Standard input named as a file is read from where it stands, whatever it is: a file after
    // the names read from it, a socket, which opening its name anew would not give.
    const std::string& path = name.native;
    const int descriptor = path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0"
                               ? sys.fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                               : sys.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (descriptor < 0) {
        return false;
    }
    struct stat status {};
    if (sys.fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        sys.close(descriptor);
        return false;
    }
    file.descriptor = descriptor;
    return true;
}

// A regular file is emptied only once its descriptor shows it is not the input: the name may lead
// to the input by now, though it did not when the run looked, and O_TRUNC would empty it before
// anything could tell. A device (a terminal, /dev/null) may be both. A link that ends the name is
// followed as in place.
bool open_for_writing(const file_handle& input, const file_name& name, file_handle& file) {
    const int descriptor = open_output_file(name.native);
    if (descriptor < 0) {
        return false;
    }
    struct stat opened {};
    struct stat input_status {};
    const bool usable =
        sys.fstat(descriptor, &opened) == 0 &&
        (!S_ISREG(opened.st_mode) ||
         (!(sys.fstat(input.descriptor, &input_status) == 0 && same_file(opened, input_status)) &&
          sys.ftruncate(descriptor, 0) == 0));
    if (!usable) {
        sys.close(descriptor);
        return false;
    }
    file.descriptor = descriptor;
    return true;
}

bool wait_for_writes(file_handle& file) {
    return wait_for_writes_behind(file);
}

bool close_file(file_handle& file) {
    const bool written = end_writes_behind(file);
    const int descriptor = file.descriptor;
    file.descriptor = -1;
    return (descriptor < 0 || sys.close(descriptor) == 0) && written;
}

bool names_one_pipe(const file_name& input, const file_name& output) {
    struct stat input_status {};
    struct stat output_status {};
    return sys.stat(input.native.c_str(), &input_status) == 0 && S_ISFIFO(input_status.st_mode) &&
           sys.stat(output.native.c_str(), &output_status) == 0 &&
           same_file(input_status, output_status);
}

output_relation relate_output(const file_handle& input, const file_name& input_name,
                              const file_name& output, const file_handle& console) {
    struct stat named {};
    const bool named_regular =
        sys.stat(output.native.c_str(), &named) == 0 && S_ISREG(named.st_mode);
    // The console's file is refused even when it is the input: rewritten, the messages written
    // into it so far would become part of it.
    struct stat console_status {};
    if (named_regular && sys.fstat(console.descriptor, &console_status) == 0 &&
        same_file(console_status, named)) {
        return output_relation::console_file;
    }
    // Only a regular file is emptied by opening it for writing; a terminal or a pipe named twice
    // is not one file to rewrite. The input's own name goes in place whatever it holds by now: the
    // replacement then takes the place of nothing but the input.
    struct stat open_status {};
    if (sys.fstat(input.descriptor, &open_status) != 0 || !S_ISREG(open_status.st_mode)) {
        return output_relation::other_file;
    }
    if (same_entry(input_name.native, output.native) ||
        (named_regular && same_file(open_status, named))) {
        return output_relation::input_file;
    }
    return output_relation::other_file;
}

bool open_replacement(const file_handle& input, const file_name& output, replacement& result) {
    struct stat found {};
    // Standard input read from where it stands, past its start, would lose the records before.
    if (sys.lseek(input.descriptor, 0, SEEK_CUR) != 0 ||
        sys.fstat(input.descriptor, &result.input_status) != 0 ||
        !open_final_folder(output.native, result.folder, result.leaf, found)) {
        return false;
    }
    // Only the open input is replaced, whatever the name leads to by now. Renaming over it would
    // bypass its permissions: it must be writable as it is, and replaceable in its folder.
    if (!S_ISREG(found.st_mode) || !same_file(found, result.input_status) ||
        !may_write(input.descriptor, result.folder, result.leaf) ||
        !may_replace(result.folder, input.descriptor) ||
        !read_through_own_open(input, result.input_status) ||
        (result.input = sys.fcntl(input.descriptor, F_DUPFD_CLOEXEC, 0)) < 0) {
        close_descriptor(result.folder);
        return false;
    }
    install_cleanup_handler();
    // The status the commit compares with is the one from the moment the lease holds.
    result.lease = take_lease(result.input, result.input_status);
    const bool made = sys.fstat(result.input, &result.input_status) == 0 &&
                      create_new_file(result) &&
                      keep_owner_and_access(result.input, result.file.descriptor);
    if (!made) {
        abandon_replacement(result);
    }
    return made;
}

// A signal that ends the run and comes during the last steps waits: until the original is back
// under its name, if anything fails, and the run then ends by it; or, once the old file is on its
// way out, until the run has reported success (entry.cpp), since closing the old file's last
// descriptor frees its blocks and takes time, and a run ended then would leave the file
// rewritten without a word.
// The input stays open: a POSIX system replaces an open file.
commit_outcome commit_replacement(replacement& pending, file_handle&) {
    // Every byte written before the mode and attributes are set, since a write clears set-id bits,
    // and on the disk, so that taking them and the last look at the input are close together.
    bool ok = end_writes_behind(pending.file) && sync_data(pending.file.descriptor) &&
              take_attributes(pending);
    ok = ok && (pending.named || give_name(pending)) &&
         sys.fstat(pending.file.descriptor, &pending.new_file_status) == 0;
    ok = close_file(pending.file) && ok;
    if (ok) {
        ending_signals_held held;
        ok = input_unchanged(pending, pending.input_status.st_ctim) && put_in_place(pending);
        if (!ok) {
            remove_named_file(pending);
        } else {
            held.keep();
        }
    }
    remove_named_file(pending);
    close_descriptor(pending.folder);
    close_input(pending);
    return ok                      ? commit_outcome::done
           : pending.input_changed ? commit_outcome::input_changed
                                   : commit_outcome::write_failed;
}

void abandon_replacement(replacement& pending) {
    close_file(pending.file);
    remove_named_file(pending);
    close_descriptor(pending.folder);
    close_input(pending);
}

}  // namespace brisol
