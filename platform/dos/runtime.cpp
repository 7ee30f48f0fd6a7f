// What the compiled code needs of a C and C++ runtime, and no more: the memory functions that
// GCC calls for copies and fills (built with -fno-tree-loop-distribute-patterns, so these loops
// do not turn into calls of themselves), operator new and delete over a small heap in the
// program's segment, and the library's error paths, which end the program.
#include <cstddef>
#include <cstdint>
#include <new>

#include "dos.hpp"

// From com.ld: the heap lies between the BSS and the stack.
extern "C" unsigned char __heap_start[];
extern "C" unsigned char __heap_end[];

extern "C" {

void* memcpy(void* destination, const void* source, std::size_t size) {
    auto* to = static_cast<unsigned char*>(destination);
    const auto* from = static_cast<const unsigned char*>(source);
    while (size-- != 0) {
        *to++ = *from++;
    }
    return destination;
}

void* memmove(void* destination, const void* source, std::size_t size) {
    auto* to = static_cast<unsigned char*>(destination);
    const auto* from = static_cast<const unsigned char*>(source);
    if (to <= from) {
        return memcpy(destination, source, size);
    }
    while (size-- != 0) {
        to[size] = from[size];
    }
    return destination;
}

void* memset(void* destination, int value, std::size_t size) {
    auto* to = static_cast<unsigned char*>(destination);
    while (size-- != 0) {
        *to++ = static_cast<unsigned char>(value);
    }
    return destination;
}

int memcmp(const void* one, const void* other, std::size_t size) {
    const auto* a = static_cast<const unsigned char*>(one);
    const auto* b = static_cast<const unsigned char*>(other);
    for (; size != 0; --size, ++a, ++b) {
        if (*a != *b) {
            return *a < *b ? -1 : 1;
        }
    }
    return 0;
}

void* memchr(const void* bytes, int value, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (; size != 0; --size, ++p) {
        if (*p == static_cast<unsigned char>(value)) {
            return const_cast<unsigned char*>(p);
        }
    }
    return nullptr;
}

std::size_t strlen(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

}  // extern "C"

namespace {

// The heap is a row of blocks from __heap_start to __heap_end, each a header and its bytes: first
// fit, and free blocks that follow one another are merged when an allocation walks over them.
// The program allocates its stream buffers and names once per run, so the row stays short.
struct block_header {
    std::uint16_t size;  // of the whole block, header included; a multiple of 4
    std::uint16_t in_use;
};

constexpr std::size_t smallest_split = sizeof(block_header) + 16;

bool heap_ready;
std::uintptr_t heap_peak;

block_header* first_block() {
    return reinterpret_cast<block_header*>(__heap_start);
}

block_header* heap_end() {
    return reinterpret_cast<block_header*>(__heap_end);
}

block_header* next_block(block_header* block) {
    return reinterpret_cast<block_header*>(reinterpret_cast<unsigned char*>(block) + block->size);
}

// The program cannot go on: the message, and exit status 1, without a new file left behind.
template <std::size_t size>
[[noreturn]] void stop(const char (&message)[size]) {
    brisol::dos::print(message, size - 1);
    brisol::dos::stop_run();
}

[[noreturn]] void out_of_memory() {
    stop("\r\nNot enough memory\r\n");
}

void* allocate(std::size_t size) {
    if (!heap_ready) {
        first_block()->size = static_cast<std::uint16_t>(__heap_end - __heap_start);
        first_block()->in_use = 0;
        heap_ready = true;
    }
    if (size > static_cast<std::size_t>(__heap_end - __heap_start)) {
        out_of_memory();
    }
    const auto needed = static_cast<std::uint16_t>((size + sizeof(block_header) + 3) & ~3u);
    for (block_header* block = first_block(); block != heap_end(); block = next_block(block)) {
        if (block->in_use != 0) {
            continue;
        }
        for (block_header* next = next_block(block); next != heap_end() && next->in_use == 0;
             next = next_block(block)) {
            block->size = static_cast<std::uint16_t>(block->size + next->size);
        }
        if (block->size < needed) {
            continue;
        }
        if (static_cast<std::size_t>(block->size - needed) >= smallest_split) {
            auto* rest =
                reinterpret_cast<block_header*>(reinterpret_cast<unsigned char*>(block) + needed);
            rest->size = static_cast<std::uint16_t>(block->size - needed);
            rest->in_use = 0;
            block->size = needed;
        }
        block->in_use = 1;
        const auto end = reinterpret_cast<std::uintptr_t>(next_block(block));
        heap_peak = end > heap_peak ? end : heap_peak;
        return block + 1;
    }
    out_of_memory();
}

void release(void* pointer) {
    if (pointer != nullptr) {
        (static_cast<block_header*>(pointer) - 1)->in_use = 0;
    }
}

}  // namespace

namespace brisol::dos {

std::size_t heap_used_at_most() {
    return heap_peak == 0 ? 0 : heap_peak - reinterpret_cast<std::uintptr_t>(__heap_start);
}

}  // namespace brisol::dos

void* operator new(std::size_t size) {
    return allocate(size);
}

void* operator new[](std::size_t size) {
    return allocate(size);
}

void operator delete(void* pointer) noexcept {
    release(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept {
    release(pointer);
}

void operator delete[](void* pointer) noexcept {
    release(pointer);
}

void operator delete[](void* pointer, std::size_t) noexcept {
    release(pointer);
}

// Without exceptions, the library calls these where it would throw: a string or a buffer too
// large for the heap, or a position past the end of a string.
namespace std {

void __throw_bad_alloc() {
    out_of_memory();
}

void __throw_bad_array_new_length() {
    out_of_memory();
}

void __throw_length_error(const char*) {
    out_of_memory();
}

void __throw_out_of_range_fmt(const char*, ...) {
    stop("\r\nInternal error\r\n");
}

}  // namespace std
