// Names: made whole in the \\?\ form, the very file an output name opens, letter case, the entry a
// name finds in its folder, and the named data stream it opens.
#pragma once

#include <cstddef>
#include <string>

#include "native_file.hpp"

namespace brisol {

bool equal_but_case(const std::wstring& one, const std::wstring& other);

// `name` made whole against the current folder, in the \\?\ form; a name that has the form
// already, or the \??\ form, is taken as it stands. Empty on failure.
std::wstring full_path(const std::wstring& name);
// The very file the output name opens, a file with the ID of `identity`, named in the \\?\ form,
// so that no later call reads the name by the ordinary rules and finds another file; empty if
// the name does not open such a file.
std::wstring exact_path(const std::wstring& name, const file_identity& identity);
// Whether a whole name in the \\?\ form lies on a file system: on a drive, a volume or a share.
bool on_a_file_system(const std::wstring& path);
// Whether a name as given leads to a file system, where opening what it names does nothing else:
// no device, pipe or console.
bool names_a_file_system_entry(const std::wstring& name);

// Where a name's stream part begins: the `:` after the file's own name, as in fw.hex:notes or
// fw.hex::$DATA; npos if it has none. The colon of a drive is not one.
std::size_t stream_part(const std::wstring& name);
// The named data stream a name opens, empty for the file's own data: fw.hex:notes and
// fw.hex:notes:$DATA open "notes", fw.hex and fw.hex::$DATA the file's own.
std::wstring stream_of(const std::wstring& name);
// Whether two names are one entry of one folder, whatever the entry holds by now, or whether it
// holds anything. Streams aside.
bool same_entry(const std::wstring& one, const std::wstring& other);

}  // namespace brisol
