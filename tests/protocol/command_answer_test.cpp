// parseResponseSetZero, parseResponseSetTare and parseResponseSetCal.
#include "protocol_fixture.h"

#include <gmock/gmock.h>

using namespace prototest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// The fields that the zero and tare interpreters write; `error` is never among them.
struct Written {
    bool connection, condition;
    std::int32_t weight;
    bool stable, overmax, net, zero;
};

// The starting record's `error` is passed in and expected unchanged, because the zero and tare
// interpreters do not write it.
void expectWritten(const ScalesParameters& r, const Written& w, bool error, const std::string& what) {
    EXPECT_EQ(r.connection, w.connection) << what;
    EXPECT_EQ(r.condition, w.condition) << what;
    EXPECT_EQ(r.error, error) << what << ": error is never touched";
    EXPECT_EQ(r.weight, w.weight) << what;
    EXPECT_EQ(r.weight_stable, w.stable) << what;
    EXPECT_EQ(r.weight_overmax, w.overmax) << what;
    EXPECT_EQ(r.weight_net, w.net) << what;
    EXPECT_EQ(r.weight_zero, w.zero) << what;
}

// Two starting records, each field of one the opposite of the other's, so that every written
// field is seen to change at least once.
std::vector<ScalesParameters> startingRecords() {
    // The weights -77 and 99 both differ from the 0 that every written case expects, so a written
    // weight always shows as a change.
    ScalesParameters allTrue;
    allTrue.connection = allTrue.condition = allTrue.error = allTrue.weight_stable = allTrue.weight_overmax =
        allTrue.weight_net = allTrue.weight_zero = true;
    allTrue.weight = -77;
    // Only the weight is set. The flags keep whatever ScalesParameters gives them by default.
    ScalesParameters allFalse;
    allFalse.weight = 99;
    return {allTrue, allFalse};
}

struct Case {
    const char* name;
    Bytes answer;
    bool result;
    std::vector<std::string> lines; // the lines after the command line, then "12" written afterwards
    // When true, `written` is ignored and the whole record must equal the starting record.
    bool untouched;
    Written written;
};

// Runs every case from both starting records, with hex in force before each parse. The expected
// lines are the command line, then the case's lines. Their last entry is what logTwelve writes:
// "c" means the interpreter left hex in force, "12" means it left decimal.
void runCases(const std::vector<Case>& cases, bool (*parse)(const std::vector<unsigned char>&, ScalesParameters&),
              const std::shared_ptr<testsupport::RecordingSink>& sink, const std::string& commandText) {
    for (const auto& c : cases) {
        for (const auto& start : startingRecords()) {
            sink->clear();
            std::clog << std::hex;
            ScalesParameters r = start;
            EXPECT_EQ(parse(c.answer, r), c.result) << c.name;
            if (c.untouched)
                EXPECT_TRUE(sameReading(r, start)) << c.name << ": " << describe(r);
            else
                expectWritten(r, c.written, start.error, c.name);
            logTwelve();
            std::ostringstream commandLine;
            // answer[5] is the command byte, after the three header bytes and the two len bytes.
            // The int() cast makes it print as a number rather than as a character. For example,
            // CMD_ERROR prints as "28".
            commandLine << commandText << std::hex << int(c.answer[5]);
            std::vector<std::string> expected{commandLine.str()};
            expected.insert(expected.end(), c.lines.begin(), c.lines.end());
            EXPECT_THAT(sink->messages(), ElementsAreArray(expected)) << c.name;
        }
    }
}

} // namespace

class CommandAnswerTest : public ProtocolTest {};

// Every case that returns true sets connection true and weight 0. An ack sets stable and zero.
// Error 0x15 sets overmax and keeps condition true. Errors 0x08 and 0x1a make condition false.
// Only the first data byte is read, as the extra 0x00 after 0x1a shows. Other commands return
// false, leave the record untouched, and end in decimal.
TEST_F(CommandAnswerTest, SetZero) {
    // clang-format off
    const std::vector<Case> cases = {
        {"ack", answerFrame(Protocol::CMD_ACK_SET_ZERO, {}), true, {"CMD_ACK_SET_ZERO", "c"}, false,
         {true, true, 0, true, false, false, true}},
        {"error 0x15", answerFrame(Protocol::CMD_ERROR, {0x15}), true, {"CMD_ERROR", "errorCode:15", "c"}, false,
         {true, true, 0, false, true, false, false}},
        {"error 0x08", answerFrame(Protocol::CMD_ERROR, {0x08}), true, {"CMD_ERROR", "errorCode:8", "c"}, false,
         {true, false, 0, false, false, false, false}},
        {"error 0x1a", answerFrame(Protocol::CMD_ERROR, {0x1A, 0x00}), true, {"CMD_ERROR", "errorCode:1a", "c"},
         false, {true, false, 0, false, false, false, false}},
        {"weight reading", answerFrame(Protocol::CMD_ACK_TARVO, {0xE8, 3, 0, 0, 0, 1, 0, 0}), false,
         {"unknown command ", "12"}, true, {}},
        {"tare ack", answerFrame(Protocol::CMD_ACK_SET_TARE, {}), false, {"unknown command ", "12"}, true, {}},
    };
    // clang-format on
    runCases(cases, &Protocol::parseResponseSetZero, sink, "parseResponseSetZero command:");
}

