// The old file's attributes, creation time and access rules, carried over to the new file that
// takes its place.
//
// Its parts:
//   attributes     read-only and encrypted files refused, hidden, system and the rest kept, and the
//                  creation time
//   access rules   the DACL, given to the new file as it is made
#include "security.hpp"

#include "identity.hpp"
#include "system_calls.hpp"

namespace brisol {

// ---- Attributes ---------------------------------------------------------------------------------

namespace {

// The attributes the new file takes from the old one; read-only and encrypted are refused before.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

bool may_write(HANDLE folder, const std::wstring& leaf) {
    const HANDLE handle = open_in_folder(folder, leaf, GENERIC_WRITE, share_all);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    win32.CloseHandle(handle);
    return true;
}

// Wine lets root open a read-only file for writing, Windows lets nobody. A new file made in place
// of an encrypted one would hold its bytes in the clear, or encrypted for whoever runs the program
// rather than for the old file's users.
bool may_replace(HANDLE original, DWORD& kept, LARGE_INTEGER& created) {
    FILE_BASIC_INFO basic{};
    if (!win32.GetFileInformationByHandleEx(original, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ENCRYPTED)) != 0) {
        return false;
    }
    kept = (basic.FileAttributes & kept_attributes) | FILE_ATTRIBUTE_ARCHIVE;
    created = basic.CreationTime;
    return true;
}

// ---- Access rules -------------------------------------------------------------------------------

access_rules::~access_rules() {
    ::LocalFree(taken_);
}

// The DACL as it stands, protected from the folder's inherited rules where the old one's is; the
// owner is whoever runs the program. Given as the new file is made, they are its rules from its
// first instant: no program opens it under the folder's rules meanwhile, and no call looks its
// folder up by name (Wine 8's SetSecurityInfo does, for the inherited rules, and faults when it
// finds no name, as when a Linux program has moved the folder away meanwhile). A file system
// without access rules gives no DACL.
bool access_rules::take(HANDLE original) {
    PACL rules = nullptr;
    if (win32.GetSecurityInfo(original, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &rules, nullptr, &taken_) != ERROR_SUCCESS) {
        taken_ = nullptr;
        return false;
    }
    if (rules == nullptr) {
        return true;
    }
    constexpr SECURITY_DESCRIPTOR_CONTROL inheritance = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    any_ = win32.GetSecurityDescriptorControl(taken_, &control, &revision) &&
           ::InitializeSecurityDescriptor(&made_, SECURITY_DESCRIPTOR_REVISION) &&
           ::SetSecurityDescriptorDacl(&made_, TRUE, rules, FALSE) &&
           ::SetSecurityDescriptorControl(&made_, inheritance, control & inheritance);
    return any_;
}

void* access_rules::descriptor() {
    return any_ ? &made_ : nullptr;
}

}  // namespace brisol
