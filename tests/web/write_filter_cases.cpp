// Writes the input of every case of the record filter's table (filter_cases.hpp) to
// FOLDER/LABEL.hex, for the page's tests in a browser (page_test.mjs).
#include <fstream>
#include <iostream>
#include <string>

#include "filter_cases.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: write_filter_cases FOLDER\n";
        return 2;
    }
    for (const auto& c : brisol_test::filter_cases) {
        std::ofstream file(std::string(argv[1]) + "/" + c.label + ".hex", std::ios::binary);
        file << c.input;
        if (!file.flush()) {
            std::cerr << "write_filter_cases: cannot write " << c.label << ".hex\n";
            return 1;
        }
    }
    return 0;
}
