// Texts of the station that several tests expect byte for byte.
#pragma once

#include <string>

namespace testsupport {

// The identification the station prints and writes to its --i file for the simulated module
// (firmware "U_38.1.6") reporting model "VQ(ZL)-<model>".
inline std::string identificationText(const std::string& model) {
    return "{\n"
           "    \"firmwareVersion\": \"U_38.1.6\",\n"
           "    \"model\": \"VQ(ZL)-" +
           model +
           "\",\n"
           "    \"vendor\": \"TARVO\"\n"
           "}\n";
}

} // namespace testsupport
