// One typical log statement (time stamp, function, ~60 bytes of message, std::endl) through
// std::clog into the file sink, from one and from two threads.
#include "scalelog.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

namespace {

std::string benchLogPath() {
    static const std::string path = "/tmp/scale-bench-log-" + std::to_string(getpid()) + ".log";
    return path;
}

void installFileSink() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    ScaleLog::Log::instance();
    ScaleLog::Log::init({std::make_shared<ScaleLog::SinkFile>(
        ScaleLog::Filter{{ScaleLog::Tag("*"), ScaleLog::Severity{0}}}, benchLogPath(), "%Y-%m-%d %H-%M-%S.#ms")});
}

void BM_LogStatement(benchmark::State& state) {
    if (state.thread_index() == 0)
        installFileSink();
    int value = 0;
    for (auto _ : state)
        SCALE_LOG << "Controller::read_fd bytesRead: " << ++value << " of a typical answer." << std::endl;
    if (state.thread_index() == 0) {
        std::remove(benchLogPath().c_str());
        std::remove((benchLogPath() + ".old").c_str());
    }
}

} // namespace

BENCHMARK(BM_LogStatement)->Threads(1)->Threads(2)->UseRealTime();
