#include "hexrec.hpp"

#include <array>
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

// The bulk path works in blocks of this many bytes, a size that maps onto vector registers.
constexpr std::size_t block_size = 16;
static_assert(block_size <= buffer_padding);

// From lane_masks.data() + block_size - n on: n bytes 0xFF, then zeros.
constexpr auto lane_masks = [] {
    std::array<unsigned char, 2 * block_size> masks{};
    for (std::size_t i = 0; i < block_size; ++i) {
        masks[i] = 0xFF;
    }
    return masks;
}();

// hex_digit_value() of every byte, for the byte count.
const auto digit_values = [] {
    std::array<unsigned char, 256> values{};
    for (int c = 0; c < 256; ++c) {
        values[static_cast<std::size_t>(c)] = static_cast<unsigned char>(hex_digit_value(c));
    }
    return values;
}();

// 0xFF if `c` lies in [low, low + count), else 0. Written as one signed comparison, with the
// range moved to start at -128, because that is the comparison vector units have.
inline unsigned char in_range(unsigned char c, unsigned char low, unsigned char count) {
    const auto moved = static_cast<signed char>(c - low - 128);
    return static_cast<unsigned char>(-(moved < static_cast<signed char>(count - 128)));
}

// Per lane and modulo 256: the sum of the digit values, the sum at even positions only, and
// 0xFF as long as every character was an upper-case hexadecimal digit.
struct block_sums {
    std::array<unsigned char, block_size> all{};
    std::array<unsigned char, block_size> even{};
    std::array<unsigned char, block_size> digits;
};

// Copies a block and adds in the characters where `mask` is 0xFF. For '0'-'9' and 'A'-'F' the
// value is the low four bits, plus 9 for a letter.
inline void add_block(const unsigned char* in, unsigned char* out, const unsigned char* mask,
                      block_sums& sums) {
    for (std::size_t k = 0; k < block_size; ++k) {
        const unsigned char c = in[k];
        const unsigned char letter = in_range(c, 'A', 6);
        const auto digit = static_cast<unsigned char>(in_range(c, '0', 10) | letter);
        const auto value = static_cast<unsigned char>(((c & 0x0F) + (letter & 9)) & mask[k]);
        sums.all[k] = static_cast<unsigned char>(sums.all[k] + value);
        sums.even[k] = static_cast<unsigned char>(sums.even[k] + (value & (k % 2 == 0 ? 0xFF : 0)));
        sums.digits[k] &= static_cast<unsigned char>(digit | ~mask[k]);
    }
    std::memcpy(out, in, block_size);
}

inline bool all_lanes_set(const std::array<unsigned char, block_size>& lanes) {
    std::uint64_t halves[2];
    std::memcpy(halves, lanes.data(), sizeof halves);
    return (halves[0] & halves[1]) == ~std::uint64_t{0};
}

// (all digits) + 15 * (even digits), modulo 256, added up in 16-bit lanes of 64-bit words: the
// even-position sums already stand alone in the low byte of each lane.
inline unsigned record_sum(const block_sums& sums) {
    constexpr std::uint64_t low_bytes = 0x00FF00FF00FF00FF;
    constexpr std::uint64_t add_lanes = 0x0001000100010001;
    std::uint64_t all[2];
    std::uint64_t even[2];
    std::memcpy(all, sums.all.data(), sizeof all);
    std::memcpy(even, sums.even.data(), sizeof even);
    const std::uint64_t lanes = (all[0] & low_bytes) + (all[0] >> 8 & low_bytes) +
                                (all[1] & low_bytes) + (all[1] >> 8 & low_bytes) +
                                15 * (even[0] + even[1]);
    return static_cast<unsigned>((lanes * add_lanes) >> 48);
}

// The same record rules over whole records that already sit in the input buffer, one after
// another, as long as a record's copied part holds nothing but upper-case hexadecimal digits
// and no carriage return stands in its old checksum: then the record is a plain run of bytes,
// copied as it is, and its sum modulo 256 is 16 * (even digits) + (odd digits), that is
// (all digits) + 15 * (even digits). `input.next` stands after a colon. Returns false, with
// `input.next` unchanged since that colon, for a record to be left to the character-wise path,
// which gives the same bytes; nothing of it is consumed or written here. Returns true, with
// `input.next` after the last record rewritten, when the next colon is not close at hand.
bool rewrite_buffered_records(text_reader& input, text_writer& output) {
    const unsigned char* fields = input.next;
    const unsigned char* const limit = input.limit;
    for (;;) {
        const auto available = static_cast<std::size_t>(limit - fields);
        if (available < 2) {
            input.next = fields;
            return false;
        }
        const std::size_t copied =
            8 + 2 * (16 * std::size_t{digit_values[fields[0]]} + digit_values[fields[1]]);
        const std::size_t written = 1 + copied + 4;
        if (available < copied + 2 || fields[copied] == '\r' || fields[copied + 1] == '\r') {
            input.next = fields;
            return false;
        }
        if (output.capacity - output.used < written) {
            flush_writer(output);
            if (output.capacity < written) {
                input.next = fields;
                return false;
            }
        }
        unsigned char* const out = output.buffer.get() + output.used;
        block_sums sums;
        sums.digits.fill(0xFF);
        std::size_t start = 0;
        for (; start + block_size <= copied; start += block_size) {
            add_block(fields + start, out + 1 + start, lane_masks.data(), sums);
        }
        if (start != copied) {
            add_block(fields + start, out + 1 + start,
                      lane_masks.data() + block_size - (copied - start), sums);
        }
        if (!all_lanes_set(sums.digits)) {
            input.next = fields;
            return false;
        }
        const auto checksum = static_cast<unsigned char>(-record_sum(sums));
        out[0] = record_start;
        out[1 + copied] = static_cast<unsigned char>(hex_digit_char(checksum >> 4));
        out[2 + copied] = static_cast<unsigned char>(hex_digit_char(checksum));
        out[3 + copied] = '\r';
        out[4 + copied] = '\n';
        output.used += written;
        // Between well-formed records only a line end stands.
        const unsigned char* const after = fields + copied + 2;
        if (limit - after < 3) {
            input.next = after;
            return true;
        }
        if (after[0] == record_start) {
            fields = after + 1;
        } else if (after[1] == record_start) {
            fields = after + 2;
        } else if (after[2] == record_start) {
            fields = after + 3;
        } else {
            input.next = after;
            return true;
        }
    }
}

}  // namespace

void rewrite_checksums(text_reader& input, text_writer& output) {
    while (skip_to_record(input)) {
        if (!rewrite_buffered_records(input, output)) {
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
