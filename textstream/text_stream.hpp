// DOS text streams over binary byte sources and sinks.
//
// Reading drops every carriage return (0x0D) wherever it stands and treats a Ctrl-Z (0x1A) as the
// end of the text; writing stores a line feed (0x0A) as 0x0D 0x0A. The translation is done here,
// never by the C runtime, so a run gives the same bytes on every system.
//
// Usage: make a text_reader from a byte_source (a file, standard input, or memory), call
// get_char() until it returns end_of_text, then check reader_failed(). Make a text_writer from a
// byte_sink, put_char() into it, then flush_writer() and check writer_failed(). get_char() and
// put_char() are inline buffer operations; the source or sink is called once per buffer.
// Each stream holds one buffer, allocated when it is made; nothing else is allocated.
//
// Bulk work on whole records runs in fixed-size blocks that may reach past the last byte of
// interest: a reader's buffer has buffer_padding readable bytes after `limit`, and a writer's
// buffer buffer_padding writable bytes after `capacity`, which are never delivered or written.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace brisol {

inline constexpr int end_of_text = -1;
inline constexpr std::size_t default_buffer_size = 256 * 1024;
inline constexpr std::size_t buffer_padding = 64;

// Fills up to `size` bytes; returns the count, 0 at the end of the data, or -1 on failure.
struct byte_source {
    std::ptrdiff_t (*read)(void* context, unsigned char* buffer, std::size_t size);
    void* context;
};

// Stores all `size` bytes; returns false on failure.
struct byte_sink {
    bool (*write)(void* context, const unsigned char* data, std::size_t size);
    void* context;
};

struct text_reader {
    byte_source source;
    std::unique_ptr<unsigned char[]> storage;
    unsigned char* buffer;  // in `storage`, on a page boundary
    std::size_t capacity;
    // The bytes not yet delivered: raw bytes, carriage returns still among them, cut at a Ctrl-Z.
    const unsigned char* next;
    const unsigned char* limit;
    bool ended;
    bool failed;
};

struct text_writer {
    byte_sink sink;
    std::unique_ptr<unsigned char[]> storage;
    unsigned char* buffer;  // in `storage`, on a page boundary
    std::size_t capacity;
    std::size_t used;
    bool failed;
};

text_reader make_reader(byte_source source, std::size_t buffer_size = default_buffer_size);
text_writer make_writer(byte_sink sink, std::size_t buffer_size = default_buffer_size);

// Reads the next buffer from the source. Returns false once no byte is left, for good: at the end
// of the data, after a Ctrl-Z, or after a failed read.
bool refill(text_reader& reader);

inline bool reader_failed(const text_reader& reader) {
    return reader.failed;
}

inline int peek_char(text_reader& reader) {
    for (;;) {
        while (reader.next != reader.limit) {
            if (*reader.next != '\r') {
                return *reader.next;
            }
            ++reader.next;
        }
        if (!refill(reader)) {
            return end_of_text;
        }
    }
}

// Returns the next character 0..255, or end_of_text at the end of the text or after a failure.
inline int get_char(text_reader& reader) {
    if (reader.next != reader.limit && *reader.next != '\r') {
        return *reader.next++;
    }
    const int c = peek_char(reader);
    if (c != end_of_text) {
        ++reader.next;
    }
    return c;
}

// Writes out the buffered bytes. Returns false if this or any earlier write failed.
bool flush_writer(text_writer& writer);

inline bool writer_failed(const text_writer& writer) {
    return writer.failed;
}

inline void put_byte(text_writer& writer, unsigned char byte) {
    if (writer.used == writer.capacity) {
        flush_writer(writer);
    }
    writer.buffer[writer.used++] = byte;
}

inline void put_char(text_writer& writer, int c) {
    if (c == '\n') {
        put_byte(writer, '\r');
    }
    put_byte(writer, static_cast<unsigned char>(c));
}

inline void put_text(text_writer& writer, const char* text) {
    for (; *text != '\0'; ++text) {
        put_char(writer, static_cast<unsigned char>(*text));
    }
}

// Sources and sinks over memory, for callers that already hold the text.
struct memory_source {
    const unsigned char* data;
    std::size_t size;
    std::size_t position;
};
byte_source make_memory_source(memory_source& memory);

struct memory_sink {
    std::string bytes;
};
byte_sink make_memory_sink(memory_sink& memory);

}  // namespace brisol
