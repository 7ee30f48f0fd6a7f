// Throughput of the record filter over text held in memory, for the shapes of input it meets:
// well-formed records with LF or CR LF line ends, the same records in lower case or with junk
// in their data, text that is mostly not records, and the longest records. Before timing, each
// input is also run through a one-byte reader buffer, which leaves the bulk path nothing to do, and
// the two outputs must agree.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "hexrec.hpp"
#include "memory_stream.hpp"
#include "text_stream.hpp"

namespace {

using namespace brisol;

constexpr std::size_t input_size = 4 << 20;

// Intel HEX data records of `data_bytes` bytes each, checksums left wrong, until `size` bytes.
std::string records(std::size_t data_bytes, const char* line_end, std::size_t size) {
    std::mt19937 random(data_bytes);
    std::string text;
    std::uint16_t address = 0;
    char field[16];
    while (text.size() < size) {
        std::snprintf(field, sizeof field, ":%02zX%04X00", data_bytes, address);
        text += field;
        for (std::size_t i = 0; i < data_bytes; ++i) {
            std::snprintf(field, sizeof field, "%02X", static_cast<unsigned>(random() & 0xFF));
            text += field;
        }
        text += "00";
        text += line_end;
        address = static_cast<std::uint16_t>(address + data_bytes);
    }
    return text;
}

// Records of 16 bytes, each after three lines of comment and a blank line.
std::string junk_heavy(std::size_t size) {
    const std::string record_lines = records(16, "\n", size / 4);
    std::string text;
    std::size_t line_start = 0;
    while (line_start < record_lines.size()) {
        const std::size_t line_end = record_lines.find('\n', line_start) + 1;
        text += "# build log: flashing sector, verify pending, see notes\n";
        text += "   trailing text that looks like data: 0123456789ABCDEF\n";
        text += "; another comment line with no record on it at all\n\n";
        text.append(record_lines, line_start, line_end - line_start);
        line_start = line_end;
    }
    return text;
}

// Counts what it is given and keeps nothing, so that only the filter is timed.
bool discard(void* context, const unsigned char*, std::size_t size) {
    *static_cast<std::size_t*>(context) += size;
    return true;
}

void rewrite_into(const std::string& text, std::size_t reader_buffer, byte_sink sink) {
    memory_source source{reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0};
    text_reader reader = make_reader(make_memory_source(source), reader_buffer);
    text_writer writer = make_writer(sink);
    rewrite_checksums(reader, writer);
    flush_writer(writer);
}

bool paths_agree(const std::string& text) {
    memory_sink bulk;
    memory_sink character_wise;
    rewrite_into(text, default_buffer_size, make_memory_sink(bulk));
    rewrite_into(text, 1, make_memory_sink(character_wise));
    return bulk.bytes == character_wise.bytes && !bulk.bytes.empty();
}

void rewrite(benchmark::State& state, const std::string& text) {
    if (!paths_agree(text)) {
        state.SkipWithError("bulk and character-wise paths disagree");
        return;
    }
    std::size_t written = 0;
    for (auto _ : state) {
        rewrite_into(text, default_buffer_size, byte_sink{discard, &written});
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void records_lf(benchmark::State& state) {
    static const std::string text = records(16, "\n", input_size);
    rewrite(state, text);
}

void records_crlf(benchmark::State& state) {
    static const std::string text = records(16, "\r\n", input_size);
    rewrite(state, text);
}

// Every letter in lower case, which counts as 0 and leaves the records' lengths as they are.
std::string lower_case(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// A blank and an x in place of the first data byte of every record.
std::string junk_inside_records(std::string text) {
    for (std::size_t colon = text.find(':'); colon != std::string::npos;
         colon = text.find(':', colon + 1)) {
        text.replace(colon + 9, 2, " x");
    }
    return text;
}

void records_lower_case(benchmark::State& state) {
    static const std::string text = lower_case(records(16, "\n", input_size));
    rewrite(state, text);
}

void records_with_junk_inside(benchmark::State& state) {
    static const std::string text = junk_inside_records(records(16, "\n", input_size));
    rewrite(state, text);
}

void junk_heavy_text(benchmark::State& state) {
    static const std::string text = junk_heavy(input_size);
    rewrite(state, text);
}

void records_255_bytes(benchmark::State& state) {
    static const std::string text = records(255, "\r\n", input_size);
    rewrite(state, text);
}

BENCHMARK(records_lf);
BENCHMARK(records_crlf);
BENCHMARK(records_lower_case);
BENCHMARK(records_with_junk_inside);
BENCHMARK(junk_heavy_text);
BENCHMARK(records_255_bytes);

}  // namespace
