#include "console_events.hpp"

#include <windows.h>

#include "native_file.hpp"
#include "system_calls.hpp"

namespace brisol {

namespace {

// Held while a replacement is put in place, between the new file's mark for deletion being
// lifted and its rename, say.
SRWLOCK replacement_lock = SRWLOCK_INIT;

BOOL WINAPI end_run(DWORD) {
    ::AcquireSRWLockExclusive(&replacement_lock);
    // With the lock held for good, as Windows ends a process on these events. A new file not yet
    // in place goes with the process's handles.
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

console_events_held_off::console_events_held_off() {
    ::AcquireSRWLockExclusive(&replacement_lock);
}

console_events_held_off::~console_events_held_off() {
    ::ReleaseSRWLockExclusive(&replacement_lock);
}

void end_runs_on_console_events() {
    win32.SetConsoleCtrlHandler(end_run, TRUE);
}

}  // namespace brisol
