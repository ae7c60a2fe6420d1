// Frames built byte by byte for the tests: header F8 55 CE, len (1 + the data's size unless
// given), command, data and a CRC16 that holds.
#pragma once

#include "protocol.h"

#include <cstdint>
#include <vector>

namespace testsupport {

inline std::vector<unsigned char> frame(unsigned char command, const std::vector<unsigned char>& data = {},
                                        int len = -1) {
    const auto l = static_cast<std::uint16_t>(len >= 0 ? len : static_cast<int>(data.size()) + 1);
    std::vector<unsigned char> bytes;
    bytes.reserve(data.size() + 8);
    for (unsigned char b : {static_cast<unsigned char>(0xF8), static_cast<unsigned char>(0x55),
                            static_cast<unsigned char>(0xCE), static_cast<unsigned char>(l & 0xFF),
                            static_cast<unsigned char>(l >> 8), command})
        bytes.push_back(b);
    for (unsigned char b : data)
        bytes.push_back(b);
    bytes.push_back(0);
    bytes.push_back(0);
    Protocol::addCRC(bytes.data(), bytes.size());
    return bytes;
}

} // namespace testsupport
