// libFuzzer target for the answer side of the protocol: arbitrary bytes go to check_crc and to
// every interpreter as a received answer. None may read outside the answer, whatever its len
// field and its texts say. The log facility is installed with a sink that drops every record,
// so that the log statements run in full without reaching a file or the console.
#include "protocol.h"
#include "scalelog.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

class DiscardSink : public ScaleLog::Sink {
public:
    DiscardSink() : Sink({}) {}
    void log(const ScaleLog::Metadata&, const std::string& message) override { total += message.size(); }
    std::size_t total = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ScaleLog::Log::instance();
    ScaleLog::Log::init({std::make_shared<DiscardSink>()});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size vector, so that AddressSanitizer sees any read past the received bytes.
    const std::vector<unsigned char> answer(data, data + size);

    Protocol::check_crc(answer);

    ScalesParameters reading;
    Protocol::parseResponseGetTarvo(answer, reading);
    Protocol::parseResponseSetZero(answer, reading);
    Protocol::parseResponseSetTare(answer, reading);

    std::uint8_t errorCode = 0;
    Protocol::parseResponseSetCal(answer, errorCode);

    AckScaleParameters parameters;
    if (Protocol::parseResponseGetScalePar(answer, parameters) && !parameters.is_error) {
        // Each text is bounded by its longest length.
        if (parameters.P_Max.size() > 20 || parameters.P_Min.size() > 20 || parameters.P_e.size() > 10 ||
            parameters.P_T.size() > 10 || parameters.Fix.size() > 7 || parameters.Calcode.size() > 12 ||
            parameters.PO_Ver.size() > 12 || parameters.PO_Summ.size() > 12)
            __builtin_trap();
    }

    // The builders take any 32-bit argument; a built request always passes the crc check.
    if (size >= 4) {
        std::int32_t argument = 0;
        std::memcpy(&argument, data, sizeof argument);
        std::vector<unsigned char> request(answer);
        Protocol::getSetCalP(request, argument);
        if (request.size() != 12 || !Protocol::check_crc(request))
            __builtin_trap();
    }
    return 0;
}
