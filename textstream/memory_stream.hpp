// Byte sources and sinks over memory, for callers that already hold the text: the tests, the
// benchmark and the fuzz target.
#pragma once

#include <cstddef>
#include <string>

#include "text_stream.hpp"

namespace brisol {

struct memory_source {
    const unsigned char* data;
    std::size_t size;
    std::size_t position;
};
byte_source make_memory_source(memory_source& memory);

struct memory_sink {
    std::string bytes;
};
byte_sink make_memory_sink(memory_sink& memory);

}  // namespace brisol
