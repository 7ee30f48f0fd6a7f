// The file layer on POSIX systems, with Linux's extras where they are: files made unnamed
// (O_TMPFILE), names opened as what they hold (O_PATH), append-only and immutable files and mount
// points seen (statx), two names exchanged (renameat2), read leases (F_SETLEASE), and extended
// attributes, which carry POSIX ACLs.
//
// Its parts:
//   the output name   the file an output name stands for, found and checked against the input
//   signals           a named new file removed when a signal ends the run
//   the lease         another program's open of the input for writing, seen as it comes
//   the new file      made unnamed where it can be, else under a short name of its own
//   what it keeps     the old file's owner, group, permissions, ACL and extended attributes
//   its place         the new file renamed over the old one, and the folder synced
//   the interface     the functions of file_io.hpp
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "overlapped_io.hpp"
#include "system_calls.hpp"

namespace brisol {

namespace {

// Enough to look names up in a folder and to make files there.
#ifdef O_PATH
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

bool same_file(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool same_time(const timespec& one, const timespec& other) {
    return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

void close_descriptor(int& descriptor) {
    if (descriptor >= 0) {
        sys.close(descriptor);
    }
    descriptor = -1;
}

// ---- The file an output name stands for ---------------------------------------------------------

// Opens a name in a folder as what it is: a link as the link, a FIFO without waiting for a
// writer, a device without opening it. Without O_PATH a link does not open at all (ELOOP).
#ifdef O_PATH
constexpr int entry_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int entry_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#endif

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

// Whether two names are one entry of one folder, whatever the entry holds.
bool same_entry(const std::string& one, const std::string& other) {
    struct stat one_folder {};
    struct stat other_folder {};
    std::string one_leaf;
    std::string other_leaf;
    return open_entry_folder(one, one_folder, one_leaf) &&
           open_entry_folder(other, other_folder, other_leaf) && one_leaf == other_leaf &&
           !one_leaf.empty() && one_leaf != "." && one_leaf != ".." &&
           same_file(one_folder, other_folder);
}

// Opens the folder that holds the file `name` leads to, every symbolic link followed, and gives
// the file's own name in it and its status, taken on a descriptor of what that name held. Links
// in the folder part of a name are followed by the kernel, under its own rules; a link that ends
// one is followed here, a folder at a time (so the depth of the folders does not matter), under
// the same rule.
bool open_final_folder(const std::string& name, int& folder, std::string& leaf,
                       struct stat& found) {
    std::string path = name;
    int base = AT_FDCWD;
    for (int links = 0; links < 40; ++links) {
        const int opened = sys.openat(base, split_name(path, leaf).c_str(), folder_flags, 0);
        if (base != AT_FDCWD) {
            sys.close(base);
        }
        if (opened < 0) {
            return false;
        }
        const int entry = leaf.empty() ? -1 : sys.openat(opened, leaf.c_str(), entry_flags, 0);
        const bool seen =
            entry >= 0 ? sys.fstat(entry, &found) == 0
                       : !leaf.empty() && errno == ELOOP &&
                             sys.fstatat(opened, leaf.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
        if (seen && !S_ISLNK(found.st_mode)) {
            sys.close(entry);
            folder = opened;
            return true;
        }
        struct stat holder {};
        path = seen && sys.fstat(opened, &holder) == 0 && may_follow(holder, found)
                   ? read_link(opened, leaf, entry)
                   : std::string();
        if (entry >= 0) {
            sys.close(entry);
        }
        if (path.empty()) {
            sys.close(opened);
            return false;
        }
        base = opened;  // a relative link starts from the folder that holds it
    }
    return false;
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

// Opens the file `name` leads to for writing, creating it: a symbolic link that ends the name is
// followed a folder at a time under may_follow's rule, as open_final_folder follows it. The last
// step opens no link, so a link that takes the name meanwhile is looked at anew.
int open_output_file(const std::string& name) {
    std::string path = name;
    int base = AT_FDCWD;
    for (int steps = 0; steps < 40; ++steps) {
        std::string leaf;
        const int folder = sys.openat(base, split_name(path, leaf).c_str(), folder_flags, 0);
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

// Whether the caller may write the open `file`, found as `leaf` in `folder`: asked of the
// descriptor where the system can, or else of the name.
bool may_write(int file, int folder, const std::string& leaf) {
#ifdef AT_EMPTY_PATH
    if (sys.faccessat(file, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) {
        return true;
    }
    if (errno != EINVAL) {
        return false;
    }
#else
    (void)file;
#endif
    return sys.faccessat(folder, leaf.c_str(), W_OK, AT_EACCESS) == 0;
}

// Whether the system will let the new file take the place of `file`, the entry of `folder`, so
// that a run it would refuse at the end is refused before it starts. In a sticky folder only the
// file's owner, the folder's owner and root may rename the file away. No rename moves a file that
// is a mount point of its own (a file bind-mounted over the entry). An append-only or immutable
// folder or file (chattr +a, +i) takes a new file but no rename: the new file could never take
// the old one's place, nor be removed again.
bool may_replace(int folder, int file) {
    struct stat folder_status {};
    struct stat file_status {};
    if (sys.fstat(folder, &folder_status) != 0 || sys.fstat(file, &file_status) != 0) {
        return false;
    }
    const uid_t user = ::geteuid();
    if ((folder_status.st_mode & S_ISVTX) != 0 && user != 0 && user != file_status.st_uid &&
        user != folder_status.st_uid) {
        return false;
    }
#ifdef STATX_ATTR_APPEND
    struct statx statuses[2] = {};
    const int descriptors[] = {folder, file};
    for (int i = 0; i < 2; ++i) {
        if (sys.statx(descriptors[i], "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &statuses[i]) ==
                0 &&
            (statuses[i].stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0) {
            return false;
        }
    }
    const struct statx& of_file = statuses[1];
    if ((of_file.stx_attributes & of_file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 ||
        ((statuses[0].stx_mask & of_file.stx_mask & STATX_MNT_ID) != 0 &&
         statuses[0].stx_mnt_id != of_file.stx_mnt_id)) {
        return false;
    }
#endif
    return true;
}

// Whether the entry `name` of the replacement's folder is the input.
bool holds_input(const replacement& pending, const char* name) {
    struct stat status {};
    return sys.fstatat(pending.folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(status, pending.input_status);
}

// ---- Removing a named new file when a signal ends the run ---------------------------------------

// What the handler removes, set and cleared only while the signals are blocked.
volatile sig_atomic_t cleanup_armed = 0;
int cleanup_folder = -1;
char cleanup_name[sizeof replacement::temporary];

// SIGQUIT too: it still ends the run by itself, with its core dump, once the file is gone.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void remove_new_file_and_end(int signal_number) {
    if (cleanup_armed) {
        ::unlinkat(cleanup_folder, cleanup_name, 0);
    }
    // Ends the process by the same signal once the handler returns, as the caller expects.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

sigset_t ending_signal_set() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal_number : ending_signals) {
        ::sigaddset(&set, signal_number);
    }
    return set;
}

// Keeps the handler out of the few steps that give the new file a name or take it away, so it
// never removes a name it does not own, or the replaced file itself.
class ending_signals_held {
  public:
    ending_signals_held() {
        const sigset_t set = ending_signal_set();
        ::sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~ending_signals_held() {
        if (!kept_) {
            ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
        }
    }
    ending_signals_held(const ending_signals_held&) = delete;
    ending_signals_held& operator=(const ending_signals_held&) = delete;

    // Leaves them held for the rest of the run: the entry point lets them in once it has
    // reported (entry.cpp).
    void keep() { kept_ = true; }

  private:
    sigset_t previous_;
    bool kept_ = false;
};

// Whether a signal that ends the run has come while they are held.
bool ending_signal_pending() {
    sigset_t pending;
    if (::sigpending(&pending) != 0) {
        return false;
    }
    for (const int signal_number : ending_signals) {
        if (::sigismember(&pending, signal_number) == 1) {
            return true;
        }
    }
    return false;
}

// A signal the caller has set to be ignored (nohup, a background job) stays ignored.
void install_cleanup_handler() {
    struct sigaction action {};
    action.sa_handler = remove_new_file_and_end;
    action.sa_mask = ending_signal_set();
    for (const int signal_number : ending_signals) {
        struct sigaction previous {};
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            ::sigaction(signal_number, &action, nullptr);
        }
    }
}

void arm_cleanup(const replacement& pending) {
    cleanup_folder = pending.folder;
    std::memcpy(cleanup_name, pending.temporary, sizeof cleanup_name);
    cleanup_armed = 1;
}

void disarm_cleanup() {
    cleanup_armed = 0;
}

// ---- The input's lease --------------------------------------------------------------------------

// A read lease on the input, where Linux grants one (to the file's owner or root, when no one has
// the file open for writing): from then on any open of it for writing, or truncation, breaks the
// lease, whatever the file system's clock shows. The kernel tells the holder by a signal and keeps
// the other program waiting until the lease is let go (or fs.lease-break-time has passed), so the
// handler lets it go at once; the lease is then seen gone at the commit. It is taken on a
// descriptor opened anew (through /proc), not on the input's own, which standard input may share
// with another process: the lease goes with the process, however it ends.
#if defined(F_SETLEASE) && defined(F_SETSIG)

volatile sig_atomic_t leased_descriptor = -1;

void on_lease_break(int, siginfo_t* info, void*) {
    // From the kernel alone, not from kill(), which may send the same signal.
    if (info != nullptr && info->si_code > 0 && leased_descriptor >= 0) {
        const int saved = errno;
        ::fcntl(leased_descriptor, F_SETLEASE, F_UNLCK);
        errno = saved;
    }
}

// The descriptor that holds the lease, or -1 where none is to be had.
int take_lease(int input) {
    struct sigaction action {};
    action.sa_sigaction = on_lease_break;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    sigset_t lease_signal;
    ::sigemptyset(&lease_signal);
    ::sigaddset(&lease_signal, SIGIO);
    if (::sigaction(SIGIO, &action, nullptr) != 0 ||
        ::sigprocmask(SIG_UNBLOCK, &lease_signal, nullptr) != 0) {
        return -1;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(input);
    int holder = sys.open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
    struct stat opened {};
    struct stat original {};
    if (holder < 0 || sys.fstat(holder, &opened) != 0 || sys.fstat(input, &original) != 0 ||
        !same_file(opened, original) || sys.fcntl(holder, F_SETSIG, SIGIO) != 0) {
        close_descriptor(holder);
        return -1;
    }
    leased_descriptor = holder;
    if (sys.fcntl(holder, F_SETLEASE, F_RDLCK) != 0) {
        leased_descriptor = -1;
        close_descriptor(holder);
    }
    return holder;
}

bool lease_held(int holder) {
    return sys.fcntl(holder, F_GETLEASE, 0) == F_RDLCK;
}

void let_lease_go(replacement& pending) {
    leased_descriptor = -1;
    close_descriptor(pending.lease);
}

#else

int take_lease(int) {
    return -1;
}

bool lease_held(int) {
    return false;
}

void let_lease_go(replacement&) {}

#endif

void close_input(replacement& pending) {
    let_lease_go(pending);
    close_descriptor(pending.input);
}

// The input is as the run found it, or what another program did to it would be lost with the old
// file: neither grown nor written to since the run opened it, as its size and modification time
// show, and its lease, where the run holds one; then its owner, group and mode are those the new
// file took. Without a lease its change time must be `since`, that of the start (or of the moment
// its name was exchanged): on a clock of coarse ticks a write may leave the modification time as
// it was, and the change time then tells nothing more, but any change of the owner, the mode, the
// attributes or the names of the file in another tick does show there.
bool input_unchanged(replacement& pending, const timespec& since) {
    struct stat now {};
    const struct stat& before = pending.input_status;
    const struct stat& taken = pending.taken_status;
    pending.input_changed =
        sys.fstat(pending.input, &now) != 0 || now.st_size != before.st_size ||
        !same_time(now.st_mtim, before.st_mtim) ||
        (pending.lease >= 0 ? !lease_held(pending.lease) || now.st_uid != taken.st_uid ||
                                  now.st_gid != taken.st_gid || now.st_mode != taken.st_mode
                            : !same_time(now.st_ctim, since));
    return !pending.input_changed;
}

// ---- The new file -------------------------------------------------------------------------------

// A short name, whatever the length of the replaced file's: ".brisol-" and six letters.
void choose_temporary_name(replacement& pending, unsigned& seed) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::memcpy(pending.temporary, ".brisol-", 8);
    for (int i = 0; i < 6; ++i) {
        seed = seed * 1103515245u + 12345u;
        pending.temporary[8 + i] = letters[(seed >> 16) % (sizeof letters - 1)];
    }
    pending.temporary[14] = '\0';
}

unsigned name_seed() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<unsigned>(now.tv_nsec) ^ static_cast<unsigned>(::getpid()) << 16;
}

// Gives the new file a short name of its own, by `make` (which creates or links it under
// pending.temporary), trying names until one is free; the signal handler removes it from then on.
template <typename Make>
bool under_new_name(replacement& pending, Make make) {
    unsigned seed = name_seed();
    for (int attempt = 0; attempt < 100; ++attempt) {
        choose_temporary_name(pending, seed);
        const ending_signals_held held;
        if (make()) {
            pending.named = true;
            arm_cleanup(pending);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

bool create_named_file(replacement& pending) {
    return under_new_name(pending, [&pending] {
        pending.file.descriptor = sys.openat(pending.folder, pending.temporary,
                                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return pending.file.descriptor >= 0;
    });
}

// Unnamed where the file system allows it: then a run that dies, even by SIGKILL, leaves
// nothing behind. Naming it later goes through /proc/self/fd, so without /proc it is named at once.
bool create_new_file(replacement& pending) {
#ifdef O_TMPFILE
    pending.file.descriptor =
        sys.access("/proc/self/fd", X_OK) == 0
            ? sys.openat(pending.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
            : -1;
    if (pending.file.descriptor >= 0) {
        pending.named = false;
        return true;
    }
#endif
    return create_named_file(pending);
}

// Links an unnamed new file into its folder, under a name of its own.
bool give_name(replacement& pending) {
#ifdef O_TMPFILE
    // Linking the descriptor itself takes a privilege; its /proc entry does not.
    const std::string descriptor_path = "/proc/self/fd/" + std::to_string(pending.file.descriptor);
    return under_new_name(pending, [&pending, &descriptor_path] {
        return sys.linkat(pending.file.descriptor, "", pending.folder, pending.temporary,
                          AT_EMPTY_PATH) == 0 ||
               sys.linkat(AT_FDCWD, descriptor_path.c_str(), pending.folder, pending.temporary,
                          AT_SYMLINK_FOLLOW) == 0;
    });
#else
    static_cast<void>(pending);
    return false;
#endif
}

void remove_named_file(replacement& pending) {
    if (pending.named) {
        const ending_signals_held held;
        sys.unlinkat(pending.folder, pending.temporary, 0);
        pending.named = false;
        disarm_cleanup();
    }
}

// ---- What the new file keeps of the old one -----------------------------------------------------

#ifdef __linux__

constexpr const char access_acl[] = "system.posix_acl_access";

std::vector<char> attribute_names(int file) {
    std::vector<char> names;
    for (;;) {
        const ssize_t size = sys.flistxattr(file, nullptr, 0);
        if (size <= 0) {
            return {};
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t listed = sys.flistxattr(file, names.data(), names.size());
        if (listed >= 0) {
            names.resize(static_cast<std::size_t>(listed));
            return names;
        }
        if (errno != ERANGE) {
            return {};
        }
    }
}

bool read_attribute(int file, const char* name, std::vector<char>& value) {
    for (;;) {
        const ssize_t size = sys.fgetxattr(file, name, nullptr, 0);
        if (size < 0) {
            return false;
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t read = sys.fgetxattr(file, name, value.data(), value.size());
        if (read >= 0) {
            value.resize(static_cast<std::size_t>(read));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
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
    const std::vector<char> names = attribute_names(original);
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
    const std::vector<char> copied = attribute_names(copy);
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

// Who owns the replaced file and who may use it, given to the new one before its data (so that a
// file whose ACL cannot be carried over is refused before the work) and again at the commit:
// owner and group where the system lets the caller give them, or else the group alone where it
// lets the caller give that (a member of the group), the ACL and the extended attributes other
// than the security.* ones.
bool keep_owner_and_access(int original, int copy) {
    struct stat status {};
    struct stat made {};
    if (sys.fstat(original, &status) != 0 || sys.fstat(copy, &made) != 0) {
        return false;
    }
    const bool owner_given = (made.st_uid == status.st_uid && made.st_gid == status.st_gid) ||
                             sys.fchown(copy, status.st_uid, status.st_gid) == 0;
    // What cannot be given stays the caller's, which finish_attributes sees.
    static_cast<void>(owner_given || made.st_gid == status.st_gid ||
                      sys.fchown(copy, static_cast<uid_t>(-1), status.st_gid) == 0);
#ifdef __linux__
    return copy_extended_attributes(original, copy, false);
#else
    return true;
#endif
}

// The permission bits and the security.* attributes, given once the data is written: a write
// clears the setuid and setgid bits and file capabilities. Where the owner and group could not
// both be kept, the setuid and setgid bits are dropped, as `cp -p` does.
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

// The bulk of a file's sync: its data, and what reading it back needs.
bool sync_data(int file) {
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
    return sys.fdatasync(file) == 0;
#else
    return sys.fsync(file) == 0;
#endif
}

// Gives the new file, once its data is on the disk, the input's owner, mode and attributes as they
// are by then, so that what their owner changed during the run is kept, and makes them durable.
// Where the run holds no lease, a change since the start is a change of the input (as
// input_unchanged tells), found here before the new file takes anything. With a lease, an owner
// or mode changed after this look is seen by input_unchanged; an ACL entry or attribute changed
// in the moment left before the new file takes the old one's place is not.
bool take_attributes(replacement& pending) {
    if (sys.fstat(pending.input, &pending.taken_status) != 0 ||
        !input_unchanged(pending, pending.input_status.st_ctim)) {
        return false;
    }
    return keep_owner_and_access(pending.input, pending.file.descriptor) &&
           finish_attributes(pending.input, pending.file.descriptor) &&
           sys.fsync(pending.file.descriptor) == 0;
}

// ---- Taking the old file's place ----------------------------------------------------------------

// The folder's entry for the rename, on the disk before the run reports success. A folder that
// the caller may write but not read does not open to be synced: its whole file system is, through
// the replaced file, which was in it.
bool sync_folder(const replacement& pending) {
    const int readable = sys.openat(pending.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (readable >= 0) {
        const bool synced = sys.fsync(readable) == 0;
        sys.close(readable);
        return synced;
    }
#ifdef __linux__
    return sys.syncfs(pending.input) == 0;
#else
    ::sync();
    return true;
#endif
}

// Puts the named new file in the old one's place and syncs the folder, the ending signals held.
// Where the file system exchanges two names, the old file takes the new one's name meanwhile: it
// must be the input, or the names go back, and it is removed only once the sync has succeeded,
// the input is still unchanged and no signal to end the run has come, so that a failure or a stop
// leaves no other file than the original under its name; one whose removal fails goes back too.
// A plain rename, elsewhere, checks the name and the signals just before, and a sync that fails
// after it leaves the new bytes in place.
bool put_in_place(replacement& pending) {
    const char* const leaf = pending.leaf.c_str();
#ifdef RENAME_EXCHANGE
    if (sys.renameat2(pending.folder, pending.temporary, pending.folder, leaf, RENAME_EXCHANGE) ==
        0) {
        // The exchange gives the old file a change time of its own; a writer that holds the input
        // open may change it during the sync.
        struct stat exchanged {};
        if (holds_input(pending, pending.temporary) && sys.fstat(pending.input, &exchanged) == 0 &&
            sync_folder(pending) && input_unchanged(pending, exchanged.st_ctim) &&
            !ending_signal_pending() && sys.unlinkat(pending.folder, pending.temporary, 0) == 0) {
            pending.named = false;
            disarm_cleanup();
            return true;
        }
        if (sys.renameat2(pending.folder, pending.temporary, pending.folder, leaf,
                          RENAME_EXCHANGE) != 0) {
            // Both stay: removing the name of the new file would remove the other one.
            pending.named = false;
            disarm_cleanup();
        }
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
#endif
    if (!holds_input(pending, leaf) || ending_signal_pending() ||
        sys.renameat(pending.folder, pending.temporary, pending.folder, leaf) != 0) {
        return false;
    }
    pending.named = false;
    disarm_cleanup();
    return sync_folder(pending);
}

}  // namespace

// ---- The interface of file_io.hpp ---------------------------------------------------------------

file_name make_file_name(const std::string& typed) {
    return file_name{typed, typed};
}

file_handle standard_input() {
    return file_handle{STDIN_FILENO};
}

file_handle standard_output() {
    return file_handle{STDOUT_FILENO};
}

byte_source file_source(file_handle& file) {
    return overlapped_source(file);
}

byte_sink file_sink(file_handle& file) {
    return overlapped_sink(file);
}

bool open_for_reading(const file_name& name, file_handle& file) {
    // Standard input named as a file is read from where it stands, whatever it is: a file after
    // the names read from it, a socket, which opening its name anew would not give.
    const std::string& path = name.native;
    const int descriptor = path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0"
                               ? sys.fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                               : sys.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (descriptor < 0) {
        return false;
    }
    struct stat status {};
    if (sys.fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        sys.close(descriptor);
        return false;
    }
    file.descriptor = descriptor;
    return true;
}

// A regular file is emptied only once its descriptor shows it is not the input: the name may lead
// to the input by now, though it did not when the run looked, and O_TRUNC would empty it before
// anything could tell. A device (a terminal, /dev/null) may be both. A link that ends the name is
// followed as in place.
bool open_for_writing(const file_handle& input, const file_name& name, file_handle& file) {
    const int descriptor = open_output_file(name.native);
    if (descriptor < 0) {
        return false;
    }
    struct stat opened {};
    struct stat input_status {};
    const bool usable =
        sys.fstat(descriptor, &opened) == 0 &&
        (!S_ISREG(opened.st_mode) ||
         (!(sys.fstat(input.descriptor, &input_status) == 0 && same_file(opened, input_status)) &&
          sys.ftruncate(descriptor, 0) == 0));
    if (!usable) {
        sys.close(descriptor);
        return false;
    }
    file.descriptor = descriptor;
    return true;
}

bool wait_for_writes(file_handle& file) {
    return wait_for_writes_behind(file);
}

bool close_file(file_handle& file) {
    const bool written = end_overlap(file);
    const int descriptor = file.descriptor;
    file.descriptor = -1;
    return (descriptor < 0 || sys.close(descriptor) == 0) && written;
}

bool names_one_pipe(const file_name& input, const file_name& output) {
    struct stat input_status {};
    struct stat output_status {};
    return sys.stat(input.native.c_str(), &input_status) == 0 && S_ISFIFO(input_status.st_mode) &&
           sys.stat(output.native.c_str(), &output_status) == 0 &&
           same_file(input_status, output_status);
}

output_relation relate_output(const file_handle& input, const file_name& input_name,
                              const file_name& output, const file_handle& console) {
    struct stat named {};
    const bool named_regular =
        sys.stat(output.native.c_str(), &named) == 0 && S_ISREG(named.st_mode);
    // The console's file is refused even when it is the input: rewritten, the messages written
    // into it so far would become part of it.
    struct stat console_status {};
    if (named_regular && sys.fstat(console.descriptor, &console_status) == 0 &&
        same_file(console_status, named)) {
        return output_relation::console_file;
    }
    // Only a regular file is emptied by opening it for writing; a terminal or a pipe named twice
    // is not one file to rewrite. The input's own name goes in place whatever it holds by now: the
    // replacement then takes the place of nothing but the input.
    struct stat open_status {};
    if (sys.fstat(input.descriptor, &open_status) != 0 || !S_ISREG(open_status.st_mode)) {
        return output_relation::other_file;
    }
    if (same_entry(input_name.native, output.native) ||
        (named_regular && same_file(open_status, named))) {
        return output_relation::input_file;
    }
    return output_relation::other_file;
}

bool open_replacement(const file_handle& input, const file_name& output, replacement& result) {
    struct stat found {};
    // Standard input read from where it stands, past its start, would lose the records before.
    if (sys.lseek(input.descriptor, 0, SEEK_CUR) != 0 ||
        sys.fstat(input.descriptor, &result.input_status) != 0 ||
        !open_final_folder(output.native, result.folder, result.leaf, found)) {
        return false;
    }
    // Only the open input is replaced, whatever the name leads to by now. Renaming over it would
    // bypass its permissions: it must be writable as it is, and replaceable in its folder.
    if (!S_ISREG(found.st_mode) || !same_file(found, result.input_status) ||
        !may_write(input.descriptor, result.folder, result.leaf) ||
        !may_replace(result.folder, input.descriptor) ||
        (result.input = sys.fcntl(input.descriptor, F_DUPFD_CLOEXEC, 0)) < 0) {
        close_descriptor(result.folder);
        return false;
    }
    install_cleanup_handler();
    // The status the commit compares with is the one from the moment the lease holds.
    result.lease = take_lease(result.input);
    const bool made = sys.fstat(result.input, &result.input_status) == 0 &&
                      create_new_file(result) &&
                      keep_owner_and_access(result.input, result.file.descriptor);
    if (!made) {
        abandon_replacement(result);
    }
    return made;
}

// A signal that ends the run and comes during the last steps waits: until the original is back
// under its name, if anything fails, and the run then ends by it; or, once the old file is on its
// way out, until the run has reported success.
// The input stays open: a POSIX system replaces an open file.
commit_outcome commit_replacement(replacement& pending, file_handle&) {
    // Every byte written before the mode and attributes are set, since a write clears set-id bits,
    // and on the disk, so that taking them and the last look at the input are close together.
    bool ok =
        end_overlap(pending.file) && sync_data(pending.file.descriptor) && take_attributes(pending);
    ok = ok && (pending.named || give_name(pending));
    ok = close_file(pending.file) && ok;
    if (ok) {
        ending_signals_held held;
        ok = input_unchanged(pending, pending.input_status.st_ctim) && put_in_place(pending);
        if (!ok) {
            remove_named_file(pending);
        } else if (ending_signal_pending()) {
            held.keep();
        }
    }
    remove_named_file(pending);
    close_descriptor(pending.folder);
    close_input(pending);
    return ok                      ? commit_outcome::done
           : pending.input_changed ? commit_outcome::input_changed
                                   : commit_outcome::write_failed;
}

void abandon_replacement(replacement& pending) {
    close_file(pending.file);
    remove_named_file(pending);
    close_descriptor(pending.folder);
    close_input(pending);
}

}  // namespace brisol
