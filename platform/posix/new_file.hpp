// The new file of a rewrite in place, on POSIX systems: made unnamed in the old file's folder where
// the system allows (Linux's O_TMPFILE), else under a short name of its own, which the handler of
// the ending signals removes (signals.hpp) until the name is given up.
#pragma once

#include "native_file.hpp"

namespace brisol::posix {

// Makes pending.file in pending.folder, unnamed where it can be, with no one's access but the
// caller's until it takes the old file's.
bool create_new_file(replacement& pending);
// Links an unnamed new file into its folder, under a name of its own.
bool give_name(replacement& pending);
// Gives the file under pending.leaf a second name of its own in its folder, `kept`: a hard link,
// which a file system without them refuses.
bool keep_old_file_named(const replacement& pending, char (&kept)[sizeof replacement::temporary]);
// Removes the new file's name, if it has one.
void remove_named_file(replacement& pending);

}  // namespace brisol::posix
