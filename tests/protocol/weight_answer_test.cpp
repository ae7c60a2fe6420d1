// parseResponseGetTarvo: weight readings of both layouts, error reports, refusals, and the
// number base its lines leave behind.
#include "protocol_fixture.h"

#include <gmock/gmock.h>

using namespace prototest;
using ::testing::ElementsAre;

namespace {

// Builds an expected reading field by field, in the parameter order used by every case below.
ScalesParameters reading(bool connection, bool condition, bool error, std::int32_t weight, bool stable, bool overmax,
                         bool net, bool zero) {
    ScalesParameters r;
    r.connection = connection;
    r.condition = condition;
    r.error = error;
    r.weight = weight;
    r.weight_stable = stable;
    r.weight_overmax = overmax;
    r.weight_net = net;
    r.weight_zero = zero;
    return r;
}

// Data of a len 9 weight answer: weight, an uninterpreted byte, stable, net and zero flags.
Bytes weightData(const Bytes& weight, unsigned char spare, unsigned char stable, unsigned char net,
                 unsigned char zero) {
    // The weight is four bytes, least significant first: {0xE8, 0x03, 0, 0} is 1000. These eight
    // data bytes give len 9 and a 16-byte answer (six header bytes, eight data bytes, two crc
    // bytes).
    Bytes data = weight;
    data.push_back(spare);
    data.push_back(stable);
    data.push_back(net);
    data.push_back(zero);
    return data;
}

} // namespace

class WeightAnswerTest : public ProtocolTest {};

TEST_F(WeightAnswerTest, ReadingsOfTheShortLayout) {
    struct Case {
        const char* name;
        Bytes data;
        ScalesParameters expected;
    };
    // Any nonzero flag byte (0x01, 0x80, 0xFF) counts as set, and the weight is a signed 32-bit
    // value, so FF FF FF FF is -1 and 00 00 00 80 is INT32_MIN. A reading always sets connection
    // and condition and leaves error and overmax false.
    const Case cases[] = {
        {"1000 stable", weightData({0xE8, 0x03, 0x00, 0x00}, 0x00, 0x01, 0x00, 0x00),
         reading(true, true, false, 1000, true, false, false, false)},
        {"minus one", weightData({0xFF, 0xFF, 0xFF, 0xFF}, 0x00, 0x00, 0x00, 0x00),
         reading(true, true, false, -1, false, false, false, false)},
        {"most negative", weightData({0x00, 0x00, 0x00, 0x80}, 0x00, 0x00, 0x00, 0x00),
         reading(true, true, false, INT32_MIN, false, false, false, false)},
        {"most positive, flags 0x80", weightData({0xFF, 0xFF, 0xFF, 0x7F}, 0x00, 0x80, 0x80, 0x80),
         reading(true, true, false, INT32_MAX, true, false, true, true)},
        {"flags 0xFF", weightData({0x78, 0x56, 0x34, 0x12}, 0x00, 0xFF, 0xFF, 0xFF),
         reading(true, true, false, 0x12345678, true, false, true, true)},
        {"net only", weightData({0x00, 0x00, 0x00, 0x00}, 0x00, 0x00, 0x01, 0x00),
         reading(true, true, false, 0, false, false, true, false)},
        {"zero only", weightData({0x00, 0x00, 0x00, 0x00}, 0x00, 0x00, 0x00, 0x01),
         reading(true, true, false, 0, false, false, false, true)},
    };
    for (const auto& c : cases) {
        for (int spare : {0x00, 0x01, 0xFF}) { // offset 10 is not interpreted
            clearLines();
            Bytes data = c.data;
            // data[4] is the spare byte at frame offset 10 (six header bytes plus four weight
            // bytes); changing it must never change the reading.
            data[4] = static_cast<unsigned char>(spare);
            const Bytes answer = answerFrame(Protocol::CMD_ACK_TARVO, data);
            ASSERT_EQ(answer.size(), 16u);
            // Starting from sentinel values exposes any field the parser fails to write.
            ScalesParameters r = sentinelReading();
            EXPECT_TRUE(Protocol::parseResponseGetTarvo(answer, r)) << c.name;
            EXPECT_TRUE(sameReading(r, c.expected)) << c.name << ": " << describe(r);
            // Command 0x24 is logged as "24", in hexadecimal.
            EXPECT_THAT(lines(), ElementsAre("parseResponseGetTarvo command:24", "CMD_ACK_TARVO")) << c.name;
        }
    }
}

