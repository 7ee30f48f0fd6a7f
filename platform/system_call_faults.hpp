// Faults on demand in the system calls of the real file layers, for tests. The POSIX and Windows
// layers call their system through a table of function pointers, one entry per call (each
// layer's system_calls.hpp), which points straight at the system's own functions; a test may
// make the nth call of one entry fail, as SQLite's OS layer lets its tests do. Programs never
// link this: it is the brisol_system_call_faults library, beside the layer.
//
// A walk: reset, run once, and read from system_calls_made() how many calls of each name the run
// makes; then, for each name and each n up to that count, reset, plan the fault, set up the same
// files and run again.
#pragma once

#include <string>
#include <vector>

namespace brisol {

// How a planned call fails: the system refuses it with `error` (an errno value on POSIX, a Win32
// error code on Windows); or a call that moves bytes (a read or a write) moves fewer than asked,
// that once, and succeeds.
enum class call_failure { error, short_transfer };

struct system_call_fault {
    std::string call;  // the entry's name: "openat", "CreateFileW"
    unsigned nth;      // counted from 1 since the last reset, over every thread
    call_failure failure = call_failure::error;
    unsigned long error = 0;
};

// Every entry of this system's table, by name.
std::vector<std::string> system_call_names();
// Whether the entry moves bytes, so that a short transfer can be planned for it.
bool system_call_moves_bytes(const std::string& call);
// No fault planned, and every count back to 0; from then on the calls are counted.
void reset_system_call_faults();
// Each planned call fails: several may be planned, of one entry or of several.
void plan_system_call_fault(const system_call_fault& fault);
// The calls of that entry made since the last reset.
unsigned system_calls_made(const std::string& call);
// Calls go straight to the system again, uncounted.
void end_system_call_faults();

}  // namespace brisol
