// The DOS services the program uses: each is one `int 0x21` call, its number in AH, and
// reports failure by setting the carry flag, with the error code in AX.
//
// The program is a .COM file, so CS, DS, ES and SS all hold the one segment it lives in and a
// pointer's low 16 bits are its offset there: DS:DX, DS:SI and ES:DI take pointers as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Set at Ctrl-C, and when the user answers Abort to a critical error, which the handler in
// start.S turns into Fail: the call fails, and the run stops cleanly after it.
extern "C" volatile bool dos_stop_requested;

namespace brisol::dos {

// What a call does once it finds dos_stop_requested set: stop_run(), unless a new file is being
// copied into the old one's place (stopping.cpp).
void stop_requested_at_call();

// Ends the run at once with status 1, removing the new file of an unfinished rewrite in place.
[[noreturn]] void stop_run();

struct registers {
    std::uint16_t ax = 0;
    std::uint16_t bx = 0;
    std::uint16_t cx = 0;
    std::uint16_t dx = 0;
    std::uint16_t si = 0;
    std::uint16_t di = 0;
};

// Returns false when DOS reports an error (carry set).
inline bool call(registers& r) {
    bool carry;
    asm volatile("int $0x21"
                 : "=@ccc"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si),
                   "+D"(r.di)
                 :
                 : "memory");
    if (dos_stop_requested) {
        stop_requested_at_call();
    }
    return !carry;
}

inline std::uint16_t offset(const void* pointer) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

inline constexpr std::uint16_t error_file_not_found = 0x02;
inline constexpr std::uint16_t error_path_not_found = 0x03;
inline constexpr std::uint16_t error_file_exists = 0x50;

// File attribute bits (function 43h).
inline constexpr std::uint16_t attribute_read_only = 0x01;
inline constexpr std::uint16_t attribute_hidden = 0x02;
inline constexpr std::uint16_t attribute_system = 0x04;
inline constexpr std::uint16_t attribute_volume = 0x08;
inline constexpr std::uint16_t attribute_directory = 0x10;
inline constexpr std::uint16_t attribute_archive = 0x20;

// Device information bits (function 4400h).
inline constexpr std::uint16_t device_is_character_device = 0x80;
inline constexpr std::uint16_t device_drive_mask = 0x3F;  // of a file: its drive, 0 for A:

// DOS keeps a full name, drive and folders and terminating NUL included, in 128 bytes.
inline constexpr std::size_t name_buffer_size = 128;

// 30h: the major version in AL, the minor one in AH; here as 0x031E for 3.30.
inline std::uint16_t version() {
    registers r;
    r.ax = 0x3000;
    call(r);
    return static_cast<std::uint16_t>((r.ax & 0xFF) << 8 | r.ax >> 8);
}

// 3Dh: opens an existing file or device; mode 0 reads, 1 writes, 2 does both.
inline bool open(const char* name, std::uint8_t mode, int& handle, std::uint16_t& error) {
    registers r;
    r.ax = static_cast<std::uint16_t>(0x3D00 | mode);
    r.dx = offset(name);
    const bool ok = call(r);
    handle = ok ? r.ax : -1;
    error = ok ? 0 : r.ax;
    return ok;
}

inline bool open(const char* name, std::uint8_t mode, int& handle) {
    std::uint16_t error = 0;
    return open(name, mode, handle, error);
}

// 3Ch: creates a file, or empties the one of that name.
inline bool create(const char* name, int& handle) {
    registers r;
    r.ax = 0x3C00;
    r.dx = offset(name);
    const bool ok = call(r);
    handle = ok ? r.ax : -1;
    return ok;
}

// 5Bh: creates a file that does not exist yet, with `attributes`; fails with error_file_exists if
// one does.
inline bool create_new(const char* name, std::uint16_t attributes, int& handle,
                       std::uint16_t& error) {
    registers r;
    r.ax = 0x5B00;
    r.cx = attributes;
    r.dx = offset(name);
    const bool ok = call(r);
    handle = ok ? r.ax : -1;
    error = ok ? 0 : r.ax;
    return ok;
}

// 3Eh.
inline bool close(int handle) {
    registers r;
    r.ax = 0x3E00;
    r.bx = static_cast<std::uint16_t>(handle);
    return call(r);
}

// 3Fh: the count read, 0 at the end of a file, or -1.
inline long read(int handle, void* buffer, std::uint16_t size) {
    registers r;
    r.ax = 0x3F00;
    r.bx = static_cast<std::uint16_t>(handle);
    r.cx = size;
    r.dx = offset(buffer);
    return call(r) ? r.ax : -1;
}

