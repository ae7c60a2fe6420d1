// One weight exchange through Controller against the simulated module on a pty: build the
// 8-byte request, open and configure the port, send, collect the 16-byte answer, close; with the
// log records going to a file sink as in the station. The module answers at once, or paced like
// a UART at 9600 and 57600 baud (wire time of 24 bytes of 11 bits: 27.5 ms and 4.58 ms).
// Reports the median and the 99th percentile of one exchange in microseconds.
//
// The port is a pty, so the run needs the UART emulation (tools/uartshim) preloaded, as the
// tests have it: the program starts itself again with LD_PRELOAD set when it is missing.
#include "bench_module.h"
#include "controller.h"
#include "log_capture.h"
#include "preload_uartshim.h"
#include "protocol.h"
#include "scalelog.h"
#include "simulated_module.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void exchange(benchmark::State& state, bool paced, bool high_speed) {
    testsupport::TempDir dir;
    ScaleLog::Log::instance();
    ScaleLog::Log::init(
        {std::make_shared<ScaleLog::SinkFile>(ScaleLog::Filter{{ScaleLog::Tag("*"), ScaleLog::Severity{0}}},
                                              dir.file("libTarvo.log"), "%Y-%m-%d %H-%M-%S.#ms")});

    const auto sim = startModule(state);
    if (!sim)
        return;
    sim->setPaced(paced);
    Controller controller(sim->slavePath(), high_speed);
    if (!controller.isInit()) {
        state.SkipWithError("port cannot be configured (is the UART emulation preloaded?)");
        return;
    }

    std::vector<double> samples;
    std::vector<unsigned char> request, answer;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Protocol::getTarvo(request);
        const bool ok = controller.open() && controller.send(request) && controller.read(answer);
        controller.close();
        const auto took = std::chrono::steady_clock::now() - start;
        samples.push_back(std::chrono::duration<double, std::micro>(took).count());
        if (!ok || answer.size() != 16) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    ScaleLog::Log::init({});
    report(state, samples, "us");
}

void BM_WeightExchange_Immediate(benchmark::State& state) {
    exchange(state, false, false);
}

void BM_WeightExchange_Paced9600(benchmark::State& state) {
    exchange(state, true, false);
}

void BM_WeightExchange_Paced57600(benchmark::State& state) {
    exchange(state, true, true);
}

} // namespace

BENCHMARK(BM_WeightExchange_Immediate)->UseRealTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WeightExchange_Paced9600)->UseRealTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WeightExchange_Paced57600)->UseRealTime()->Iterations(500)->Unit(benchmark::kMillisecond);
