#include "reference_rewrite.hpp"

#include <algorithm>

namespace brisol::reference {

namespace {

constexpr std::string_view digits = "0123456789ABCDEF";

// Digit value of the character at `index`; past the end of the text, or not an upper-case
// digit, it is 0.
unsigned digit_at(std::string_view text, std::size_t index) {
    if (index >= text.size()) {
        return 0;
    }
    const std::size_t value = digits.find(text[index]);
    return value == std::string_view::npos ? 0 : static_cast<unsigned>(value);
}

bool is_digit_at(std::string_view text, std::size_t index) {
    return index < text.size() && digits.find(text[index]) != std::string_view::npos;
}

}  // namespace

std::string dos_text(std::string_view bytes) {
    std::string text(bytes.substr(0, bytes.find('\x1A')));
    std::erase(text, '\r');
    return text;
}

rewrite_result rewrite(std::string_view bytes) {
    const std::string text = dos_text(bytes);
    rewrite_result result;
    std::size_t colon = text.find(':');
    while (colon != std::string::npos) {
        const std::size_t first = colon + 1;
        const std::size_t pairs = 4 + 16 * digit_at(text, first) + digit_at(text, first + 1);
        unsigned sum = 0;
        for (std::size_t pair = 0; pair < pairs; ++pair) {
            sum += 16 * digit_at(text, first + 2 * pair) + digit_at(text, first + 2 * pair + 1);
        }
        const std::size_t end = std::min(first + 2 * pairs, text.size());
        result.output += ':';
        for (std::size_t i = first; i < end; ++i) {
            if (text[i] == '\n') {
                result.output += '\r';
            }
            result.output += text[i];
        }
        const unsigned checksum = (256 - sum % 256) % 256;
        result.output += digits[checksum / 16];
        result.output += digits[checksum % 16];
        result.output += "\r\n";

        result.ends_inside_record = result.ends_inside_record || first + 2 * pairs > text.size();
        for (std::size_t i = first; i < first + 2 * pairs + 2; ++i) {
            result.records_well_formed = result.records_well_formed && is_digit_at(text, i);
        }
        const std::size_t next = first + 2 * pairs + 2;
        colon = next < text.size() ? text.find(':', next) : std::string::npos;
    }
    return result;
}

}  // namespace brisol::reference
