// The commit of a rewrite in place.
//
// Its parts:
//   the input        whether another program changed it since the run opened it
//   the new file     made durable, with the old one's owner, mode and attributes
//   its place        the names exchanged or the new file renamed, and the folder synced
#include "commit.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "descriptors.hpp"
#include "keep_metadata.hpp"
#include "lease.hpp"
#include "new_file.hpp"
#include "signals.hpp"
#include "system_calls.hpp"

namespace brisol::posix {

// ---- The input ----------------------------------------------------------------------------------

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

bool sync_data(int file) {
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
    return sys.fdatasync(file) == 0;
#else
    return sys.fsync(file) == 0;
#endif
}

// So that what their owner changed during the run is kept. Where the run holds no lease, a change
// since the start is a change of the input (as input_unchanged tells), found here before the new
// file takes anything. With a lease, an owner or mode changed after this look is seen by
// input_unchanged; an ACL entry or attribute changed in the moment left before the new file takes
// the old one's place is not.
bool take_attributes(replacement& pending) {
    if (sys.fstat(pending.input, &pending.taken_status) != 0 ||
        !input_unchanged(pending, pending.input_status.st_ctim)) {
        return false;
    }
    if (!keep_owner_and_access(pending.input, pending.file.descriptor) ||
        !finish_attributes(pending.input, pending.file.descriptor) ||
        sys.fsync(pending.file.descriptor) != 0) {
        return false;
    }
    // An owner or group given to the file during the run that the new file cannot take (the
    // caller may not give it) would be undone: that change stays with the old file.
    const struct stat& before = pending.input_status;
    const struct stat& taken = pending.taken_status;
    if (taken.st_uid == before.st_uid && taken.st_gid == before.st_gid) {
        return true;
    }
    struct stat made {};
    if (sys.fstat(pending.file.descriptor, &made) != 0) {
        return false;
    }
    pending.input_changed = made.st_uid != taken.st_uid || made.st_gid != taken.st_gid;
    return !pending.input_changed;
}

// ---- Its place ----------------------------------------------------------------------------------

namespace {

// Whether the entry `name` of the replacement's folder is the input.
bool holds_input(const replacement& pending, const char* name) {
    struct stat status {};
    return sys.fstatat(pending.folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(status, pending.input_status);
}

// Whether a look at the entry `name` shows another file than the input there, or none: another
// program saved a file of its own under the name (by a rename) during the run.
bool holds_another_file(const replacement& pending, const char* name) {
    struct stat status {};
    const int looked = sys.fstatat(pending.folder, name, &status, AT_SYMLINK_NOFOLLOW);
    return (looked != 0 && errno == ENOENT) ||
           (looked == 0 && !same_file(status, pending.input_status));
}

// Whether two looks show one file with the same bytes, as far as its size and modification time
// tell; the same status also has the same change time.
bool same_written(const struct stat& one, const struct stat& other) {
    return same_file(one, other) && one.st_size == other.st_size &&
           same_time(one.st_mtim, other.st_mtim);
}

bool same_status(const struct stat& one, const struct stat& other) {
    return same_written(one, other) && same_time(one.st_ctim, other.st_ctim);
}

// Whether the entry `name` holds `placed`, the new file as it was once put there, still as it was:
// another program may have saved a file of its own under the name (by a rename) or written to
// the new file through it meanwhile. `changed` is the same question answered the other way: only
// what a look shows, not a failed look.
bool holds_as_placed(const replacement& pending, const char* name, const struct stat& placed) {
    struct stat now {};
    return sys.fstatat(pending.folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_status(now, placed);
}

bool changed_since_placed(const replacement& pending, const char* name, const struct stat& placed) {
    struct stat now {};
    const int looked = sys.fstatat(pending.folder, name, &now, AT_SYMLINK_NOFOLLOW);
    return (looked != 0 && errno == ENOENT) || (looked == 0 && !same_status(now, placed));
}

// Whether `placed`, the status of what the name holds just after the new file took it, is the new
// file as it was written: another program may have saved a file of its own under the name, or
// written through it, in that instant. (The rename gave the new file a change time of its own.)
bool as_written(const replacement& pending, const struct stat& placed) {
    return same_written(placed, pending.new_file_status);
}

// The name is another program's by now, which acted once the new file had it: the name keeps what
// that program put there or changed, the old file, found under its short name `old_name`, goes as
// it would have after the run, and the run reports the input changed.
bool left_to_another_program(replacement& pending, const char* old_name) {
    pending.input_changed = true;
    sys.unlinkat(pending.folder, old_name, 0);
    give_up_new_name(pending);
    return false;
}

// After a plain rename the old file has no name to take back, and its change time moved with the
// rename: what another program did to it meanwhile can only be reported, as its lease, size and
// modification time show.
bool unchanged_since_renamed(replacement& pending) {
    struct stat now {};
    const struct stat& before = pending.input_status;
    pending.input_changed = sys.fstat(pending.input, &now) != 0 || now.st_size != before.st_size ||
                            !same_time(now.st_mtim, before.st_mtim) ||
                            (pending.lease >= 0 && !lease_held(pending.lease));
    return !pending.input_changed;
}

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

}  // namespace

// The old file keeps a name until the folder's sync has succeeded, the input is still unchanged
// and no signal to end the run has come, so that a failure or a stop leaves no other file than the
// original under its name: where the file system exchanges two names, the new file's; elsewhere a
// second name of its own (a hard link), made before the rename. Either must be the input, or the
// names go back, and the old file loses it only then; one whose removal fails goes back too. The
// name must still hold the new file as it was put there, or it is another program's by then, and
// keeps what that program did. A
// file system that does neither gets a plain rename, which checks the name and the signals just
// before, and a sync that fails or a change of the old file after it leaves the new bytes in
// place, reported.
bool put_in_place(replacement& pending) {
    const char* const leaf = pending.leaf.c_str();
    struct stat renamed {};
    struct stat placed {};
#ifdef RENAME_EXCHANGE
    if (sys.renameat2(pending.folder, pending.temporary, pending.folder, leaf, RENAME_EXCHANGE) ==
        0) {
        // The exchange gives the old file a change time of its own; a writer that holds the input
        // open may change it during the sync.
        const int looked = sys.fstatat(pending.folder, leaf, &placed, AT_SYMLINK_NOFOLLOW);
        const int error = errno;
        const bool seen = looked == 0 && as_written(pending, placed);
        if (seen && holds_input(pending, pending.temporary) &&
            sys.fstat(pending.input, &renamed) == 0 && sync_folder(pending) &&
            input_unchanged(pending, renamed.st_ctim) && !ending_signal_pending() &&
            holds_as_placed(pending, leaf, placed) &&
            sys.unlinkat(pending.folder, pending.temporary, 0) == 0) {
            give_up_new_name(pending);
            return true;
        }
        if (holds_input(pending, pending.temporary) &&
            (seen ? changed_since_placed(pending, leaf, placed) : looked == 0 || error == ENOENT)) {
            return left_to_another_program(pending, pending.temporary);
        }
        pending.input_changed =
            pending.input_changed || holds_another_file(pending, pending.temporary);
        if (sys.renameat2(pending.folder, pending.temporary, pending.folder, leaf,
                          RENAME_EXCHANGE) != 0) {
            // Both stay: removing the name of the new file would remove the other one.
            give_up_new_name(pending);
        }
        return false;
    }
    // A file system that exchanges no names.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
#endif
    if (!holds_input(pending, leaf) || ending_signal_pending()) {
        pending.input_changed = holds_another_file(pending, leaf);
        return false;
    }
    char kept[sizeof pending.temporary] = {};
    if (!keep_old_file_named(pending, kept)) {
        return sys.renameat(pending.folder, pending.temporary, pending.folder, leaf) == 0 &&
               (give_up_new_name(pending), sync_folder(pending)) &&
               unchanged_since_renamed(pending);
    }
    if (!holds_input(pending, kept) ||
        sys.renameat(pending.folder, pending.temporary, pending.folder, leaf) != 0) {
        pending.input_changed = holds_another_file(pending, kept);
        sys.unlinkat(pending.folder, kept, 0);
        return false;
    }
    give_up_new_name(pending);
    // Its names, changed, give the old file a change time of its own, as the exchange does.
    const int looked = sys.fstatat(pending.folder, leaf, &placed, AT_SYMLINK_NOFOLLOW);
    const int error = errno;
    const bool seen = looked == 0 && as_written(pending, placed);
    if (seen && sys.fstat(pending.input, &renamed) == 0 && sync_folder(pending) &&
        input_unchanged(pending, renamed.st_ctim) && !ending_signal_pending() &&
        holds_as_placed(pending, leaf, placed) && sys.unlinkat(pending.folder, kept, 0) == 0) {
        return true;
    }
    if (holds_input(pending, kept) &&
        (seen ? changed_since_placed(pending, leaf, placed) : looked == 0 || error == ENOENT)) {
        return left_to_another_program(pending, kept);
    }
    // The old file takes its name back, and the new one, which has no other, goes.
    sys.renameat(pending.folder, kept, pending.folder, leaf);
    return false;
}

}  // namespace brisol::posix
