// The file an output name stands for.
//
// Its parts:
//   links         the rule for following one by hand, and reading its target
//   entries       a name's folder and last component, and whether two names are one entry
//   the walk      the folder a name leads to, and the file a new output is written to
//   the checks    whether the file found may be written and replaced
#include "output_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "descriptors.hpp"
#include "system_calls.hpp"

namespace brisol::posix {

namespace {

// ---- Links --------------------------------------------------------------------------------------

// The rule Linux applies to every link it follows under fs.protected_symlinks, for the links
// followed here by hand: in a sticky folder that anyone may write, only a link of the caller's
// own or of the folder's owner is followed, so that another user's link there never leads a
// rewrite to a file of the caller's.
bool may_follow(const struct stat& holder, const struct stat& link) {
    constexpr mode_t shared = S_ISVTX | S_IWOTH;
    return (holder.st_mode & shared) != shared || link.st_uid == ::geteuid() ||
           link.st_uid == holder.st_uid;
}

// The target of the symbolic link `leaf` in `folder`, read from `entry`, a descriptor of the link
// itself, where there is one (so that it is the link whose owner was checked); empty on failure.
// A target that fills the buffer may be longer: it is read again into one twice the size.
std::string read_link(int folder, const std::string& leaf, int entry) {
    std::vector<char> target(256);
    for (;;) {
        const ssize_t length =
            entry >= 0 ? sys.readlinkat(entry, "", target.data(), target.size())
                       : sys.readlinkat(folder, leaf.c_str(), target.data(), target.size());
        if (length < 0) {
            return {};
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            return std::string(target.data(), static_cast<std::size_t>(length));
        }
        target.resize(2 * target.size());
    }
}

// Whether the folder is in /proc, whose links for open files (/proc/self/fd/1, where /dev/stdout
// leads on Linux) stand for a pipe, a socket or a deleted file as well as for a path: only the
// kernel can follow them. No user makes a link there.
bool holds_kernel_links(int folder) {
    struct stat processes {};
    struct stat status {};
    return sys.stat("/proc", &processes) == 0 && sys.fstat(folder, &status) == 0 &&
           status.st_dev == processes.st_dev;
}

// ---- Entries ------------------------------------------------------------------------------------

// A name's folder part, "." where it has none, and its last component as `leaf`.
std::string split_name(const std::string& name, std::string& leaf) {
    const std::size_t slash = name.rfind('/');
    leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    return slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
}

// The folder a name's folder part opens to, the kernel following its links, and the name's last
// component, not followed.
bool open_entry_folder(const std::string& name, struct stat& folder, std::string& leaf) {
    const int opened = sys.open(split_name(name, leaf).c_str(), folder_flags, 0);
    if (opened < 0) {
        return false;
    }
    const bool seen = sys.fstat(opened, &folder) == 0;
    sys.close(opened);
    return seen;
}

// Opens the entry `leaf` of `folder` as what it is, a link as the link, a FIFO without waiting for
// a writer, a device without opening it, and gives its status. Without O_PATH a link does not open
// (ELOOP), and its status is taken of the name, `entry` -1. False if it cannot be seen.
bool open_entry(int folder, const std::string& leaf, int& entry, struct stat& found) {
#ifdef O_PATH
    entry = sys.openat(folder, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    return entry >= 0 && sys.fstat(entry, &found) == 0;
#else
    entry = sys.openat(folder, leaf.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    return entry >= 0 ? sys.fstat(entry, &found) == 0
                      : errno == ELOOP &&
                            sys.fstatat(folder, leaf.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
#endif
}

// As many links as Linux follows in one name.
constexpr int most_links = 40;

int open_folder(int base, const std::string& path, int& links);

// Opens the step `step` of a name from the open `folder`, or from the root for AT_FDCWD and a
// step that starts with '/': a folder, or a link followed by hand under may_follow to the folder
// it leads to. ".." is the kernel's, and so are the links of /proc, which only it can follow.
int open_step(int folder, const std::string& step, int& links) {
    if (step == ".." || holds_kernel_links(folder)) {
        return sys.openat(folder, step.c_str(), folder_flags, 0);
    }
    int entry = -1;
    struct stat found {};
    // A folder opens as one (and one mounted on demand is mounted, which an open of the entry as
    // what it is would not do); where O_NOFOLLOW meets a link, ELOOP (EMLINK on FreeBSD, ENOTDIR
    // on Linux, with O_DIRECTORY).
    const int opened = sys.openat(folder, step.c_str(), folder_flags | O_NOFOLLOW, 0);
    if (opened >= 0 || (errno != ELOOP && errno != EMLINK && errno != ENOTDIR)) {
        return opened;
    }
#ifdef O_PATH
    if (!open_entry(folder, step, entry, found) || S_ISDIR(found.st_mode)) {
        close_descriptor(entry);
        return -1;
    }
#else
    if (sys.fstatat(folder, step.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        return -1;
    }
#endif
    struct stat holder {};
    const bool seen_holder =
        (folder == AT_FDCWD ? sys.stat("/", &holder) : sys.fstat(folder, &holder)) == 0;
    std::string target =
        S_ISLNK(found.st_mode) && ++links <= most_links && seen_holder && may_follow(holder, found)
            ? read_link(folder, step, entry)
            : std::string();
    close_descriptor(entry);
    if (folder == AT_FDCWD && !target.empty() && !target.starts_with('/')) {
        target.insert(0, "/");  // from the root, which holds the link
    }
    return target.empty() ? -1 : open_folder(folder, target, links);
}

// Opens the folder `path` names, from `base` (AT_FDCWD for the working folder), a step at a time,
// so that every link in it is followed under the rule a final link is: the kernel would follow
// another user's link in a sticky folder there where fs.protected_symlinks is 0. `links` counts
// the links followed in the whole name. Without O_PATH or O_SEARCH, a folder that may be searched
// but not read does not open, and the name is refused: past it, no link could be checked.
int open_folder(int base, const std::string& path, int& links) {
    std::size_t at = 0;
    int current = -1;
    if (path.starts_with('/')) {
        // The first step is named from the root in one name, as the kernel is given it: a
        // system that looks some names up under another root first (qemu-user's prefix) then
        // finds what the kernel would.
        const std::size_t first = path.find_first_not_of('/');
        if (first == std::string::npos) {
            return sys.open("/", folder_flags, 0);
        }
        at = std::min(path.find('/', first), path.size());
        current = open_step(AT_FDCWD, "/" + path.substr(first, at - first), links);
        ++at;
    } else {
        current =
            base == AT_FDCWD ? sys.open(".", folder_flags, 0) : sys.fcntl(base, F_DUPFD_CLOEXEC, 0);
    }
    while (current >= 0 && at < path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        const std::string step = path.substr(at, slash - at);
        at = slash + 1;
        if (step.empty() || step == ".") {
            continue;
        }
        const int next = open_step(current, step, links);
        sys.close(current);
        current = next;
    }
    return current;
}

}  // namespace

bool same_entry(const std::string& one, const std::string& other) {
    struct stat one_folder {};
    struct stat other_folder {};
    std::string one_leaf;
    std::string other_leaf;
    return open_entry_folder(one, one_folder, one_leaf) &&
           open_entry_folder(other, other_folder, other_leaf) && one_leaf == other_leaf &&
           same_file(one_folder, other_folder);
}

// ---- The walk -----------------------------------------------------------------------------------

// Every link of a name is followed here, a step at a time, under the rule of fs.protected_symlinks
// (open_folder for those in its folder part; a link that ends it, a folder at a time, so the depth
// of the folders does not matter), at most as many as Linux follows in one name.
bool open_final_folder(const std::string& name, int& folder, std::string& leaf,
                       struct stat& found) {
    std::string path = name;
    int base = AT_FDCWD;
    for (int links = 0; links <= most_links; ++links) {
        const int opened = open_folder(base, split_name(path, leaf), links);
        if (base != AT_FDCWD) {
            sys.close(base);
        }
        if (opened < 0) {
            return false;
        }
        int entry = -1;
        const bool seen = open_entry(opened, leaf, entry, found);
        if (seen && !S_ISLNK(found.st_mode)) {
            close_descriptor(entry);
            folder = opened;
            return true;
        }
        struct stat holder {};
        path = seen && sys.fstat(opened, &holder) == 0 && may_follow(holder, found)
                   ? read_link(opened, leaf, entry)
                   : std::string();
        close_descriptor(entry);
        if (path.empty()) {
            sys.close(opened);
            return false;
        }
        base = opened;  // a relative link starts from the folder that holds it
    }
    return false;
}

// The last step opens no link, so a link that takes the name meanwhile is looked at anew.
int open_output_file(const std::string& name) {
    std::string path = name;
    int base = AT_FDCWD;
    for (int links = 0; links <= most_links; ++links) {
        std::string leaf;
        const int folder = open_folder(base, split_name(path, leaf), links);
        if (base != AT_FDCWD) {
            sys.close(base);
        }
        if (folder < 0) {
            return -1;
        }
        struct stat found {};
        const bool link = sys.fstatat(folder, leaf.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(found.st_mode);
        if (!link || holds_kernel_links(folder)) {
            const int descriptor =
                sys.openat(folder, leaf.c_str(),
                           O_WRONLY | O_CREAT | O_CLOEXEC | (link ? 0 : O_NOFOLLOW), 0666);
            // Where O_NOFOLLOW met a link, ELOOP (EMLINK on FreeBSD).
            const bool link_came = descriptor < 0 && !link && (errno == ELOOP || errno == EMLINK);
            sys.close(folder);
            if (!link_came) {
                return descriptor;
            }
            path = name;
            base = AT_FDCWD;
            continue;
        }
        struct stat holder {};
        path = sys.fstat(folder, &holder) == 0 && may_follow(holder, found)
                   ? read_link(folder, leaf, -1)
                   : std::string();
        if (path.empty()) {
            sys.close(folder);
            return -1;
        }
        base = folder;
    }
    return -1;
}

// ---- The checks ---------------------------------------------------------------------------------

namespace {

// Whether the caller may rename another user's file out of a sticky folder: on Linux, by the
// capability CAP_FOWNER, which root can be without (capsh --drop, a container's bounding set);
// elsewhere, as root.
bool overrides_sticky_folders() {
#if defined(__linux__) && defined(SYS_capget) && defined(_LINUX_CAPABILITY_VERSION_3)
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
        return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
    }
#endif
    return ::geteuid() == 0;
}

}  // namespace

// Asked of the descriptor where the system can; a system that asks no descriptor this (Linux
// before 5.8, where faccessat has no AT_EMPTY_PATH) says EINVAL, and is asked of the name.
bool may_write(int file, int folder, const std::string& leaf) {
#ifdef AT_EMPTY_PATH
    if (sys.faccessat(file, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) {
        return true;
    }
    if (errno != EINVAL) {
        return false;
    }
#else
    static_cast<void>(file);
#endif
    return sys.faccessat(folder, leaf.c_str(), W_OK, AT_EACCESS) == 0;
}

// So that a run the system would refuse at the end is refused before it starts. In a sticky
// folder only the file's owner, the folder's owner and a caller with CAP_FOWNER (root) may rename
// the file away. No rename
// moves a file that is a mount point of its own (a file bind-mounted over the entry). An
// append-only or immutable folder or file (chattr +a, +i) takes a new file but no rename: the new
// file could never take the old one's place, nor be removed again. Where statx fails, the system
// cannot tell, as one without it.
bool may_replace(int folder, int file) {
    struct stat folder_status {};
    struct stat file_status {};
    if (sys.fstat(folder, &folder_status) != 0 || sys.fstat(file, &file_status) != 0) {
        return false;
    }
    const uid_t user = ::geteuid();
    if ((folder_status.st_mode & S_ISVTX) != 0 && user != file_status.st_uid &&
        user != folder_status.st_uid && !overrides_sticky_folders()) {
        return false;
    }
#ifdef STATX_ATTR_APPEND
    for (const int descriptor : {folder, file}) {
        struct statx status {};
        if (sys.statx(descriptor, "", AT_EMPTY_PATH, STATX_TYPE, &status) == 0 &&
            ((status.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0 ||
             (descriptor == file &&
              (status.stx_attributes & status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0))) {
            return false;
        }
    }
#endif
    return true;
}

}  // namespace brisol::posix
