// For the benchmarks that run against the simulated module on a pseudo-terminal: before main,
// the process restarts itself once with the UART emulation preloaded (UARTSHIM_PATH, given by
// bench/CMakeLists.txt), so that the serial code runs unchanged on the pty.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#ifdef UARTSHIM_PATH
// Runs before main (glibc hands the arguments to ELF constructors).
__attribute__((constructor)) static void preloadUartShim(int, char** argv, char**) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, UARTSHIM_PATH))
        return;
    std::string value = UARTSHIM_PATH;
    if (preload && *preload)
        value += std::string(":") + preload;
    ::setenv("LD_PRELOAD", value.c_str(), 1);
    ::execv("/proc/self/exe", argv);
}
#endif
