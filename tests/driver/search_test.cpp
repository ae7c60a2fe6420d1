// The port search: the records of a scan and of a custom port, the candidates' order and paths,
// unopenable and silent candidates, the speed that alternates from one search to the next, and
// the search's end once closing has begun. Discovery lists a private directory of links to the
// simulated modules' pseudo-terminals. That directory lies under $TMPDIR, so a record that names a
// candidate is expected as the pieces it makes at any length of the path (testsupport::piecesOf).
#include "driver_fixture.h"
#include "module_faults.h"
#include "module_requests.h"
#include "scripted_module.h"

#include "protocol.h"

#include <gmock/gmock.h>

#include <unistd.h>

#include <algorithm>
#include <functional>

using namespace drivertest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testsupport::piecesOfEach;

namespace {

const std::string hyphens = "---------------------------------";

class SearchTest : public DriverTest {
protected:
    // Makes `name` in the discovery directory a link to `target` and returns its path.
    std::string link(const std::string& name, const std::string& target) {
        const std::string path = devices.file(name);
        EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
        return path;
    }
};

// Acts when a given record has passed, after the last of its pieces: lets a test change the world
// between two steps of a search.
class TriggerSink : public testsupport::RecordingSink {
public:
    TriggerSink(const std::string& trigger, std::function<void()> action)
        : trigger(testsupport::piecesOf(trigger)), action(std::move(action)) {}
    void log(const ScaleLog::Metadata& metadata, const std::string& message) override {
        RecordingSink::log(metadata, message);
        if (!action)
            return;
        const auto all = messages();
        if (all.size() >= trigger.size() && std::equal(trigger.begin(), trigger.end(), all.end() - trigger.size())) {
            action();
            action = nullptr;
        }
    }

private:
    std::vector<std::string> trigger;
    std::function<void()> action;
};

TEST_F(SearchTest, EmptyCandidateListFailsAndTheNextSearchUsesTheOtherSpeed) {
    EXPECT_EQ(driver().GetScalesParameters(), NoPortAnswer);
    EXPECT_THAT(ownRecords(), ElementsAre("search_port begin high_speed: 0", hyphens, "search_port end"));

    // The connection stayed empty, so the next operation searches again, at 57600 baud, and
    // the one after that at 9600 again.
    log->clear();
    EXPECT_FALSE(driver().SetZero());
    EXPECT_THAT(ownRecords(), ElementsAre("search_port begin high_speed: 1", hyphens, "search_port end"));
    log->clear();
    AckScaleParameters parameters;
    EXPECT_EQ(driver().GetScaleParCheck(parameters), NoPortAnswer);
    EXPECT_THAT(ownRecords(), ElementsAre("search_port begin high_speed: 0", hyphens, "search_port end"));
    EXPECT_TRUE(sameReading(cached(), ScalesParameters{})) << describe(cached());
}

TEST_F(SearchTest, ScanSkipsASilentCandidateAndProvesTheAnsweringOne) {
    scalesim::SimulatedModule silent, answering;
    ASSERT_TRUE(silent.ok() && answering.ok());
    silent.setFault(testsupport::silence());
    answering.setWeight(250);
    // Listed in the fixed order of kinds whatever the directory order: ttyS before ttyUSB.
    const std::string usb = link("ttyUSB0", answering.slavePath());
    const std::string serial = link("ttyS0", silent.slavePath());

    EXPECT_EQ(driver().GetScalesParameters(), GetGoodAnswer);
    EXPECT_TRUE(sameReading(cached(), goodReading(250))) << describe(cached());

    EXPECT_THAT(ownRecords(),
                ElementsAreArray(piecesOfEach({"search_port begin high_speed: 0", "Found port: " + serial, "is_init: 1",
                                               "not connected", "Found port: " + usb, "is_init: 1", "set connected",
                                               hyphens, "search_port end"})));

    // Each candidate is opened and probed on its own path, between its own records.
    const auto all = records();
    const long foundSerial = indexOf(all, "Found port: " + serial);
    const long initSerial = indexOf(all, "is_init: 1", foundSerial);
    const long dropSerial = indexOf(all, "not connected", initSerial);
    const long foundUsb = indexOf(all, "Found port: " + usb, dropSerial);
    const long initUsb = indexOf(all, "is_init: 1", foundUsb);
    const long provedUsb = indexOf(all, "set connected", initUsb);
    ASSERT_GE(foundSerial, 0);
    ASSERT_GE(provedUsb, 0);
    EXPECT_EQ(indexOf(all, "port " + serial + " opened OK ", foundSerial), past(foundSerial, "Found port: " + serial));
    EXPECT_LT(indexOf(all, "Set speed B9600", foundSerial), initSerial);
    EXPECT_EQ(indexOf(all, "CMD_GET_TARVO", initSerial), initSerial + 1);
    EXPECT_EQ(indexOf(all, "Error reading answer size: 0", initSerial), dropSerial - 1);
    EXPECT_EQ(indexOf(all, "port " + usb + " opened OK ", foundUsb), past(foundUsb, "Found port: " + usb));
    EXPECT_EQ(indexOf(all, "CMD_GET_TARVO", initUsb), initUsb + 1);
    EXPECT_LT(indexOf(all, "crc ok", initUsb), provedUsb);

    EXPECT_EQ(silent.commands(), std::vector<unsigned char>{Protocol::CMD_GET_TARVO});
    // The probe and the poll.
    EXPECT_EQ(answering.commands(), (std::vector<unsigned char>{Protocol::CMD_GET_TARVO, Protocol::CMD_GET_TARVO}));

    // Proven: later operations go straight to their exchange on the same path.
    log->clear();
    answering.setWeight(300);
    EXPECT_EQ(driver().GetScalesParameters(), GetGoodAnswer);
    EXPECT_TRUE(ownRecords().empty());
    EXPECT_EQ(indexOf(records(), "port " + usb + " opened OK "), 1);
    EXPECT_EQ(cached().weight, 300);
    EXPECT_EQ(silent.requestCount(), 1u);
}

TEST_F(SearchTest, UnopenableCandidateIsDroppedWithoutAProbe) {
    scalesim::SimulatedModule gone, answering;
    ASSERT_TRUE(gone.ok() && answering.ok());
    const std::string serial = link("ttyS0", gone.slavePath());
    const std::string acm = link("ttyACM0", answering.slavePath());
    // The candidate passes discovery and vanishes before the search opens it.
    log = std::make_shared<TriggerSink>("Found port: " + serial, [serial] { ::unlink(serial.c_str()); });
    ScaleLog::Log::init({log});

    EXPECT_EQ(driver().GetScalesParameters(), GetGoodAnswer);
    EXPECT_THAT(ownRecords(),
                ElementsAreArray(piecesOfEach({"search_port begin high_speed: 0", "Found port: " + serial, "is_init: 0",
                                               "not connected", "Found port: " + acm, "is_init: 1", "set connected",
                                               hyphens, "search_port end"})));
    // The three records right after the candidate's.
    const auto all = records();
    const long found = indexOf(all, "Found port: " + serial);
    ASSERT_GE(found, 0);
    const long error = past(found, "Found port: " + serial);
    const long init = past(error, "Error open port: " + serial);
    EXPECT_EQ(indexOf(all, "Error open port: " + serial, found), error);
    EXPECT_EQ(indexOf(all, "is_init: 0", found), init);
    EXPECT_EQ(indexOf(all, "not connected", found), init + 1);
    EXPECT_EQ(gone.requestCount(), 0u);
}

TEST_F(SearchTest, CustomPortIsTriedAloneWithoutListingDevices) {
    scalesim::SimulatedModule decoy, module;
    ASSERT_TRUE(decoy.ok() && module.ok());
    link("ttyS0", decoy.slavePath());
    driver().setCustomPort(module.slavePath());

    EXPECT_TRUE(driver().SetZero());
    EXPECT_THAT(ownRecords(), ElementsAre("search_port custom_port: " + module.slavePath() + " high_speed: 0",
                                          "is_init: 1", "set connected"));
    const auto all = records();
    EXPECT_EQ(countPrefix(all, "IsPortAvailableByFile"), 0u);
    EXPECT_EQ(countPrefix(all, "findFilesWithMask"), 0u);
    EXPECT_EQ(decoy.requestCount(), 0u);
    EXPECT_EQ(module.commands(), (std::vector<unsigned char>{Protocol::CMD_GET_TARVO, Protocol::CMD_SET_ZERO}));

    // A port set after one was proven changes nothing: no search comes any more.
    driver().setCustomPort(decoy.slavePath());
    log->clear();
    EXPECT_EQ(driver().GetScalesParameters(), GetGoodAnswer);
    EXPECT_TRUE(ownRecords().empty());
    EXPECT_EQ(decoy.requestCount(), 0u);
    EXPECT_EQ(module.requestCount(), 3u);
}

TEST_F(SearchTest, UnopenableCustomPortIsNotConnected) {
    const std::string missing = devices.file("ttyUSB7");
    driver().setCustomPort(missing);
    EXPECT_EQ(driver().GetScalesParameters(), NoPortAnswer);
    const std::string search = "search_port custom_port: " + missing + " high_speed: 0";
    EXPECT_THAT(ownRecords(), ElementsAreArray(piecesOfEach({search, "is_init: 0", "not connected"})));
    EXPECT_THAT(records(),
                ElementsAreArray(piecesOfEach({search, "Error open port: " + missing, "is_init: 0", "not connected"})));
}

TEST_F(SearchTest, FailedSearchesAlternateTheLineSpeed) {
    scalesim::SimulatedModule silent;
    ASSERT_TRUE(silent.ok());
    silent.setFault(testsupport::silence());
    driver().setCustomPort(silent.slavePath());

    const std::string path = silent.slavePath();
    const char* speeds[] = {"Set speed B9600", "Set speed B57600", "Set speed B9600"};
    for (int search = 0; search < 3; ++search) {
        SCOPED_TRACE(search);
        log->clear();
        EXPECT_EQ(driver().GetScalesParameters(), NoPortAnswer);
        EXPECT_THAT(ownRecords(),
                    ElementsAre("search_port custom_port: " + path + " high_speed: " + std::to_string(search % 2),
                                "is_init: 1", "not connected"));
        // The construction probe and the probe exchange both set the search's speed.
        const auto all = records();
        EXPECT_EQ(countPrefix(all, "Set speed "), 2u);
        EXPECT_EQ(countPrefix(all, speeds[search]), 2u);
    }
    EXPECT_EQ(silent.requestCount(), 3u);
}

TEST_F(SearchTest, ProbeAnswerWithBadCrcDoesNotProveThePort) {
    scalesim::SimulatedModule garbled, module;
    ASSERT_TRUE(garbled.ok() && module.ok());
    scalesim::FaultSpec fault;
    fault.kind = scalesim::Fault::BadCrc;
    garbled.setFault(fault);
    const std::string first = link("ttyS1", garbled.slavePath());
    const std::string second = link("ttyUSB1", module.slavePath());

    EXPECT_TRUE(driver().SetZero());
    EXPECT_THAT(ownRecords(),
                ElementsAreArray(piecesOfEach({"search_port begin high_speed: 0", "Found port: " + first, "is_init: 1",
                                               "not connected", "Found port: " + second, "is_init: 1", "set connected",
                                               hyphens, "search_port end"})));
    // The channel's check after the chunk, and the probe's own check of the whole answer.
    EXPECT_EQ(countPrefix(records(), "Protocol::check_crc error crc: "), 2u);
    EXPECT_EQ(garbled.requestCount(), 1u);
    EXPECT_EQ(module.commands(), (std::vector<unsigned char>{Protocol::CMD_GET_TARVO, Protocol::CMD_SET_ZERO}));
}

TEST_F(SearchTest, ProbeAnsweredWithErrorReportProvesThePort) {
    scalesim::SimulatedModule module;
    ASSERT_TRUE(module.ok());
    module.setFault(testsupport::errorAnswer(0x1A, Protocol::CMD_GET_TARVO, 1));
    driver().setCustomPort(module.slavePath());

    EXPECT_TRUE(driver().SetTare(0));
    EXPECT_EQ(ownRecords().back(), "set connected");
    ScalesParameters expected;
    expected.connection = true;
    expected.error = true;
    EXPECT_TRUE(sameReading(cached(), expected)) << describe(cached());
}

// Closing begun while the first of several silent candidates waits for its probe's answer: the
// search tries none of the others, and the reset that the close button sends next starts no
// search of its own: it sends nothing and fails at once.
TEST_F(SearchTest, ClosingStopsTheSearchBeforeItsNextCandidate) {
    scalesim::SimulatedModule s0, s1, usb0;
    ASSERT_TRUE(s0.ok() && s1.ok() && usb0.ok());
    for (scalesim::SimulatedModule* module : {&s0, &s1, &usb0})
        module->setFault(testsupport::silence());
    const std::string s0Path = link("ttyS0", s0.slavePath());
    const std::string s1Path = link("ttyS1", s1.slavePath());
    const std::string usb0Path = link("ttyUSB0", usb0.slavePath());
    // The record of the first probe's request, written before its answer is awaited.
    log = std::make_shared<TriggerSink>("write size: 8 buf_len: 8", [] { Driver::beginClosing(); });
    ScaleLog::Log::init({log});

    EXPECT_EQ(driver().GetScalesParameters(), NoPortAnswer);
    // The ttyS kind comes first; within it discovery keeps the directory's own order, which
    // differs from one file system to another. The first candidate is the one whose record comes
    // first.
    const auto all = records();
    const long s0Found = indexOf(all, "Found port: " + s0Path);
    const long s1Found = indexOf(all, "Found port: " + s1Path);
    ASSERT_TRUE(s0Found >= 0 || s1Found >= 0) << "no ttyS candidate was tried";
    const bool s0First = s1Found < 0 || (s0Found >= 0 && s0Found < s1Found);
    const std::string& firstPath = s0First ? s0Path : s1Path;
    scalesim::SimulatedModule& first = s0First ? s0 : s1;
    scalesim::SimulatedModule& second = s0First ? s1 : s0;
    EXPECT_THAT(ownRecords(), ElementsAreArray(piecesOfEach(
                                  {"search_port begin high_speed: 0", "Found port: " + firstPath, "is_init: 1",
                                   "not connected", "search_port stopped: closing", hyphens, "search_port end"})));
    EXPECT_EQ(indexOf(all, "Found port: " + usb0Path), -1);
    EXPECT_EQ(first.requestCount(), 1u);
    EXPECT_EQ(second.requestCount(), 0u);
    EXPECT_EQ(usb0.requestCount(), 0u);

    log->clear();
    EXPECT_FALSE(driver().SetCal(-1));
    // Not even discovery runs, nor is any port opened.
    EXPECT_THAT(records(), ElementsAre("search_port skipped: closing"));
    EXPECT_EQ(s0.requestCount() + s1.requestCount() + usb0.requestCount(), 1u);
    EXPECT_EQ(driver().GetScalesParameters(), NoPortAnswer);
    EXPECT_EQ(s0.requestCount() + s1.requestCount() + usb0.requestCount(), 1u);
}

// A port proven before closing began serves on: the reset reaches the module and takes it out of
// its adjustment mode, without any search.
TEST_F(SearchTest, ProvenPortTakesTheResetAfterClosingBegan) {
    scalesim::SimulatedModule module;
    ASSERT_TRUE(module.ok());
    driver().setCustomPort(module.slavePath());
    ASSERT_TRUE(driver().SetCal(1234));
    ASSERT_TRUE(module.inAdjustment());

    Driver::beginClosing();
    log->clear();
    EXPECT_TRUE(driver().SetCal(-1));
    EXPECT_TRUE(ownRecords().empty());
    EXPECT_EQ(testsupport::arguments(module, Protocol::CMD_SET_CAL), (std::vector<std::int32_t>{1234, -1}));
    EXPECT_FALSE(module.inAdjustment());
}

// Any answer whose CRC holds proves the port: another command's answer, or a weight answer of a
// wrong length that the parser refuses. The cache then holds `connection` alone.
class ProbeAnswerTest : public SearchTest, public ::testing::WithParamInterface<std::vector<unsigned char>> {};

TEST_P(ProbeAnswerTest, UnparsableAnswerWithValidCrcProvesThePort) {
    ScriptedModule module;
    ASSERT_TRUE(module.ok());
    module.answerOnce(Protocol::CMD_GET_TARVO, GetParam());
    module.answerAlways(Protocol::CMD_SET_ZERO, frame(Protocol::CMD_ACK_SET_ZERO));
    const std::string path = link("ttyACM3", module.slavePath());

    // SetZero leaves the cache as the probe stored it.
    EXPECT_TRUE(driver().SetZero());
    EXPECT_THAT(ownRecords(),
                ElementsAreArray(piecesOfEach({"search_port begin high_speed: 0", "Found port: " + path, "is_init: 1",
                                               "set connected", hyphens, "search_port end"})));
    ScalesParameters connectionOnly;
    connectionOnly.connection = true;
    EXPECT_TRUE(sameReading(cached(), connectionOnly)) << describe(cached());
    EXPECT_EQ(module.commands(), (std::vector<unsigned char>{Protocol::CMD_GET_TARVO, Protocol::CMD_SET_ZERO}));
}

INSTANTIATE_TEST_SUITE_P(Answers, ProbeAnswerTest,
                         ::testing::Values(frame(Protocol::CMD_ACK_SET_ZERO),
                                           frame(Protocol::CMD_ACK_SCALE_PAR, {'A', 0x0D, 0x0A}),
                                           frame(Protocol::CMD_ACK_TARVO, {1, 2, 3, 4, 5, 6, 7, 8, 9})),
                         [](const ::testing::TestParamInfo<std::vector<unsigned char>>& info) {
                             return "Command" + std::to_string(info.param.at(5));
                         });

} // namespace
