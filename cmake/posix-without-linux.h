/* Included before everything else in a build with BRISOL_POSIX_WITHOUT_LINUX: the build then sees
   the system as a POSIX system without Linux's extras, as macOS and the BSDs are. Each header is
   read once, here, so what it defines only on Linux stays hidden: unnamed files (O_TMPFILE),
   names opened as what they hold (O_PATH, AT_EMPTY_PATH), file attributes seen by statx, two
   names exchanged (RENAME_EXCHANGE), read leases (F_SETLEASE), and __linux__, which marks /proc,
   the extended attribute calls and syncfs. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#undef O_TMPFILE
#undef O_PATH
#undef AT_EMPTY_PATH
#undef STATX_ATTR_APPEND
#undef RENAME_EXCHANGE
#undef F_SETLEASE
#undef __linux__
#undef __linux
#undef linux
