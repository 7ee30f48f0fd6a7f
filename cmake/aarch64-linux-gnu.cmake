# Linux on 64-bit Arm (arm64, little-endian, NEON), under qemu-aarch64.
set(brisol_cross_processor aarch64)
set(brisol_cross_triplet aarch64-linux-gnu)
set(brisol_cross_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
