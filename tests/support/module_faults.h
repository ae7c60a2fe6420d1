// Faults of the simulated module that many tests set, for the tests that link scalesim.
#pragma once

#include "simulated_module.h"

#include <cstdint>

namespace testsupport {

// The module answers CMD_ERROR with `code` (0x08: over the maximum): to every request, or with
// `command` to the requests with that command code alone; `count` answers, or all with -1.
inline scalesim::FaultSpec errorAnswer(std::uint8_t code, int command = -1, int count = -1) {
    scalesim::FaultSpec fault;
    fault.kind = scalesim::Fault::Error;
    fault.errorCode = code;
    fault.command = command;
    fault.count = count;
    return fault;
}

// The module does not answer at all: every request, or those with `command` alone; `count`
// requests, or all with -1.
inline scalesim::FaultSpec silence(int command = -1, int count = -1) {
    scalesim::FaultSpec fault;
    fault.kind = scalesim::Fault::Silence;
    fault.command = command;
    fault.count = count;
    return fault;
}

} // namespace testsupport
