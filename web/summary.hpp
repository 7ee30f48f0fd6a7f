// What a run of the program does to a file, counted for the page to put in words: the input is
// read with the text streams' rules (carriage returns dropped, a Ctrl-Z ends the text) and cut
// into records by the filter's rules (hexrec.hpp): a colon, 8 + 2n characters where the byte
// count says n, then two characters of old checksum. Nothing is validated here either; the
// counts only say where the output will surprise someone who expected valid Intel HEX.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brisol {

// 32-bit fields, in this order, as the page reads them out of the program's memory.
struct input_summary {
    // Records in the output: one for each colon found between records.
    std::uint32_t records;
    // Records whose two old checksum characters differ from the new ones, or are missing.
    std::uint32_t changed_checksums;
    // Lines that no character of a record stands on, and those of them holding only blanks.
    std::uint32_t lines_without_record;
    std::uint32_t blank_lines_without_record;
    // Records with 'a' to 'f' in a counted field, and with any other character that is not an
    // upper-case digit (a line end, other text): each such character counts as 0.
    std::uint32_t records_with_lower_case;
    std::uint32_t records_with_other_characters;
    // 1 when the text ends before its last record does.
    std::uint32_t ends_inside_record;
    // The bytes before the Ctrl-Z that ends the text, or all of them.
    std::uint32_t text_size;
    // The bytes of the output: a colon, the characters copied (a line feed stored as CR LF), the
    // checksum and a CR LF for each record.
    std::uint32_t output_size;
};

input_summary summarize_input(const unsigned char* data, std::size_t size);

}  // namespace brisol