TEST_F(WeightAnswerTest, TheLongLayoutReadsLikeTheShortOneAndIgnoresItsLastFourDataBytes) {
    // 0x3039 is 12345, with stable and net set.
    const Bytes data = weightData({0x39, 0x30, 0x00, 0x00}, 0x00, 0x01, 0x01, 0x00);
    ScalesParameters shortReading = sentinelReading();
    ASSERT_TRUE(Protocol::parseResponseGetTarvo(answerFrame(Protocol::CMD_ACK_TARVO, data), shortReading));
    EXPECT_EQ(shortReading.weight, 12345);

    for (const Bytes& tail : {Bytes{0, 0, 0, 0}, Bytes{0xFF, 0xFF, 0xFF, 0xFF}, Bytes{1, 2, 3, 4}}) {
        // Four more data bytes raise len to 13 and the answer to 20 bytes; whatever they hold, the
        // reading equals the short one.
        const Bytes answer = answerFrame(Protocol::CMD_ACK_TARVO, concat({data, tail}));
        ASSERT_EQ(answer.size(), 20u);
        // answer[3] is len's low byte.
        ASSERT_EQ(answer[3], 13);
        ScalesParameters longReading = sentinelReading();
        EXPECT_TRUE(Protocol::parseResponseGetTarvo(answer, longReading));
        EXPECT_TRUE(sameReading(longReading, shortReading)) << describe(longReading);
    }
}

TEST_F(WeightAnswerTest, AReadingLeavesHexInForce) {
    ScalesParameters r;
    ASSERT_TRUE(Protocol::parseResponseGetTarvo(
        answerFrame(Protocol::CMD_ACK_TARVO, weightData({0xE8, 0x03, 0, 0}, 0, 1, 0, 0)), r));
    // After a successful reading twelve comes out as "c": the parse leaves hexadecimal set, unlike
    // its refusals.
    logTwelve();
    EXPECT_THAT(lines(), ElementsAre("parseResponseGetTarvo command:24", "CMD_ACK_TARVO", "c"));
}

TEST_F(WeightAnswerTest, ALenOtherThanNineOrThirteenIsRefusedInDecimal) {
    // len and the real data size are chosen independently. 0x0109 (265) and 0x0D00 (3328) have a
    // low or high byte of 9 or 13, yet both are refused, so both len bytes count.
    struct Case {
        int len;
        std::size_t dataSize;
        const char* line;
    };
    // clang-format off
    const Case cases[] = {
        {10, 9, "len error:10"}, {0, 8, "len error:0"},     {1, 8, "len error:1"},
        {12, 12, "len error:12"}, {14, 13, "len error:14"}, {0x0109, 8, "len error:265"},
        {0x0D00, 12, "len error:3328"}, {0xFFFF, 8, "len error:65535"},
    };
    // clang-format on
    for (const auto& c : cases) {
        clearLines();
        std::clog << std::hex;
        ScalesParameters r = sentinelReading();
        // Every data byte is 1, so any field written from them would differ from the sentinel.
        EXPECT_FALSE(
            Protocol::parseResponseGetTarvo(answerFrame(Protocol::CMD_ACK_TARVO, Bytes(c.dataSize, 1), c.len), r));
        // A refused len leaves every field of the reading as it was.
        EXPECT_TRUE(sameReading(r, sentinelReading())) << c.len << ": " << describe(r);
        logTwelve();
        // len is written in decimal although hexadecimal was set, and twelve comes out as "12":
        // this refusal leaves decimal in force.
        EXPECT_THAT(lines(), ElementsAre("parseResponseGetTarvo command:24", "CMD_ACK_TARVO", c.line, "12"));
    }
}

TEST_F(WeightAnswerTest, AnAnswerShorterThanItsLenIsRefusedWithoutTouchingTheReadingOrTheBase) {
    struct Case {
        int len;
        std::size_t size;
    };
    // The answer holds fewer than len + 5 bytes: 14 for len 9, 18 for len 13.
    const Case cases[] = {{9, 8}, {9, 12}, {9, 13}, {13, 8}, {13, 16}, {13, 17}};
    for (const auto& c : cases) {
        clearLines();
        std::clog << std::hex;
        // Built exactly as large as received, so that no byte past it is there to be read.
        Bytes answer{0xF8, 0x55, 0xCE, static_cast<unsigned char>(c.len), 0x00, Protocol::CMD_ACK_TARVO};
        // The frame carries len's low byte, a zero high byte and command 0x24, and is padded with
        // 0x01 up to the case's size.
        answer.resize(c.size, 0x01);
        answer.shrink_to_fit();
        ScalesParameters r = sentinelReading();
        EXPECT_FALSE(Protocol::parseResponseGetTarvo(answer, r)) << c.len << "/" << c.size;
        EXPECT_TRUE(sameReading(r, sentinelReading())) << describe(r);
        logTwelve();
        // The record gives the bytes received and len + 5 needed; for example, 8 received for len
        // 9 needs 14. The "c" shows that this refusal leaves hexadecimal unchanged.
        EXPECT_THAT(lines(), ElementsAre("parseResponseGetTarvo command:24", "CMD_ACK_TARVO",
                                         "Protocol::parseResponse Error answer too short: " + std::to_string(c.size) +
                                             " bytes, need " + std::to_string(c.len + 5),
                                         "c"));
    }
}

