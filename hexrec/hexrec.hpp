// Intel HEX checksum rewriting.
//
// rewrite_checksums() copies every record of an input text to an output text, each record's
// fields unchanged, its old checksum replaced by the one computed from its bytes, and a line
// end after it; everything outside records is dropped. A record starts at a colon, and its byte
// count alone decides its length: 1 + 2 + 6 + 2n characters are copied and 2 more are dropped as
// the old checksum. Nothing is validated: a character that is not an upper-case hexadecimal
// digit counts as 0. The functions below it are the record rules, character by character; the
// filter also takes whole records out of the reader's buffer in blocks (record_span.hpp), with
// the same result.
//
// The filter reads the input to its end, or until a write to the output has failed: it then stops
// before the next record, or the next buffer of text between records, so that an endless input
// into an output that takes nothing more ends at once.
#pragma once

#include <cstdint>

#include "text_stream.hpp"

namespace brisol {

void rewrite_checksums(text_reader& input, text_writer& output);

// Copies two characters and returns `sum` plus the byte they stand for, modulo 65,536.
std::uint16_t copy_hex_pair(text_reader& input, text_writer& output, std::uint16_t sum);

// Value 0..15 of '0'-'9' and 'A'-'F'; every other character, end_of_text included, is 0.
inline constexpr int hex_digit_value(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 0;
}

// Upper-case digit for a value 0..15.
inline constexpr char hex_digit_char(int value) {
    return "0123456789ABCDEF"[value & 0x0F];
}

// Writes the low 8 bits of `value` as two upper-case digits, high digit first.
void write_hex_byte(text_writer& output, std::uint16_t value);

}  // namespace brisol
