// The six operations that talk to the module: their requests, their results on every kind of
// answer, and what each does with the cached reading when it fails (the failure table).
#include "driver_fixture.h"
#include "scripted_module.h"

#include "protocol.h"
#include "pty_support.h"

#include <gmock/gmock.h>

using namespace drivertest;
using ::testing::ElementsAre;

namespace {

// Each row of the tables below names one of these six operations. name, requestCommand and run
// give that operation's printable text, the command byte its request should carry, and the driver
// call that performs it.
enum class Op { GetScalesParameters, GetScaleParCheck, SetZero, SetTare, SetCal, SetCalP };

// The switch has no default, so a compiler can warn when a new enumerator lacks a case. The
// returned text goes into gtest parameter names, which allow only letters, digits and underscores,
// and these names keep to that.
const char* name(Op op) {
    switch (op) {
    case Op::GetScalesParameters: return "GetScalesParameters";
    case Op::GetScaleParCheck: return "GetScaleParCheck";
    case Op::SetZero: return "SetZero";
    case Op::SetTare: return "SetTare";
    case Op::SetCal: return "SetCal";
    case Op::SetCalP: return "SetCalP";
    }
    // Reached only when op holds a value outside the enumerators.
    return "?";
}

// The failure table compares this byte with module.commands(). ParseTest uses it as the key of its
// scripted answer, so each operation gets the answer meant for it.
unsigned char requestCommand(Op op) {
    switch (op) {
    case Op::GetScalesParameters: return Protocol::CMD_GET_TARVO;
    case Op::GetScaleParCheck: return Protocol::CMD_GET_SCALE_PAR;
    case Op::SetZero: return Protocol::CMD_SET_ZERO;
    case Op::SetTare: return Protocol::CMD_SET_TARE;
    case Op::SetCal: return Protocol::CMD_SET_CAL;
    case Op::SetCalP: return Protocol::CMD_SET_CAL_P;
    }
    // Reached only for a value outside the enumerators.
    return 0;
}

// Runs an operation; the status of the two polls, or 1 and 0 for true and false.
int run(Op op, AckScaleParameters& parameters) {
    // The driver is a single shared instance, so each test reaches it through the fixture's set-up
    // rather than constructing its own.
    Driver& driver = Driver::instance();
    switch (op) {
    // The two polls return a status and the four setters return a bool. Both are folded into one
    // int, so a row can hold either kind of result in its single result field.
    case Op::GetScalesParameters: return static_cast<int>(driver.GetScalesParameters());
    case Op::GetScaleParCheck: return static_cast<int>(driver.GetScaleParCheck(parameters));
    case Op::SetZero: return driver.SetZero() ? 1 : 0;
    // The arguments are fixed: SetTare(0), SetCal(1234) and SetCalP(6000) are the requests that
    // the rows' command checks expect.
    case Op::SetTare: return driver.SetTare(0) ? 1 : 0;
    case Op::SetCal: return driver.SetCal(1234) ? 1 : 0;
    case Op::SetCalP: return driver.SetCalP(6000) ? 1 : 0;
    }
    // Reached only for a value outside the enumerators.
    return -1;
}

// This overload is for rows that do not inspect the parameter record: a fresh record is filled and
// then discarded.
int run(Op op) {
    AckScaleParameters parameters;
    return run(op, parameters);
}

// Matches run's mapping of false to 0, so the rows can name a failed setter's result plainly.
constexpr int False = 0;

// ---------------------------------------------------------------------------------------------
// The failure table. Before the failing operation the port has been proven with a reading of
// CMD_ERROR 0x08 in the cache, so that "kept" (four flags set) and "reset" (`error` alone) differ.

enum class Failure {
    // hangUp must succeed for the row to mean anything. The driver then fails to open the port
    // before writing, so the module sees no request at all.
    OpenFails, // the module is gone: the proven path cannot be opened
    Silence,   // no answer within the second of silence
    BadCrc,    // the answer's CRC does not hold
};

// Kept expects overWeightReading() and Reset expects errorOnlyReading().
enum class Cache { Kept, Reset };

// Each row gives one operation, the failure injected before it, the value run must return, and
// which cached reading must remain afterwards.
struct FailureRow {
    Op op;
    Failure failure;
    int result;
    Cache cache;
};

// Returns a std::string so that the name generator can concatenate it directly.
std::string failureName(Failure failure) {
    switch (failure) {
    case Failure::OpenFails: return "OpenFails";
    case Failure::Silence: return "Silence";
    case Failure::BadCrc: return "BadCrc";
    }
    return "?";
}

// gtest finds this overload through argument-dependent lookup and uses it to name a failing row in
// messages instead of dumping its bytes.
void PrintTo(const FailureRow& row, std::ostream* os) {
    *os << name(row.op) << " " << failureName(row.failure);
}

// ModuleTest supplies the simulated module, the log sink and the prove helpers used below.
class FailureTableTest : public ModuleTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(FailureTableTest, ResultAndCache) {
    const FailureRow row = GetParam();
    // Proving stores the over-weight reading first. If proving fails, the cache comparison below
    // would be meaningless, so the test stops there.
    ASSERT_NO_FATAL_FAILURE(proveWithOverWeight());
    AckScaleParameters parameters;
    parameters.P_Max = "Max 15 kg"; // an earlier answer's text, kept when the exchange fails
    scalesim::FaultSpec fault;
    // Each arm injects exactly one failure. Silence and BadCrc leave the port openable, so the
    // request still reaches the module.
    switch (row.failure) {
    case Failure::OpenFails: ASSERT_TRUE(module.hangUp()); break;
    case Failure::Silence:
        fault.kind = scalesim::Fault::Silence;
        module.setFault(fault);
        break;
    case Failure::BadCrc:
        fault.kind = scalesim::Fault::BadCrc;
        module.setFault(fault);
        break;
    }
    // Clearing the log and the request list after set-up means the checks below see only the
    // failing operation.
    log->clear();
    module.clearRequests();

