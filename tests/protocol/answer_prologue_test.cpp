// The beginning that every answer interpreter shares: too small, wrong header, the command line
// and what each does with a command it has no branch for.
#include "protocol_fixture.h"

#include <gmock/gmock.h>

#include <functional>

using namespace prototest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// One interpreter run on an answer, with an output that starts filled with sentinel values.
// `untouched` tells whether the output still holds them afterwards.
struct Outcome {
    bool result;
    bool untouched;
};

// One entry per answer interpreter: the prefix of its too-small line, its wrong-header line, the
// prefix of its command line, and a wrapper that runs it on an output prefilled with sentinel
// values.
struct Interpreter {
    const char* name;
    const char* tooSmall;
    const char* header;
    const char* command;
    std::function<Outcome(const Bytes&)> run;
};

// Fills a reading with sentinelReading(), runs the parser, then compares the result with a fresh
// sentinel. Every sentinel field differs from anything an interpreter writes, so any write makes
// `untouched` false.
Outcome runReading(bool (*parse)(const std::vector<unsigned char>&, ScalesParameters&), const Bytes& answer) {
    ScalesParameters reading = sentinelReading();
    const bool result = parse(answer, reading);
    return {result, sameReading(reading, sentinelReading())};
}

// The code starts at 0x77. It counts as untouched only if it is still 0x77 afterwards, so a parser
// that writes 0x77 itself would go unnoticed.
Outcome runSetCal(const Bytes& answer) {
    std::uint8_t code = 0x77;
    const bool result = Protocol::parseResponseSetCal(answer, code);
    return {result, code == 0x77};
}

// Only is_error, is_over_weight and the eight text fields are compared with a fresh
// filledParameters() record.
Outcome runScalePar(const Bytes& answer) {
    AckScaleParameters parameters = filledParameters();
    const bool result = Protocol::parseResponseGetScalePar(answer, parameters);
    const AckScaleParameters before = filledParameters();
    return {result, parameters.is_error == before.is_error && parameters.is_over_weight == before.is_over_weight &&
                        texts(parameters) == texts(before)};
}

// Built once, on the first call. CommandLineWritesTheCommandInHex pairs its expectations with
// these entries by position, so changing the order or the count here means changing that table
// too.
const std::vector<Interpreter>& interpreters() {
    // clang-format off
    static const std::vector<Interpreter> all = {
        {"parseResponseGetTarvo", "Protocol::parseResponse Error too small len: ", "Protocol::parseResponse Error header",
         "parseResponseGetTarvo command:",
         [](const Bytes& a) { return runReading(&Protocol::parseResponseGetTarvo, a); }},
        {"parseResponseSetZero", "Protocol::parseSetZero Error too small len: ", "Protocol::parseSetZero Error header",
         "parseResponseSetZero command:",
         [](const Bytes& a) { return runReading(&Protocol::parseResponseSetZero, a); }},
        {"parseResponseSetTare", "Protocol::parseSetTare Error too small len: ", "Protocol::parseSetTare Error header",
         "parseResponseSetTare command:",
         [](const Bytes& a) { return runReading(&Protocol::parseResponseSetTare, a); }},
        {"parseResponseSetCal", "Protocol::parseResponseSetCal Error too small len: ",
         "Protocol::parseResponseSetCal Error header", "parseResponseSetCal command:", runSetCal},
        {"parseResponseGetScalePar", "Protocol::parseResponseGetScalePar Error too small len: ",
         "Protocol::parseResponseGetScalePar Error header", "parseResponseGetScalePar command:", runScalePar},
    };
    // clang-format on
    return all;
}

} // namespace

class PrologueTest : public ProtocolTest {};

// No base is set here, so SetUp's std::dec is in force. The expected line therefore ends in the
// size in decimal: size 5 gives "<tooSmall>5".
TEST_F(PrologueTest, FewerThanEightBytesAreRefusedWithTheSizeAndTheOutputKept) {
    for (const auto& in : interpreters()) {
        for (std::size_t size : {0u, 1u, 5u, 7u}) {
            clearLines();
            Bytes answer{0xF8, 0x55, 0xCE, 0x01, 0x00, 0x24, 0x24};
            // The start holds only seven bytes, so resize only shrinks it. Size 0 gives an empty
            // answer.
            answer.resize(size);
            const Outcome out = in.run(answer);
            EXPECT_FALSE(out.result) << in.name << " " << size;
            EXPECT_TRUE(out.untouched) << in.name << " " << size;
            EXPECT_THAT(lines(), ElementsAre(in.tooSmall + std::to_string(size))) << in.name;
        }
    }
}

// Hex is put in force before the run. The too-small line still reads "7", and logTwelve then
// writes "c", which shows the interpreter did not reset the base.
TEST_F(PrologueTest, TooSmallLinesWriteInTheBaseInForceAndLeaveIt) {
    for (const auto& in : interpreters()) {
        clearLines();
        std::clog << std::hex;
        in.run(Bytes(7, 0xF8));
        logTwelve();
        EXPECT_THAT(lines(), ElementsAre(std::string(in.tooSmall) + "7", "c")) << in.name;
    }
}