// Every command past the header check returns true and writes the record. Any command other than
// the two set-tare replies, including a CMD_ERROR, logs "Scale broken" and clears condition. Every
// case ends in decimal, so "12" follows.
TEST_F(CommandAnswerTest, SetTareRefusesNothingOnceTheFrameIsAcceptedAndEndsInDecimal) {
    // clang-format off
    const std::vector<Case> cases = {
        {"ack", answerFrame(Protocol::CMD_ACK_SET_TARE, {}), true, {"CMD_ACK_SET_TARE", "12"}, false,
         {true, true, 0, true, false, true, false}},
        {"nack", answerFrame(Protocol::CMD_NACK_SET_TARE, {}), true, {"CMD_NACK_SET_TARE", "12"}, false,
         {true, true, 0, false, false, false, false}},
        {"error 0x08", answerFrame(Protocol::CMD_ERROR, {0x08}), true, {"Scale broken", "12"}, false,
         {true, false, 0, false, false, false, false}},
        {"set-zero ack", answerFrame(Protocol::CMD_ACK_SET_ZERO, {}), true, {"Scale broken", "12"}, false,
         {true, false, 0, false, false, false, false}},
        {"weight reading", answerFrame(Protocol::CMD_ACK_TARVO, {0xE8, 3, 0, 0, 0, 1, 1, 1}), true,
         {"Scale broken", "12"}, false, {true, false, 0, false, false, false, false}},
    };
    // clang-format on
    runCases(cases, &Protocol::parseResponseSetTare, sink, "parseResponseSetTare command:");
}

// Starts with condition true, so the test sees it turned false. The command line shows "28" even
// though SetUp left decimal in force.
TEST_F(CommandAnswerTest, SetTareErrorLogsScaleBrokenWithConditionFalse) {
    ScalesParameters r;
    r.condition = true;
    EXPECT_TRUE(Protocol::parseResponseSetTare(answerFrame(Protocol::CMD_ERROR, {0x05}), r));
    EXPECT_FALSE(r.condition);
    EXPECT_TRUE(r.connection);
    EXPECT_THAT(lines(), ElementsAre("parseResponseSetTare command:28", "Scale broken"));
}

// Only CMD_ACK_SET_ZERO returns true, and it leaves the code alone. CMD_ERROR copies the first
// data byte into the code and returns false, even when that byte is 0. From decimal, the ack and
// error branches leave hex ("c"), while the unknown branch leaves decimal ("12").
TEST_F(CommandAnswerTest, SetCal) {
    struct CalCase {
        const char* name;
        Bytes answer;
        bool result;
        std::uint8_t code; // errorCode afterwards, starting from 0x77
        std::vector<std::string> lines;
    };
    // clang-format off
    const CalCase cases[] = {
        {"ack", answerFrame(Protocol::CMD_ACK_SET_ZERO, {}), true, 0x77,
         {"parseResponseSetCal command:27", "CMD_ACK_SET_ZERO", "c"}},
        {"error 5", answerFrame(Protocol::CMD_ERROR, {0x05}), false, 0x05,
         {"parseResponseSetCal command:28", "CMD_ERROR", "errorCode:5", "c"}},
        {"error 0x08", answerFrame(Protocol::CMD_ERROR, {0x08, 0x11}), false, 0x08,
         {"parseResponseSetCal command:28", "CMD_ERROR", "errorCode:8", "c"}},
        {"error 0", answerFrame(Protocol::CMD_ERROR, {0x00}), false, 0x00,
         {"parseResponseSetCal command:28", "CMD_ERROR", "errorCode:0", "c"}},
        {"weight reading", answerFrame(Protocol::CMD_ACK_TARVO, {0xE8, 3, 0, 0, 0, 1, 0, 0}), false, 0x77,
         {"parseResponseSetCal command:24", "unknown command ", "12"}},
        {"tare ack", answerFrame(Protocol::CMD_ACK_SET_TARE, {}), false, 0x77,
         {"parseResponseSetCal command:12", "unknown command ", "12"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        clearLines();
        std::clog << std::dec;
        // 0x77 is not written by any case, so the ack and unknown-command cases can show the code
        // unchanged.
        std::uint8_t code = 0x77;
        EXPECT_EQ(Protocol::parseResponseSetCal(c.answer, code), c.result) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        logTwelve();
        EXPECT_THAT(lines(), ElementsAreArray(c.lines)) << c.name;
    }
}