    EXPECT_EQ(run(row.op, parameters), row.result);

    // Reset is told apart from Kept because the over-weight reading sets four flags, while
    // errorOnlyReading keeps `error` alone.
    const ScalesParameters expected = row.cache == Cache::Kept ? overWeightReading() : errorOnlyReading();
    EXPECT_TRUE(sameReading(cached(), expected)) << describe(cached());
    EXPECT_EQ(parameters.P_Max, "Max 15 kg");
    // A failure on a proven port does not start a new search within the same call.
    EXPECT_TRUE(ownRecords().empty()) << "no search after a port was proven";
    const auto all = records();
    // With OpenFails no byte reaches the module and the open error names the slave path. Otherwise
    // exactly one request of the operation's command arrives, so the driver makes no retry.
    if (row.failure == Failure::OpenFails) {
        EXPECT_EQ(module.requestCount(), 0u);
        EXPECT_THAT(all, ::testing::Contains("Error open port: " + module.slavePath()));
    } else {
        EXPECT_EQ(module.commands(), std::vector<unsigned char>{requestCommand(row.op)});
    }
}

// The rows give this pattern. GetScalesParameters resets the cache on every failure, and
// GetScaleParCheck keeps it on every failure. SetZero and SetTare keep it only when the open
// fails, and reset it after silence or a bad CRC. SetCal and SetCalP always keep it.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailureTableTest,
    // clang-format off
    ::testing::Values(
        FailureRow{Op::GetScalesParameters, Failure::OpenFails, NoPortAnswer, Cache::Reset},
        FailureRow{Op::GetScalesParameters, Failure::Silence, NoPortAnswer, Cache::Reset},
        FailureRow{Op::GetScalesParameters, Failure::BadCrc, NoPortAnswer, Cache::Reset},
        FailureRow{Op::GetScaleParCheck, Failure::OpenFails, NoPortAnswer, Cache::Kept},
        FailureRow{Op::GetScaleParCheck, Failure::Silence, NoPortAnswer, Cache::Kept},
        FailureRow{Op::GetScaleParCheck, Failure::BadCrc, NoPortAnswer, Cache::Kept},
        FailureRow{Op::SetZero, Failure::OpenFails, False, Cache::Kept},
        FailureRow{Op::SetZero, Failure::Silence, False, Cache::Reset},
        FailureRow{Op::SetZero, Failure::BadCrc, False, Cache::Reset},
        FailureRow{Op::SetTare, Failure::OpenFails, False, Cache::Kept},
        FailureRow{Op::SetTare, Failure::Silence, False, Cache::Reset},
        FailureRow{Op::SetTare, Failure::BadCrc, False, Cache::Reset},
        FailureRow{Op::SetCal, Failure::OpenFails, False, Cache::Kept},
        FailureRow{Op::SetCal, Failure::Silence, False, Cache::Kept},
        FailureRow{Op::SetCal, Failure::BadCrc, False, Cache::Kept},
        FailureRow{Op::SetCalP, Failure::OpenFails, False, Cache::Kept},
        FailureRow{Op::SetCalP, Failure::Silence, False, Cache::Kept},
        FailureRow{Op::SetCalP, Failure::BadCrc, False, Cache::Kept}),
    // clang-format on
    [](const ::testing::TestParamInfo<FailureRow>& info) {
        // For example, "SetZero_BadCrc". Each pair of operation and failure appears once, so every
        // name is unique.
        return std::string(name(info.param.op)) + "_" + failureName(info.param.failure);
    });

