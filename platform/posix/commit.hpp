// The commit of a rewrite in place, on POSIX systems: the new file made durable, given the old
// one's owner, mode and attributes as they are by then, and put in its place, where the system can
// by exchanging the two names (Linux's RENAME_EXCHANGE), so that a failure after the exchange
// gives the old file its name back; and the last look at the input, which another program may
// have changed meanwhile.
#pragma once

#include <time.h>

#include "native_file.hpp"

namespace brisol::posix {

// Whether the input is as the run found it; sets pending.input_changed. `since` is the change time
// its status must still show where the run holds no lease.
bool input_unchanged(replacement& pending, const timespec& since);

// The bulk of a file's sync: its data, and what reading it back needs.
bool sync_data(int file);

// Gives the new file, once its data is on the disk, the input's owner, mode and attributes as they
// are by then, and makes them durable; false too if the input has changed by then.
bool take_attributes(replacement& pending);

// Puts the named new file in the old one's place and syncs the folder, the ending signals held
// by the caller; false, the old file under its name, if that fails or the input has changed.
bool put_in_place(replacement& pending);

}  // namespace brisol::posix
