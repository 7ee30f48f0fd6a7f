#include <signal.h>

#include "brisol.hpp"

int main(int argc, char** argv) {
    // A write refused by a file-size limit, or into a pipe whose reader has gone, is then a
    // failed write that the program reports, not the end of the process.
    ::signal(SIGXFSZ, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t given;
    ::sigprocmask(SIG_SETMASK, nullptr, &given);
    const int status =
        brisol::run_brisol(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    // The ending signals stay held from the moment a file rewritten in place takes its place
    // until the run has reported it; one that came meanwhile ends the run now, as the caller
    // asked.
    ::sigprocmask(SIG_SETMASK, &given, nullptr);
    return status;
}