// The search fails (an empty candidate list): every operation fails without an exchange, and the
// cache, which nothing has written yet, stays as it was made.
struct NoPortRow {
    // The value run must return when no port is found.
    Op op;
    int result;
};

// Prints the operation and its expected result, for example "SetCal -> 0".
void PrintTo(const NoPortRow& row, std::ostream* os) {
    *os << name(row.op) << " -> " << row.result;
}

// DriverTest starts no module and sets no custom port, so the search sees an empty candidate list.
class NoPortTest : public DriverTest, public ::testing::WithParamInterface<NoPortRow> {};

TEST_P(NoPortTest, FailsAfterTheSearch) {
    EXPECT_EQ(run(GetParam().op), GetParam().result);
    // The first search of a fresh driver runs at high_speed 0.
    EXPECT_THAT(ownRecords(),
                ElementsAre("search_port begin high_speed: 0", "---------------------------------", "search_port end"));
    EXPECT_TRUE(sameReading(cached(), ScalesParameters{})) << describe(cached());
    // No record starting with "CMD_" is written, which shows no request was ever built.
    EXPECT_EQ(countPrefix(records(), "CMD_"), 0u) << "no request is built without a port";
}

INSTANTIATE_TEST_SUITE_P(Ops, NoPortTest,
                         ::testing::Values(NoPortRow{Op::GetScalesParameters, NoPortAnswer},
                                           NoPortRow{Op::GetScaleParCheck, NoPortAnswer}, NoPortRow{Op::SetZero, False},
                                           NoPortRow{Op::SetTare, False}, NoPortRow{Op::SetCal, False},
                                           NoPortRow{Op::SetCalP, False}),
                         [](const ::testing::TestParamInfo<NoPortRow>& info) {
                             // Each operation appears in exactly one row, so its name alone is
                             // unique.
                             return std::string(name(info.param.op));
                         });

// Answers that pass the CRC check and that the operation's parser refuses. SetZero and SetTare
// parse nothing: any such answer is a success for them.
struct ParseRow {
    // answer is a whole frame whose CRC holds. It is given to the operation's request exactly
    // once.
    Op op;
    std::vector<unsigned char> answer;
    int result;
    Cache cache;
};

// Byte 5 of a frame is its command, the same byte the scripted module reads at request[5]. at()
// throws if a frame is shorter than six bytes.
void PrintTo(const ParseRow& row, std::ostream* os) {
    *os << name(row.op) << " answered with command 0x" << std::hex << static_cast<int>(row.answer.at(5)) << std::dec;
}

class ParseTest : public DriverTest, public ::testing::WithParamInterface<ParseRow> {};

TEST_P(ParseTest, RefusedOrIgnoredAnswer) {
    const ParseRow& row = GetParam();
    // This is a local pty module that answers only what is scripted, so it can send answers the
    // simulated module never gives.
    ScriptedModule module;
    ASSERT_TRUE(module.ok());
    // Both the probe and the poll receive the standing CMD_ERROR 0x08 answer, which puts the cache
    // into overWeightReading, as the failure table has it.
    module.answerAlways(Protocol::CMD_GET_TARVO, frame(Protocol::CMD_ERROR, {0x08}));
    // With a custom port, the search tries this path alone.
    driver().setCustomPort(module.slavePath());
    ASSERT_EQ(driver().GetScalesParameters(), AnswerWithOverWeight);
    ASSERT_TRUE(sameReading(cached(), overWeightReading())) << describe(cached());
    // For GetScalesParameters, this queued frame takes precedence over the standing answer for
    // that one request.
    module.answerOnce(requestCommand(row.op), row.answer);
    AckScaleParameters parameters;
    parameters.P_Max = "Max 15 kg";
    parameters.is_error = true;

    EXPECT_EQ(run(row.op, parameters), row.result);
    const ScalesParameters expected = row.cache == Cache::Kept ? overWeightReading() : errorOnlyReading();
    EXPECT_TRUE(sameReading(cached(), expected)) << describe(cached());
    // Only GetScaleParCheck fills the record. The other operations never receive it.
    if (row.op == Op::GetScaleParCheck) {
        // The parser cleared the record before it refused the command.
        EXPECT_TRUE(parameters.P_Max.empty());
        EXPECT_FALSE(parameters.is_error);
    }
}

