// Frames for the tests: the library's frame (Protocol::buildFrame), optionally with a len field
// that does not match the data, for the answers that say a wrong len. The CRC does not cover
// len, so such a frame still passes the CRC check.
#pragma once

#include "protocol.h"

#include <vector>

namespace testsupport {

inline std::vector<unsigned char> frame(unsigned char command, const std::vector<unsigned char>& data = {},
                                        int len = -1) {
    std::vector<unsigned char> bytes = Protocol::buildFrame(command, data);
    if (len >= 0) {
        bytes[3] = static_cast<unsigned char>(len & 0xFF);
        bytes[4] = static_cast<unsigned char>((len >> 8) & 0xFF);
    }
    return bytes;
}

} // namespace testsupport
