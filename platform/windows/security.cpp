// The old file's attributes and access rules, carried over to the new file that takes its place.
//
// Its parts:
//   attributes     read-only refused, hidden, system and the rest kept
//   access rules   the DACL, as ReplaceFileW would give it
#include "security.hpp"

#include "identity.hpp"
#include "system_calls.hpp"

namespace brisol {

// ---- Attributes ---------------------------------------------------------------------------------

namespace {

// The attributes the new file takes from the old one; read-only is refused before.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool is_writable(const std::wstring& name) {
    const HANDLE handle = open_handle(name, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    win32.CloseHandle(handle);
    return true;
}

}  // namespace

// Wine lets root open a read-only file for writing, Windows lets nobody.
bool may_replace(const std::wstring& target, DWORD& kept) {
    const DWORD attributes = win32.GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0 ||
        !is_writable(target)) {
        return false;
    }
    kept = (attributes & kept_attributes) | FILE_ATTRIBUTE_ARCHIVE;
    return true;
}

// ---- Access rules -------------------------------------------------------------------------------

// Its DACL, protected from the folder's inherited rules where the old one's is. Its owner is
// whoever runs the program. A file system without access rules gives no DACL.
bool keep_access_rules(HANDLE original, HANDLE copy) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL rules = nullptr;
    if (win32.GetSecurityInfo(original, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &rules, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    bool kept = rules == nullptr;
    if (!kept && win32.GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        const SECURITY_INFORMATION which =
            DACL_SECURITY_INFORMATION |
            ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                : UNPROTECTED_DACL_SECURITY_INFORMATION);
        kept = win32.SetSecurityInfo(copy, SE_FILE_OBJECT, which, nullptr, nullptr, rules,
                                     nullptr) == ERROR_SUCCESS;
    }
    ::LocalFree(descriptor);
    return kept;
}

}  // namespace brisol