// A weight answer carrying ten data bytes, where the parser refuses it. The eight-byte
// CMD_ACK_TARVO rows below are instead given to operations that expect another command's answer.
const std::vector<unsigned char> weightLen10 = frame(Protocol::CMD_ACK_TARVO, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseTest,
    ::testing::Values(ParseRow{Op::GetScalesParameters, frame(Protocol::CMD_ACK_SET_ZERO), NoPortAnswer, Cache::Reset},
                      ParseRow{Op::GetScalesParameters, weightLen10, NoPortAnswer, Cache::Reset},
                      ParseRow{Op::GetScaleParCheck, frame(Protocol::CMD_ACK_TARVO, {0, 0, 0, 0, 0, 1, 0, 0}),
                               NoPortAnswer, Cache::Kept},
                      ParseRow{Op::SetZero, frame(Protocol::CMD_ACK_TARVO, {0, 0, 0, 0, 0, 1, 0, 0}), 1, Cache::Kept},
                      ParseRow{Op::SetTare, frame(Protocol::CMD_NACK_SET_TARE), 1, Cache::Kept},
                      ParseRow{Op::SetCal, frame(Protocol::CMD_ACK_TARVO, {0, 0, 0, 0, 0, 1, 0, 0}), False, Cache::Kept},
                      ParseRow{Op::SetCalP, frame(Protocol::CMD_ACK_SET_TARE), False, Cache::Kept}),
    [](const ::testing::TestParamInfo<ParseRow>& info) {
        // GetScalesParameters has two rows, so the row index keeps names unique, for example
        // "GetScalesParameters_1" and "SetZero_3".
        return std::string(name(info.param.op)) + "_" + std::to_string(info.index);
    });
// clang-format on

// ---------------------------------------------------------------------------------------------
// Successes.

using OperationTest = ModuleTest;

// Building the fixture neither polls nor opens anything: the cache stays default-constructed and
// no request reaches the module.
TEST_F(OperationTest, ReadingBeforeAnyPollIsEmptyAndTouchesNoPort) {
    EXPECT_TRUE(sameReading(cached(), ScalesParameters{})) << describe(cached());
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(module.requestCount(), 0u);
}

TEST_F(OperationTest, WeightPollCachesTheReading) {
    ASSERT_NO_FATAL_FAILURE(prove());
    module.setWeight(-250);
    module.setStable(false);
    module.setNetFlag(true);
    // Negative weight, an unstable reading and the net flag all pass through to the cache.
    EXPECT_EQ(driver().GetScalesParameters(), GetGoodAnswer);
    ScalesParameters expected = goodReading(-250);
    expected.weight_stable = false;
    expected.weight_net = true;
    EXPECT_TRUE(sameReading(cached(), expected)) << describe(cached());
    // Two requests come from proving (the probe and the poll) and one from this poll.
    EXPECT_EQ(module.commands(),
              (std::vector<unsigned char>{Protocol::CMD_GET_TARVO, Protocol::CMD_GET_TARVO, Protocol::CMD_GET_TARVO}));
}

TEST_F(OperationTest, FailedPollClearsAnOrdinaryReading) {
    ASSERT_NO_FATAL_FAILURE(prove());
    scalesim::FaultSpec fault;
    fault.kind = scalesim::Fault::BadCrc;
    // count 1 spoils only the next answer, so the later poll gets a good one.
    fault.count = 1;
    module.setFault(fault);
    EXPECT_EQ(driver().GetScalesParameters(), NoPortAnswer);
    // An ordinary reading has no error flag to keep, so the reset leaves an empty reading. Compare
    // errorOnlyReading after an over-weight reading.
    EXPECT_TRUE(sameReading(cached(), ScalesParameters{})) << describe(cached());
    // The fault has passed: the same connection serves the next poll.
    EXPECT_EQ(driver().GetScalesParameters(), GetGoodAnswer);
    EXPECT_TRUE(sameReading(cached(), goodReading(1234))) << describe(cached());
}

// CMD_ERROR answers to the two polls: 0x08 is over the maximum, any other code an error.
struct ErrorRow {
    // status is the value both polls must return for this CMD_ERROR code.
    std::uint8_t code;
    DeviceStatusType status;
};

