// What the new file carries over from the old one: its attributes and its access rules.
#pragma once

#include <windows.h>

#include <string>

namespace brisol {

// Whether the old file, named `target` in the \\?\ form, may be replaced: it may be written and is
// not read-only. `kept` gets the attributes the new file is made with.
bool may_replace(const std::wstring& target, DWORD& kept);
// Gives `copy` the DACL of `original`.
bool keep_access_rules(HANDLE original, HANDLE copy);

}  // namespace brisol
