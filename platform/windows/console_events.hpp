// Ctrl-C, Ctrl-Break and a closed window end a run (end_runs_on_console_events, in
// native_file.hpp), but never halfway through putting a new file in place.
#pragma once

namespace brisol {

// While one lives, those events wait: their handler, which runs on a thread of its own, ends the
// process only once it is gone.
class console_events_held_off {
  public:
    console_events_held_off();
    ~console_events_held_off();
    console_events_held_off(const console_events_held_off&) = delete;
    console_events_held_off& operator=(const console_events_held_off&) = delete;
};

}  // namespace brisol
