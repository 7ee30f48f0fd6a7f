#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "case_label.hpp"
#include "filter_cases.hpp"
#include "hexrec.hpp"
#include "memory_stream.hpp"
#include "record_span.hpp"
#include "text_stream.hpp"

namespace {

using namespace brisol;
using namespace std::string_literals;
using brisol_test::case_label;
using brisol_test::filter_case;
using brisol_test::filter_cases;

// Small buffers split records across refills at every position and leave the bulk path no
// whole record to work on, so every case runs through the character-wise path too.
constexpr std::size_t buffer_sizes[] = {1, 2, 7, 64, default_buffer_size};

std::string rewrite(const std::string& text, std::size_t reader_buffer, std::size_t writer_buffer) {
    memory_source source{reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0};
    memory_sink sink;
    text_reader reader = make_reader(make_memory_source(source), reader_buffer);
    text_writer writer = make_writer(make_memory_sink(sink), writer_buffer);
    rewrite_checksums(reader, writer);
    flush_writer(writer);
    return sink.bytes;
}

class FilterTest : public testing::TestWithParam<filter_case> {};

TEST_P(FilterTest, WritesExpectedBytesWithEveryBufferSize) {
    const filter_case& c = GetParam();
    for (const std::size_t reader_buffer : buffer_sizes) {
        for (const std::size_t writer_buffer : buffer_sizes) {
            EXPECT_EQ(rewrite(c.input, reader_buffer, writer_buffer), c.expected)
                << "reader buffer " << reader_buffer << ", writer buffer " << writer_buffer;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Records, FilterTest, testing::ValuesIn(filter_cases), case_label);

// Text made of what records are made of, in proportions that give whole records of every
// length, broken ones, stray line ends and carriage returns inside records.
std::string random_hex_text(std::mt19937& random, std::size_t size) {
    static const std::string alphabet = "0123456789ABCDEF0123456789ABCDEFabcdef:::\n\n\r xyz\xFF";
    static const char* const digits = "0123456789ABCDEF";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> rare(0, 4000);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string text;
    while (text.size() < size) {
        if (rare(random) == 0) {
            text += '\x1A';
        } else if (rare(random) < 200) {
            const int data_count = rare(random) < 2000 ? 16 : byte(random);
            text += ':';
            text += digits[data_count >> 4];
            text += digits[data_count & 15];
            for (int i = 0; i < 8 + 2 * data_count; ++i) {
                text += digits[pick(random) % 16];
            }
            text += rare(random) < 2000 ? "\r\n" : "\n";
        } else {
            text += alphabet[pick(random)];
        }
    }
    return text;
}

TEST(FilterPaths, BulkAndCharacterWisePathsGiveTheSameBytes) {
    std::mt19937 random(20261222);
    for (int round = 0; round < 300; ++round) {
        const std::string text = random_hex_text(random, 1 + random() % 6000);
        ASSERT_EQ(rewrite(text, default_buffer_size, default_buffer_size), rewrite(text, 1, 1))
            << "input: " << testing::PrintToString(text);
    }
}

// The block kernel against the record rules applied by hand, on spans of every length a record
// can have, made of digits, lower-case letters, line breaks and other bytes.
TEST(RecordSpan, CopiesAndSumsLikeTheRecordRules) {
    static const std::string alphabet = "0123456789ABCDEF0123456789ABCDEFabcdefxz\0\xFF:\r\n"s;
    std::mt19937 random(20261223);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> rare(0, 9);
    for (std::size_t length = 0; length <= 8 + 2 * 255; length += 2) {
        for (int round = 0; round < 4; ++round) {
            // Some spans of upper-case digits alone, the others with anything in them.
            const std::size_t choices = rare(random) < 5 ? 16 : alphabet.size();
            std::vector<unsigned char> in(length + span_block_size);
            unsigned expected_sum = 0;
            bool expected_translated = false;
            for (std::size_t i = 0; i < length; ++i) {
                in[i] = static_cast<unsigned char>(alphabet[pick(random) % choices]);
                expected_sum +=
                    (i % 2 == 0 ? 16u : 1u) * static_cast<unsigned>(hex_digit_value(in[i]));
                expected_translated = expected_translated || in[i] == '\r' || in[i] == '\n';
            }
            for (auto* kernel : {copy_record_span, copy_record_span_bytewise}) {
                std::vector<unsigned char> out(length + span_block_size);
                const copied_span span = kernel(in.data(), out.data(), length);
                ASSERT_EQ(span.has_translated_byte, expected_translated) << "length " << length;
                if (!expected_translated) {
                    ASSERT_EQ(span.pair_sum, expected_sum % 256) << "length " << length;
                    ASSERT_TRUE(
                        std::equal(in.begin(), in.begin() + static_cast<long>(length), out.begin()))
                        << "length " << length;
                }
            }
        }
    }
}

// A carriage return or line feed makes the copy unusable wherever it stands in the span, in
// either kernel, among digits or other characters (which the vector kernel looks at more
// closely); in the bytes after the span, which the vector kernel reads too, it does not.
TEST(RecordSpan, SeesEveryLineBreakInTheSpanAndNoneAfterIt) {
    for (std::size_t length = 2; length <= 8 + 2 * 255; length += 2) {
        for (const unsigned char filler : {'7', 'a'}) {
            for (const unsigned char line_break : {carriage_return, line_feed}) {
                for (std::size_t at = 0; at < length + span_block_size; ++at) {
                    std::vector<unsigned char> in(length + span_block_size, filler);
                    in[at] = line_break;
                    for (auto* kernel : {copy_record_span, copy_record_span_bytewise}) {
                        std::vector<unsigned char> out(length + span_block_size);
                        ASSERT_EQ(kernel(in.data(), out.data(), length).has_translated_byte,
                                  at < length)
                            << "length " << length << ", filler " << filler << ", byte "
                            << int{line_break} << " at " << at;
                    }
                }
            }
        }
    }
}

#ifdef BRISOL_EXPECTED_KERNEL
// The tests above pass with either kernel; this one says which this build really has.
TEST(RecordSpan, IsTheKernelThisTargetIsBuiltWith) {
#ifdef BRISOL_BLOCK_KERNEL
    EXPECT_STREQ("vector", BRISOL_EXPECTED_KERNEL);
#else
    EXPECT_STREQ("bytewise", BRISOL_EXPECTED_KERNEL);
#endif
}
#endif

}  // namespace
