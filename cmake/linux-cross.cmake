# Cross-compiles for Linux on another processor with clang, against Debian's cross libraries
# (libc6-dev-ARCH-cross, libstdc++-12-dev-ARCH-cross) and linked by binutils-TRIPLET, and runs the
# programs under qemu-user with those libraries. Clang rather than the cross g++ packages, which
# conflict with g++-multilib. Included by a file per target that sets brisol_cross_processor,
# brisol_cross_triplet and brisol_cross_qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${brisol_cross_processor})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${brisol_cross_triplet})
set(CMAKE_CXX_COMPILER_TARGET ${brisol_cross_triplet})

set(brisol_cross_root /usr/${brisol_cross_triplet})
set(CMAKE_FIND_ROOT_PATH ${brisol_cross_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# By its whole name, which the tests' runner passes to execv. -L: the dynamic loader and the
# libraries come from the cross packages' folder.
find_program(BRISOL_QEMU ${brisol_cross_qemu} NO_CMAKE_FIND_ROOT_PATH)
if(NOT BRISOL_QEMU)
    set(BRISOL_QEMU ${brisol_cross_qemu})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${BRISOL_QEMU} -L ${brisol_cross_root})