TEST_F(PrologueTest, AWrongHeaderIsRefusedBeforeAnyOutputIsWritten) {
    // Each frame spoils the header in one way: the third byte, the first byte, the second byte, or
    // all three. The len, command and crc bytes are still shaped like a real frame.
    const Bytes wrongHeaders[] = {
        {0xF8, 0x55, 0xCF, 0x01, 0x00, 0x24, 0x24, 0x00},
        {0xF9, 0x55, 0xCE, 0x01, 0x00, 0x28, 0x28, 0x00},
        {0xF8, 0x54, 0xCE, 0x01, 0x00, 0x76, 0x76, 0x00},
        {0x00, 0x00, 0x00, 0x01, 0x00, 0x27, 0x27, 0x00},
    };
    for (const auto& in : interpreters()) {
        for (const auto& answer : wrongHeaders) {
            clearLines();
            std::clog << std::hex;
            const Outcome out = in.run(answer);
            logTwelve();
            EXPECT_FALSE(out.result) << in.name;
            EXPECT_TRUE(out.untouched) << in.name;
            // The header line is followed only by "c", with no command line. So the header is
            // checked before the command is logged, and hex stays in force.
            EXPECT_THAT(lines(), ElementsAre(in.header, "c")) << in.name;
        }
    }
}

// Hex is set before each run. For the three interpreters whose last lines are "unknown command "
// or "Scale broken", logTwelve then writes "12", so those lines leave decimal in force.
// GetScalePar writes nothing after the command line, and "c" shows hex is still set.
TEST_F(PrologueTest, CommandLineWritesTheCommandInHex) {
    // 0x99 has no branch anywhere; what follows the command line differs per interpreter.
    const Bytes answer = answerFrame(0x99, {0x01, 0x02});
    struct Expect {
        std::vector<std::string> lines;
        bool result;
    };
    const Expect expected[] = {
        {{"parseResponseGetTarvo command:99", "unknown command ", "12"}, false},
        {{"parseResponseSetZero command:99", "unknown command ", "12"}, false},
        {{"parseResponseSetTare command:99", "Scale broken", "12"}, true},
        {{"parseResponseSetCal command:99", "unknown command ", "12"}, false},
        {{"parseResponseGetScalePar command:99", "c"}, false},
    };
    // The index i picks both the expected entry and the interpreter, so both lists must keep the
    // same length and order.
    for (std::size_t i = 0; i < interpreters().size(); ++i) {
        const auto& in = interpreters()[i];
        clearLines();
        std::clog << std::hex;
        const Outcome out = in.run(answer);
        logTwelve();
        EXPECT_EQ(out.result, expected[i].result) << in.name;
        EXPECT_THAT(lines(), ElementsAreArray(expected[i].lines)) << in.name;
    }
}

// std::clog starts in decimal from SetUp, yet every interpreter writes the command in lower-case
// hex with no padding. For example, 0x0A appears as "a" and 0x00 as "0".
TEST_F(PrologueTest, CommandBytesAreLowerCaseWithoutLeadingZero) {
    struct Case {
        unsigned char command;
        const char* text;
    };
    const Case cases[] = {{0x0A, "a"}, {0x08, "8"}, {0xCE, "ce"}, {0x00, "0"}, {0xFF, "ff"}};
    for (const auto& c : cases) {
        for (const auto& in : interpreters()) {
            clearLines();
            // Empty data. Only the first line is compared, because what follows it differs per
            // interpreter.
            in.run(answerFrame(c.command, {}));
            const auto got = lines();
            // ASSERT stops the loop before front() could be called on an empty list.
            ASSERT_FALSE(got.empty()) << in.name;
            EXPECT_EQ(got.front(), std::string(in.command) + c.text) << in.name;
        }
    }
}

// The frame claims a len of 0xFFFF and has its last crc byte inverted. SetCal and SetZero both
// still take it as CMD_ACK_SET_ZERO, so neither interpreter compares the len with the size or
// checks the crc.
TEST_F(PrologueTest, NeitherLenNorCrcIsExamined) {
    // A set-zero confirmation with a nonsense len and a broken crc is still a confirmation.
    Bytes answer = answerFrame(Protocol::CMD_ACK_SET_ZERO, {}, 0xFFFF);
    answer.back() ^= 0xFF;
    std::uint8_t code = 0;
    EXPECT_TRUE(Protocol::parseResponseSetCal(answer, code));
    ScalesParameters reading;
    EXPECT_TRUE(Protocol::parseResponseSetZero(answer, reading));
    EXPECT_TRUE(reading.weight_zero);
}

// The command 0x24 appears as "24" in the command line. The parser returns false, the two flags
// become false, and the eight texts become empty. No line follows the command line.
TEST_F(PrologueTest, ScaleParClearsItsRecordForAnUnknownCommandAndWritesNoFurtherLine) {
    AckScaleParameters parameters = filledParameters();
    EXPECT_FALSE(
        Protocol::parseResponseGetScalePar(answerFrame(Protocol::CMD_ACK_TARVO, {1, 2, 3, 4, 5, 6, 7, 8}), parameters));
    EXPECT_FALSE(parameters.is_error);
    EXPECT_FALSE(parameters.is_over_weight);
    // std::vector<std::string>(8) is eight empty strings.
    EXPECT_EQ(texts(parameters), std::vector<std::string>(8));
    EXPECT_THAT(lines(), ElementsAre("parseResponseGetScalePar command:24"));
}
