// What the new file carries over from the old one: its attributes, its creation time and its
// access rules.
#pragma once

#include <windows.h>

#include <string>

namespace brisol {

// Whether the old file, named `leaf` in the folder `folder` holds, may be written by this run: a
// file it could not write is not replaced either.
bool may_write(HANDLE folder, const std::wstring& leaf);
// Whether the old file, held open as `original`, may be replaced: it is neither read-only nor
// encrypted. `kept` gets the attributes the new file is made with, `created` its creation time.
bool may_replace(HANDLE original, DWORD& kept, LARGE_INTEGER& created);

// The old file's access rules, as the security descriptor the new file is made with.
class access_rules {
  public:
    access_rules() = default;
    access_rules(const access_rules&) = delete;
    access_rules& operator=(const access_rules&) = delete;
    ~access_rules();

    // Takes the rules of the file `original` holds; false if they cannot be read.
    bool take(HANDLE original);
    // Null where the file system keeps none.
    void* descriptor();

  private:
    PSECURITY_DESCRIPTOR taken_ = nullptr;
    SECURITY_DESCRIPTOR made_{};
    bool any_ = false;
};

}  // namespace brisol
