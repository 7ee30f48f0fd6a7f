// Inputs of the record filter and the bytes it must make of them, written out by hand. The
// filter's own tests run them with every buffer size, the DOS tests through BRISOL.COM.
#pragma once

#include <string>

#include "case_label.hpp"

namespace brisol_test {

struct filter_case {
    const char* label;
    std::string input;
    std::string expected;
};

// Records of 16 bytes of one digit d: their checksum is F0 less 10 times d.
inline std::string records_across_buffers(bool rewritten) {
    static const char* const digits = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 400; ++i) {
        const int d = i % 16;
        text += ":10000000" + std::string(32, digits[d]);
        if (rewritten) {
            text += std::string{digits[15 - d], '0'} + "\r\n";
        } else {
            text += i % 3 == 0 ? "zz\r\n" : "zz\n";
        }
    }
    return text;
}

inline const filter_case filter_cases[] = {
    {"end_of_file_record", ":00000001FF\n", ":00000001FF\r\n"},
    {"data_record", ":04010000214601C3xx\n", ":04010000214601C3D0\r\n"},
    {"lower_case_digits_count_zero", ":0401000021460ac3xx\n", ":0401000021460ac391\r\n"},
    {"sum_multiple_of_256", ":01000000FF80\n", ":01000000FF00\r\n"},
    {"wrong_checksum_replaced", ":0000000100\n", ":00000001FF\r\n"},
    {"crlf_line_end", ":0000000100\r\n", ":00000001FF\r\n"},
    {"carriage_returns_inside_record", ":00\r0000\r\r01FF\n", ":00000001FF\r\n"},
    {"empty_input", "", ""},
    {"no_record", "no records here\r\njust text\n", ""},
    {"text_around_records", "# build 17\n\n:00000001FF   \r\ncomment\n\n:0000000000\ntrailer",
     ":00000001FF\r\n:0000000000\r\n"},
    {"back_to_back", ":00000001FF:00000001FF", ":00000001FF\r\n:00000001FF\r\n"},
    {"shorter_than_byte_count", ":030000000102\n:00000001FF\n", ":030000000102\r\n:FA\r\n"},
    {"longer_than_byte_count", ":0200000001020304\n", ":020000000102FB\r\n"},
    {"without_checksum", ":00000001\n:00000001FF\n", ":00000001FF\r\n"},
    {"lower_case_byte_count", ":1a000000" + std::string(32, '1') + "xx" + std::string(20, '2'),
     ":1a000000" + std::string(32, '1') + "E0\r\n"},
    {"byte_ff_is_a_character", "\xFF:01000000\xFF\xFFxx\xFF\n",
     ":01000000\xFF\xFF"
     "FF\r\n"},
    {"largest_record", ":FFFFFFFF" + std::string(510, 'F') + "xx\n",
     ":FFFFFFFF" + std::string(510, 'F') + "03\r\n"},
    {"ctrl_z_last_byte", ":00000001FF\n\x1A", ":00000001FF\r\n"},
    {"ctrl_z_ends_text", ":00000001FF\n\x1A:00000001FF\n", ":00000001FF\r\n"},
    {"ctrl_z_inside_record",
     ":0100\x1A"
     "000055xx\n",
     ":0100FF\r\n"},
    {"end_inside_byte_count", ":1", ":1F0\r\n"},
    {"end_after_byte_count", ":10", ":10F0\r\n"},
    {"end_inside_data", ":02000000AB", ":02000000AB53\r\n"},
    {"end_inside_old_checksum", ":00000001F", ":00000001FF\r\n"},
    // The carriage return is skipped, so the old checksum is "F:" and the second record is lost.
    {"carriage_return_inside_old_checksum", ":00000001F\r:00000001FF\n", ":00000001FF\r\n"},
    {"line_feed_inside_record", ":01000000\n5x\n", ":01000000\r\n5FA\r\n"},
    {"zero_byte_and_junk_count_zero", std::string(":03000000 \0x1FFyy\n", 18),
     std::string(":03000000 \0x1FFFD\r\n", 19)},
    // Longer than the DOS build's 4 KiB buffers: records cut by a refill, in both line ends.
    {"records_across_buffers", records_across_buffers(false), records_across_buffers(true)},
};

}  // namespace brisol_test
