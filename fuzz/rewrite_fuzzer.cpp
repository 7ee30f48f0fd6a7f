// libFuzzer target: rewrite_checksums over memory text streams, on arbitrary bytes.
//
// The first byte picks the buffer sizes (low four bits the reader's, high four bits the
// writer's, from 1 byte up to the default), so that refills and flushes cut records at every
// position; the rest is the input. The output is compared byte for byte with the whole-text
// reference (reference_rewrite.hpp) for the chosen sizes, for large buffers (where the bulk
// path takes whole records) and for 1-byte buffers (where only the character-wise path runs).
// Then properties that need no reference:
// - every line of the output ends in CR LF, and no other carriage return appears;
// - when every record is well formed, every output record's checksum verifies (also checked on
//   well-formed records made from the input's bytes);
// - carriage returns added anywhere in the input leave the output unchanged;
// - unless the input ends inside a record, the filter gives its own output back unchanged;
// - a source that fails part way gives the output of what it delivered, and the failure shows.
// A failed check prints what differs and aborts, which libFuzzer reports as a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hexrec.hpp"
#include "memory_stream.hpp"
#include "reference_rewrite.hpp"
#include "text_stream.hpp"

namespace {

using namespace brisol;

struct buffer_sizes {
    std::size_t reader;
    std::size_t writer;
};

constexpr std::size_t size_choices[16] = {1,  2,  3,  4,  5,  6,  7,   8,
                                          10, 11, 12, 13, 17, 64, 521, default_buffer_size};
constexpr buffer_sizes one_byte_buffers{1, 1};

std::string printable(std::string_view bytes) {
    std::string shown;
    for (const char c : bytes.substr(0, 600)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown += c;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            shown += escape;
        }
    }
    return bytes.size() > 600 ? shown + "..." : shown;
}

[[noreturn]] void fail(const char* check, buffer_sizes sizes, std::string_view input) {
    std::fprintf(stderr, "check failed: %s\n  buffers: reader %zu, writer %zu\n  input: %s\n",
                 check, sizes.reader, sizes.writer, printable(input).c_str());
    std::abort();
}

void expect_equal(const char* check, buffer_sizes sizes, std::string_view input,
                  std::string_view got, std::string_view want) {
    if (got != want) {
        std::fprintf(stderr, "  got:  %s\n  want: %s\n", printable(got).c_str(),
                     printable(want).c_str());
        fail(check, sizes, input);
    }
}

struct filter_run {
    std::string output;
    bool read_failed;
};

// A source over `data` whose read fails once `fail_at` bytes have been delivered.
struct failing_source {
    std::string_view data;
    std::size_t position;
    std::size_t fail_at;
};

std::ptrdiff_t read_until_failure(void* context, unsigned char* buffer, std::size_t size) {
    auto& source = *static_cast<failing_source*>(context);
    if (source.position >= source.fail_at) {
        return -1;
    }
    const std::size_t count = std::min(size, source.fail_at - source.position);
    std::copy_n(source.data.data() + source.position, count, buffer);
    source.position += count;
    return static_cast<std::ptrdiff_t>(count);
}

filter_run run_filter(byte_source source, buffer_sizes sizes) {
    memory_sink sink;
    text_reader reader = make_reader(source, sizes.reader);
    text_writer writer = make_writer(make_memory_sink(sink), sizes.writer);
    rewrite_checksums(reader, writer);
    if (!flush_writer(writer)) {
        std::fprintf(stderr, "check failed: a memory sink reported a failed write\n");
        std::abort();
    }
    return filter_run{std::move(sink.bytes), reader_failed(reader)};
}

std::string rewrite_text(std::string_view input, buffer_sizes sizes) {
    memory_source memory{reinterpret_cast<const unsigned char*>(input.data()), input.size(), 0};
    filter_run run = run_filter(make_memory_source(memory), sizes);
    if (run.read_failed) {
        fail("a memory source reported a failed read", sizes, input);
    }
    const bool read_to_end = memory.position == input.size() ||
                             input.substr(0, memory.position).find('\x1A') != std::string::npos;
    if (!read_to_end) {
        fail("the filter stopped before the end of the text", sizes, input);
    }
    return std::move(run.output);
}

bool line_ends_are_cr_lf(std::string_view output) {
    for (std::size_t i = 0; i < output.size(); ++i) {
        const bool stray_cr =
            output[i] == '\r' && (i + 1 == output.size() || output[i + 1] != '\n');
        const bool bare_lf = output[i] == '\n' && (i == 0 || output[i - 1] != '\r');
        if (stray_cr || bare_lf) {
            return false;
        }
    }
    return output.empty() || output.ends_with("\r\n");
}

int digit(char c) {
    constexpr std::string_view digits = "0123456789ABCDEF";
    const std::size_t value = digits.find(c);
    return value == std::string_view::npos ? -1 : static_cast<int>(value);
}

