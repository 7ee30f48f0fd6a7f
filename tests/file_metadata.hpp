// Who owns a file and what it carries beyond its bytes, on POSIX systems (extended attributes and
// the ACLs in them on Linux), for the tests that check what a rewrite in place keeps.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <system_error>

namespace brisol_test {

inline constexpr uid_t nobody = 65534;
inline constexpr gid_t nogroup = 65534;

struct file_identity {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;  // permission bits with setuid, setgid and sticky
    std::map<std::string, std::string> attributes;  // every extended attribute, ACLs among them
    bool operator==(const file_identity&) const = default;
};

inline void PrintTo(const file_identity& identity, std::ostream* out) {
    *out << identity.owner << ':' << identity.group << " mode " << std::oct << identity.mode
         << std::dec;
    for (const auto& [name, value] : identity.attributes) {
        *out << ' ' << name << '(' << value.size() << " bytes)";
    }
}

inline file_identity identity_of(const std::filesystem::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), file.string());
    }
    file_identity identity{status.st_uid, status.st_gid, status.st_mode & 07777, {}};
#ifdef __linux__
    std::string names(65536, '\0');
    const ssize_t length = ::llistxattr(file.c_str(), names.data(), names.size());
    names.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        std::string value(65536, '\0');
        const ssize_t size = ::lgetxattr(file.c_str(), &names[at], value.data(), value.size());
        value.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        identity.attributes[&names[at]] = value;
    }
#endif
    return identity;
}

// Sets an extended attribute, an ACL among them; false (errno ENOTSUP) where the file layer
// keeps none, which is everywhere but Linux.
#ifdef __linux__
inline bool set_attribute(const std::filesystem::path& file, const char* name,
                          const std::string& value) {
    return ::setxattr(file.c_str(), name, value.data(), value.size(), 0) == 0;
}
#else
inline bool set_attribute(const std::filesystem::path&, const char*, const std::string&) {
    errno = ENOTSUP;
    return false;
}
#endif

// A POSIX ACL as Linux keeps it in an extended attribute: version 2, then one entry of tag,
// permissions and id per line of `getfacl`, in the order of their tags and ids, all little-endian.
struct acl_entry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id = 0xFFFFFFFF;  // for a named user or group only
};

inline constexpr std::uint16_t owner_entry = 0x01;
inline constexpr std::uint16_t user_entry = 0x02;
inline constexpr std::uint16_t group_owner_entry = 0x04;
inline constexpr std::uint16_t group_entry = 0x08;
inline constexpr std::uint16_t mask_entry = 0x10;
inline constexpr std::uint16_t other_entry = 0x20;

inline std::string acl(std::initializer_list<acl_entry> entries) {
    std::string value;
    const auto put = [&value](std::uint32_t number, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            value += static_cast<char>((number >> (8 * i)) & 0xFF);
        }
    };
    put(2, 4);
    for (const acl_entry& entry : entries) {
        put(entry.tag, 2);
        put(entry.permissions, 2);
        put(entry.id, 4);
    }
    return value;
}

// File capabilities as Linux keeps them in security.capability (version 2, little-endian):
// CAP_NET_BIND_SERVICE, permitted and effective.
inline std::string file_capabilities() {
    std::string value;
    for (const std::uint32_t word : {0x02000001u, 1u << 10, 0u, 0u, 0u}) {
        for (int i = 0; i < 4; ++i) {
            value += static_cast<char>((word >> (8 * i)) & 0xFF);
        }
    }
    return value;
}

inline constexpr const char* access_acl = "system.posix_acl_access";
inline constexpr const char* default_acl = "system.posix_acl_default";

}  // namespace brisol_test
