// The system calls of the POSIX file layer, through one table of function pointers that points
// straight at the system's own functions. The layer calls nothing that can fail but through it, so
// that a test may put other functions in its place (system_call_faults.hpp): the nth call of one
// entry failing, or another program acting between two calls.
//
// Outside the table, called directly: what cannot fail, or fails only for arguments never given
// here (geteuid, capget, getpid, clock_gettime, sysconf, sched_getaffinity, the signal sets and
// masks, sigaction, pthread_sigmask, pthread_join, munmap, sync), and every call of a signal
// handler, which must be safe there and whose moment is the signal's.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <cstddef>

namespace brisol::posix {

// In the order the layer meets them: names and identity, the new file, what it keeps of the old
// one, its place, and the bytes written behind. Each takes the system call's own arguments;
// open, openat and fcntl, which take a variable count there, take the one argument used here.
struct system_call_table {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int folder, const char* path, int flags, mode_t mode);
    int (*close)(int descriptor);
    int (*fstat)(int descriptor, struct stat* status);
    int (*fstatat)(int folder, const char* path, struct stat* status, int flags);
    int (*stat)(const char* path, struct stat* status);
#ifdef STATX_ATTR_APPEND
    int (*statx)(int folder, const char* path, int flags, unsigned mask, struct statx* status);
#endif
    ssize_t (*readlinkat)(int folder, const char* path, char* target, std::size_t size);
    int (*faccessat)(int folder, const char* path, int mode, int flags);
    int (*access)(const char* path, int mode);
    off_t (*lseek)(int descriptor, off_t offset, int whence);
    int (*ftruncate)(int descriptor, off_t length);
    int (*fcntl)(int descriptor, int command, int argument);
#ifdef __linux__
    int (*dup3)(int descriptor, int replaced, int flags);
#endif

    int (*linkat)(int from_folder, const char* from, int to_folder, const char* to, int flags);
    int (*unlinkat)(int folder, const char* path, int flags);

    int (*fchown)(int descriptor, uid_t owner, gid_t group);
    int (*fchmod)(int descriptor, mode_t mode);
#ifdef __linux__
    ssize_t (*flistxattr)(int descriptor, char* names, std::size_t size);
    ssize_t (*fgetxattr)(int descriptor, const char* name, void* value, std::size_t size);
    int (*fsetxattr)(int descriptor, const char* name, const void* value, std::size_t size,
                     int flags);
    int (*fremovexattr)(int descriptor, const char* name);
#endif

    int (*fsync)(int descriptor);
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
    int (*fdatasync)(int descriptor);
#endif
#ifdef __linux__
    int (*syncfs)(int descriptor);
#endif
    int (*renameat)(int from_folder, const char* from, int to_folder, const char* to);
#ifdef RENAME_EXCHANGE
    int (*renameat2)(int from_folder, const char* from, int to_folder, const char* to,
                     unsigned flags);
#endif

    ssize_t (*read)(int descriptor, void* buffer, std::size_t size);
    ssize_t (*write)(int descriptor, const void* data, std::size_t size);
    int (*poll)(pollfd* descriptors, nfds_t count, int timeout);
    int (*pipe)(int ends[2]);
    void* (*mmap)(void* at, std::size_t size, int protection, int flags, int descriptor,
                  off_t offset);
    // Returns the error, as pthread functions do, not -1.
    int (*pthread_create)(pthread_t* thread, const pthread_attr_t* attributes,
                          void* (*start)(void*), void* argument);
};

// The system's own functions, unless a test has put others in.
extern system_call_table sys;

}  // namespace brisol::posix
