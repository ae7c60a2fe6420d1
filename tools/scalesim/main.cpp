// scale-sim: a simulated weighing module on a pseudo-terminal, for trying the station by hand.
// Prints the slave's name relative to /dev (for example pts/3, ready for --port pts/3) and
// serves until SIGINT or SIGTERM.
#include "simulated_module.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

void usage() {
    std::cerr << "usage: scale-sim [--weight GRAMS] [--unstable] [--len13] [--paced]\n"
                 "                 [--fault error:CODE|silence|chunked|extra|badcrc|trickle]\n";
}

bool parseFault(const std::string& text, scalesim::FaultSpec& fault) {
    using scalesim::Fault;
    if (text.rfind("error", 0) == 0) {
        fault.kind = Fault::Error;
        if (text.size() > 6 && text[5] == ':')
            fault.errorCode = static_cast<std::uint8_t>(std::strtoul(text.c_str() + 6, nullptr, 0));
        return true;
    }
    if (text == "silence")
        fault.kind = Fault::Silence;
    else if (text == "chunked")
        fault.kind = Fault::Chunked;
    else if (text == "extra")
        fault.kind = Fault::ExtraBytes;
    else if (text == "badcrc")
        fault.kind = Fault::BadCrc;
    else if (text == "trickle")
        fault.kind = Fault::Trickle;
    else
        return false;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Block the stop signals before the serving thread starts, so that only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::int32_t weight = 0;
    bool unstable = false, len13 = false, paced = false;
    scalesim::FaultSpec fault;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--weight" && i + 1 < argc) {
            weight = static_cast<std::int32_t>(std::strtol(argv[++i], nullptr, 10));
        } else if (option == "--unstable") {
            unstable = true;
        } else if (option == "--len13") {
            len13 = true;
        } else if (option == "--paced") {
            paced = true;
        } else if (option == "--fault" && i + 1 < argc && parseFault(argv[i + 1], fault)) {
            ++i;
        } else {
            usage();
            return 2;
        }
    }

    scalesim::SimulatedModule module;
    if (!module.ok()) {
        std::cerr << "scale-sim: cannot open a pseudo-terminal: " << std::strerror(errno) << "\n";
        return 1;
    }
    module.setWeight(weight);
    module.setStable(!unstable);
    module.setLen13(len13);
    module.setPaced(paced);
    module.setFault(fault);

    std::cout << module.ptsName() << std::endl;

    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
