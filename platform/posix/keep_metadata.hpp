// What the new file of a rewrite in place keeps of the old one, on POSIX systems: its owner and
// group, its permission bits, its ACL and its extended attributes (Linux), so that it differs from
// the old file in its bytes alone.
#pragma once

namespace brisol::posix {

// Who owns the replaced file and who may use it, given to the new one before its data (so that a
// file whose ACL cannot be carried over is refused before the work) and again at the commit:
// owner and group where the system lets the caller give them, or else the group alone where it
// lets the caller give that (a member of the group), the ACL and the extended attributes other
// than the security.* ones.
bool keep_owner_and_access(int original, int copy);

// The permission bits and the security.* attributes, given once the data is written: a write
// clears the setuid and setgid bits and file capabilities. Where the owner and group could not
// both be kept, the setuid and setgid bits are dropped, as `cp -p` does.
bool finish_attributes(int original, int copy);

}  // namespace brisol::posix
