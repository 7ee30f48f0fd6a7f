// Copying a record's fields in blocks: the part of the filter that is worth vector registers,
// and the only code of the filter that uses compiler extensions: GCC's and Clang's vector types,
// which map onto the vector registers of any target that has them (SSE2 on x86-64, SIMD128 in
// WebAssembly). Elsewhere, or with BRISOL_VECTOR_KERNEL off, the byte-wise loop is the kernel.
// All of it is inline, so that the filter's loop over the records in a buffer keeps its
// constants in registers.
//
// A record's copied span (byte count, address, type and data: 8 + 2n characters after the colon)
// can be copied as one run of bytes when none of them is a byte the text streams translate.
// Its sum is then found in blocks as well: each character counts with its digit value (0 for
// anything that is not an upper-case hexadecimal digit), times 16 at even places, where the high
// digit of each pair stands.
#pragma once

#if defined(BRISOL_VECTOR_KERNEL) && (defined(__GNUC__) || defined(__clang__)) && \
    defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ &&       \
    (defined(__SSE2__) || defined(__ARM_NEON) || defined(__wasm_simd128__))
#define BRISOL_BLOCK_KERNEL 1
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hexrec.hpp"
#include "text_stream.hpp"

namespace brisol {

// Both pointers must have this many bytes less one to spare after the span: the copy may read
// and overwrite them.
inline constexpr std::size_t span_block_size = 16;

struct copied_span {
    std::uint8_t pair_sum;     // the values of the pairs in the span, modulo 256
    bool has_translated_byte;  // a carriage return or line feed stands in it: the copy is unusable
};

// hex_digit_value() of every byte.
inline constexpr auto digit_values = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(hex_digit_value(c));
    }
    return table;
}();

// Copies `length` bytes from `in` to `out` and adds up their pair values, one byte at a time in
// plain C++: the kernel where no vector one is built, and the one the vector kernel must match.
inline copied_span copy_record_span_bytewise(const unsigned char* in, unsigned char* out,
                                             std::size_t length) {
    unsigned sum = 0;
    bool translated = false;
    for (std::size_t i = 0; i < length; i += 2) {
        const unsigned char high = in[i];
        const unsigned char low = in[i + 1];
        out[i] = high;
        out[i + 1] = low;
        translated = translated || is_translated(high) || is_translated(low);
        sum += 16u * digit_values[high] + digit_values[low];
    }
    return copied_span{static_cast<std::uint8_t>(sum), translated};
}

#ifdef BRISOL_BLOCK_KERNEL

