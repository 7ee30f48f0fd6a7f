// What every part of the POSIX layer says of descriptors: which folder opening it needs, and
// whether two statuses are one file or one moment.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include "system_calls.hpp"

namespace brisol::posix {

// Enough to look names up in a folder and to make files there.
#ifdef O_PATH
inline constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
inline constexpr int folder_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
inline constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

inline bool same_file(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

inline bool same_time(const timespec& one, const timespec& other) {
    return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

// Closes it, if it is open, and marks it closed.
inline void close_descriptor(int& descriptor) {
    if (descriptor >= 0) {
        sys.close(descriptor);
    }
    descriptor = -1;
}

}  // namespace brisol::posix