// 40h: the count stored in `written`. On a full disk DOS stores fewer bytes than asked without
// reporting an error. A count of 0 would cut the file at its position: never pass one.
inline bool write(int handle, const void* data, std::uint16_t size, std::uint16_t& written) {
    registers r;
    r.ax = 0x4000;
    r.bx = static_cast<std::uint16_t>(handle);
    r.cx = size;
    r.dx = offset(data);
    const bool ok = call(r);
    written = ok ? r.ax : 0;
    return ok;
}

// 40h with a count of 0: the file ends at its position.
inline bool truncate(int handle) {
    registers r;
    r.ax = 0x4000;
    r.bx = static_cast<std::uint16_t>(handle);
    return call(r);
}

// 41h: a read-only file is not deleted.
inline bool remove(const char* name) {
    registers r;
    r.ax = 0x4100;
    r.dx = offset(name);
    return call(r);
}

// 56h: renames within one drive; fails if `to` exists.
inline bool rename(const char* from, const char* to) {
    registers r;
    r.ax = 0x5600;
    r.dx = offset(from);
    r.di = offset(to);
    return call(r);
}

// 4300h and 4301h.
inline bool get_attributes(const char* name, std::uint16_t& attributes) {
    registers r;
    r.ax = 0x4300;
    r.dx = offset(name);
    const bool ok = call(r);
    attributes = r.cx;
    return ok;
}

inline bool set_attributes(const char* name, std::uint16_t attributes) {
    registers r;
    r.ax = 0x4301;
    r.cx = attributes;
    r.dx = offset(name);
    return call(r);
}

// 4400h: what a handle is open on.
inline bool device_information(int handle, std::uint16_t& information) {
    registers r;
    r.ax = 0x4400;
    r.bx = static_cast<std::uint16_t>(handle);
    const bool ok = call(r);
    information = r.dx;
    return ok;
}

// 42h: moves a file's position, from its start (0), the position (1) or its end (2); gives the
// new position.
inline bool seek(int handle, std::uint8_t origin, std::int32_t distance, std::uint32_t& position) {
    registers r;
    r.ax = static_cast<std::uint16_t>(0x4200 | origin);
    r.bx = static_cast<std::uint16_t>(handle);
    r.cx = static_cast<std::uint16_t>(static_cast<std::uint32_t>(distance) >> 16);
    r.dx = static_cast<std::uint16_t>(distance);
    const bool ok = call(r);
    position = static_cast<std::uint32_t>(r.dx) << 16 | r.ax;
    return ok;
}

// 68h (DOS 3.3): writes out what DOS holds of a file and brings its directory entry up to date,
// so that another handle on the file sees its size.
inline bool commit(int handle) {
    registers r;
    r.ax = 0x6800;
    r.bx = static_cast<std::uint16_t>(handle);
    return call(r);
}

// 36h: the free space of a drive (1 for A:), in clusters, and the bytes of a cluster.
inline bool free_space(std::uint8_t drive, std::uint32_t& free_clusters,
                       std::uint32_t& cluster_bytes) {
    registers r;
    r.ax = 0x3600;
    r.dx = drive;
    call(r);
    free_clusters = r.bx;
    cluster_bytes = static_cast<std::uint32_t>(r.ax) * r.cx;
    return r.ax != 0xFFFF;
}

// 2Ch: hundredths of a second and seconds in DX; a seed for names that must not exist yet.
inline std::uint16_t clock_ticks() {
    registers r;
    r.ax = 0x2C00;
    call(r);
    return static_cast<std::uint16_t>(r.dx ^ r.cx << 5);
}

// 4Ch: ends the program with its exit status, which a batch file sees as ERRORLEVEL. DOS
// closes every file still open.
[[noreturn]] inline void exit(std::uint8_t status) {
    asm volatile("int $0x21" : : "a"(static_cast<std::uint16_t>(0x4C00 | status)));
    __builtin_unreachable();
}

// 40h on handle 1, for the few texts written before or after the program's own streams.
inline void print(const char* text, std::size_t size) {
    std::uint16_t written = 0;
    if (size != 0) {
        write(1, text, static_cast<std::uint16_t>(size), written);
    }
}

// A byte of another segment, such as the environment's.
inline std::uint8_t far_byte(std::uint16_t segment, std::uint16_t at) {
    std::uint8_t value;
    asm volatile("mov %w1, %%fs\n\tmovb %%fs:(%w2), %0"
                 : "=q"(value)
                 : "r"(segment), "b"(at)
                 : "memory");
    return value;
}

// names.cpp: the last name of a command tail that DOS may have cut short (entry.cpp). That name
// opens nothing: make_file_name() gives it no native form.
void refuse_cut_name(const std::string& typed);

// runtime.cpp: the most of the heap that was in use at once, in bytes.
std::size_t heap_used_at_most();

}  // namespace brisol::dos
