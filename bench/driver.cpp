// The Driver against the simulated module on a pty.
//
// BM_Driver_GetScalesParameters: one weight poll through the Driver on a proven port (transaction
// lock, request, open and line set-up, send, answer, CRC check, parse, cache, close), the module
// answering at once, the records going to a file sink as in the station. Median and 99th
// percentile in microseconds.
//
// BM_Driver_ScanFinds*: the first operation of a fresh Driver, whose scan finds the module as
// the first candidate, or as the third behind two candidates that never answer. Each silent
// candidate costs its probe's second of silence, so the second case takes about two seconds
// more: that wait is how the search is meant to tell a silent port. The Driver is a singleton,
// so every iteration runs in a fresh child process (this program started again), which times
// its own first operation and hands the figure back.
//
// Every Driver writes its "Driver start" line to /tmp/libTarvo.log when it is made; after that
// this program sends the records to a private file. The run needs the UART emulation
// (tools/uartshim) preloaded, as the tests have it: the program starts itself again with
// LD_PRELOAD set when it is missing.
#include "bench_module.h"
#include "checkcomports.h"
#include "driver.h"
#include "log_capture.h"
#include "preload_uartshim.h"
#include "scalelog.h"
#include "simulated_module.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

const ScaleLog::Filter systemFilter{{ScaleLog::Tag("*"), ScaleLog::Severity{0}}};
const char* const systemFormat = "%Y-%m-%d %H-%M-%S.#ms";

void logTo(const std::string& path) {
    ScaleLog::Log::init({std::make_shared<ScaleLog::SinkFile>(systemFilter, path, systemFormat)});
}

void BM_Driver_GetScalesParameters(benchmark::State& state) {
    testsupport::TempDir dir;
    const auto sim = startModule(state);
    if (!sim)
        return;
    CheckCOMPorts::setDeviceDirectory(dir.path() + "/"); // never /dev/
    Driver& driver = Driver::instance();
    logTo(dir.file("libTarvo.log"));
    driver.setCustomPort(sim->slavePath());
    if (driver.GetScalesParameters() != GetGoodAnswer) {
        state.SkipWithError("no answer from the simulated module (is the UART emulation preloaded?)");
        ScaleLog::Log::init({});
        return;
    }

    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const DeviceStatusType status = driver.GetScalesParameters();
        const auto took = std::chrono::steady_clock::now() - start;
        samples.push_back(std::chrono::duration<double, std::micro>(took).count());
        if (status != GetGoodAnswer) {
            state.SkipWithError("poll failed");
            break;
        }
    }
    ScaleLog::Log::init({});
    report(state, samples, "us");
}

void BM_Driver_GetScalesParametersStruct(benchmark::State& state) {
    ScalesParameters reading;
    for (auto _ : state) {
        Driver::instance().GetScalesParametersStruct(reading);
        benchmark::DoNotOptimize(reading);
    }
}

// Runs one child: a fresh Driver whose first poll scans `devices`. Returns the milliseconds
// that the poll took, or a negative number when it failed.
double scanInChild(const testsupport::TempDir& dir, const std::string& devices) {
    const std::string result = dir.file("scan-ms");
    std::vector<std::string> args{"/proc/self/exe", "--scan-child", devices, dir.file("child.log"), result};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    double ms = -1;
    std::ifstream(result) >> ms;
    return ms;
}

void scan(benchmark::State& state, int silentCandidates) {
    testsupport::TempDir dir;
    std::vector<std::unique_ptr<scalesim::SimulatedModule>> silent;
    scalesim::FaultSpec quiet;
    quiet.kind = scalesim::Fault::Silence;
    for (int i = 0; i < silentCandidates; ++i) {
        silent.push_back(std::make_unique<scalesim::SimulatedModule>());
        silent.back()->setFault(quiet);
        const std::string link = dir.file("ttyS" + std::to_string(i));
        if (!silent.back()->ok() || ::symlink(silent.back()->slavePath().c_str(), link.c_str()) != 0) {
            state.SkipWithError("no pseudo-terminal");
            return;
        }
    }
    scalesim::SimulatedModule module;
    if (!module.ok() || ::symlink(module.slavePath().c_str(), dir.file("ttyUSB0").c_str()) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }

    std::vector<double> samples;
    for (auto _ : state) {
        const double ms = scanInChild(dir, dir.path() + "/");
        if (ms < 0) {
            state.SkipWithError("the scan did not find the module");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        samples.push_back(ms);
    }
    report(state, samples, "ms");
}

void BM_Driver_ScanFindsFirstCandidate(benchmark::State& state) {
    scan(state, 0);
}
void BM_Driver_ScanFindsModuleBehindTwoSilentCandidates(benchmark::State& state) {
    scan(state, 2);
}

// The child of scanInChild: argv is DEVICES LOG RESULT.
int scanChild(char** argv) {
    CheckCOMPorts::setDeviceDirectory(argv[0]);
    Driver& driver = Driver::instance();
    logTo(argv[1]);
    const auto start = std::chrono::steady_clock::now();
    const DeviceStatusType status = driver.GetScalesParameters();
    const auto took = std::chrono::steady_clock::now() - start;
    if (status != GetGoodAnswer)
        return 1;
    std::ofstream(argv[2]) << std::chrono::duration<double, std::milli>(took).count() << "\n";
    return 0;
}

} // namespace

BENCHMARK(BM_Driver_GetScalesParameters)->UseRealTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Driver_GetScalesParametersStruct);
BENCHMARK(BM_Driver_ScanFindsFirstCandidate)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Driver_ScanFindsModuleBehindTwoSilentCandidates)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--scan-child")
        return scanChild(argv + 2);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
