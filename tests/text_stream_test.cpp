#include <gtest/gtest.h>

#include <string>

#include "memory_stream.hpp"
#include "text_stream.hpp"

namespace {

using namespace brisol;

constexpr std::size_t buffer_sizes[] = {1, 3, default_buffer_size};

std::string read_all(text_reader& reader) {
    std::string text;
    for (int c = get_char(reader); c != end_of_text; c = get_char(reader)) {
        text += static_cast<char>(c);
    }
    return text;
}

std::string read_text(const std::string& bytes, std::size_t buffer_size) {
    memory_source source{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
    text_reader reader = make_reader(make_memory_source(source), buffer_size);
    return read_all(reader);
}

struct reading_case {
    const char* name;
    std::string bytes;
    std::string text;
};

const reading_case reading_cases[] = {
    {"carriage_returns_dropped_anywhere", "\ra\rb\r\r\nc\r", "ab\nc"},
    {"only_carriage_returns", "\r\r\r", ""},
    {"ctrl_z_last_byte", "line\n\x1A", "line\n"},
    {"ctrl_z_ends_text",
     "ab\x1A"
     "cd\x1A"
     "ef",
     "ab"},
    {"ctrl_z_first_byte",
     "\x1A"
     "abc",
     ""},
    {"byte_ff_and_zero_are_characters", std::string("\xFF\0\xFF", 3), std::string("\xFF\0\xFF", 3)},
};

void PrintTo(const reading_case& c, std::ostream* out) {
    *out << c.name;
}

class ReadingTest : public testing::TestWithParam<reading_case> {};

TEST_P(ReadingTest, DeliversText) {
    for (const std::size_t size : buffer_sizes) {
        EXPECT_EQ(read_text(GetParam().bytes, size), GetParam().text) << "buffer " << size;
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, ReadingTest, testing::ValuesIn(reading_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reading, EndStaysEndAndPeekDoesNotConsume) {
    const std::string bytes = "\rx\x1Ay";
    memory_source source{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
    text_reader reader = make_reader(make_memory_source(source), 1);
    EXPECT_EQ(peek_char(reader), 'x');
    EXPECT_EQ(get_char(reader), 'x');
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(peek_char(reader), end_of_text);
        EXPECT_EQ(get_char(reader), end_of_text);
    }
    EXPECT_FALSE(reader_failed(reader));
}

// Delivers its bytes in chunks, then fails.
struct failing_source {
    std::string bytes;
    std::size_t position;
};

std::ptrdiff_t read_then_fail(void* context, unsigned char* buffer, std::size_t size) {
    auto& source = *static_cast<failing_source*>(context);
    if (source.position == source.bytes.size()) {
        return -1;
    }
    const std::size_t count = std::min(size, source.bytes.size() - source.position);
    source.bytes.copy(reinterpret_cast<char*>(buffer), count, source.position);
    source.position += count;
    return static_cast<std::ptrdiff_t>(count);
}

TEST(Reading, FailedReadEndsTextAndIsReported) {
    failing_source source{"abc\r\n", 0};
    text_reader reader = make_reader(byte_source{read_then_fail, &source}, 2);
    EXPECT_EQ(read_all(reader), "abc\n");
    EXPECT_TRUE(reader_failed(reader));
}

std::string write_text(const std::string& text, std::size_t buffer_size) {
    memory_sink sink;
    text_writer writer = make_writer(make_memory_sink(sink), buffer_size);
    for (const char c : text) {
        put_char(writer, static_cast<unsigned char>(c));
    }
    EXPECT_TRUE(flush_writer(writer));
    return sink.bytes;
}

TEST(Writing, LineFeedStoredAsCrLfAndNothingElseChanged) {
    const std::string text = std::string("\n\na\rb\x1A\xFF\0\n", 9);
    for (const std::size_t size : buffer_sizes) {
        EXPECT_EQ(write_text(text, size), std::string("\r\n\r\na\rb\x1A\xFF\0\r\n", 12))
            << "buffer " << size;
    }
}

// Accepts `room` bytes, then fails every write.
struct full_sink {
    std::size_t room;
    std::string bytes;
};

bool write_until_full(void* context, const unsigned char* data, std::size_t size) {
    auto& sink = *static_cast<full_sink*>(context);
    if (size > sink.room) {
        return false;
    }
    sink.room -= size;
    sink.bytes.append(reinterpret_cast<const char*>(data), size);
    return true;
}

TEST(Writing, FailedWriteIsReportedAtFlushAndStaysReported) {
    full_sink sink{5, ""};
    text_writer writer = make_writer(byte_sink{write_until_full, &sink}, 4);
    put_text(writer, "abcdefghij");
    EXPECT_TRUE(writer_failed(writer));
    EXPECT_FALSE(flush_writer(writer));
    sink.room = 100;
    put_text(writer, "kl");
    EXPECT_FALSE(flush_writer(writer));
    EXPECT_EQ(sink.bytes, "abcd");
}

}  // namespace
