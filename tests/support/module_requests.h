// What the simulated module was asked, for the tests that link scalesim.
#pragma once

#include "simulated_module.h"

#include <climits>
#include <cstdint>
#include <vector>

namespace testsupport {

// The argument of every request with `command`, in order; INT32_MIN for a request without one.
inline std::vector<std::int32_t> arguments(const scalesim::SimulatedModule& module, unsigned char command) {
    std::vector<std::int32_t> args;
    for (const scalesim::Request& r : module.requests())
        if (r.command == command)
            args.push_back(r.argument().value_or(INT32_MIN));
    return args;
}

} // namespace testsupport
