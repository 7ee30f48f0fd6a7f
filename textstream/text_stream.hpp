// DOS text streams over binary byte sources and sinks.
//
// Reading drops every carriage return (0x0D) wherever it stands and treats a Ctrl-Z (0x1A) as the
// end of the text; writing stores a line feed (0x0A) as 0x0D 0x0A. Every other byte passes
// unchanged. The translation is done here, never by a C runtime, so a run gives the same bytes
// on every system.
//
// Usage: make a text_reader from a byte_source (a file, standard input, or memory), call
// get_char() until it returns end_of_text, then check reader_failed(). Make a text_writer from a
// byte_sink, put_char() into it, then flush_writer() and check writer_failed(). get_char() and
// put_char() are inline buffer operations; the source or sink is called once per buffer. Each
// stream holds one buffer, allocated when it is made; nothing else is allocated.
//
// Bulk work, for callers that handle many bytes at once: undelivered_bytes() shows the raw bytes
// of the reader's buffer not yet delivered, and consume_bytes() takes them; free_room() shows the
// unused part of the writer's buffer, make_room() writes the buffer out when that is too small,
// and commit_bytes() stores what was put there. A raw byte for which
// is_translated() holds must go through get_char() and put_char() instead. Both buffers have
// buffer_padding spare bytes after the window or the room, which bulk code may read or overwrite
// in fixed-size blocks; they are never delivered or written out. Those after the window are
// zeros, so a look a few bytes ahead finds no colon, line end or digit there.
#pragma once

#include <cstddef>
#include <memory>

namespace brisol {

inline constexpr int end_of_text = -1;
inline constexpr std::size_t default_buffer_size = 256 * 1024;
inline constexpr std::size_t buffer_padding = 64;

inline constexpr unsigned char carriage_return = 0x0D;
inline constexpr unsigned char line_feed = 0x0A;
inline constexpr unsigned char ctrl_z = 0x1A;

// How a writer stores a line feed.
inline constexpr unsigned char stored_line_end[] = {carriage_return, line_feed};
inline constexpr std::size_t stored_line_end_size = sizeof stored_line_end;

inline constexpr bool is_dropped_on_read(unsigned char byte) {
    return byte == carriage_return;
}

// The bytes that a reader drops or a writer expands; a run of other bytes reads and writes as
// it stands.
inline constexpr bool is_translated(unsigned char byte) {
    return is_dropped_on_read(byte) || byte == line_feed;
}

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

struct raw_window {
    const unsigned char* begin;
    const unsigned char* end;
};

struct raw_room {
    unsigned char* begin;
    unsigned char* end;
};

class text_reader {
  public:
    friend text_reader make_reader(byte_source source, std::size_t buffer_size);
    friend bool refill(text_reader& reader);
    friend bool reader_failed(const text_reader& reader);
    friend int peek_char(text_reader& reader);
    friend int get_char(text_reader& reader);
    friend raw_window undelivered_bytes(const text_reader& reader);
    friend void consume_bytes(text_reader& reader, std::size_t count);

  private:
    byte_source source_{};
    std::unique_ptr<unsigned char[]> storage_;
    unsigned char* buffer_ = nullptr;  // in storage_, aligned for the kernel's copies
    std::size_t capacity_ = 0;
    // The bytes not yet delivered: raw bytes, carriage returns still among them, cut at a Ctrl-Z.
    const unsigned char* next_ = nullptr;
    const unsigned char* limit_ = nullptr;
    bool ended_ = false;
    bool failed_ = false;
};

class text_writer {
  public:
    friend text_writer make_writer(byte_sink sink, std::size_t buffer_size);
    friend bool flush_writer(text_writer& writer);
    friend bool writer_failed(const text_writer& writer);
    friend void put_byte(text_writer& writer, unsigned char byte);
    friend raw_room free_room(text_writer& writer);
    friend bool make_room(text_writer& writer, std::size_t size);
    friend void commit_bytes(text_writer& writer, std::size_t size);

  private:
    byte_sink sink_{};
    std::unique_ptr<unsigned char[]> storage_;
    unsigned char* buffer_ = nullptr;  // in storage_, aligned for the kernel's copies
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    bool failed_ = false;
};

text_reader make_reader(byte_source source, std::size_t buffer_size = default_buffer_size);
text_writer make_writer(byte_sink sink, std::size_t buffer_size = default_buffer_size);

// Reads the next buffer from the source. Returns false once no byte is left, for good: at the end
// of the data, after a Ctrl-Z, or after a failed read.
bool refill(text_reader& reader);

inline bool reader_failed(const text_reader& reader) {
    return reader.failed_;
}

inline int peek_char(text_reader& reader) {
    for (;;) {
        while (reader.next_ != reader.limit_) {
            if (*reader.next_ != carriage_return) {
                return *reader.next_;
            }
            ++reader.next_;
        }
        if (!refill(reader)) {
            return end_of_text;
        }
    }
}

// Returns the next character 0..255, or end_of_text at the end of the text or after a failure.
inline int get_char(text_reader& reader) {
    if (reader.next_ != reader.limit_ && *reader.next_ != carriage_return) {
        return *reader.next_++;
    }
    const int c = peek_char(reader);
    if (c != end_of_text) {
        ++reader.next_;
    }
    return c;
}

// Empty when the buffer is used up: refill() then brings the next one.
inline raw_window undelivered_bytes(const text_reader& reader) {
    return raw_window{reader.next_, reader.limit_};
}

// `count` is at most the size of the window.
inline void consume_bytes(text_reader& reader, std::size_t count) {
    reader.next_ += count;
}

// Writes out the buffered bytes. Returns false if this or any earlier write failed.
bool flush_writer(text_writer& writer);

inline bool writer_failed(const text_writer& writer) {
    return writer.failed_;
}

// Stores one byte as it is, without translation.
inline void put_byte(text_writer& writer, unsigned char byte) {
    if (writer.used_ == writer.capacity_) {
        flush_writer(writer);
    }
    writer.buffer_[writer.used_++] = byte;
}

inline void put_char(text_writer& writer, int c) {
    if (c == line_feed) {
        for (const unsigned char byte : stored_line_end) {
            put_byte(writer, byte);
        }
        return;
    }
    put_byte(writer, static_cast<unsigned char>(c));
}

inline void put_text(text_writer& writer, const char* text) {
    for (; *text != '\0'; ++text) {
        put_char(writer, static_cast<unsigned char>(*text));
    }
}

// The unused part of the buffer. What is put there is stored as it is, without translation.
inline raw_room free_room(text_writer& writer) {
    return raw_room{writer.buffer_ + writer.used_, writer.buffer_ + writer.capacity_};
}

// Writes out the buffered bytes when fewer than `size` bytes are free. False when the buffer is
// smaller than that.
bool make_room(text_writer& writer, std::size_t size);

// Stores the first `size` bytes of the free room.
inline void commit_bytes(text_writer& writer, std::size_t size) {
    writer.used_ += size;
}

}  // namespace brisol
