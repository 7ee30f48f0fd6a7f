#include "summary.hpp"

#include <array>
#include <cstring>

#include "hexrec.hpp"
#include "text_stream.hpp"

namespace brisol {

namespace {

constexpr unsigned char record_start = ':';

// What a character in a record's counted fields is, as bits.
enum character_class : unsigned char {
    upper_case_digit = 0,
    lower_case_digit = 1,
    other_character = 2,
    line_break = 4,  // a carriage return or a line feed: the text streams translate it
};

constexpr auto character_classes = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        table[static_cast<std::size_t>(c)] = digit                  ? upper_case_digit
                                             : c >= 'a' && c <= 'f' ? lower_case_digit
                                             : is_translated(static_cast<unsigned char>(c))
                                                 ? other_character | line_break
                                                 : other_character;
    }
    return table;
}();

unsigned char class_of(unsigned char c) {
    return character_classes[c];
}

constexpr auto digit_values = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] = static_cast<unsigned char>(hex_digit_value(c));
    }
    return table;
}();

int digit_value(unsigned char c) {
    return digit_values[c];
}

bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

// The text as a reader delivers it: the bytes before the Ctrl-Z that ends it, carriage returns
// left out; and the line being read.
struct walk {
    const unsigned char* next;
    const unsigned char* end;
    input_summary& summary;
    bool line_holds_record = false;
    bool line_holds_text = false;
    bool line_started = false;
};

int next_char(walk& w) {
    while (w.next != w.end) {
        const unsigned char c = *w.next++;
        if (!is_dropped_on_read(c)) {
            return c;
        }
    }
    return end_of_text;
}

void end_line(walk& w) {
    if (!w.line_holds_record) {
        ++w.summary.lines_without_record;
        if (!w.line_holds_text) {
            ++w.summary.blank_lines_without_record;
        }
    }
    w.line_holds_record = w.line_holds_text = w.line_started = false;
}

void count_record(walk& w, unsigned char classes, unsigned sum, int old_high, int old_low) {
    const unsigned checksum = -sum & 0xFF;
    ++w.summary.records;
    w.summary.output_size += 1 + 2 + stored_line_end_size;
    if (old_high != hex_digit_char(static_cast<int>(checksum >> 4)) ||
        old_low != hex_digit_char(static_cast<int>(checksum & 0x0F))) {
        ++w.summary.changed_checksums;
    }
    w.summary.records_with_lower_case += (classes & lower_case_digit) != 0 ? 1 : 0;
    w.summary.records_with_other_characters += (classes & other_character) != 0 ? 1 : 0;
}

// The next character of a record, end_of_text once the text has run out. A line end in a record
// ends a line that holds a record, and the record goes on on the next line.
int next_in_record(walk& w) {
    const int c = next_char(w);
    if (c == end_of_text) {
        w.summary.ends_inside_record = 1;
    } else if (c == '\n') {
        end_line(w);
        w.line_holds_record = true;
    }
    return c;
}

// Two counted characters, one at a time; returns the byte they stand for.
unsigned counted_pair(walk& w, unsigned char& classes) {
    const int high = next_in_record(w);
    const int low = next_in_record(w);
    for (const int c : {high, low}) {
        if (c != end_of_text) {
            classes |= class_of(static_cast<unsigned char>(c));
            w.summary.output_size += c == '\n' ? stored_line_end_size : 1;
        }
    }
    return static_cast<unsigned>(16 * hex_digit_value(high) + hex_digit_value(low));
}

// The record whose colon was just read, a character at a time.
void record_by_character(walk& w) {
    unsigned char classes = 0;
    const unsigned data_count = counted_pair(w, classes);
    unsigned sum = data_count;
    for (unsigned pair = 0; pair < 3 + data_count; ++pair) {
        sum += counted_pair(w, classes);
    }
    const int old_high = next_in_record(w);
    const int old_low = next_in_record(w);
    count_record(w, classes, sum, old_high, old_low);
}

// The same, straight from the bytes, for a record that stands whole before the end of the text
// and holds no byte a reader translates; false, having read nothing, for any other.
bool record_in_one_piece(walk& w) {
    const unsigned char* fields = w.next;
    const auto available = static_cast<std::size_t>(w.end - fields);
    if (available < 2) {
        return false;
    }
    const std::size_t length =
        8 + 2 * static_cast<std::size_t>(16 * digit_value(fields[0]) + digit_value(fields[1]));
    if (available < length + 2) {
        return false;
    }
    unsigned sum = 0;
    unsigned char classes = class_of(fields[length]) | class_of(fields[length + 1]);
    classes &= line_break;
    for (std::size_t i = 0; i < length; i += 2) {
        sum += static_cast<unsigned>(16 * digit_value(fields[i]) + digit_value(fields[i + 1]));
        classes |= class_of(fields[i]) | class_of(fields[i + 1]);
    }
    if ((classes & line_break) != 0) {
        return false;
    }
    count_record(w, classes, sum, fields[length], fields[length + 1]);
    w.summary.output_size += static_cast<std::uint32_t>(length);
    w.next = fields + length + 2;
    return true;
}

}  // namespace

input_summary summarize_input(const unsigned char* data, std::size_t size) {
    input_summary summary{};
    const void* ctrl_z_found = std::memchr(data, ctrl_z, size);
    const unsigned char* text_end =
        ctrl_z_found == nullptr ? data + size : static_cast<const unsigned char*>(ctrl_z_found);
    summary.text_size = static_cast<std::uint32_t>(text_end - data);
    walk w{data, text_end, summary};
    for (int c = next_char(w); c != end_of_text; c = next_char(w)) {
        if (c == record_start) {
            w.line_holds_record = true;
            if (!record_in_one_piece(w)) {
                record_by_character(w);
            }
        } else if (c == '\n') {
            end_line(w);
        } else {
            w.line_started = true;
            w.line_holds_text = w.line_holds_text || !is_blank(c);
        }
    }
    if (w.line_started && !w.line_holds_record) {
        end_line(w);
    }
    return summary;
}

}  // namespace brisol
