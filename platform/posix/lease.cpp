// The input's lease. The kernel tells the holder of a lease that another program opens the file
// for writing by a signal, and keeps that program waiting until the lease is let go (or
// fs.lease-break-time has passed), so the handler lets it go at once, and the lease is then seen
// gone at the commit.
#include "lease.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <string>

#include "descriptors.hpp"
#include "system_calls.hpp"

namespace brisol::posix {

#if defined(F_SETLEASE) && defined(F_SETSIG)

namespace {

// The kernel names the descriptor whose lease breaks (si_fd, given since F_SETSIG set the
// signal); a signal sent by kill() or sigqueue() has no positive code, and lets nothing go. The
// handler calls the system directly, not through the table, as a handler must.
void on_lease_break(int, siginfo_t* info, void*) {
    if (info->si_code > 0) {
        const int saved = errno;
        ::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
        errno = saved;
    }
}

}  // namespace

// The handler, and SIGIO let in, where a lease is asked for; setting them fails only for
// arguments never given here.
int take_lease(int input, const struct stat& status) {
    struct sigaction action {};
    action.sa_sigaction = on_lease_break;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGIO, &action, nullptr);
    sigset_t lease_signal;
    ::sigemptyset(&lease_signal);
    ::sigaddset(&lease_signal, SIGIO);
    ::sigprocmask(SIG_UNBLOCK, &lease_signal, nullptr);
    // Through /proc: opened anew, the file itself, wherever its name leads by now.
    const std::string path = "/proc/self/fd/" + std::to_string(input);
    int holder = sys.open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
    struct stat opened {};
    if (holder < 0 || sys.fstat(holder, &opened) != 0 || !same_file(opened, status) ||
        sys.fcntl(holder, F_SETSIG, SIGIO) != 0 || sys.fcntl(holder, F_SETLEASE, F_RDLCK) != 0) {
        close_descriptor(holder);
    }
    return holder;
}

bool lease_held(int holder) {
    return sys.fcntl(holder, F_GETLEASE, 0) == F_RDLCK;
}

#else

int take_lease(int, const struct stat&) {
    return -1;
}

bool lease_held(int) {
    return false;
}

#endif

void let_lease_go(int& holder) {
    close_descriptor(holder);
}

}  // namespace brisol::posix
