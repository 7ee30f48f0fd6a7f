// The file layer on POSIX systems, with Linux's extras where they are: files made unnamed
// (O_TMPFILE), names opened as what they hold (O_PATH), append-only and immutable files seen
// (statx), two names exchanged (renameat2), and extended attributes, which carry POSIX ACLs.
//
// Its parts:
//   the output name   the file an output name stands for, found and checked against the input
//   signals           a named new file removed when a signal ends the run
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

void close_descriptor(int& descriptor) {
    if (descriptor >= 0) {
        ::close(descriptor);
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
            entry >= 0 ? ::readlinkat(entry, "", target.data(), target.size())
                       : ::readlinkat(folder, leaf.c_str(), target.data(), target.size());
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
    const int opened = ::open(split_name(name, leaf).c_str(), folder_flags);
    if (opened < 0) {
        return false;
    }
    const bool seen = ::fstat(opened, &folder) == 0;
    ::close(opened);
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
        const int opened = ::openat(base, split_name(path, leaf).c_str(), folder_flags);
        if (base != AT_FDCWD) {
            ::close(base);
        }
        if (opened < 0) {
            return false;
        }
        const int entry = leaf.empty() ? -1 : ::openat(opened, leaf.c_str(), entry_flags);
        const bool seen =
            entry >= 0 ? ::fstat(entry, &found) == 0
                       : !leaf.empty() && errno == ELOOP &&
                             ::fstatat(opened, leaf.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
        if (seen && !S_ISLNK(found.st_mode)) {
            ::close(entry);
            folder = opened;
            return true;
        }
        struct stat holder {};
        path = seen && ::fstat(opened, &holder) == 0 && may_follow(holder, found)
                   ? read_link(opened, leaf, entry)
                   : std::string();
        if (entry >= 0) {
            ::close(entry);
        }
        if (path.empty()) {
            ::close(opened);
            return false;
        }
        base = opened;  // a relative link starts from the folder that holds it
    }
    return false;
}

// Whether the caller may write the open `file`, found as `leaf` in `folder`: asked of the
// descriptor where the system can, or else of the name.
bool may_write(int file, int folder, const std::string& leaf) {
#ifdef AT_EMPTY_PATH
    if (::faccessat(file, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) {
        return true;
    }
    if (errno != EINVAL) {
        return false;
    }
#else
    (void)file;
#endif
    return ::faccessat(folder, leaf.c_str(), W_OK, AT_EACCESS) == 0;
}

// An append-only or immutable folder or file (chattr +a, +i) takes a new file but no rename:
// the new file could never take the old one's place, nor be removed again.
bool may_replace(int folder, int file) {
#ifdef STATX_ATTR_APPEND
    for (const int descriptor : {folder, file}) {
        struct statx status {};
        if (::statx(descriptor, "", AT_EMPTY_PATH, STATX_TYPE, &status) == 0 &&
            (status.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0) {
            return false;
        }
    }
#else
    (void)folder;
    (void)file;
#endif
    return true;
}

// The input is as the run opened it, neither grown nor written to since: what another program
// added would otherwise be lost with the old file.
bool input_unchanged(replacement& pending) {
    struct stat now {};
    const struct stat& before = pending.input_status;
    pending.input_changed = ::fstat(pending.input, &now) != 0 || now.st_size != before.st_size ||
                            now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                            now.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
    return !pending.input_changed;
}

// Whether the entry `name` of the replacement's folder is the input.
bool holds_input(const replacement& pending, const char* name) {
    struct stat status {};
    return ::fstatat(pending.folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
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
    ~ending_signals_held() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    ending_signals_held(const ending_signals_held&) = delete;
    ending_signals_held& operator=(const ending_signals_held&) = delete;

  private:
    sigset_t previous_;
};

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
        pending.file.descriptor = ::openat(pending.folder, pending.temporary,
                                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return pending.file.descriptor >= 0;
    });
}

// Unnamed where the file system allows it: then a run that dies, even by SIGKILL, leaves
// nothing behind. Naming it later goes through /proc/self/fd, so without /proc it is named at once.
bool create_new_file(replacement& pending) {
#ifdef O_TMPFILE
    pending.file.descriptor =
        ::access("/proc/self/fd", X_OK) == 0
            ? ::openat(pending.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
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
        return ::linkat(pending.file.descriptor, "", pending.folder, pending.temporary,
                        AT_EMPTY_PATH) == 0 ||
               ::linkat(AT_FDCWD, descriptor_path.c_str(), pending.folder, pending.temporary,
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
        ::unlinkat(pending.folder, pending.temporary, 0);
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
        const ssize_t size = ::flistxattr(file, nullptr, 0);
        if (size <= 0) {
            return {};
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t listed = ::flistxattr(file, names.data(), names.size());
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
        const ssize_t size = ::fgetxattr(file, name, nullptr, 0);
        if (size < 0) {
            return false;
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t read = ::fgetxattr(file, name, value.data(), value.size());
        if (read >= 0) {
            value.resize(static_cast<std::size_t>(read));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
}

// The extended attributes, the ACL among them, those of the security.* namespace alone or all
// the others. The ACL and the user's own attributes must come over, or the new file would differ
// in who may use it or in what it carries; the others (a security label or file capabilities,
// trusted ones) are for the system to set and may be refused.
bool copy_extended_attributes(int original, int copy, bool security_only) {
    const std::vector<char> names = attribute_names(original);
    bool has_access_acl = false;
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        const char* const name = &names[at];
        if ((std::strncmp(name, "security.", 9) == 0) != security_only) {
            continue;
        }
        const bool required =
            std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, access_acl) == 0;
        has_access_acl = has_access_acl || std::strcmp(name, access_acl) == 0;
        if ((!read_attribute(original, name, value) ||
             ::fsetxattr(copy, name, value.data(), value.size(), 0) != 0) &&
            required) {
            return false;
        }
    }
    // A new file takes the folder's default ACL, which the original may not have.
    return security_only || has_access_acl || ::fremovexattr(copy, access_acl) == 0 ||
           errno == ENODATA || errno == ENOTSUP;
}

#endif

// Who owns the replaced file and who may use it, given to the new one before its data: owner
// and group where the system lets the caller give them, or else the group alone where it lets
// the caller give that (a member of the group), the ACL and the extended attributes other than
// the security.* ones.
bool keep_owner_and_access(int original, int copy) {
    struct stat status {};
    struct stat made {};
    if (::fstat(original, &status) != 0 || ::fstat(copy, &made) != 0) {
        return false;
    }
    const bool owner_given = (made.st_uid == status.st_uid && made.st_gid == status.st_gid) ||
                             ::fchown(copy, status.st_uid, status.st_gid) == 0;
    // What cannot be given stays the caller's, which finish_attributes sees.
    static_cast<void>(owner_given || made.st_gid == status.st_gid ||
                      ::fchown(copy, static_cast<uid_t>(-1), status.st_gid) == 0);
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
    if (::fstat(original, &status) != 0 || ::fstat(copy, &made) != 0) {
        return false;
    }
    mode_t mode = status.st_mode & 07777;
    if (made.st_uid != status.st_uid || made.st_gid != status.st_gid) {
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    if (::fchmod(copy, mode) != 0) {
        return false;
    }
#ifdef __linux__
    copy_extended_attributes(original, copy, true);
#endif
    return true;
}

// ---- Taking the old file's place ----------------------------------------------------------------

// The folder's entry for the rename, on the disk before the run reports success. A folder that
// the caller may write but not read does not open to be synced: its whole file system is, through
// the replaced file, which was in it.
bool sync_folder(const replacement& pending) {
    const int readable = ::openat(pending.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0) {
        const bool synced = ::fsync(readable) == 0;
        ::close(readable);
        return synced;
    }
#ifdef __linux__
    return ::syncfs(pending.input) == 0;
#else
    ::sync();
    return true;
#endif
}

// Puts the named new file in the old one's place and syncs the folder, the ending signals held.
// Where the file system exchanges two names, the old file takes the new one's name meanwhile: it
// must be the input, or the names go back, and it is removed only once the sync has succeeded
// and the input is still unchanged, so that a failure leaves no other file than the original
// under its name. A plain rename, elsewhere, checks the name just before, and a sync that fails
// after it leaves the new bytes in place.
bool put_in_place(replacement& pending) {
    const char* const leaf = pending.leaf.c_str();
#ifdef RENAME_EXCHANGE
    if (::renameat2(pending.folder, pending.temporary, pending.folder, leaf, RENAME_EXCHANGE) ==
        0) {
        // A writer that holds the input open may have changed it during the sync.
        if (holds_input(pending, pending.temporary) && sync_folder(pending) &&
            input_unchanged(pending)) {
            ::unlinkat(pending.folder, pending.temporary, 0);
            pending.named = false;
            disarm_cleanup();
            return true;
        }
        if (::renameat2(pending.folder, pending.temporary, pending.folder, leaf, RENAME_EXCHANGE) !=
            0) {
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
    if (!holds_input(pending, leaf) ||
        ::renameat(pending.folder, pending.temporary, pending.folder, leaf) != 0) {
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
                               ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                               : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        ::close(descriptor);
        return false;
    }
    file.descriptor = descriptor;
    return true;
}

// A regular file is emptied only once its descriptor shows it is not the input: the name may lead
// to the input by now, though it did not when the run looked, and O_TRUNC would empty it before
// anything could tell. A device (a terminal, /dev/null) may be both.
bool open_for_writing(const file_handle& input, const file_name& name, file_handle& file) {
    const int descriptor = ::open(name.native.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        return false;
    }
    struct stat opened {};
    struct stat input_status {};
    const bool usable =
        ::fstat(descriptor, &opened) == 0 &&
        (!S_ISREG(opened.st_mode) ||
         (!(::fstat(input.descriptor, &input_status) == 0 && same_file(opened, input_status)) &&
          ::ftruncate(descriptor, 0) == 0));
    if (!usable) {
        ::close(descriptor);
        return false;
    }
    file.descriptor = descriptor;
    return true;
}

bool close_file(file_handle& file) {
    const bool written = end_overlap(file);
    const int descriptor = file.descriptor;
    file.descriptor = -1;
    return (descriptor < 0 || ::close(descriptor) == 0) && written;
}

bool names_one_pipe(const file_name& input, const file_name& output) {
    struct stat input_status {};
    struct stat output_status {};
    return ::stat(input.native.c_str(), &input_status) == 0 && S_ISFIFO(input_status.st_mode) &&
           ::stat(output.native.c_str(), &output_status) == 0 &&
           same_file(input_status, output_status);
}

output_relation relate_output(const file_handle& input, const file_name& input_name,
                              const file_name& output, const file_handle& console) {
    struct stat named {};
    const bool named_regular = ::stat(output.native.c_str(), &named) == 0 && S_ISREG(named.st_mode);
    // The console's file is refused even when it is the input: rewritten, the messages written
    // into it so far would become part of it.
    struct stat console_status {};
    if (named_regular && ::fstat(console.descriptor, &console_status) == 0 &&
        same_file(console_status, named)) {
        return output_relation::console_file;
    }
    // Only a regular file is emptied by opening it for writing; a terminal or a pipe named twice
    // is not one file to rewrite. The input's own name goes in place whatever it holds by now: the
    // replacement then takes the place of nothing but the input.
    struct stat open_status {};
    if (::fstat(input.descriptor, &open_status) != 0 || !S_ISREG(open_status.st_mode)) {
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
    if (::lseek(input.descriptor, 0, SEEK_CUR) != 0 ||
        ::fstat(input.descriptor, &result.input_status) != 0 ||
        !open_final_folder(output.native, result.folder, result.leaf, found)) {
        return false;
    }
    // Only the open input is replaced, whatever the name leads to by now. Renaming over it would
    // bypass its permissions: it must be writable as it is, and replaceable in its folder.
    if (!S_ISREG(found.st_mode) || !same_file(found, result.input_status) ||
        !may_write(input.descriptor, result.folder, result.leaf) ||
        !may_replace(result.folder, input.descriptor) ||
        (result.input = ::fcntl(input.descriptor, F_DUPFD_CLOEXEC, 0)) < 0) {
        close_descriptor(result.folder);
        return false;
    }
    install_cleanup_handler();
    const bool made =
        create_new_file(result) && keep_owner_and_access(result.input, result.file.descriptor);
    if (!made) {
        abandon_replacement(result);
    }
    return made;
}

bool commit_replacement(replacement& pending) {
    // Every byte written before the mode and attributes are set: a write clears set-id bits.
    bool ok = end_overlap(pending.file) &&
              finish_attributes(pending.input, pending.file.descriptor) &&
              ::fsync(pending.file.descriptor) == 0;
    ok = ok && (pending.named || give_name(pending));
    ok = close_file(pending.file) && ok;
    if (ok) {
        const ending_signals_held held;
        ok = input_unchanged(pending) && put_in_place(pending);
    }
    remove_named_file(pending);
    close_descriptor(pending.folder);
    close_descriptor(pending.input);
    return ok;
}

bool replacement_input_changed(const replacement& pending) {
    return pending.input_changed;
}

void abandon_replacement(replacement& pending) {
    close_file(pending.file);
    remove_named_file(pending);
    close_descriptor(pending.folder);
    close_descriptor(pending.input);
}

}  // namespace brisol
