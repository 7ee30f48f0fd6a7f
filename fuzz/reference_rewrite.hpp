// A reference for rewrite_checksums, built to be obviously right rather than fast: the whole
// input is made into its text first (carriage returns removed, cut at the first Ctrl-Z), then
// each record is found and measured by index arithmetic over that text. It shares no code with
// the streaming filter, so the fuzz target can compare the two byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace brisol::reference {

struct rewrite_result {
    std::string output;
    // The text ended before some record's copied fields were all there.
    bool ends_inside_record = false;
    // Every record's fields and old checksum are complete upper-case hexadecimal digits.
    bool records_well_formed = true;
};

// The text a DOS text reader delivers from these bytes.
std::string dos_text(std::string_view bytes);

rewrite_result rewrite(std::string_view bytes);

}  // namespace brisol::reference
