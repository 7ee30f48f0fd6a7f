#include "system_calls.hpp"

namespace brisol::posix {

namespace {

// The calls whose system form takes a variable count of arguments.
int open_file(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

int open_file_at(int folder, const char* path, int flags, mode_t mode) {
    return ::openat(folder, path, flags, mode);
}

int control_file(int descriptor, int command, int argument) {
    return ::fcntl(descriptor, command, argument);
}

}  // namespace

system_call_table sys = {
    .open = open_file,
    .openat = open_file_at,
    .close = ::close,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .stat = ::stat,
#ifdef STATX_ATTR_APPEND
    .statx = ::statx,
#endif
    .readlinkat = ::readlinkat,
    .faccessat = ::faccessat,
    .access = ::access,
    .lseek = ::lseek,
    .ftruncate = ::ftruncate,
    .fcntl = control_file,
#ifdef __linux__
    .dup3 = ::dup3,
#endif
    .linkat = ::linkat,
    .unlinkat = ::unlinkat,
    .fchown = ::fchown,
    .fchmod = ::fchmod,
#ifdef __linux__
    .flistxattr = ::flistxattr,
    .fgetxattr = ::fgetxattr,
    .fsetxattr = ::fsetxattr,
    .fremovexattr = ::fremovexattr,
#endif
    .fsync = ::fsync,
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
    .fdatasync = ::fdatasync,
#endif
#ifdef __linux__
    .syncfs = ::syncfs,
#endif
    .renameat = ::renameat,
#ifdef RENAME_EXCHANGE
    .renameat2 = ::renameat2,
#endif
    .read = ::read,
    .write = ::write,
    .poll = ::poll,
    .pipe = ::pipe,
    .mmap = ::mmap,
    .pthread_create = ::pthread_create,
};

}  // namespace brisol::posix
