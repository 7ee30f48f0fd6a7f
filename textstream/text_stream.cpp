#include "text_stream.hpp"

#include <algorithm>
#include <cstdint>

namespace brisol {

namespace {

// Kernels copy file data to and from a buffer fastest when it starts on a page boundary.
constexpr std::size_t buffer_alignment = 4096;

std::unique_ptr<unsigned char[]> allocate_buffer(std::size_t size, unsigned char*& start) {
    // Left uninitialised: pages that are never filled cost no memory.
    auto storage = std::make_unique_for_overwrite<unsigned char[]>(size + buffer_padding +
                                                                   buffer_alignment - 1);
    const auto address = reinterpret_cast<std::uintptr_t>(storage.get());
    start = storage.get() + (-address & (buffer_alignment - 1));
    return storage;
}

}  // namespace

text_reader make_reader(byte_source source, std::size_t buffer_size) {
    text_reader reader{source, nullptr, nullptr, buffer_size, nullptr, nullptr, false, false};
    reader.storage = allocate_buffer(buffer_size, reader.buffer);
    reader.next = reader.limit = reader.buffer;
    std::memset(reader.buffer, 0, buffer_padding);
    return reader;
}

text_writer make_writer(byte_sink sink, std::size_t buffer_size) {
    text_writer writer{sink, nullptr, nullptr, buffer_size, 0, false};
    writer.storage = allocate_buffer(buffer_size, writer.buffer);
    return writer;
}

bool refill(text_reader& reader) {
    reader.next = reader.limit = reader.buffer;
    if (reader.ended) {
        return false;
    }
    const std::ptrdiff_t count =
        reader.source.read(reader.source.context, reader.buffer, reader.capacity);
    if (count <= 0) {
        reader.ended = true;
        reader.failed = count < 0;
        return false;
    }
    unsigned char* const read_end = reader.buffer + count;
    std::memset(read_end, 0, buffer_padding);
    // Ctrl-Z ends the text wherever it stands; nothing after it is ever read.
    const void* ctrl_z = std::memchr(reader.buffer, 0x1A, static_cast<std::size_t>(count));
    reader.limit = ctrl_z != nullptr ? static_cast<const unsigned char*>(ctrl_z) : read_end;
    reader.ended = ctrl_z != nullptr;
    return reader.next != reader.limit || !reader.ended;
}

bool flush_writer(text_writer& writer) {
    if (writer.used != 0 && !writer.failed) {
        writer.failed = !writer.sink.write(writer.sink.context, writer.buffer, writer.used);
    }
    writer.used = 0;
    return !writer.failed;
}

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
