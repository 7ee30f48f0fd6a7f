# Builds BRISOL.COM, a DOS program, with Debian's own GCC and binutils. -m16 makes 32-bit code
# that runs in real mode on a 386 or later (the assembler's .code16gcc); the program is in the
# tiny model: code, data, heap and stack in one 64 KiB segment. There is no C or C++ library:
# platform/dos/ holds the start-up, the few runtime functions that the compiled code calls and
# the DOS calls, and platform/dos/com.ld lays the program out as a flat .COM image.
#
# Debian's C++ headers include the 32-bit C library's headers under -m16: g++-multilib must be
# installed.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)

set(CMAKE_CXX_COMPILER g++)
set(CMAKE_ASM_COMPILER gcc)

# Nothing links without the start-up and the linker script: the compiler checks stop at objects.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Each function and object in a section of its own, so that the linker drops those never used.
# No unwind tables, no position-independent code, no guard variables for local statics, no stack
# protector: all of them would need a runtime. GCC turns no loop into a call of memset or memcpy,
# which would be the runtime's own loops calling themselves.
set(CMAKE_CXX_FLAGS_INIT "-m16 -march=i386 -mpreferred-stack-boundary=2 -ffreestanding \
-fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-pic -fno-threadsafe-statics \
-fno-stack-protector -fno-tree-loop-distribute-patterns -ffunction-sections -fdata-sections")
set(CMAKE_ASM_FLAGS_INIT "-m16")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m16 -nostdlib -static -no-pie -Wl,--build-id=none \
-Wl,--orphan-handling=error -Wl,--gc-sections")

# Small code: the program, its buffers and its stack share 64 KiB.
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "Flags of the C++ compiler for Release builds")
