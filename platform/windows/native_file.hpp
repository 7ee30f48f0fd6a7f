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

// The volume serial number and the file ID that tell one file, as device and inode numbers do
// elsewhere. A serial of 0 is unknown: Wine gives it for a handle whose file was renamed from
// outside Windows, for a handle inherited from a Unix redirection, and for every file of a file
// system mounted apart from the drives' own. Wine also gives one file another serial on each
// drive its name is on (C: and Z: may both reach it).
struct file_identity {
    unsigned long long volume = 0;
    unsigned long long id_low = 0;
    unsigned long long id_high = 0;
};

// What another program's change to a file shows in: its size, and the times of its last write
// and of its last change, in 100 ns.
struct file_status {
    long long size = 0;
    long long written = 0;
    long long changed = 0;
};

// Names in the \\?\ form, which Windows takes as they are: no dot or blank at the end is dropped
// and no device name is looked for in them.
struct replacement {
    file_handle file;  // open with DELETE access, removed on closing until it is committed
    // The folder of `target`, held open so that no program of Windows renames or removes it; the
    // old file is looked at, the new file made and put in place by their names in it.
    void* folder = nullptr;
    // The old file, held open until the commit so that no program of Windows writes to it or
    // moves it away from its name meanwhile.
    void* original = nullptr;
    std::wstring temporary;  // beside `target`, which it replaces
    std::wstring target;
    file_identity identity;      // of the old file
    file_identity new_identity;  // of the new one
    file_status input_status;    // of the old file once it was held
    bool input_changed = false;  // seen at the commit
};

// Sets up the process for a run: Ctrl-C, Ctrl-Break and closing the console window end it with
// the status Windows gives such a process, STATUS_CONTROL_C_EXIT, but never halfway through
// putting a new file in place.
void end_runs_on_console_events();

}  // namespace brisol
