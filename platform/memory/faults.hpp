// Faults on demand in the file layer over memory, for tests: the nth call of a kind fails, as a
// system call fails, so that a test can walk every point where a run can fail. Nothing fails
// until a test plans it; programs that use the layer never include this header.
//
// A walk: reset the plan, run once, and read from made() how many calls of each kind the run
// makes; then, for each kind and each n up to that count, reset the plan, plan_fault(kind, n),
// set up the same files and run again.
#pragma once

#include <array>
#include <cstddef>
#include <set>

namespace brisol {

// Each kind is one function of the file layer, or a read or write of a file or standard stream.
// An open is any of open_for_reading, open_for_writing and open_replacement; a close is the
// close of an open file (closing what is not open makes no call).
enum class memory_call { open, read, write, close, commit, abandon, change };
inline constexpr std::size_t memory_call_kinds = 7;

// What another program adds to the input when a `change` is planned.
inline constexpr char another_programs_change[] = ":00000001FF\r\n";

// What each kind of call does when it fails:
//   open     nothing is opened, created or emptied
//   read     the read reports failure and delivers nothing
//   write    the write reports failure and stores nothing
//   close    the file is closed, with every byte written to it, and the close reports failure
//   commit   the new file is removed and the old one stays as it was
//   abandon  the new file is closed but stays under its own name
//   change   (counted at each commit, before it) another program appends to the input, which the
//            commit then finds changed: the new file goes and the old one keeps the change
class memory_fault_plan {
  public:
    // Makes the nth call of `kind` (counted from 1 since the last reset) fail.
    void plan_fault(memory_call kind, unsigned nth) { failing_[index(kind)].insert(nth); }
    // The calls of `kind` made since the last reset.
    unsigned made(memory_call kind) const { return made_[index(kind)]; }
    // Counts the call and tells whether it fails.
    bool fails(memory_call kind) { return failing_[index(kind)].contains(++made_[index(kind)]); }

  private:
    static std::size_t index(memory_call kind) { return static_cast<std::size_t>(kind); }

    std::array<std::set<unsigned>, memory_call_kinds> failing_;
    std::array<unsigned, memory_call_kinds> made_{};
};

// The plan that the layer consults; assigning it a fresh plan resets it.
memory_fault_plan& memory_faults();

}  // namespace brisol
