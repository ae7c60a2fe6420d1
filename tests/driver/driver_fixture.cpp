// The Driver tests' fixture: discovery pointed at an empty directory, the log captured.
#include "driver_fixture.h"

#include "checkcomports.h"
#include "protocol.h"
#include "pty_support.h"

#include <sstream>

namespace drivertest {

namespace {

// Matches "driver.cpp" itself or any path ending in "/driver.cpp": "src/driver.cpp" matches, but
// "mydriver.cpp" does not, because the byte before the name is not '/'.
bool fromDriverSource(const std::string& file) {
    const std::string name = "driver.cpp";
    if (file == name)
        return true;
    // The size test, strictly greater, keeps the index of the byte before the name at zero or
    // above.
    return file.size() > name.size() && file.compare(file.size() - name.size(), name.size(), name) == 0 &&
           file[file.size() - name.size() - 1] == '/';
}

} // namespace

// Keeps the Driver's own messages in log order and drops those of the fixture, the simulated
// module and any other source.
std::vector<std::string> driverRecords(const std::vector<testsupport::Piece>& pieces) {
    std::vector<std::string> out;
    for (const auto& piece : pieces)
        if (fromDriverSource(piece.metadata.function.source_file))
            out.push_back(piece.message);
    return out;
}

std::vector<std::string> messages(const std::vector<testsupport::Piece>& pieces) {
    std::vector<std::string> out;
    for (const auto& piece : pieces)
        out.push_back(piece.message);
    return out;
}

long indexOf(const std::vector<std::string>& messages, const std::string& text, std::size_t from) {
    return testsupport::indexOfRecord(messages, text, from);
}

// Adds how many pieces `text` is split into: a record of one piece found at index 4 gives 5.
long past(long index, const std::string& text) {
    return index + static_cast<long>(testsupport::piecesOf(text).size());
}

// compare() takes at most prefix.size() bytes, so a message shorter than the prefix never matches;
// a `from` past the end gives -1.
long indexOfPrefix(const std::vector<std::string>& messages, const std::string& prefix, std::size_t from) {
    for (std::size_t i = from; i < messages.size(); ++i)
        if (messages[i].compare(0, prefix.size(), prefix) == 0)
            return static_cast<long>(i);
    return -1;
}

std::size_t countPrefix(const std::vector<std::string>& messages, const std::string& prefix) {
    std::size_t count = 0;
    for (const auto& message : messages)
        if (message.compare(0, prefix.size(), prefix) == 0)
            ++count;
    return count;
}

std::string describe(const ScalesParameters& r) {
    std::ostringstream out;
    out << "{connection " << r.connection << ", condition " << r.condition << ", error " << r.error << ", weight "
        << r.weight << ", stable " << r.weight_stable << ", overmax " << r.weight_overmax << ", net " << r.weight_net
        << ", zero " << r.weight_zero << "}";
    return out.str();
}

// Compares the same eight fields that describe() prints, so a failed check shows every field that
// counts.
bool sameReading(const ScalesParameters& a, const ScalesParameters& b) {
    return a.connection == b.connection && a.condition == b.condition && a.error == b.error && a.weight == b.weight &&
           a.weight_stable == b.weight_stable && a.weight_overmax == b.weight_overmax && a.weight_net == b.weight_net &&
           a.weight_zero == b.weight_zero;
}

ScalesParameters overWeightReading() {
    ScalesParameters r;
    r.connection = true;
    r.condition = true;
    r.error = true;
    r.weight_overmax = true;
    return r;
}

ScalesParameters errorOnlyReading() {
    ScalesParameters r;
    r.error = true;
    return r;
}

ScalesParameters goodReading(std::int32_t weight) {
    ScalesParameters r;
    r.connection = true;
    r.condition = true;
    r.weight = weight;
    r.weight_stable = true;
    // Only a weight of 0 sets weight_zero: goodReading(1234) leaves it false.
    r.weight_zero = weight == 0;
    return r;
}

ScalesParameters cached() {
    ScalesParameters reading;
    Driver::instance().GetScalesParametersStruct(reading);
    return reading;
}

// The Driver is a singleton that lives for the whole process, so a second test in one process
// would start from a used Driver; it is skipped instead.
void DriverTest::SetUp() {
    static bool used = false;
    if (used)
        GTEST_SKIP() << "every Driver test needs a fresh process: run it through ctest";
    used = true;
    ASSERT_TRUE(testsupport::uartShimLoaded()) << "the UART emulation (uartshim) is not preloaded";
    // Set before Driver::instance() so that no discovery can list the real /dev/; the trailing '/'
    // is needed.
    CheckCOMPorts::setDeviceDirectory(devices.path() + "/");
    Driver::instance();
    log = testsupport::captureLog();
}

void ModuleTest::SetUp() {
    DriverTest::SetUp();
    // After a skip or a fatal failure in the base, the module is left unchecked and no port is
    // set.
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(module.ok());
    driver().setCustomPort(module.slavePath());
}

void ModuleTest::prove() {
    // The weight is set before the poll, so the cache must then equal goodReading(1234).
    module.setWeight(1234);
    ASSERT_EQ(driver().GetScalesParameters(), GetGoodAnswer);
    ASSERT_EQ(ownRecords().back(), "set connected");
    ASSERT_TRUE(sameReading(cached(), goodReading(1234))) << describe(cached());
}

void ModuleTest::proveWithOverWeight() {
    // Count 2 covers the probe and the first poll; the fault is cleared afterwards so that later
    // requests get normal answers.
    module.setFault(testsupport::errorAnswer(0x08, Protocol::CMD_GET_TARVO, 2));
    ASSERT_EQ(driver().GetScalesParameters(), AnswerWithOverWeight);
    ASSERT_EQ(ownRecords().back(), "set connected");
    ASSERT_TRUE(sameReading(cached(), overWeightReading())) << describe(cached());
    module.clearFault();
}

} // namespace drivertest
