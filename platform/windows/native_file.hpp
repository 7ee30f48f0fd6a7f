// The file layer's types on Windows.
#pragma once

#include <cstddef>
#include <string>

#include "text_stream.hpp"

namespace brisol {

inline constexpr std::size_t file_buffer_size = default_buffer_size;
// A name read at a prompt is kept whole, however long.
inline constexpr std::size_t longest_typed_name = static_cast<std::size_t>(-1);

// UTF-16, the form every Windows call that takes a name understands whatever the code page.
using native_name = std::wstring;

struct file_handle {
    void* handle = nullptr;  // a HANDLE; null when none is open
    // A console's text in UTF-8: read and not yet delivered, or written and not yet a whole
    // character.
    std::string pending;
    std::size_t delivered = 0;
    wchar_t high_surrogate = 0;  // the first half of a character the console split in two
    // Of a file opened for reading: the named data stream its name gives ("notes" of
    // fw.hex:notes), empty for the file's own data.
    std::wstring stream;
};

// Names in the \\?\ form, which Windows takes as they are: no dot or blank at the end is dropped
// and no device name is looked for in them.
struct replacement {
    file_handle file;  // open with DELETE access, removed on closing until it is committed
    // The old file, held open until just before the commit so that no program of Windows moves
    // it away from its name meanwhile; null where another program's handle does not allow that.
    void* original = nullptr;
    std::wstring temporary;  // beside `target`, which it replaces
    std::wstring target;
    // The volume serial number of both, and the file index of the old file (the one the run has
    // open as its input) and of the new.
    unsigned long volume = 0;
    unsigned long long index = 0;
    unsigned long long new_index = 0;
};

// Sets up the process for a run: Ctrl-C, Ctrl-Break and closing the console window end it with
// the status Windows gives such a process, STATUS_CONTROL_C_EXIT, but never halfway through
// putting a new file in place.
void end_runs_on_console_events();

}  // namespace brisol
