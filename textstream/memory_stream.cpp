#include "memory_stream.hpp"

#include <algorithm>
#include <cstring>

namespace brisol {

namespace {

std::ptrdiff_t read_memory(void* context, unsigned char* buffer, std::size_t size) {
    auto& memory = *static_cast<memory_source*>(context);
    const std::size_t count = std::min(size, memory.size - memory.position);
    if (count != 0) {
        std::memcpy(buffer, memory.data + memory.position, count);
    }
    memory.position += count;
    return static_cast<std::ptrdiff_t>(count);
}

bool write_memory(void* context, const unsigned char* data, std::size_t size) {
    static_cast<memory_sink*>(context)->bytes.append(reinterpret_cast<const char*>(data), size);
    return true;
}

}  // namespace

byte_source make_memory_source(memory_source& memory) {
    return byte_source{read_memory, &memory};
}

byte_sink make_memory_sink(memory_sink& memory) {
    return byte_sink{write_memory, &memory};
}

}  // namespace brisol
