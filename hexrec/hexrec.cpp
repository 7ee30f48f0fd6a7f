#include "hexrec.hpp"

#include <cstring>

namespace brisol {

namespace {

constexpr unsigned char record_start = ':';

// Drops everything up to and including the next colon. Returns false at the end of the text.
bool skip_to_record(text_reader& input) {
    for (;;) {
        const auto available = static_cast<std::size_t>(input.limit - input.next);
        if (const void* colon = std::memchr(input.next, record_start, available)) {
            input.next = static_cast<const unsigned char*>(colon) + 1;
            return true;
        }
        if (!refill(input)) {
            return false;
        }
    }
}

void rewrite_record(text_reader& input, text_writer& output) {
    put_char(output, record_start);
    std::uint16_t sum = copy_hex_pair(input, output, 0);
    std::uint16_t data_count = sum;
    for (int field = 0; field < 3; ++field) {
        sum = copy_hex_pair(input, output, sum);
    }
    for (; data_count != 0; --data_count) {
        sum = copy_hex_pair(input, output, sum);
    }
    get_char(input);
    get_char(input);
    write_hex_byte(output, static_cast<std::uint16_t>(-sum));
    put_char(output, '\n');
}

// The same record rules over a whole record that already sits in the input buffer, when no
// carriage return stands in it and no line feed in its copied part: then the record is a plain
// run of bytes, and the sum, taken modulo 256 in byte arithmetic, can be found in bulk.
bool rewrite_buffered_record(text_reader& input, text_writer& output) {
    const unsigned char* const fields = input.next;
    const auto available = static_cast<std::size_t>(input.limit - fields);
    if (available < 2) {
        return false;
    }
    const auto data_count =
        static_cast<std::size_t>(16 * hex_digit_value(fields[0]) + hex_digit_value(fields[1]));
    const std::size_t copied = 8 + 2 * data_count;
    if (available < copied + 2) {
        return false;
    }
    unsigned char sum = 0;
    unsigned char line_breaks = 0;
    for (std::size_t i = 0; i < copied; ++i) {
        const unsigned char c = fields[i];
        const unsigned char digit = static_cast<unsigned char>(c - '0');
        const unsigned char letter = static_cast<unsigned char>(c - 'A');
        const unsigned char value = digit < 10   ? digit
                                    : letter < 6 ? static_cast<unsigned char>(letter + 10)
                                                 : 0;
        sum = static_cast<unsigned char>(sum + (i % 2 == 0 ? value << 4 : value));
        line_breaks |= static_cast<unsigned char>((c == '\r') | (c == '\n'));
    }
    if (line_breaks != 0 || fields[copied] == '\r' || fields[copied + 1] == '\r') {
        return false;
    }
    put_byte(output, record_start);
    put_bytes(output, fields, copied);
    write_hex_byte(output, static_cast<std::uint16_t>(-sum));
    put_char(output, '\n');
    input.next = fields + copied + 2;
    return true;
}

}  // namespace

void rewrite_checksums(text_reader& input, text_writer& output) {
    while (skip_to_record(input)) {
        if (!rewrite_buffered_record(input, output)) {
            rewrite_record(input, output);
        }
    }
}

std::uint16_t copy_hex_pair(text_reader& input, text_writer& output, std::uint16_t sum) {
    const int high = get_char(input);
    if (high != end_of_text) {
        put_char(output, high);
    }
    const int low = get_char(input);
    if (low != end_of_text) {
        put_char(output, low);
    }
    return static_cast<std::uint16_t>(sum + 16 * hex_digit_value(high) + hex_digit_value(low));
}

void write_hex_byte(text_writer& output, std::uint16_t value) {
    put_char(output, hex_digit_char((value >> 4) & 0x0F));
    put_char(output, hex_digit_char(value & 0x0F));
}

}  // namespace brisol
