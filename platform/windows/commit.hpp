// The old file from the start of a replacement to its commit: held with its folder against other
// programs' writes and renames, checked by its identity and status, and replaced by one rename of
// the new file's handle.
#pragma once

#include <windows.h>

#include "native_file.hpp"

namespace brisol {

// Holds the folder of pending.target as pending.folder, and the old file in it as
// pending.original, shared for reading alone, and takes its status; false if that file may not
// be written, or is not the file `input` holds.
bool hold_original(HANDLE input, replacement& pending);
// Whether the old file's name still holds the file held, and that file is as it was when it was
// held; a file that is not sets pending.input_changed.
bool original_unchanged(replacement& pending);
// Renames the new file, by its handle, over the old one, which no other handle of this run holds
// by then; the hold on the old file ends. A new file that is not put in place is removed, at once
// or once its handle closes, and pending.input_changed tells whether another program's hold on
// the old file or change to it stood in the way.
bool put_in_place(replacement& pending);

}  // namespace brisol
