#include "text_stream.hpp"

#include <cstdint>
#include <cstring>

namespace brisol {

namespace {

// The system copies file data to and from a large buffer fastest when it starts on a page
// boundary; a small one (as on DOS, in one 64 KiB segment) cannot spare a page for that.
std::size_t buffer_alignment(std::size_t size) {
    return size >= 64 * 1024 ? 4096 : 16;
}

std::unique_ptr<unsigned char[]> allocate_buffer(std::size_t size, unsigned char*& start) {
    const std::size_t alignment = buffer_alignment(size);
    // Left uninitialised, as new[] leaves it: pages that are never filled cost no memory.
    // (Not make_unique_for_overwrite, which older standard libraries such as libc++ 13 lack.)
    std::unique_ptr<unsigned char[]> storage(
        new unsigned char[size + buffer_padding + alignment - 1]);
    const auto address = reinterpret_cast<std::uintptr_t>(storage.get());
    start = storage.get() + (-address & (alignment - 1));
    return storage;
}

}  // namespace

text_reader make_reader(byte_source source, std::size_t buffer_size) {
    text_reader reader;
    reader.source_ = source;
    reader.capacity_ = buffer_size;
    reader.storage_ = allocate_buffer(buffer_size, reader.buffer_);
    reader.next_ = reader.limit_ = reader.buffer_;
    std::memset(reader.buffer_, 0, buffer_padding);
    return reader;
}

text_writer make_writer(byte_sink sink, std::size_t buffer_size) {
    text_writer writer;
    writer.sink_ = sink;
    writer.capacity_ = buffer_size;
    writer.storage_ = allocate_buffer(buffer_size, writer.buffer_);
    return writer;
}

bool refill(text_reader& reader) {
    reader.next_ = reader.limit_ = reader.buffer_;
    if (reader.ended_) {
        return false;
    }
    const std::ptrdiff_t count =
        reader.source_.read(reader.source_.context, reader.buffer_, reader.capacity_);
    if (count <= 0) {
        reader.ended_ = true;
        reader.failed_ = count < 0;
        return false;
    }
    // Ctrl-Z ends the text wherever it stands; nothing after it is ever read.
    auto* const found = static_cast<unsigned char*>(
        std::memchr(reader.buffer_, ctrl_z, static_cast<std::size_t>(count)));
    unsigned char* const end = found != nullptr ? found : reader.buffer_ + count;
    std::memset(end, 0, buffer_padding);
    reader.limit_ = end;
    reader.ended_ = found != nullptr;
    return reader.next_ != reader.limit_ || !reader.ended_;
}

bool flush_writer(text_writer& writer) {
    if (writer.used_ != 0 && !writer.failed_) {
        writer.failed_ = !writer.sink_.write(writer.sink_.context, writer.buffer_, writer.used_);
    }
    writer.used_ = 0;
    return !writer.failed_;
}

bool make_room(text_writer& writer, std::size_t size) {
    if (writer.capacity_ - writer.used_ < size) {
        flush_writer(writer);
    }
    return writer.capacity_ >= size;
}

}  // namespace brisol
