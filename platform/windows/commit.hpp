// The old file from the start of a replacement to its commit: held against other programs'
// writes, checked by its identity and status, and replaced by one rename of the new file's handle.
#pragma once

#include "native_file.hpp"

namespace brisol {

// Opens pending.target as pending.original, shared for reading alone, and takes its status; false
// if it is not the file of pending.identity.
bool hold_original(replacement& pending);
// Whether the name still holds the old file, and that file is as it was when it was held; a file
// that is not sets pending.input_changed.
bool original_unchanged(replacement& pending);
// Renames the new file, by its handle, over the old one, which no handle of this run may hold by
// then; a new file that is not put in place is removed, at once or once its handle closes.
bool put_in_place(replacement& pending);

}  // namespace brisol
