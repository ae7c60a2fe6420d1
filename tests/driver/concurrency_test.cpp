// Two threads: an operation waits for the other thread's exchange or search in progress, does
// not search again after that search succeeded, and the copy of the reading never waits for the
// serial line. The module answers in chunks with pauses, so that an exchange lasts a while.
#include "driver_fixture.h"

#include "protocol.h"

#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <future>
#include <thread>
#include <utility>

using namespace drivertest;
using ::testing::ElementsAre;

namespace {

// The answer comes in three chunks, 300 ms apart: the exchange lasts at least 600 ms after the
// module has received the request.
scalesim::FaultSpec slowAnswers(int count) {
    scalesim::FaultSpec fault;
    fault.kind = scalesim::Fault::Chunked;
    fault.chunks = {3, 6};
    fault.gap = std::chrono::milliseconds(300);
    fault.command = Protocol::CMD_GET_TARVO;
    fault.count = count;
    return fault;
}

using ConcurrencyTest = ModuleTest;

TEST_F(ConcurrencyTest, CommandWaitsForTheExchangeInProgress) {
    ASSERT_NO_FATAL_FAILURE(prove());
    module.setFault(slowAnswers(1));
    module.clearRequests();
    log->clear();

    auto poll = std::async(std::launch::async, [this] { return driver().GetScalesParameters(); });
    ASSERT_TRUE(module.waitForRequests(1, 5s));
    // The poll is now inside its exchange; the command comes from another thread.
    auto zero = std::async(std::launch::async, [this] { return driver().SetZero(); });
    EXPECT_EQ(poll.get(), GetGoodAnswer);
    EXPECT_TRUE(zero.get());

    // The command's request was built, and sent, only after the poll's answer had been taken.
    const auto all = records();
    const long zeroBuilt = indexOf(all, "CMD_SET_ZERO");
    ASSERT_GE(zeroBuilt, 0);
    EXPECT_LT(indexOfPrefix(all, "parseResponseGetTarvo command:"), zeroBuilt);
    EXPECT_LT(indexOf(all, "CMD_ACK_TARVO"), zeroBuilt);
    EXPECT_EQ(indexOf(all, "CMD_GET_TARVO", static_cast<std::size_t>(zeroBuilt)), -1);
    EXPECT_EQ(module.commands(), (std::vector<unsigned char>{Protocol::CMD_GET_TARVO, Protocol::CMD_SET_ZERO}));
    EXPECT_TRUE(ownRecords().empty());
}

TEST_F(ConcurrencyTest, CommandAfterTheOtherThreadsSuccessfulSearchDoesNotSearch) {
    // The first poll searches; its probe is answered slowly.
    module.setWeight(700);
    module.setFault(slowAnswers(1));
    auto poll = std::async(std::launch::async, [this] { return driver().GetScalesParameters(); });
    ASSERT_TRUE(module.waitForRequests(1, 5s));
    auto tare = std::async(std::launch::async, [this] { return driver().SetTare(0); });
    EXPECT_EQ(poll.get(), GetGoodAnswer);
    EXPECT_TRUE(tare.get());

    EXPECT_THAT(ownRecords(), ElementsAre("search_port custom_port: " + module.slavePath() + " high_speed: 0",
                                          "is_init: 1", "set connected"));
    EXPECT_EQ(module.commands(),
              (std::vector<unsigned char>{Protocol::CMD_GET_TARVO, Protocol::CMD_GET_TARVO, Protocol::CMD_SET_TARE}));
    const auto all = records();
    EXPECT_LT(indexOf(all, "set connected"), indexOf(all, "CMD_SET_TARE"));
    EXPECT_EQ(cached().weight, 700);
}

TEST_F(ConcurrencyTest, ScanInProgressMakesTheOtherThreadWait) {
    // The same through a scan: one search for both threads.
    driver().setCustomPort("");
    ASSERT_EQ(::symlink(module.slavePath().c_str(), devices.file("ttyUSB0").c_str()), 0);
    module.setFault(slowAnswers(1));
    auto poll = std::async(std::launch::async, [this] { return driver().GetScalesParameters(); });
    ASSERT_TRUE(module.waitForRequests(1, 5s));
    auto cal = std::async(std::launch::async, [this] { return driver().SetCal(1234); });
    EXPECT_EQ(poll.get(), GetGoodAnswer);
    EXPECT_TRUE(cal.get());
    EXPECT_EQ(countPrefix(ownRecords(), "search_port begin"), 1u);
    EXPECT_EQ(ownRecords().back(), "search_port end");
    EXPECT_EQ(module.commands(),
              (std::vector<unsigned char>{Protocol::CMD_GET_TARVO, Protocol::CMD_GET_TARVO, Protocol::CMD_SET_CAL}));
}

TEST_F(ConcurrencyTest, CopyOfTheReadingDoesNotWaitForTheLine) {
    ASSERT_NO_FATAL_FAILURE(prove());
    module.setFault(slowAnswers(1));
    module.setWeight(900);
    module.clearRequests();
    std::atomic<bool> pollDone{false};
    auto poll = std::async(std::launch::async, [&] {
        const auto status = driver().GetScalesParameters();
        pollDone = true;
        return status;
    });
    ASSERT_TRUE(module.waitForRequests(1, 5s));
    // While the poll holds the transaction lock for at least 600 ms more, the copy is served at
    // once and still shows the reading before the poll.
    auto copy = std::async(std::launch::async, [] { return cached(); });
    ASSERT_EQ(copy.wait_for(10s), std::future_status::ready) << "the copy waited for the line";
    EXPECT_FALSE(pollDone.load());
    EXPECT_EQ(copy.get().weight, 1234);
    EXPECT_EQ(poll.get(), GetGoodAnswer);
    EXPECT_EQ(cached().weight, 900);
}

// Every record of an operation is written inside it, on the calling thread; before and after it,
// and on any other thread meanwhile, no operation is in progress there. The exit-time close asks
// this, so that it never waits for the transaction lock of the very thread that calls exit().
class OperationSink : public testsupport::RecordingSink {
public:
    void log(const ScaleLog::Metadata& metadata, const std::string& message) override {
        RecordingSink::log(metadata, message);
        bool elsewhere = true;
        std::thread([&elsewhere] { elsewhere = Driver::inOperationOnThisThread(); }).join();
        std::lock_guard<std::mutex> lock(countsMutex);
        outside += Driver::inOperationOnThisThread() ? 0 : 1;
        seenElsewhere += elsewhere ? 1 : 0;
    }
    int outside = 0;       // records written outside an operation on their own thread
    int seenElsewhere = 0; // records during which another thread was said to be inside one
    std::mutex countsMutex;
};

TEST_F(ConcurrencyTest, OnlyTheCallingThreadIsInsideItsOperation) {
    auto sink = std::make_shared<OperationSink>();
    ScaleLog::Log::init({sink});
    EXPECT_FALSE(Driver::inOperationOnThisThread());
    AckScaleParameters parameters;
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"GetScalesParameters", [this] { driver().GetScalesParameters(); }},
        {"GetScaleParCheck", [this, &parameters] { driver().GetScaleParCheck(parameters); }},
        {"SetZero", [this] { driver().SetZero(); }},
        {"SetTare", [this] { driver().SetTare(0); }},
        {"SetCal", [this] { driver().SetCal(-1); }},
        {"SetCalP", [this] { driver().SetCalP(0); }},
        {"setCustomPort", [this] { driver().setCustomPort(module.slavePath()); }},
    };
    for (const auto& [name, operation] : operations) {
        operation();
        EXPECT_FALSE(Driver::inOperationOnThisThread()) << "after " << name;
    }
    std::lock_guard<std::mutex> lock(sink->countsMutex);
    EXPECT_GT(sink->messages().size(), operations.size()); // each operation wrote its records
    EXPECT_EQ(sink->outside, 0);
    EXPECT_EQ(sink->seenElsewhere, 0);
}

} // namespace
