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

}  // namespace

// Signal sets and masks fail only for arguments never given here, and go unchecked.
void install_cleanup_handler() {
    struct sigaction action {};
    action.sa_handler = remove_new_file_and_end;
    action.sa_mask = ending_signal_set();
    for (const int signal_number : ending_signals) {
        struct sigaction previous {};
        ::sigaction(signal_number, nullptr, &previous);
        if (previous.sa_handler != SIG_IGN) {
            ::sigaction(signal_number, &action, nullptr);
        }
    }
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
// starter set to be ignored ends nothing.
bool ending_signal_pending() {
    sigset_t pending;
    ::sigpending(&pending);
    for (const int signal_number : ending_signals) {
        struct sigaction disposition {};
        ::sigaction(signal_number, nullptr, &disposition);
        if (::sigismember(&pending, signal_number) == 1 && disposition.sa_handler != SIG_IGN) {
            return true;
        }
    }
    return false;
}

}  // namespace brisol::posix
