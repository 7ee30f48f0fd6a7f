// The signals that end a run, and the removal of a named new file when one comes.
#include "signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace brisol::posix {

namespace {

// What the handler removes. A handler is given the signal alone, so this is the process's, set
// and cleared only while the signals are held. The handler calls the system directly, not
// through the table: its calls must be safe in a handler, and their moment is the signal's.
volatile sig_atomic_t cleanup_armed = 0;
int cleanup_folder = -1;
char cleanup_name[sizeof replacement::temporary];

// Every signal whose default action ends the process, and which another process may send: SIGQUIT
// too, which still ends the run by itself, with its core dump, once the file is gone. Not those
// of a fault in the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS),
// nor SIGIO, which on Linux is the lease's (lease.cpp) and is ignored when another process sends
// it, and ends nothing elsewhere.
constexpr int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTERM,   SIGUSR1, SIGUSR2,
    SIGALRM,   SIGPIPE, SIGXCPU, SIGVTALRM, SIGPROF, SIGXFSZ,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};

// The ending signals that stop this run: those that the run's starter neither set to be ignored
// (nohup, a background job) nor held off, which would not end the process once it is done either.
sigset_t stopping_signals;

void remove_new_file_and_end(int signal_number) {
    if (cleanup_armed) {
        ::unlinkat(cleanup_folder, cleanup_name, 0);
    }
    // Ends the process by the same signal once the handler returns, as the caller expects.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

template <typename Action>
void for_each_ending_signal(Action action) {
    for (const int signal_number : ending_signals) {
        action(signal_number);
    }
#ifdef SIGRTMIN
    // Real-time signals end a process by default too; the C library keeps those below SIGRTMIN.
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        action(signal_number);
    }
#endif
}

sigset_t ending_signal_set() {
    sigset_t set;
    ::sigemptyset(&set);
    for_each_ending_signal([&](int signal_number) { ::sigaddset(&set, signal_number); });
    return set;
}

}  // namespace

// Signal sets and masks fail only for arguments never given here, and go unchecked. A handler
// that another part of the process set (a sanitizer's, for a fault) stays.
void install_cleanup_handler() {
    struct sigaction action {};
    action.sa_handler = remove_new_file_and_end;
    action.sa_mask = ending_signal_set();
    sigset_t held_by_the_caller;
    ::sigprocmask(SIG_SETMASK, nullptr, &held_by_the_caller);
    ::sigemptyset(&stopping_signals);
    for_each_ending_signal([&](int signal_number) {
        struct sigaction previous {};
        ::sigaction(signal_number, nullptr, &previous);
        if ((previous.sa_handler == SIG_DFL || previous.sa_handler == remove_new_file_and_end) &&
            (previous.sa_flags & SA_SIGINFO) == 0 &&
            ::sigismember(&held_by_the_caller, signal_number) != 1) {
            ::sigaction(signal_number, &action, nullptr);
            ::sigaddset(&stopping_signals, signal_number);
        }
    });
}

void own_new_name(replacement& pending) {
    pending.named = true;
    cleanup_folder = pending.folder;
    std::memcpy(cleanup_name, pending.temporary, sizeof cleanup_name);
    cleanup_armed = 1;
}

void give_up_new_name(replacement& pending) {
    pending.named = false;
    cleanup_armed = 0;
}

ending_signals_held::ending_signals_held() {
    const sigset_t set = ending_signal_set();
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
}

ending_signals_held::~ending_signals_held() {
    if (!kept_) {
        ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }
}

// Linux keeps a signal pending while it is held off even where it is ignored; one that the run's
// starter set to be ignored or held off ends nothing.
bool ending_signal_pending() {
    sigset_t pending;
    ::sigpending(&pending);
    bool stopped = false;
    for_each_ending_signal([&](int signal_number) {
        stopped = stopped || (::sigismember(&pending, signal_number) == 1 &&
                              ::sigismember(&stopping_signals, signal_number) == 1);
    });
    return stopped;
}

}  // namespace brisol::posix
