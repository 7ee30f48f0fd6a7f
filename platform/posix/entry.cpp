#include <signal.h>

#include "brisol.hpp"

int main(int argc, char** argv) {
    // A write refused by a file-size limit, or into a pipe whose reader has gone, is then a
    // failed write that the program reports, not the end of the process.
    ::signal(SIGXFSZ, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    return brisol::run_brisol(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
