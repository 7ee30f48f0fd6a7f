#include "hexrec.hpp"

#include <array>
#include <bit>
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
const std::array<unsigned char, 256>& digit_values() {
    static const auto values = [] {
        std::array<unsigned char, 256> table{};
        for (int c = 0; c < 256; ++c) {
            table[static_cast<std::size_t>(c)] = static_cast<unsigned char>(hex_digit_value(c));
        }
        return table;
    }();
    return values;
}

// Sixteen bytes handled as one value, which GCC and Clang map onto vector registers and
// instructions of any target (SSE2 on x86-64).
using byte_block = unsigned char __attribute__((vector_size(block_size)));
using signed_block = signed char __attribute__((vector_size(block_size)));
using word_block = std::uint16_t __attribute__((vector_size(block_size)));

inline byte_block load_block(const unsigned char* bytes) {
    byte_block block;
    std::memcpy(&block, bytes, block_size);
    return block;
}

// 0xFF in the lanes where `c` lies in [low, low + count), else 0. Written as one signed
// comparison, with the range moved to start at -128, because that is the comparison SSE2 has.
inline byte_block in_range(byte_block c, unsigned char low, unsigned char count) {
    const auto moved = reinterpret_cast<signed_block>(c - static_cast<unsigned char>(low + 128));
    return reinterpret_cast<byte_block>(moved < static_cast<signed char>(count - 128));
}

// Per lane and modulo 256, the sum of the digit values; 0xFF as long as every character was an
// upper-case hexadecimal digit.
struct block_sums {
    byte_block values;
    byte_block digits;
};

// Copies a block and adds in the characters where `mask` is 0xFF. For '0'-'9' and 'A'-'F' the
// value is the low four bits, plus 9 for a letter.
inline void add_block(const unsigned char* in, unsigned char* out, byte_block mask,
                      block_sums& sums) {
    const byte_block c = load_block(in);
    std::memcpy(out, &c, block_size);
    const byte_block letter = in_range(c, 'A', 6);
    const byte_block digit = in_range(c, '0', 10) | letter;
    sums.values += ((c & 0x0F) + (letter & 9)) & mask;
    sums.digits &= digit | ~mask;
}

inline bool all_lanes_set(byte_block lanes) {
    std::uint64_t halves[2];
    std::memcpy(halves, &lanes, sizeof halves);
    return (halves[0] & halves[1]) == ~std::uint64_t{0};
}

// The record's sum modulo 256 from the per-lane sums. Blocks start at even positions, so even
// lanes hold high digits and odd lanes low ones: read as 16-bit lanes (low byte first), each
// lane gives 16 * (its low byte) + (its high byte), at most 4335, and the eight of them are
// added up by a multiplication that gathers 16-bit lanes into the top one.
inline unsigned record_sum(byte_block values) {
    static_assert(std::endian::native == std::endian::little);
    const auto pairs = reinterpret_cast<word_block>(values);
    const word_block weighted = ((pairs & 0x00FF) << 4) + (pairs >> 8);
    std::uint64_t halves[2];
    std::memcpy(halves, &weighted, sizeof halves);
    return static_cast<unsigned>(((halves[0] + halves[1]) * 0x0001000100010001) >> 48);
}

// The same record rules over whole records that already sit in the input buffer, one after
// another, as long as a record's copied part holds nothing but upper-case hexadecimal digits
// and no carriage return stands in its old checksum: then the record is a plain run of bytes,
// copied as it is, and its sum can be found in blocks. `input.next` stands after a colon.
// Returns false, with `input.next` at the fields after the last colon, for a record to be left
// to the character-wise path, which gives the same bytes; nothing of that record has been
// consumed or written. Returns true, with `input.next` after the last record rewritten, when
// the next colon is not close at hand.
bool rewrite_buffered_records(text_reader& input, text_writer& output) {
    const std::array<unsigned char, 256>& values = digit_values();
    const unsigned char* fields = input.next;
    const unsigned char* const limit = input.limit;
    for (;;) {
        const auto available = static_cast<std::size_t>(limit - fields);
        if (available < 2) {
            input.next = fields;
            return false;
        }
        const std::size_t copied =
            8 + 2 * (16 * std::size_t{values[fields[0]]} + values[fields[1]]);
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
        unsigned char* const out = output.buffer + output.used;
        block_sums sums{{}, ~byte_block{}};
        std::size_t start = 0;
        for (; start + block_size <= copied; start += block_size) {
            add_block(fields + start, out + 1 + start, ~byte_block{}, sums);
        }
        if (start != copied) {
            add_block(fields + start, out + 1 + start,
                      load_block(lane_masks.data() + block_size - (copied - start)), sums);
        }
        if (!all_lanes_set(sums.digits)) {
            input.next = fields;
            return false;
        }
        const auto checksum = static_cast<unsigned char>(-record_sum(sums.values));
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
