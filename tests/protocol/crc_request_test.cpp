// CRC16, addCRC, check_crc, the frame builder and the six request builders.
#include "protocol_fixture.h"

#include <gmock/gmock.h>

#include <functional>

using namespace prototest;
using ::testing::ElementsAre;

namespace {

// The register update written out bit by bit, as the module's documentation gives it.
std::uint16_t crcBitwise(std::uint16_t crc, const Bytes& data) {
    // For each byte, t is built by shifting the register's high byte through eight steps of the
    // 0x1021 feedback. The register then shifts left by eight, takes the data byte into its low
    // end, and is xored with t. Worked example: from 0, byte 0x23 gives t = 0, so crc = 0x0023.
    for (unsigned char b : data) {
        std::uint16_t t = 0;
        // Only the high byte matters here, because those are the eight bits that `crc << 8` pushes
        // out.
        std::uint16_t v = static_cast<std::uint16_t>(crc & 0xFF00);
        for (int bit = 0; bit < 8; ++bit) {
            t = ((t ^ v) & 0x8000) ? static_cast<std::uint16_t>((t << 1) ^ 0x1021) : static_cast<std::uint16_t>(t << 1);
            v = static_cast<std::uint16_t>(v << 1);
        }
        // The cast to 16 bits drops the byte that was shifted out.
        crc = static_cast<std::uint16_t>(((crc << 8) | b) ^ t);
    }
    return crc;
}

// CRC-16/XMODEM, the form that CRC16 is NOT, for the comparisons below.
std::uint16_t xmodem(const Bytes& data) {
    // MSB-first form: each byte is xored into the high byte before its eight shift steps, and the
    // register starts at 0.
    std::uint16_t crc = 0;
    for (unsigned char b : data) {
        crc = static_cast<std::uint16_t>(crc ^ (b << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc =
                (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

std::uint16_t crc(std::uint16_t init, const Bytes& data) {
    return CRC16(init, data.data(), data.size());
}

// A linear congruential generator keeps the seeded state, and each output byte is bits 16 to 23 of
// that state. The same size and seed always give the same bytes, so failures repeat.
Bytes pseudoRandom(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    for (auto& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<unsigned char>(seed >> 16);
    }
    return out;
}

} // namespace

// 0xBEEF is CRC16's result for "123456789", next to the XMODEM check value 0x31C3. The last value,
// 0xE4CC, appears again as the crc bytes CC E4 in the addCRC and setTare frames.
TEST(Crc16, TableOfConsequences) {
    struct Case {
        Bytes data;
        std::uint16_t crc;
        std::uint16_t xmodem;
    };
    // clang-format off
    const Case cases[] = {
        {{}, 0x0000, 0x0000},
        {bytes("123456789"), 0xBEEF, 0x31C3},
        {bytes("abc"), 0x1EE4, 0x9DD6},
        {{0x23}, 0x0023, 0x1401},
        {{0x01, 0x02}, 0x0102, 0x1373},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(crc(0, c.data), c.crc);
        EXPECT_EQ(xmodem(c.data), c.xmodem) << "reference XMODEM";
    }
    EXPECT_EQ(crc(0, {0xA3, 0, 0, 0, 0}), 0xE4CC);
}

// With size 0 and a null pointer, the initial value comes back unchanged.
TEST(Crc16, AnEmptyRangeIsNotReadEvenThroughANullPointer) {
    EXPECT_EQ(CRC16(0x4321, nullptr, 0), 0x4321);
}

// From 0, t stays 0 while the first two bytes shift in, so they come back as they are: {0x01,
// 0x02} gives 0x0102.
TEST(Crc16, OneOrTwoBytesGiveThemselvesHighByteFirst) {
    for (int b = 0; b < 256; ++b)
        ASSERT_EQ(crc(0, {static_cast<unsigned char>(b)}), b);
    for (int hi : {0x00, 0x01, 0x7F, 0x80, 0xFF})
        for (int lo : {0x00, 0x23, 0xFE, 0xFF})
            EXPECT_EQ(crc(0, {static_cast<unsigned char>(hi), static_cast<unsigned char>(lo)}), hi << 8 | lo);
}

// The initial value sits in the register exactly where two leading bytes would have been shifted
// in, so 0x1234 then {0x56} gives the same result as 0 then {0x12, 0x34, 0x56}.
TEST(Crc16, InitialValueActsAsTwoLeadingBytes) {
    EXPECT_EQ(crc(0x1234, {0x56}), crc(0, {0x12, 0x34, 0x56}));
    const Bytes data = pseudoRandom(37, 7);
    for (std::uint16_t init : {std::uint16_t{0x0001}, std::uint16_t{0x1234}, std::uint16_t{0x8000},
                               std::uint16_t{0xBEEF}, std::uint16_t{0xFFFF}}) {
        // The initial value is split high byte first, matching its place in the register.
        Bytes prefixed{static_cast<unsigned char>(init >> 8), static_cast<unsigned char>(init & 0xFF)};
        prefixed.insert(prefixed.end(), data.begin(), data.end());
        EXPECT_EQ(crc(init, data), crc(0, prefixed)) << std::hex << init;
    }
}

TEST(Crc16, MatchesTheBitwiseFormAndIsXmodemOfTheMessageWithTwoZeroBytes) {
    for (std::size_t size : {1u, 2u, 3u, 16u, 100u, 1000u}) {
        const Bytes data = pseudoRandom(size, static_cast<std::uint32_t>(size));
        EXPECT_EQ(crc(0, data), crcBitwise(0, data)) << size;
        EXPECT_EQ(crc(0xA5A5, data), crcBitwise(0xA5A5, data)) << size;
        Bytes padded = data;
        padded.push_back(0);
        padded.push_back(0);
        // Two zero bytes shift the remainder fully through, which turns CRC16 into XMODEM of the
        // unpadded data.
        EXPECT_EQ(crc(0, padded), xmodem(data)) << size;
        // This inequality is only claimed for these seeded inputs.
        EXPECT_NE(crc(0, data), xmodem(data)) << size;
    }
}

// 70000 bytes is more than a 16-bit count can hold. Flipping only the lowest bit of the very last
// byte must still change the result.
TEST(Crc16, EveryByteOfALongRangeCounts) {
    Bytes data = pseudoRandom(70000, 3);
    const std::uint16_t before = crc(0, data);
    EXPECT_EQ(before, crcBitwise(0, data));
    data.back() ^= 0x01;
    EXPECT_NE(crc(0, data), before);
}

// The size passed never reaches byte 8 of the buffer, and no byte of the eight changes.
TEST(AddCrc, BuffersOfSevenBytesOrLessAreLeftAlone) {
    for (std::size_t size = 0; size <= 7; ++size) {
        Bytes buffer(8, 0xAA);
        Protocol::addCRC(buffer.data(), size);
        EXPECT_EQ(buffer, Bytes(8, 0xAA)) << size;
    }
}

// The crc covers only index 5 up to the last two bytes. Command 0x23 alone gives 0x0023, stored as
// 23 00. The longer buffer starts with five different bytes, yet gets CC E4, the table's value for
// {0xA3, 0, 0, 0, 0}, so its first five bytes are skipped.
TEST(AddCrc, WritesOnlyTheLastTwoBytesLowByteFirst) {
    Bytes frame{0xF8, 0x55, 0xCE, 0x01, 0x00, 0x23, 0x99, 0x99};
    Protocol::addCRC(frame.data(), frame.size());
    EXPECT_EQ(frame, (Bytes{0xF8, 0x55, 0xCE, 0x01, 0x00, 0x23, 0x23, 0x00}));

    Bytes longer{0x11, 0x22, 0x33, 0x44, 0x55, 0xA3, 0, 0, 0, 0, 0x99, 0x99};
    Protocol::addCRC(longer.data(), longer.size());
    EXPECT_EQ(longer, (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0xA3, 0, 0, 0, 0, 0xCC, 0xE4}));
}

class BuildFrameTest : public ProtocolTest {};

// Bytes 3 and 4 hold 1 + data size, low byte first. The crc follows addCRC, so {0x28, 0x08} gives
// 0x2808, stored as 08 28. The "c" written afterwards shows that buildFrame logs nothing and
// leaves hex in force.
TEST_F(BuildFrameTest, LaysOutHeaderLenCommandDataAndCrcWithoutALogLine) {
    struct Case {
        unsigned char command;
        Bytes data;
        Bytes frame;
    };
    // clang-format off
    const Case cases[] = {
        {0x23, {}, {0xF8, 0x55, 0xCE, 0x01, 0x00, 0x23, 0x23, 0x00}},
        {0x28, {0x08}, {0xF8, 0x55, 0xCE, 0x02, 0x00, 0x28, 0x08, 0x08, 0x28}},
        {0x24,
         {0xE8, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},
         {0xF8, 0x55, 0xCE, 0x09, 0x00, 0x24, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xB9, 0xD7}},
        {0x76, bytes("A\r\nB\r\n"), {0xF8, 0x55, 0xCE, 0x07, 0x00, 0x76, 0x41, 0x0D, 0x0A, 0x42, 0x0D, 0x0A, 0x3D, 0x00}},
    };
    // clang-format on
    std::clog << std::hex;
    for (const auto& c : cases)
        EXPECT_EQ(Protocol::buildFrame(c.command, c.data), c.frame) << int(c.command);
    logTwelve();
    EXPECT_THAT(lines(), ElementsAre("c"));
}

TEST_F(BuildFrameTest, LenOfMoreThanOneByteIsLittleEndian) {
    // 300 data bytes give a len of 301 = 0x012D, stored as 2D 01. The frame is 3 + 2 + 1 + 300 + 2
    // = 308 bytes.
    const Bytes frame = Protocol::buildFrame(0x24, Bytes(300, 0x00));
    ASSERT_EQ(frame.size(), 308u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), (Bytes{0xF8, 0x55, 0xCE, 0x2D, 0x01, 0x24}));
    EXPECT_EQ(Bytes(frame.begin() + 6, frame.end() - 2), Bytes(300, 0x00));
    EXPECT_EQ(Bytes(frame.end() - 2, frame.end()), (Bytes{0x84, 0x3C}));
}

class RequestTest : public ProtocolTest {};

// Each builder replaces whatever the request held with exactly its frame. Its only log line is the
// command name, and check_crc accepts the result. getSetCal(-1) sends FF FF FF FF.
TEST_F(RequestTest, EveryBuilderGivesExactlyItsFrameAndLogsTheCommand) {
    using Build = std::function<void(Bytes&)>;
    struct Case {
        const char* name;
        Build build;
        Bytes frame;
    };
    // clang-format off
    const Case cases[] = {
        {"CMD_GET_TARVO", [](Bytes& r) { Protocol::getTarvo(r); }, {0xF8, 0x55, 0xCE, 0x01, 0x00, 0x23, 0x23, 0x00}},
        {"CMD_SET_ZERO", [](Bytes& r) { Protocol::setZero(r); }, {0xF8, 0x55, 0xCE, 0x01, 0x00, 0x72, 0x72, 0x00}},
        {"CMD_GET_SCALE_PAR", [](Bytes& r) { Protocol::getScalePar(r); },
         {0xF8, 0x55, 0xCE, 0x01, 0x00, 0x75, 0x75, 0x00}},
        {"CMD_SET_TARE", [](Bytes& r) { Protocol::setTare(r, 0); },
         {0xF8, 0x55, 0xCE, 0x05, 0x00, 0xA3, 0x00, 0x00, 0x00, 0x00, 0xCC, 0xE4}},
        {"CMD_SET_CAL", [](Bytes& r) { Protocol::getSetCal(r, -1); },
         {0xF8, 0x55, 0xCE, 0x05, 0x00, 0x63, 0xFF, 0xFF, 0xFF, 0xFF, 0xCB, 0x20}},
        {"CMD_SET_CAL", [](Bytes& r) { Protocol::getSetCal(r, 1234); },
         {0xF8, 0x55, 0xCE, 0x05, 0x00, 0x63, 0xD2, 0x04, 0x00, 0x00, 0xFA, 0xF1}},
        {"CMD_SET_CAL_P", [](Bytes& r) { Protocol::getSetCalP(r, 0); },
         {0xF8, 0x55, 0xCE, 0x05, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0xAB, 0x47}},
        {"CMD_SET_CAL_P", [](Bytes& r) { Protocol::getSetCalP(r, 6000); },
         {0xF8, 0x55, 0xCE, 0x05, 0x00, 0x64, 0x70, 0x17, 0x00, 0x00, 0x24, 0x2D}},
        {"CMD_SET_CAL_P", [](Bytes& r) { Protocol::getSetCalP(r, 15000); },
         {0xF8, 0x55, 0xCE, 0x05, 0x00, 0x64, 0x98, 0x3A, 0x00, 0x00, 0xF0, 0x41}},
        {"CMD_SET_CAL_P", [](Bytes& r) { Protocol::getSetCalP(r, 30000); },
         {0xF8, 0x55, 0xCE, 0x05, 0x00, 0x64, 0x30, 0x75, 0x00, 0x00, 0x0C, 0x6C}},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Requests that start empty, short or long all end up the same, so the builders overwrite
        // rather than append.
        for (std::size_t previous : {0u, 3u, 20u}) {
            clearLines();
            Bytes request(previous, 0x5A);
            c.build(request);
            EXPECT_EQ(request, c.frame) << c.name << " after " << previous << " bytes";
            EXPECT_THAT(lines(), ElementsAre(c.name)) << c.name;
            EXPECT_TRUE(Protocol::check_crc(request)) << c.name;
        }
    }
}

TEST_F(RequestTest, GetTarvoReplacesTwentyEarlierBytes) {
    Bytes request(20, 0x77);
    Protocol::getTarvo(request);
    EXPECT_EQ(request, (Bytes{0xF8, 0x55, 0xCE, 0x01, 0x00, 0x23, 0x23, 0x00}));
    EXPECT_THAT(lines(), ElementsAre("CMD_GET_TARVO"));
}

TEST_F(RequestTest, ArgumentsAreSentUnchangedAsSignedLittleEndian) {
    // The values cover both ends of the int32 range and a negative near zero.
    const std::int32_t values[] = {INT32_MIN, -2, 1, 0x12345678, INT32_MAX};
    for (std::int32_t value : values) {
        Bytes request;
        Protocol::setTare(request, value);
        // 6 bytes of header, len and command, plus 4 argument bytes and 2 crc bytes, make 12.
        ASSERT_EQ(request.size(), 12u);
        // Converting to uint32 is defined as modulo 2^32, which gives the two's-complement bytes
        // that setTare is expected to send.
        const auto u = static_cast<std::uint32_t>(value);
        EXPECT_EQ(request[6], u & 0xFF);
        EXPECT_EQ(request[7], (u >> 8) & 0xFF);
        EXPECT_EQ(request[8], (u >> 16) & 0xFF);
        EXPECT_EQ(request[9], u >> 24);
        EXPECT_TRUE(Protocol::check_crc(request));
    }
}

// Hex is in force before getSetCal(1234). The only lines are the name and "c", so the builder
// wrote no number that could have changed the base.
TEST_F(RequestTest, BuildersWriteNoNumberSoTheBaseStays) {
    std::clog << std::hex;
    Bytes request;
    Protocol::getSetCal(request, 1234);
    logTwelve();
    EXPECT_THAT(lines(), ElementsAre("CMD_SET_CAL", "c"));
}

class CheckCrcTest : public ProtocolTest {};

TEST_F(CheckCrcTest, GoodFrame) {
    EXPECT_TRUE(Protocol::check_crc({0xF8, 0x55, 0xCE, 0x01, 0x00, 0x23, 0x23, 0x00}));
    EXPECT_THAT(lines(), ElementsAre("crc ok"));
}

TEST_F(CheckCrcTest, SwappedCrcLogsTheComputedBytesAndLeavesHexInForce) {
    // The computed crc is 0x0023, which should be stored as 23 00, but this frame holds 00 23. The
    // line lists the computed bytes low then high, and the "a" written next shows hex left in
    // force.
    EXPECT_FALSE(Protocol::check_crc({0xF8, 0x55, 0xCE, 0x01, 0x00, 0x23, 0x00, 0x23}));
    SCALE_LOG << 10 << std::endl;
    EXPECT_THAT(lines(), ElementsAre("Protocol::check_crc error crc: 23 0", "a"));
}

// Each run starts in decimal, yet the bytes are written in lower-case hex without padding. The
// line always shows the computed bytes, so the last two frames, which are wrong in different
// bytes, give the same line.
TEST_F(CheckCrcTest, MismatchLinesWriteLowerCaseHexWithoutLeadingZeros) {
    struct Case {
        Bytes frame;
        const char* line;
    };
    const Case cases[] = {
        {{0xF8, 0x55, 0xCE, 0x05, 0x00, 0xA3, 0x00, 0x00, 0x00, 0x00, 0xE4, 0xCC},
         "Protocol::check_crc error crc: cc e4"},
        {{0xF8, 0x55, 0xCE, 0x01, 0x00, 0x0A, 0x0A, 0x01}, "Protocol::check_crc error crc: a 0"},
        {{0xF8, 0x55, 0xCE, 0x01, 0x00, 0x23, 0x23, 0x01}, "Protocol::check_crc error crc: 23 0"},
        {{0xF8, 0x55, 0xCE, 0x01, 0x00, 0x23, 0x24, 0x00}, "Protocol::check_crc error crc: 23 0"},
    };
    for (const auto& c : cases) {
        clearLines();
        std::clog << std::dec;
        EXPECT_FALSE(Protocol::check_crc(c.frame));
        EXPECT_THAT(lines(), ElementsAre(c.line));
    }
}

// Each refusal writes the size in decimal, from the base SetUp set.
TEST_F(CheckCrcTest, FewerThanEightBytesAreNoFrame) {
    for (std::size_t size = 0; size < 8; ++size) {
        clearLines();
        const Bytes frame(size, 0x00); // seven zero bytes would otherwise pass a crc of zeros
        EXPECT_FALSE(Protocol::check_crc(frame));
        EXPECT_THAT(lines(), ElementsAre("Protocol::check_crc Error too small len: " + std::to_string(size)));
    }
}

// With hex in force, size 7 still reads "7", and the following "c" shows hex is kept.
TEST_F(CheckCrcTest, TooSmallLineKeepsTheBaseInForce) {
    std::clog << std::hex;
    EXPECT_FALSE(Protocol::check_crc({1, 2, 3, 4, 5, 6, 7}));
    logTwelve();
    EXPECT_THAT(lines(), ElementsAre("Protocol::check_crc Error too small len: 7", "c"));
}

// A zeroed header and a len of 0xFFFF still pass, because the crc covers only the command byte
// onward. The second frame is setTare(0)'s frame.
TEST_F(CheckCrcTest, NeitherHeaderNorLenIsExamined) {
    EXPECT_TRUE(Protocol::check_crc({0x00, 0x00, 0x00, 0xFF, 0xFF, 0x23, 0x23, 0x00}));
    EXPECT_TRUE(Protocol::check_crc({0xF8, 0x55, 0xCE, 0x01, 0x00, 0xA3, 0x00, 0x00, 0x00, 0x00, 0xCC, 0xE4}));
    EXPECT_THAT(lines(), ElementsAre("crc ok", "crc ok"));
}

TEST_F(CheckCrcTest, AcceptsEveryWellFormedAnswerAndRejectsAnyFlippedBit) {
    // 3 + 2 + 1 + 8 + 2 = 16 bytes.
    const Bytes answer = answerFrame(Protocol::CMD_ACK_TARVO, {0xE8, 0x03, 0, 0, 0, 1, 0, 0});
    ASSERT_EQ(answer.size(), 16u);
    EXPECT_TRUE(Protocol::check_crc(answer));
    // The loop starts at index 5, the command byte, because the header and len bytes are outside
    // the crc. Flipping bit 4 of any covered byte must fail the check.
    for (std::size_t i = 5; i < answer.size(); ++i) {
        Bytes broken = answer;
        broken[i] ^= 0x10;
        EXPECT_FALSE(Protocol::check_crc(broken)) << "byte " << i;
    }
}