void PrintTo(const ErrorRow& row, std::ostream* os) {
    *os << "code " << static_cast<int>(row.code);
}

class ErrorAnswerTest : public ModuleTest, public ::testing::WithParamInterface<ErrorRow> {};

TEST_P(ErrorAnswerTest, WeightPoll) {
    ASSERT_NO_FATAL_FAILURE(prove());
    module.setFault(testsupport::errorAnswer(GetParam().code));
    EXPECT_EQ(driver().GetScalesParameters(), GetParam().status);
    ScalesParameters expected = overWeightReading();
    // Chained assignment: condition and weight_overmax both become true only for 0x08. For any
    // other code they are false, and the remaining fields of the over-weight reading stand.
    expected.condition = expected.weight_overmax = GetParam().code == 0x08;
    EXPECT_TRUE(sameReading(cached(), expected)) << describe(cached());
}

// The parameter check reports the error through its record alone. The cache keeps
// goodReading(1234) from proving.
TEST_P(ErrorAnswerTest, ParameterCheckLeavesTheCache) {
    ASSERT_NO_FATAL_FAILURE(prove());
    module.setFault(testsupport::errorAnswer(GetParam().code));
    AckScaleParameters parameters;
    EXPECT_EQ(driver().GetScaleParCheck(parameters), GetParam().status);
    EXPECT_TRUE(parameters.is_error);
    EXPECT_EQ(parameters.is_over_weight, GetParam().code == 0x08);
    EXPECT_TRUE(sameReading(cached(), goodReading(1234))) << describe(cached());
}

INSTANTIATE_TEST_SUITE_P(Codes, ErrorAnswerTest,
                         ::testing::Values(ErrorRow{0x08, AnswerWithOverWeight}, ErrorRow{0x1A, AnswerWithError},
                                           ErrorRow{0x00, AnswerWithError}, ErrorRow{0x09, AnswerWithError}),
                         [](const ::testing::TestParamInfo<ErrorRow>& info) {
                             // std::to_string promotes the uint8_t to int, so 0x1A becomes
                             // "Code26" rather than a character.
                             return "Code" + std::to_string(info.param.code);
                         });

// After the over-weight reading, a good parameter check resets every field except `error`.
TEST_F(OperationTest, GoodParameterCheckResetsTheCacheButError) {
    ASSERT_NO_FATAL_FAILURE(proveWithOverWeight());
    scalesim::Texts texts;
    texts.P_Max = "Max 15 kg";
    texts.Calcode = "K=4321";
    module.setTexts(texts);
    AckScaleParameters parameters;
    EXPECT_EQ(driver().GetScaleParCheck(parameters), GetGoodAnswer);
    EXPECT_EQ(parameters.P_Max, "Max 15 kg");
    EXPECT_EQ(parameters.Calcode, "K=4321");
    // PO_Summ was not set, so the texts object's own default must come through unchanged.
    EXPECT_EQ(parameters.PO_Summ, texts.PO_Summ);
    EXPECT_FALSE(parameters.is_error);
    EXPECT_TRUE(sameReading(cached(), errorOnlyReading())) << describe(cached());
}

TEST_F(OperationTest, GoodParameterCheckClearsAnOrdinaryReading) {
    ASSERT_NO_FATAL_FAILURE(prove());
    AckScaleParameters parameters;
    EXPECT_EQ(driver().GetScaleParCheck(parameters), GetGoodAnswer);
    EXPECT_TRUE(sameReading(cached(), ScalesParameters{})) << describe(cached());
}

// This shows zero sets the module's zero point to the current weight of 1500.
TEST_F(OperationTest, ZeroAndTareSendTheirRequestsAndLeaveTheCache) {
    ASSERT_NO_FATAL_FAILURE(prove());
    module.setWeight(1500);
    EXPECT_TRUE(driver().SetZero());
    EXPECT_EQ(module.zeroPoint(), 1500);
    EXPECT_TRUE(driver().SetTare(-40));
    EXPECT_TRUE(driver().SetTare(0));
    const auto requests = module.requests();
    // There are two requests from proving, then SetZero, SetTare(-40) and SetTare(0).
    ASSERT_EQ(requests.size(), 5u);
    // The length field is 1 (command alone), so by the module's length-plus-seven rule the frame
    // is 8 bytes long.
    EXPECT_EQ(requests[2].frame, (std::vector<unsigned char>{0xF8, 0x55, 0xCE, 0x01, 0x00, 0x72, 0x72, 0x00}));
    EXPECT_EQ(requests[3].argument(), -40);
    // The length field is 5 (command plus a four-byte argument), giving 12 bytes. All four
    // argument bytes are zero for SetTare(0).
    EXPECT_EQ(requests[4].frame,
              (std::vector<unsigned char>{0xF8, 0x55, 0xCE, 0x05, 0x00, 0xA3, 0x00, 0x00, 0x00, 0x00, 0xCC, 0xE4}));
    EXPECT_TRUE(sameReading(cached(), goodReading(1234))) << describe(cached());
}

