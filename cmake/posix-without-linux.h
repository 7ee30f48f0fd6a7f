/* Included before everything else in a build with BRISOL_POSIX_WITHOUT_LINUX: the build then sees
   the system as a POSIX system without Linux's extras, as macOS and the BSDs are. fcntl.h is
   read once, here, so its O_TMPFILE and O_PATH stay hidden. */
#include <fcntl.h>
#undef O_TMPFILE
#undef O_PATH
#undef __linux__
#undef __linux
#undef linux