namespace span_kernel {

static_assert(span_block_size <= buffer_padding);

using byte_block = unsigned char __attribute__((vector_size(span_block_size)));
using signed_block = signed char __attribute__((vector_size(span_block_size)));
using word_block = std::uint16_t __attribute__((vector_size(span_block_size)));

inline byte_block load_block(const unsigned char* bytes) {
    byte_block block;
    std::memcpy(&block, bytes, span_block_size);
    return block;
}

inline void store_block(unsigned char* bytes, byte_block block) {
    std::memcpy(bytes, &block, span_block_size);
}

// From lane_masks.data() + span_block_size - n on: n bytes 0xFF, then zeros.
constexpr auto lane_masks = [] {
    std::array<unsigned char, 2 * span_block_size> masks{};
    for (std::size_t i = 0; i < span_block_size; ++i) {
        masks[i] = 0xFF;
    }
    return masks;
}();

// 0xFF in the first `count` lanes, 0 in the others.
inline byte_block first_lanes(std::size_t count) {
    return load_block(lane_masks.data() + span_block_size - count);
}

// 0xFF in the lanes where `c` lies in [low, low + count), else 0. Written as one signed
// comparison, with the range moved to start at -128, because that is the comparison SSE2 has.
inline byte_block in_range(byte_block c, unsigned char low, unsigned char count) {
    const auto moved = reinterpret_cast<signed_block>(c - static_cast<unsigned char>(low + 128));
    return reinterpret_cast<byte_block>(moved < static_cast<signed char>(count - 128));
}

// Per lane: the digit values of the characters seen, modulo 256, and 0xFF as long as every one
// of them was an upper-case hexadecimal digit.
struct lane_sums {
    byte_block values;
    byte_block digits;
};

// For '0'-'9' and 'A'-'F' the value is the low four bits, plus 9 for a letter; 0 for the rest.
inline void add_digit_values(byte_block c, byte_block mask, lane_sums& sums) {
    const byte_block letter = in_range(c, 'A', 6);
    const byte_block digit = in_range(c, '0', 10) | letter;
    sums.values += ((c & 0x0F) + (letter & 9)) & digit & mask;
    sums.digits &= digit | ~mask;
}

inline void copy_and_add_block(const unsigned char* in, unsigned char* out, byte_block mask,
                               lane_sums& sums) {
    const byte_block c = load_block(in);
    store_block(out, c);
    add_digit_values(c, mask, sums);
}

inline bool all_lanes_set(byte_block lanes) {
    std::uint64_t halves[2];
    std::memcpy(halves, &lanes, sizeof halves);
    return (halves[0] & halves[1]) == ~std::uint64_t{0};
}

inline bool any_lane_set(byte_block lanes) {
    std::uint64_t halves[2];
    std::memcpy(halves, &lanes, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// is_translated(), for every lane.
inline byte_block translated_bytes(byte_block c) {
    return reinterpret_cast<byte_block>(c == carriage_return) |
           reinterpret_cast<byte_block>(c == line_feed);
}

inline bool holds_translated_byte(const unsigned char* in, std::size_t length) {
    byte_block found{};
    std::size_t start = 0;
    for (; start + span_block_size <= length; start += span_block_size) {
        found |= translated_bytes(load_block(in + start));
    }
    if (start != length) {
        found |= translated_bytes(load_block(in + start)) & first_lanes(length - start);
    }
    return any_lane_set(found);
}

// The pair sum modulo 256 from the per-lane sums. Blocks start at even places, so even lanes hold
// high digits and odd lanes low ones: read as 16-bit lanes (low byte first, which the byte-order
// test above ensures), each lane gives 16 * (its low byte) + (its high byte), at most 4335, and
// the eight of them are added up by a multiplication that gathers 16-bit lanes into the top one.
inline std::uint8_t pair_sum_of(byte_block values) {
    const auto pairs = reinterpret_cast<word_block>(values);
    const word_block weighted = ((pairs & 0x00FF) << 4) + (pairs >> 8);
    std::uint64_t halves[2];
    std::memcpy(halves, &weighted, sizeof halves);
    return static_cast<std::uint8_t>(((halves[0] + halves[1]) * 0x0001000100010001) >> 48);
}

}  // namespace span_kernel

// Copies `length` bytes from `in` to `out` and adds up their pair values, a block at a time.
inline copied_span copy_record_span(const unsigned char* in, unsigned char* out,
                                    std::size_t length) {
    using namespace span_kernel;
    lane_sums sums{{}, ~byte_block{}};
    std::size_t start = 0;
    for (; start + span_block_size <= length; start += span_block_size) {
        copy_and_add_block(in + start, out + start, ~byte_block{}, sums);
    }
    if (start != length) {
        copy_and_add_block(in + start, out + start, first_lanes(length - start), sums);
    }
    // A span of upper-case digits alone, the usual case, holds no translated byte: only other
    // spans are searched for one.
    const bool translated = !all_lanes_set(sums.digits) && holds_translated_byte(in, length);
    return copied_span{pair_sum_of(sums.values), translated};
}

#else

inline copied_span copy_record_span(const unsigned char* in, unsigned char* out,
                                    std::size_t length) {
    return copy_record_span_bytewise(in, out, length);
}

#endif

}  // namespace brisol