TEST_F(WeightAnswerTest, JustEnoughBytesForTheLenAreRead) {
    // 14 bytes for len 9 (the crc missing): everything the reading needs is there.
    Bytes answer{0xF8, 0x55, 0xCE, 0x09, 0x00, 0x24, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
    ScalesParameters r;
    EXPECT_TRUE(Protocol::parseResponseGetTarvo(answer, r));
    EXPECT_TRUE(sameReading(r, reading(true, true, false, 16, true, false, false, true))) << describe(r);
}

TEST_F(WeightAnswerTest, ErrorReports) {
    struct Case {
        unsigned char code;
        const char* line;
        ScalesParameters expected;
    };
    // Every code sets connection and error, zeroes the weight and clears stable, net and zero;
    // only code 0x08 also sets condition and overmax.
    const Case cases[] = {
        {0x08, "errorCode:8", reading(true, true, true, 0, false, true, false, false)},
        {0x1A, "errorCode:1a", reading(true, false, true, 0, false, false, false, false)},
        {0x00, "errorCode:0", reading(true, false, true, 0, false, false, false, false)},
        {0x18, "errorCode:18", reading(true, false, true, 0, false, false, false, false)},
        {0xFF, "errorCode:ff", reading(true, false, true, 0, false, false, false, false)},
    };
    for (const auto& c : cases) {
        for (bool startClear : {true, false}) {
            clearLines();
            std::clog << std::dec;
            // The second pass starts from flags opposite to the expected ones, so each field must
            // really be written, not just left alone.
            ScalesParameters r = startClear ? ScalesParameters{} : sentinelReading();
            if (!startClear) {
                r.connection = false;
                r.condition = !c.expected.condition;
                r.weight_stable = r.weight_net = r.weight_zero = true;
                r.weight_overmax = !c.expected.weight_overmax;
            }
            EXPECT_TRUE(Protocol::parseResponseGetTarvo(answerFrame(Protocol::CMD_ERROR, {c.code}), r));
            EXPECT_TRUE(sameReading(r, c.expected)) << int(c.code) << ": " << describe(r);
            logTwelve();
            // Codes are written in hexadecimal ("1a", "ff"), and "c" shows that error reports
            // leave hexadecimal set.
            EXPECT_THAT(lines(), ElementsAre("parseResponseGetTarvo command:28", "CMD_ERROR", c.line, "c"));
        }
    }
}

TEST_F(WeightAnswerTest, AnErrorReportWithLenOneTakesItsCodeFromOffsetSix) {
    // The eight bytes of a data-less frame: offset 6 is the crc's low byte, 0x28.
    const Bytes answer{0xF8, 0x55, 0xCE, 0x01, 0x00, 0x28, 0x28, 0x00};
    // This eight-byte frame passes check_crc, so it is a genuine data-less error report; its
    // offset 6 gives code 0x28, which is not an overload, so condition stays false.
    ASSERT_TRUE(Protocol::check_crc(answer));
    clearLines();
    ScalesParameters r;
    EXPECT_TRUE(Protocol::parseResponseGetTarvo(answer, r));
    EXPECT_TRUE(sameReading(r, reading(true, false, true, 0, false, false, false, false))) << describe(r);
    EXPECT_THAT(lines(), ElementsAre("parseResponseGetTarvo command:28", "CMD_ERROR", "errorCode:28"));

    // Code 0x08 at offset 6 with len 1 is an overload all the same.
    ScalesParameters over;
    // The same frame with 0x08 at offset 6 sets overmax and condition.
    EXPECT_TRUE(Protocol::parseResponseGetTarvo({0xF8, 0x55, 0xCE, 0x01, 0x00, 0x28, 0x08, 0x00}, over));
    EXPECT_TRUE(over.weight_overmax);
    EXPECT_TRUE(over.condition);
}

TEST_F(WeightAnswerTest, CommandsWithoutABranchAreRefusedAndSetDecimal) {
    // The request command and other answer commands have no branch here, even when followed by
    // valid weight data.
    for (unsigned char command : {Protocol::CMD_ACK_SET_ZERO, Protocol::CMD_ACK_SCALE_PAR, Protocol::CMD_GET_TARVO,
                                  Protocol::CMD_ACK_SET_TARE}) {
        clearLines();
        std::clog << std::hex;
        ScalesParameters r = sentinelReading();
        EXPECT_FALSE(
            Protocol::parseResponseGetTarvo(answerFrame(command, weightData({0xE8, 0x03, 0, 0}, 0, 1, 0, 0)), r));
        EXPECT_TRUE(sameReading(r, sentinelReading())) << describe(r);
        logTwelve();
        std::ostringstream commandLine;
        // The first record shows the command in hexadecimal, whatever base the test had set.
        commandLine << "parseResponseGetTarvo command:" << std::hex << int(command);
        // The record "unknown command " keeps its trailing blank, and "12" shows that this refusal
        // leaves decimal set.
        EXPECT_THAT(lines(), ElementsAre(commandLine.str(), "unknown command ", "12"));
    }
}

TEST(ScalesParametersRecord, ClearZeroesEveryFieldErrorIncluded) {
    ScalesParameters r = sentinelReading();
    // Every flag is set first, so clear must reset each one, error included.
    r.connection = r.condition = r.error = r.weight_stable = r.weight_overmax = r.weight_net = r.weight_zero = true;
    r.clear();
    EXPECT_TRUE(sameReading(r, reading(false, false, false, 0, false, false, false, false))) << describe(r);
    // A cleared reading equals a default-constructed one.
    EXPECT_TRUE(sameReading(ScalesParameters{}, r));
}
