// What the new file keeps of the old one.
//
// Its parts:
//   extended attributes   read in two calls each, listed, copied, and removed from the copy
//   owner and access      the owner, group and ACL, then the permission bits at the commit
#include "keep_metadata.hpp"

#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstring>
#include <vector>

#include "system_calls.hpp"

namespace brisol::posix {

namespace {

// ---- Extended attributes ------------------------------------------------------------------------

#ifdef __linux__

constexpr const char access_acl[] = "system.posix_acl_access";

// Bytes the system gives in two calls, first their size and then the bytes, as the attribute calls
// do: another program may change them between the two, so they are asked for again while the
// size no longer holds (ERANGE), and cut to what the second call gave.
template <typename Get>
bool read_sized(Get get, std::vector<char>& bytes) {
    for (;;) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0) {
            return false;
        }
        bytes.resize(static_cast<std::size_t>(size));
        const ssize_t given = get(bytes.data(), bytes.size());
        if (given >= 0) {
            bytes.resize(static_cast<std::size_t>(given));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
}

// The names of the file's attributes, each ended by a zero byte; none on a file system that keeps
// none.
bool attribute_names(int file, std::vector<char>& names) {
    const auto list = [file](char* buffer, std::size_t size) {
        return sys.flistxattr(file, buffer, size);
    };
    if (read_sized(list, names)) {
        return true;
    }
    names.clear();
    return errno == ENOTSUP;
}

bool read_attribute(int file, const char* name, std::vector<char>& value) {
    return read_sized(
        [file, name](char* buffer, std::size_t size) {
            return sys.fgetxattr(file, name, buffer, size);
        },
        value);
}

bool is_listed(const std::vector<char>& names, const char* name) {
    for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        if (std::strcmp(&names[at], name) == 0) {
            return true;
        }
    }
    return false;
}

// The extended attributes, the ACL among them, those of the security.* namespace alone or all
// the others. The ACL and the user's own attributes must come over, or the new file would differ
// in who may use it or in what it carries; the others (a security label or file capabilities,
// trusted ones) are for the system to set and may be refused. Outside security.*, what the copy
// has and the original has not goes: the folder's default ACL, which a new file takes, or an
// attribute copied earlier that the original has lost since.
bool copy_extended_attributes(int original, int copy, bool security_only) {
    std::vector<char> names;
    if (!attribute_names(original, names)) {
        return false;
    }
    std::vector<char> value;
    const auto required = [](const char* name) {
        return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, access_acl) == 0;
    };
    for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        const char* const name = &names[at];
        if ((std::strncmp(name, "security.", 9) == 0) != security_only) {
            continue;
        }
        // One that is gone since the list was made is not the original's any more.
        if (!read_attribute(original, name, value)) {
            if (errno != ENODATA && required(name)) {
                return false;
            }
            continue;
        }
        if (sys.fsetxattr(copy, name, value.data(), value.size(), 0) != 0 && required(name)) {
            return false;
        }
    }
    if (security_only) {
        return true;
    }
    std::vector<char> copied;
    if (!attribute_names(copy, copied)) {
        return false;
    }
    for (std::size_t at = 0; at < copied.size(); at += std::strlen(&copied[at]) + 1) {
        const char* const name = &copied[at];
        if (std::strncmp(name, "security.", 9) != 0 && !is_listed(names, name) &&
            sys.fremovexattr(copy, name) != 0 && errno != ENODATA && required(name)) {
            return false;
        }
    }
    return true;
}

#endif

}  // namespace

// ---- Owner and access ---------------------------------------------------------------------------

bool keep_owner_and_access(int original, int copy) {
    struct stat status {};
    struct stat made {};
    if (sys.fstat(original, &status) != 0 || sys.fstat(copy, &made) != 0) {
        return false;
    }
    // What the system refuses to let the caller give (EPERM, or EINVAL for an id this user
    // namespace cannot map) stays the caller's, which finish_attributes sees; any other failure is
    // one of the new file.
    const auto refused = [] { return errno == EPERM || errno == EINVAL; };
    if ((made.st_uid != status.st_uid || made.st_gid != status.st_gid) &&
        sys.fchown(copy, status.st_uid, status.st_gid) != 0 &&
        (!refused() ||
         (made.st_gid != status.st_gid &&
          sys.fchown(copy, static_cast<uid_t>(-1), status.st_gid) != 0 && !refused()))) {
        return false;
    }
#ifdef __linux__
    return copy_extended_attributes(original, copy, false);
#else
    return true;
#endif
}

bool finish_attributes(int original, int copy) {
    struct stat status {};
    struct stat made {};
    if (sys.fstat(original, &status) != 0 || sys.fstat(copy, &made) != 0) {
        return false;
    }
    mode_t mode = status.st_mode & 07777;
    if (made.st_uid != status.st_uid || made.st_gid != status.st_gid) {
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    if (sys.fchmod(copy, mode) != 0) {
        return false;
    }
#ifdef __linux__
    copy_extended_attributes(original, copy, true);
#endif
    return true;
}

}  // namespace brisol::posix
