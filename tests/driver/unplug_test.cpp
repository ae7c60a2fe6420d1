// A proven port is kept for the rest of the run: after the module is unplugged every operation
// fails on the same path without searching, and the first poll after its return succeeds.
#include "driver_fixture.h"
#include "module_faults.h"

#include "protocol.h"

#include <gmock/gmock.h>

#include <future>

using namespace drivertest;

namespace {

using UnplugTest = ModuleTest;

TEST_F(UnplugTest, OperationsFailOnTheSamePathUntilTheModuleIsBack) {
    ASSERT_NO_FATAL_FAILURE(prove());
    const std::string path = module.slavePath();
    ASSERT_TRUE(module.hangUp());
    log->clear();

    AckScaleParameters parameters;
    for (int poll = 0; poll < 3; ++poll)
        EXPECT_EQ(driver().GetScalesParameters(), NoPortAnswer);
    EXPECT_EQ(driver().GetScaleParCheck(parameters), NoPortAnswer);
    EXPECT_FALSE(driver().SetZero());
    EXPECT_FALSE(driver().SetCal(-1));

    EXPECT_TRUE(ownRecords().empty()) << "no search after a port was proven";
    const auto all = records();
    EXPECT_EQ(countPrefix(all, "Error open port: "), 6u);
    EXPECT_EQ(countPrefix(all, "Error open port: " + path), 6u);
    EXPECT_TRUE(sameReading(cached(), ScalesParameters{})) << describe(cached());

    ASSERT_TRUE(module.comeBack());
    ASSERT_EQ(module.slavePath(), path);
    module.setWeight(42);
    module.clearRequests();
    log->clear();
    EXPECT_EQ(driver().GetScalesParameters(), GetGoodAnswer);
    EXPECT_TRUE(sameReading(cached(), goodReading(42))) << describe(cached());
    EXPECT_TRUE(ownRecords().empty());
    EXPECT_EQ(driver().GetScaleParCheck(parameters), GetGoodAnswer);
    EXPECT_EQ(parameters.P_Max, scalesim::Texts{}.P_Max);
    EXPECT_EQ(module.commands(), (std::vector<unsigned char>{Protocol::CMD_GET_TARVO, Protocol::CMD_GET_SCALE_PAR}));
}

TEST_F(UnplugTest, HangUpDuringAnExchangeFailsItAndTheNextOneOpensAgain) {
    ASSERT_NO_FATAL_FAILURE(prove());
    // The module goes quiet; the exchange in progress sees the hang-up while it waits.
    module.setFault(testsupport::silence());
    module.clearRequests();
    log->clear();
    auto poll = std::async(std::launch::async, [this] { return driver().GetScalesParameters(); });
    ASSERT_TRUE(module.waitForRequests(1, 5s));
    ASSERT_TRUE(module.hangUp());
    EXPECT_EQ(poll.get(), NoPortAnswer);
    EXPECT_TRUE(sameReading(cached(), ScalesParameters{})) << describe(cached());

    ASSERT_TRUE(module.comeBack());
    module.clearFault();
    EXPECT_EQ(driver().GetScalesParameters(), GetGoodAnswer);
    EXPECT_TRUE(ownRecords().empty());
}

} // namespace
