// The file an output name stands for, on POSIX systems: found by descriptors a folder at a time,
// a final symbolic link followed by hand under fs.protected_symlinks's rule, and checked against
// the input by identity, never by a name looked up twice.
#pragma once

#include <sys/stat.h>

#include <string>

namespace brisol::posix {

// Whether two names are one entry of one folder, whatever the entry holds. `one` must have opened
// a file, not a folder, so that its last component names an entry ("", "." and ".." name none).
bool same_entry(const std::string& one, const std::string& other);

// Opens the folder that holds the file `name` leads to, every symbolic link followed, and gives
// the file's own name in it and its status, taken on a descriptor of what that name held.
bool open_final_folder(const std::string& name, int& folder, std::string& leaf, struct stat& found);

// Opens the file `name` leads to for writing, creating it, a final link followed as
// open_final_folder follows it; -1 on failure.
int open_output_file(const std::string& name);

// Whether the caller may write the open `file`, found as `leaf` in `folder`.
bool may_write(int file, int folder, const std::string& leaf);

// Whether the system will let a new file take the place of `file`, the entry of `folder`.
bool may_replace(int folder, int file);

}  // namespace brisol::posix
