// The new file, and the name it has until it takes the old one's.
#include "new_file.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "signals.hpp"
#include "system_calls.hpp"

namespace brisol::posix {

namespace {

// A short name, whatever the length of the replaced file's: ".brisol-" and six letters.
void choose_temporary_name(char (&name)[sizeof replacement::temporary], unsigned& seed) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::memcpy(name, ".brisol-", 8);
    for (int i = 0; i < 6; ++i) {
        seed = seed * 1103515245u + 12345u;
        name[8 + i] = letters[(seed >> 16) % (sizeof letters - 1)];
    }
    name[14] = '\0';
}

unsigned name_seed() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<unsigned>(now.tv_nsec) ^ static_cast<unsigned>(::getpid()) << 16;
}

// Tries names in `name` while the one tried is taken, until `make` makes something under it.
template <typename Make>
bool under_free_name(char (&name)[sizeof replacement::temporary], Make make) {
    unsigned seed = name_seed();
    for (int attempt = 0; attempt < 100; ++attempt) {
        choose_temporary_name(name, seed);
        if (make()) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// Gives the new file a short name of its own, by `make` (which creates or links it under
// pending.temporary); the signal handler removes it from then on.
template <typename Make>
bool under_new_name(replacement& pending, Make make) {
    return under_free_name(pending.temporary, [&pending, &make] {
        const ending_signals_held held;
        if (!make()) {
            return false;
        }
        own_new_name(pending);
        return true;
    });
}

bool create_named_file(replacement& pending) {
    return under_new_name(pending, [&pending] {
        pending.file.descriptor = sys.openat(pending.folder, pending.temporary,
                                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return pending.file.descriptor >= 0;
    });
}

}  // namespace

// Unnamed, a run that dies, even by SIGKILL, leaves nothing behind. Naming it later goes through
// /proc/self/fd, so without /proc it is named at once.
bool create_new_file(replacement& pending) {
#ifdef O_TMPFILE
    pending.file.descriptor =
        sys.access("/proc/self/fd", X_OK) == 0
            ? sys.openat(pending.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
            : -1;
    if (pending.file.descriptor >= 0) {
        return true;
    }
#endif
    return create_named_file(pending);
}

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

bool keep_old_file_named(const replacement& pending, char (&kept)[sizeof replacement::temporary]) {
    return under_free_name(kept, [&pending, &kept] {
        return sys.linkat(pending.folder, pending.leaf.c_str(), pending.folder, kept, 0) == 0;
    });
}

void remove_named_file(replacement& pending) {
    if (pending.named) {
        const ending_signals_held held;
        sys.unlinkat(pending.folder, pending.temporary, 0);
        give_up_new_name(pending);
    }
}

}  // namespace brisol::posix
