# Linux on IBM Z (s390x, big-endian, no vector kernel), under qemu-s390x.
set(brisol_cross_processor s390x)
set(brisol_cross_triplet s390x-linux-gnu)
set(brisol_cross_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
