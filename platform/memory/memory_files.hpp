// The file layer over memory: a system whose files are byte strings in a map, under their names,
// and whose standard streams are buffers. It makes no system call, so it runs wherever the
// standard library does.
//
// A run: put the files the run is to find in memory_files().files and what the user would type
// in memory_files().standard_input, call run_brisol(), then read the console text from
// memory_files().standard_output and the files from memory_files().files. Reading standard
// input takes its bytes away, so what the run left unread stays there.
//
// A name is a key of the map as it stands: there are no folders, and no two spellings of one
// file. An empty name opens nothing. A file still open is not replaced, as on the strictest
// systems, so a run must close its input before it rewrites that file in place.
#pragma once

#include <map>
#include <set>
#include <string>

namespace brisol {

struct memory_system {
    std::map<std::string, std::string> files;
    std::string standard_input;
    std::string standard_output;
    // The name of every file open now, once for each time it is open.
    std::multiset<std::string> open_files;
};

// The one system the layer works on.
memory_system& memory_files();

}  // namespace brisol
