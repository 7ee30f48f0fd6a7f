// The signals that end a run (SIGINT, SIGTERM, SIGHUP, SIGQUIT, and every other one that ends a
// process by default and that another process may send: signals.cpp) during a rewrite in place,
// on POSIX systems: a new file that has a name of its own is removed before the run ends by one,
// and they are held off while that name is given or taken away, and during the commit.
#pragma once

#include <signal.h>

#include "native_file.hpp"

namespace brisol::posix {

// Sets the handler, once a new file may come to have a name; a signal the caller has set to be
// ignored (nohup, a background job) stays ignored, and one it holds off stops nothing.
void install_cleanup_handler();

// The new file's name, pending.temporary in pending.folder, is the run's from now on: a signal
// that ends the run removes it. Called with the signals held, as the name is made.
void own_new_name(replacement& pending);
// The name is the run's no more (renamed, removed, or left to the old file): nothing removes it
// again, neither the run nor the handler. Called with the signals held, as the name goes.
void give_up_new_name(replacement& pending);

// Keeps the handler out of the few steps that give the new file a name or take it away, so it
// never removes a name it does not own, or the replaced file itself.
class ending_signals_held {
  public:
    ending_signals_held();
    ~ending_signals_held();
    ending_signals_held(const ending_signals_held&) = delete;
    ending_signals_held& operator=(const ending_signals_held&) = delete;

    // Leaves them held for the rest of the run: the entry point lets them in once it has
    // reported (entry.cpp).
    void keep() { kept_ = true; }

  private:
    sigset_t previous_;
    bool kept_ = false;
};

// Whether a signal that ends the run has come while they are held: one that the caller neither
// ignores nor holds off.
bool ending_signal_pending();

}  // namespace brisol::posix