TEST_F(OperationTest, ZeroAndTareSucceedOnAnErrorReport) {
    ASSERT_NO_FATAL_FAILURE(prove());
    module.setFault(testsupport::errorAnswer(0x15));
    EXPECT_TRUE(driver().SetZero());
    EXPECT_TRUE(driver().SetTare(0));
    EXPECT_TRUE(sameReading(cached(), goodReading(1234))) << describe(cached());
    // Zero and tare do not parse their answer, so an error report still counts as success and
    // leaves no CMD_ERROR record.
    EXPECT_EQ(countPrefix(records(), "CMD_ERROR"), 0u) << "the answer is not parsed";
}

// SetCal(1234) enters adjustment mode and SetCal(-1) leaves it. The six requests are two from
// proving plus these four calls.
TEST_F(OperationTest, AdjustmentCommandsSucceedOnTheirConfirmation) {
    ASSERT_NO_FATAL_FAILURE(prove());
    EXPECT_TRUE(driver().SetCal(1234));
    EXPECT_TRUE(module.inAdjustment());
    EXPECT_TRUE(driver().SetCalP(0));
    EXPECT_TRUE(driver().SetCalP(6000));
    EXPECT_TRUE(driver().SetCal(-1));
    EXPECT_FALSE(module.inAdjustment());
    const auto requests = module.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[2].frame,
              (std::vector<unsigned char>{0xF8, 0x55, 0xCE, 0x05, 0x00, 0x63, 0xD2, 0x04, 0x00, 0x00, 0xFA, 0xF1}));
    EXPECT_EQ(requests[4].frame,
              (std::vector<unsigned char>{0xF8, 0x55, 0xCE, 0x05, 0x00, 0x64, 0x70, 0x17, 0x00, 0x00, 0x24, 0x2D}));
    EXPECT_EQ(requests[5].argument(), -1);
    EXPECT_TRUE(sameReading(cached(), goodReading(1234))) << describe(cached());
}

TEST_F(OperationTest, AdjustmentCommandsFailOnAnErrorReportAndLeaveTheCache) {
    ASSERT_NO_FATAL_FAILURE(prove());
    module.setFault(testsupport::errorAnswer(0x05));
    EXPECT_FALSE(driver().SetCal(1234));
    EXPECT_FALSE(driver().SetCalP(6000));
    // Each refused adjustment command writes one "errorCode:" record.
    EXPECT_EQ(countPrefix(records(), "errorCode:"), 2u);
    EXPECT_TRUE(sameReading(cached(), goodReading(1234))) << describe(cached());
}

TEST_F(OperationTest, PortIsClosedAfterEveryExchange) {
    ASSERT_NO_FATAL_FAILURE(prove());
    // Three exchanges follow, two of them failing. An unchanged descriptor count shows that every
    // exchange closes its port, including the failing ones.
    const int before = testsupport::openDescriptorCount();
    EXPECT_EQ(driver().GetScalesParameters(), GetGoodAnswer);
    scalesim::FaultSpec fault;
    fault.kind = scalesim::Fault::BadCrc;
    module.setFault(fault);
    EXPECT_FALSE(driver().SetZero());
    fault.kind = scalesim::Fault::Error;
    module.setFault(fault);
    EXPECT_FALSE(driver().SetCal(1));
    EXPECT_EQ(testsupport::openDescriptorCount(), before);
    // The records of one exchange: request, open and line set-up, write, answer, check.
    log->clear();
    module.clearFault();
    EXPECT_EQ(driver().GetScalesParameters(), GetGoodAnswer);
    const auto all = records();
    // At least eight records are needed before indexing; the checks read up to the write record at
    // index 5.
    ASSERT_GE(all.size(), 8u);
    EXPECT_EQ(all[0], "CMD_GET_TARVO");
    EXPECT_EQ(all[1], "port " + module.slavePath() + " opened OK ");
    // The poll request has length field 1, hence 8 bytes written.
    EXPECT_EQ(indexOf(all, "write size: 8 buf_len: 8"), 5);
}

} // namespace
