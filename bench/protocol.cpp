// Costs of the protocol on the answer side: the CRC of a weight answer and of a parameter
// answer, and one complete interpretation of a parameter answer with its nineteen log lines
// (through the log facility into a sink that drops them).
#include "protocol.h"
#include "scalelog.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

class DiscardSink : public ScaleLog::Sink {
public:
    DiscardSink() : Sink({}) {}
    void log(const ScaleLog::Metadata&, const std::string& message) override {
        benchmark::DoNotOptimize(message.data());
    }
};

std::vector<unsigned char> frame(unsigned char command, const std::string& data) {
    return Protocol::buildFrame(command, std::vector<unsigned char>(data.begin(), data.end()));
}

// A 100-byte parameter answer: eight texts of realistic size, padded with a longer version text.
std::vector<unsigned char> parameterAnswer() {
    const std::string data =
        "Max=6kg\r\nMin=40g\r\ne=2g\r\nT=-6kg\r\nFix=1\r\nCal=1234\r\nPO=1.05.0001\r\nCS=ABCD1234EF\r\n";
    std::string padded = data + std::string(100 - 8 - data.size(), ' ');
    return frame(Protocol::CMD_ACK_SCALE_PAR, padded);
}

void installDiscardSink() {
    ScaleLog::Log::instance();
    ScaleLog::Log::init({std::make_shared<DiscardSink>()});
}

void BM_Crc16WeightAnswer(benchmark::State& state) {
    const auto answer = frame(Protocol::CMD_ACK_TARVO, std::string("\xE8\x03\x00\x00\x00\x01\x00\x00", 8));
    for (auto _ : state)
        benchmark::DoNotOptimize(CRC16(0, answer.data(), answer.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_Crc16WeightAnswer);

void BM_Crc16ParameterAnswer(benchmark::State& state) {
    const auto answer = parameterAnswer();
    for (auto _ : state)
        benchmark::DoNotOptimize(CRC16(0, answer.data(), answer.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_Crc16ParameterAnswer);

void BM_ParseResponseGetScalePar(benchmark::State& state) {
    installDiscardSink();
    const auto answer = parameterAnswer();
    AckScaleParameters parameters;
    for (auto _ : state) {
        const bool ok = Protocol::parseResponseGetScalePar(answer, parameters);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_ParseResponseGetScalePar);

} // namespace
