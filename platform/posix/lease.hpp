// A read lease on the input of a rewrite in place (Linux's F_SETLEASE): any open of the file for
// writing, or truncation, by another program breaks it, whatever the file system's clock shows.
// Elsewhere there is none, and the commit looks at the input's times alone.
#pragma once

#include <sys/stat.h>

namespace brisol::posix {

// The descriptor that holds a lease on `input`, whose status is `status`, or -1 where none is to
// be had: one opened anew, not the input's own, which standard input may share with another
// process, so that the lease goes with the process, however it ends.
int take_lease(int input, const struct stat& status);
// Whether the lease is still held: false once another program opened the file for writing.
bool lease_held(int holder);
// Gives the lease up and closes its descriptor.
void let_lease_go(int& holder);

}  // namespace brisol::posix
