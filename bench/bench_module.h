// For the benchmarks against the simulated module on a pty: the module started for a run, and
// the sampled times reported as median, 99th percentile and maximum.
#pragma once

#include "simulated_module.h"

#include <benchmark/benchmark.h>

#include <sys/prctl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

// A simulated module reading 1000 g, or null with the benchmark skipped when no pty is to be had.
// The timer slack of this thread goes to its least first, so that the module's serving thread,
// started by its constructor, inherits it and every wait in the exchange is timed closely.
inline std::unique_ptr<scalesim::SimulatedModule> startModule(benchmark::State& state) {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    auto sim = std::make_unique<scalesim::SimulatedModule>();
    if (!sim->ok()) {
        state.SkipWithError("no pseudo-terminal");
        return nullptr;
    }
    sim->setWeight(1000);
    return sim;
}

// Sets the counters median_<unit>, p99_<unit> and max_<unit>; none without samples.
inline void report(benchmark::State& state, std::vector<double> samples, const char* unit) {
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    state.counters[std::string("median_") + unit] = samples[samples.size() / 2];
    state.counters[std::string("p99_") + unit] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    state.counters[std::string("max_") + unit] = samples.back();
}
