// Fixtures of the Driver tests. Every test runs in its own process (gtest_discover_tests), so the
// Driver singleton is fresh in each. The fixture points port discovery at an empty private
// directory before anything else happens, so that no test can ever reach this machine's real
// serial ports, and it captures the log in a RecordingSink right after the Driver is made.
#pragma once

#include "driver.h"
#include "frames.h"
#include "log_capture.h"
#include "module_faults.h"
#include "simulated_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace drivertest {

using namespace std::chrono_literals;

// A frame with a valid CRC: header, len, command, data, CRC16.
using testsupport::frame;

// The messages of the records that the Driver itself wrote (source file driver.cpp).
std::vector<std::string> driverRecords(const std::vector<testsupport::Piece>& pieces);
// All messages, in order.
std::vector<std::string> messages(const std::vector<testsupport::Piece>& pieces);
// Index of the first piece of the record `text` at or after `from`, all its pieces in a row (a
// text of up to 70 bytes is one piece); -1 when there is none.
long indexOf(const std::vector<std::string>& messages, const std::string& text, std::size_t from = 0);
// Index just past the record `text` whose first piece is at `index`.
long past(long index, const std::string& text);
// Index of the first message that begins with `prefix` at or after `from`; -1 when none.
long indexOfPrefix(const std::vector<std::string>& messages, const std::string& prefix, std::size_t from = 0);
// How many messages begin with `prefix`.
std::size_t countPrefix(const std::vector<std::string>& messages, const std::string& prefix);

std::string describe(const ScalesParameters& reading);
bool sameReading(const ScalesParameters& a, const ScalesParameters& b);

// The reading that a CMD_ERROR answer with the code 0x08 leaves: connection, condition, error
// and weight_overmax set.
ScalesParameters overWeightReading();
// That reading after Driver::resetScaleParameters: `error` alone.
ScalesParameters errorOnlyReading();
// An ordinary reading of `weight`, stable, as the simulated module reports it.
ScalesParameters goodReading(std::int32_t weight);

ScalesParameters cached();

// Base of every Driver test: the empty discovery directory, the Driver, the log capture, and a
// refusal to run a second Driver test in one process.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;

    Driver& driver() { return Driver::instance(); }
    std::vector<std::string> records() const { return drivertest::messages(log->pieces()); }
    std::vector<std::string> ownRecords() const { return driverRecords(log->pieces()); }

    testsupport::TempDir devices; // what discovery lists instead of /dev/
    std::shared_ptr<testsupport::RecordingSink> log;
};

// A Driver test with one simulated module set as the custom port.
class ModuleTest : public DriverTest {
protected:
    void SetUp() override;
    // Proves the port with a first weight poll and checks that it succeeded.
    void prove();
    // Proves the port through a probe and a poll that are both answered with CMD_ERROR 0x08,
    // which leaves overWeightReading() in the cache.
    void proveWithOverWeight();

    scalesim::SimulatedModule module;
};

} // namespace drivertest
