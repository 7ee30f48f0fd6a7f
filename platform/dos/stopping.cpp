// Stopping: Ctrl-C and Abort at a critical error end the run without leaving anything behind.
//
// DOS raises int 23h at Ctrl-C or Ctrl-Break (at console calls, and at every call with BREAK
// ON) and int 24h at a critical error, whose handler asks "Abort, Retry, Fail?". Left to DOS,
// either would end the program wherever it stands: a new file left behind, or an old one half
// overwritten. The handler of int 23h in start.S calls dos_break(); that of int 24h turns Abort
// into Fail and sets dos_stop_requested, which the next call finds (dos.hpp). The run then ends
// here, with status 1 and without its new file; once the old file is about to change, the stop
// waits until the new bytes are in its place, and if that failed, the run ends as it does after
// any failure, once it has reported it.
//
// Its parts:
//   the new file         what a stop removes, followed as it is made, opened, closed and renamed
//   when                 whether a stop may end the run where it stands, or waits
//   the entry points     the stop itself, from a DOS call or from int 23h
#include <cstring>

#include "layer.hpp"

namespace brisol::dos {

namespace {

// What a stop needs to know, kept for the whole process: the handlers are entered at any DOS
// call, from any part of the run, with nothing but the registers of that call, so they find
// here the new file of a rewrite in place while it has a name (empty otherwise) and its handle
// while it is open, as copies that outlive the run's own `replacement`, and what the run is doing.
struct stop_state {
    char new_file[dos::name_buffer_size] = {};
    int new_file_handle = -1;
    bool putting_in_place = false;   // the old file is being changed or replaced
    bool reporting_failure = false;  // that failed: the run ends with status 1 anyway
    bool stopping = false;
};
stop_state stop;

}  // namespace

// ---- The new file -------------------------------------------------------------------------------

void track_new_file(const replacement& pending) {
    std::memcpy(stop.new_file, pending.temporary.c_str(), pending.temporary.size() + 1);
    stop.new_file_handle = pending.file.handle;
}

void track_new_file_handle(int handle) {
    stop.new_file_handle = handle;
}

void forget_new_file_name() {
    stop.new_file[0] = '\0';
}

bool close_new_file(replacement& pending) {
    const bool closed = close_file(pending.file);
    stop.new_file_handle = -1;
    return closed;
}

// Should the removal fail, as at a critical error, a stop of the run tries again. DOS deletes an
// open file, and then writes to its clusters when it closes it: it is closed first.
bool remove_new_file() {
    if (stop.new_file_handle >= 0) {
        dos::close(stop.new_file_handle);
        stop.new_file_handle = -1;
    }
    if (stop.new_file[0] != '\0' && remove_file(stop.new_file)) {
        stop.new_file[0] = '\0';
    }
    return stop.new_file[0] == '\0';
}

// A removal that fails, as after Fail or Abort at a critical error, is tried once more.
bool remove_new_file_retried() {
    return remove_new_file() || remove_new_file();
}

// ---- When ---------------------------------------------------------------------------------------

bool may_stop_now() {
    return !stop.putting_in_place && !stop.reporting_failure && !stop.stopping;
}

void begin_putting_in_place() {
    stop.putting_in_place = true;
}

// A stop asked for meanwhile ends the run now that the new bytes are in place.
void end_putting_in_place(bool in_place) {
    stop.putting_in_place = false;
    stop.reporting_failure = !in_place;
    if (dos_stop_requested && in_place) {
        stop_run();
    }
}

// ---- The entry points ---------------------------------------------------------------------------

void stop_run() {
    stop.stopping = true;
    remove_new_file();
    dos::exit(1);
}

void stop_requested_at_call() {
    if (may_stop_now()) {
        stop_run();
    }
}

}  // namespace brisol::dos

volatile bool dos_stop_requested;

// start.S: int 23h, on the program's own stack with its own registers, where DOS takes any call.
extern "C" void dos_break() {
    dos_stop_requested = true;
    if (brisol::dos::may_stop_now()) {
        brisol::dos::stop_run();
    }
}
