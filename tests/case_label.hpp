// Rows of a table of cases that carry a label: GoogleTest prints such a row as its label, and
// names the test of each row after it. Free of GoogleTest itself, for tables that programs
// other than tests read too.
#pragma once

#include <ostream>
#include <string>

namespace brisol_test {

template <typename Case>
concept labelled = requires(const Case& row) {
    std::string(row.label);
};

// GoogleTest finds it for a row of a type of brisol_test itself; a type of another namespace
// needs `using brisol_test::PrintTo;` in that namespace.
template <labelled Case>
void PrintTo(const Case& row, std::ostream* out) {
    *out << row.label;
}

struct label_of_row {
    // `info` is the ::testing::TestParamInfo of a row.
    template <typename Info>
    requires labelled<decltype(Info::param)> std::string operator()(const Info& info) const {
        return std::string(info.param.label);
    }
};

// The name generator of INSTANTIATE_TEST_SUITE_P for a table of labelled rows: each test is
// named after its row's label.
inline constexpr label_of_row case_label{};

}  // namespace brisol_test
