#include "hexrec.hpp"

#include <cstring>

#include "record_span.hpp"

namespace brisol {

namespace {

constexpr unsigned char record_start = ':';

// Characters of a record after its colon: byte count, address and type, then its data.
constexpr std::size_t span_length(unsigned char count_high, unsigned char count_low) {
    return 8 + 2 * (16 * std::size_t{digit_values[count_high]} + digit_values[count_low]);
}

// Drops everything up to and including the next colon. Returns false at the end of the text, and
// once a write has failed: an output that takes nothing more ends the run, however long the input.
bool skip_to_record(text_reader& input, const text_writer& output) {
    for (;;) {
        if (writer_failed(output)) {
            return false;
        }
        const raw_window window = undelivered_bytes(input);
        const auto available = static_cast<std::size_t>(window.end - window.begin);
        if (const void* colon = std::memchr(window.begin, record_start, available)) {
            consume_bytes(input, static_cast<std::size_t>(static_cast<const unsigned char*>(colon) -
                                                          window.begin) +
                                     1);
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

enum class bulk_end { between_records, record_left_to_character_path };

// The same record rules, straight from the reader's buffer into the writer's, for the records
// that follow one another in the buffer (the window starts after a colon), as long as a record
// stands whole in the buffer and no byte of it needs the streams' translation. It stops between
// records when the next colon is not close at hand, or before a record that the character-wise
// rules must take, which give the same bytes; nothing of that record is then consumed.
bulk_end rewrite_buffered_records(text_reader& input, text_writer& output) {
    const raw_window window = undelivered_bytes(input);
    const unsigned char* fields = window.begin;
    raw_room room = free_room(output);
    unsigned char* out = room.begin;
    bulk_end end = bulk_end::record_left_to_character_path;
    for (;;) {
        const auto available = static_cast<std::size_t>(window.end - fields);
        if (available < 2) {
            break;
        }
        const std::size_t copied = span_length(fields[0], fields[1]);
        // The reader would skip a carriage return in the old checksum and drop the next character.
        if (available < copied + 2 || is_dropped_on_read(fields[copied]) ||
            is_dropped_on_read(fields[copied + 1])) {
            break;
        }
        const std::size_t written = 1 + copied + 2 + stored_line_end_size;
        if (static_cast<std::size_t>(room.end - out) < written) {
            commit_bytes(output, static_cast<std::size_t>(out - room.begin));
            const bool fits = make_room(output, written);
            room = free_room(output);
            out = room.begin;
            if (!fits) {
                break;
            }
        }
        const copied_span span = copy_record_span(fields, out + 1, copied);
        if (span.has_translated_byte) {
            break;
        }
        const auto checksum = static_cast<unsigned char>(-span.pair_sum);
        out[0] = record_start;
        out[1 + copied] = static_cast<unsigned char>(hex_digit_char(checksum >> 4));
        out[2 + copied] = static_cast<unsigned char>(hex_digit_char(checksum));
        std::memcpy(out + 3 + copied, stored_line_end, stored_line_end_size);
        out += written;
        fields += copied + 2;
        // Between well-formed records only a line end stands. The zeros after the window are
        // never a colon.
        if (fields[0] == record_start) {
            fields += 1;
        } else if (fields[1] == record_start) {
            fields += 2;
        } else if (fields[2] == record_start) {
            fields += 3;
        } else {
            end = bulk_end::between_records;
            break;
        }
    }
    commit_bytes(output, static_cast<std::size_t>(out - room.begin));
    consume_bytes(input, static_cast<std::size_t>(fields - window.begin));
    return end;
}

}  // namespace

void rewrite_checksums(text_reader& input, text_writer& output) {
    while (skip_to_record(input, output)) {
        if (rewrite_buffered_records(input, output) == bulk_end::record_left_to_character_path) {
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