// Every line is ':' then upper-case digit pairs, as many as its byte count says, adding up to 0.
bool checksums_verify(std::string_view output) {
    while (!output.empty()) {
        const std::size_t end = output.find("\r\n");
        const std::string_view line = output.substr(0, end);
        output.remove_prefix(std::min(output.size(), end + 2));
        if (line.size() < 11 || line[0] != ':' || line.size() % 2 == 0) {
            return false;
        }
        unsigned sum = 0;
        for (std::size_t i = 1; i < line.size(); i += 2) {
            const int high = digit(line[i]);
            const int low = digit(line[i + 1]);
            if (high < 0 || low < 0) {
                return false;
            }
            sum += static_cast<unsigned>(16 * high + low);
        }
        const auto count = static_cast<std::size_t>(16 * digit(line[1]) + digit(line[2]));
        if (line.size() != 11 + 2 * count || sum % 256 != 0) {
            return false;
        }
    }
    return true;
}

void append_hex(std::string& text, unsigned byte) {
    constexpr std::string_view digits = "0123456789ABCDEF";
    text += digits[(byte >> 4) & 0x0F];
    text += digits[byte & 0x0F];
}

struct made_records {
    std::string text;
    std::size_t count = 0;
};

// Records of upper-case digits, each as long as its byte count says, made from arbitrary
// bytes: old checksums mostly wrong, with assorted line ends and junk between the records.
made_records well_formed_records(std::string_view bytes) {
    constexpr std::string_view separators[8] = {"\n",          "\r\n",   "",      "\n\n",
                                                " ; note\r\n", "\xFF\n", "\t \n", "\r\r\n"};
    made_records records;
    std::string& text = records.text;
    std::size_t next = 0;
    const auto take = [&] {
        return next < bytes.size() ? static_cast<unsigned char>(bytes[next++]) : 0u;
    };
    while (next < bytes.size()) {
        const unsigned head = take();
        const unsigned count = (head & 0x1F) == 0x1F ? take() : head & 0x1F;
        text += ':';
        append_hex(text, count);
        for (unsigned field = 0; field < 3 + count + 1; ++field) {
            append_hex(text, take());
        }
        text += separators[head >> 5];
        ++records.count;
    }
    return records;
}

std::string with_carriage_returns(std::string_view text, unsigned seed) {
    std::string spread = "\r";
    for (std::size_t i = 0; i < text.size(); ++i) {
        spread += text[i];
        const std::size_t pick = (i * 131 + seed) % 11;
        if (pick < 3) {
            spread += pick == 0 ? "\r\r" : "\r";
        }
    }
    return spread;
}

void check_read_failure(std::string_view input, buffer_sizes sizes, unsigned seed) {
    const std::size_t fail_at = (seed * 7919u) % (input.size() + 1);
    const std::string_view delivered = input.substr(0, fail_at);
    failing_source source{input, 0, fail_at};
    const filter_run run = run_filter(byte_source{read_until_failure, &source}, sizes);
    expect_equal("a read failure ends the text where it happens", sizes, input, run.output,
                 reference::rewrite(delivered).output);
    if (run.read_failed != (delivered.find('\x1A') == std::string_view::npos)) {
        fail("a read failure before any Ctrl-Z shows, and only then", sizes, input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned choice = data[0];
    const buffer_sizes chosen{size_choices[choice & 0x0F], size_choices[choice >> 4]};
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    const reference::rewrite_result expected = reference::rewrite(input);
    const std::string output = rewrite_text(input, chosen);
    expect_equal("output equals the reference", chosen, input, output, expected.output);
    // Buffers that hold the whole input, so that the bulk path takes every record it can.
    const buffer_sizes large_buffers{input.size() + 1, 2 * input.size() + 16};
    expect_equal("large buffers (bulk path) agree with the reference", large_buffers, input,
                 rewrite_text(input, large_buffers), expected.output);
    expect_equal("1-byte buffers (character path) agree with the reference", one_byte_buffers,
                 input, rewrite_text(input, one_byte_buffers), expected.output);

    if (!line_ends_are_cr_lf(output)) {
        fail("every line ends in CR LF and no other CR appears", chosen, input);
    }
    if (expected.records_well_formed && !checksums_verify(output)) {
        fail("well-formed records come out with checksums that verify", chosen, input);
    }
    expect_equal("added carriage returns change nothing", chosen, input,
                 rewrite_text(with_carriage_returns(input, choice), chosen), output);
    if (!expected.ends_inside_record) {
        expect_equal("the filter gives its own output back", chosen, output,
                     rewrite_text(output, chosen), output);
    }
    check_read_failure(input, chosen, choice);

    const made_records records = well_formed_records(input);
    const std::string rewritten = rewrite_text(records.text, chosen);
    const auto lines =
        static_cast<std::size_t>(std::count(rewritten.begin(), rewritten.end(), '\n'));
    if (lines != records.count || !checksums_verify(rewritten)) {
        fail("records made well formed come out whole, with checksums that verify", chosen,
             records.text);
    }
    return 0;
}
