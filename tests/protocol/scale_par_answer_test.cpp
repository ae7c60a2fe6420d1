// parseResponseGetScalePar: the field scan with its longest lengths, the lines it logs, error
// reports and refusals; AckScaleParameters::clear.
#include "protocol_fixture.h"

#include <gmock/gmock.h>

using namespace prototest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Prefixes of the eight field records, in the order the parser fills P_Max, P_Min, P_e, P_T, Fix,
// Calcode, PO_Ver and PO_Summ.
const char* const kLabels[] = {"P_Max: ", "P_Min: ", "P_e: ", "P_T: ", "Fix: ", "Calcode: ", "PO_Ver: ", "PO_Summ: "};

Bytes parAnswer(const std::string& data) {
    return answerFrame(Protocol::CMD_ACK_SCALE_PAR, bytes(data));
}

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// The nineteen lines of a parameter answer whose texts hold no LF.
std::vector<std::string> expectedLines(const std::vector<std::string>& fields, const std::vector<std::size_t>& pos) {
    // Three header records come first: the command byte 0x76 written in hexadecimal, its name, and
    // start position 0. Each field then adds its text record and the position reached after it, so
    // nineteen records in all.
    std::vector<std::string> out{"parseResponseGetScalePar command:76", "CMD_ACK_SCALE_PAR", "pos begin: 0"};
    for (std::size_t i = 0; i < 8; ++i) {
        out.push_back(kLabels[i] + fields[i]);
        out.push_back("pos1: " + std::to_string(pos[i]));
    }
    return out;
}

} // namespace

class ScaleParTest : public ProtocolTest {};

TEST_F(ScaleParTest, FieldScan) {
    // Each field is read up to its longest length (20, 20, 10, 10, 7, 12, 12, 12) or up to CR LF,
    // whichever comes first, and a CR LF is stepped over only when it ends a field. For example,
    // twenty M's and then CR LF give P_Max at pos 20, and P_Min is empty at pos 22, because the CR
    // LF is left for the next field.
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::string> fields;
        // Position logged after each field, counted from the first data byte; once the data run
        // out, every later field repeats the end position.
        std::vector<std::size_t> pos;
    };
    // clang-format off
    const Case cases[] = {
        {"eight short texts", "A\r\nB\r\nC\r\nD\r\nE\r\nF\r\nG\r\nH\r\n",
         {"A", "B", "C", "D", "E", "F", "G", "H"},
         {3, 6, 9, 12, 15, 18, 21, 24}},
        {"a text of exactly its longest length shifts the rest",
         repeat('M', 20) + "\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n",
         {repeat('M', 20), "", "1", "2", "3", "4", "5", "6"},
         {20, 22, 25, 28, 31, 34, 37, 40}},
        {"a text longer than its field is cut", "a\r\nb\r\n0123456789AB\r\nt\r\n",
         {"a", "b", "0123456789", "AB", "t", "", "", ""},
         {3, 6, 16, 20, 23, 23, 23, 23}},
        {"lone CR", "A\rB\r\n", {"A\rB", "", "", "", "", "", "", ""}, {5, 5, 5, 5, 5, 5, 5, 5}},
        {"CR before CR LF", "A\r\r\n", {"A\r", "", "", "", "", "", "", ""}, {4, 4, 4, 4, 4, 4, 4, 4}},
        {"no CR LF at all", "AB", {"AB", "", "", "", "", "", "", ""}, {2, 2, 2, 2, 2, 2, 2, 2}},
        {"no data", "", {"", "", "", "", "", "", "", ""}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"data ending in CR", "A\r", {"A\r", "", "", "", "", "", "", ""}, {2, 2, 2, 2, 2, 2, 2, 2}},
        {"empty texts", "\r\n\r\nX\r\n", {"", "", "X", "", "", "", "", ""}, {2, 4, 7, 7, 7, 7, 7, 7}},
        {"bytes after the eighth text are ignored", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\nextra",
         {"1", "2", "3", "4", "5", "6", "7", "8"},
         {3, 6, 9, 12, 15, 18, 21, 24}},
        {"a realistic answer",
         "Max=6kg\r\nMin=40g\r\ne=2g\r\nT=-6kg\r\nFix=1\r\nCal=1234\r\nPO=1.05\r\nCS=ABCD\r\n",
         {"Max=6kg", "Min=40g", "e=2g", "T=-6kg", "Fix=1", "Cal=1234", "PO=1.05", "CS=ABCD"},
         {9, 18, 24, 32, 39, 49, 58, 67}},
        {"every field at its longest length",
         repeat('a', 20) + repeat('b', 20) + repeat('c', 10) + repeat('d', 10) + repeat('e', 7) + repeat('f', 12) +
             repeat('g', 12) + repeat('h', 12),
         {repeat('a', 20), repeat('b', 20), repeat('c', 10), repeat('d', 10), repeat('e', 7), repeat('f', 12),
          repeat('g', 12), repeat('h', 12)},
         {20, 40, 50, 60, 67, 79, 91, 103}},
    };
    // clang-format on
    for (const auto& c : cases) {
        clearLines();
        // Hexadecimal is set beforehand, so the decimal positions and the closing "12" show that
        // the parser picks the base itself and leaves decimal in force.
        std::clog << std::hex;
        // Starting from a filled record shows that fields the data never reach are emptied rather
        // than kept from before.
        AckScaleParameters p = filledParameters();
        EXPECT_TRUE(Protocol::parseResponseGetScalePar(parAnswer(c.data), p)) << c.name;
        EXPECT_FALSE(p.is_error) << c.name;
        EXPECT_FALSE(p.is_over_weight) << c.name;
        // A lone CR or a CR right before the crc is kept as text; only CR followed by LF inside
        // the data ends a field.
        EXPECT_EQ(texts(p), c.fields) << c.name;
        logTwelve();
        auto expected = expectedLines(c.fields, c.pos);
        // logTwelve writes twelve; "12" rather than "c" means a successful scan leaves decimal
        // set.
        expected.push_back("12");
        EXPECT_THAT(lines(), ElementsAreArray(expected)) << c.name;
    }
}

TEST_F(ScaleParTest, TextsKeepAnyByteAndAnLfEndsTheLogRecord) {
    // An LF alone, a NUL and bytes that are not valid text all stay inside a field.
    const std::string data = std::string("A\nB\r\n") + std::string("n\0l", 3) + "\r\n\xD0\x9C\xFF\r\n";
    AckScaleParameters p;
    ASSERT_TRUE(Protocol::parseResponseGetScalePar(parAnswer(data), p));
    EXPECT_EQ(p.P_Max, "A\nB");
    EXPECT_EQ(p.P_Min, std::string("n\0l", 3));
    EXPECT_EQ(p.P_e, "\xD0\x9C\xFF");
    const auto got = lines();
    ASSERT_GE(got.size(), 9u);
    // The log ends a record at each LF, so "P_Max: A\nB" becomes two records and every later index
    // shifts by one.
    EXPECT_EQ(got[3], "P_Max: A");
    EXPECT_EQ(got[4], "B");
    EXPECT_EQ(got[5], "pos1: 5");
    // The NUL stays inside the record, which is ten characters long.
    EXPECT_EQ(got[6], std::string("P_Min: n\0l", 10));
    EXPECT_EQ(got[8], "P_e: \xD0\x9C\xFF");
    // One extra record from the split LF, so twenty instead of nineteen.
    EXPECT_EQ(got.size(), 20u);
}

TEST_F(ScaleParTest, TheCrcIsNeverReadAsText) {
    // The interpreter does not check the crc; whatever its two bytes are, they are no text.
    for (const Bytes& crc : {Bytes{0x0A, 0x0A}, Bytes{'Z', 'Z'}, Bytes{0x0D, 0x0A}}) {
        // Header F8 55 CE, len 3, command 0x76, then 'A' and CR as the only data, followed by the
        // crc under test.
        const Bytes joined = concat({Bytes{0xF8, 0x55, 0xCE, 0x03, 0x00, 0x76, 'A', 0x0D}, crc});
        const Bytes answer(joined.begin(), joined.end()); // exactly as large as the frame
        AckScaleParameters p;
        EXPECT_TRUE(Protocol::parseResponseGetScalePar(answer, p));
        // The scan ends at the data's end, two bytes before the frame's end, so even a crc of 0D
        // 0A or 0A 0A never completes the CR into a field end.
        EXPECT_EQ(p.P_Max, "A\r");
        EXPECT_EQ(p.P_Min, "");
    }
    // Eight bytes: the two after the command byte are the crc, and there are no data.
    AckScaleParameters p = filledParameters();
    EXPECT_TRUE(Protocol::parseResponseGetScalePar({0xF8, 0x55, 0xCE, 0x01, 0x00, 0x76, 'Q', 'Q'}, p));
    EXPECT_EQ(texts(p), std::vector<std::string>(8));
}

TEST_F(ScaleParTest, LenIsNotExamined) {
    const std::string data = "A\r\nB\r\n";
    // The data are six bytes, yet len values from 0 to 0xFFFF all give the same texts: the scan is
    // bounded by the frame's size, not by len.
    for (int len : {0, 1, 3, 0xFFFF}) {
        AckScaleParameters p;
        EXPECT_TRUE(Protocol::parseResponseGetScalePar(answerFrame(Protocol::CMD_ACK_SCALE_PAR, bytes(data), len), p));
        EXPECT_EQ(p.P_Max, "A");
        EXPECT_EQ(p.P_Min, "B");
    }
}

TEST_F(ScaleParTest, PositionsAreWrittenInDecimalWhateverBaseWasInForce) {
    std::clog << std::hex;
    AckScaleParameters p;
    // Thirty x's with no CR LF: P_Max takes 20 (pos 20), P_Min the last 10 (pos 30), and the six
    // later fields are empty at 30.
    ASSERT_TRUE(Protocol::parseResponseGetScalePar(parAnswer(repeat('x', 30)), p));
    const auto got = lines();
    // Nineteen records, because logTwelve is not called here.
    ASSERT_EQ(got.size(), 19u);
    EXPECT_EQ(got[2], "pos begin: 0");
    EXPECT_EQ(got[4], "pos1: 20");
    EXPECT_EQ(got[6], "pos1: 30");
    EXPECT_EQ(got[18], "pos1: 30");
    EXPECT_EQ(p.P_Min, repeat('x', 10));
}

TEST_F(ScaleParTest, ErrorReports) {
    struct Case {
        unsigned char code;
        bool overWeight;
        const char* line;
    };
    // Only code 0x08 marks overweight; the code is logged in hexadecimal, so 0x1F appears as "1f".
    const Case cases[] = {{0x08, true, "errorCode:8"}, {0x1F, false, "errorCode:1f"}, {0x00, false, "errorCode:0"}};
    for (const auto& c : cases) {
        clearLines();
        std::clog << std::dec;
        AckScaleParameters p = filledParameters();
        EXPECT_TRUE(Protocol::parseResponseGetScalePar(answerFrame(Protocol::CMD_ERROR, {c.code, '\r', '\n'}), p));
        EXPECT_TRUE(p.is_error);
        EXPECT_EQ(p.is_over_weight, c.overWeight);
        // An error answer still empties every text.
        EXPECT_EQ(texts(p), std::vector<std::string>(8));
        logTwelve();
        // "28" is CMD_ERROR in hexadecimal, and the closing "c" shows that the error path leaves
        // hexadecimal set, unlike a data answer.
        EXPECT_THAT(lines(), ElementsAre("parseResponseGetScalePar command:28", "CMD_ERROR", c.line, "c"));
    }
}

TEST_F(ScaleParTest, AnErrorReportOfEightBytesTakesItsCodeFromOffsetSix) {
    AckScaleParameters p;
    // A data-less error frame: the code is taken from offset 6, which here is the crc's low byte,
    // and 0x08 there still counts as overweight.
    EXPECT_TRUE(Protocol::parseResponseGetScalePar({0xF8, 0x55, 0xCE, 0x01, 0x00, 0x28, 0x08, 0x00}, p));
    EXPECT_TRUE(p.is_error);
    EXPECT_TRUE(p.is_over_weight);
}

TEST_F(ScaleParTest, RefusedAnswersKeepTheTextsOfAnEarlierAnswer) {
    AckScaleParameters p;
    ASSERT_TRUE(Protocol::parseResponseGetScalePar(parAnswer("Max=6kg\r\nMin=40g\r\n"), p));
    // A seven-byte answer and one whose third byte is 0xCF are refused before the record is
    // touched, so the earlier texts stay.
    const Bytes refused[] = {
        {0xF8, 0x55, 0xCE, 0x01, 0x00, 0x76, 0x76},
        {0xF8, 0x55, 0xCF, 0x01, 0x00, 0x76, 0x76, 0x00},
    };
    for (const auto& answer : refused) {
        EXPECT_FALSE(Protocol::parseResponseGetScalePar(answer, p));
        EXPECT_EQ(p.P_Max, "Max=6kg");
        EXPECT_EQ(p.P_Min, "Min=40g");
    }
}

TEST_F(ScaleParTest, AnOtherCommandLeavesTheRecordCleared) {
    AckScaleParameters p = filledParameters();
    // A well-formed answer with another command is refused only after the record has been cleared,
    // so flags and texts come back empty.
    EXPECT_FALSE(Protocol::parseResponseGetScalePar(answerFrame(Protocol::CMD_ACK_SET_ZERO, {}), p));
    EXPECT_FALSE(p.is_error);
    EXPECT_FALSE(p.is_over_weight);
    EXPECT_EQ(texts(p), std::vector<std::string>(8));
    // Only the command record is written, 0x27 in hexadecimal.
    EXPECT_THAT(lines(), ElementsAre("parseResponseGetScalePar command:27"));
}

TEST(AckScaleParametersRecord, ClearResetsFlagsAndTexts) {
    AckScaleParameters p = filledParameters();
    p.clear();
    EXPECT_FALSE(p.is_error);
    EXPECT_FALSE(p.is_over_weight);
    EXPECT_EQ(texts(p), std::vector<std::string>(8));
    // A default-constructed record starts in the same empty state that clear produces.
    const AckScaleParameters fresh;
    EXPECT_FALSE(fresh.is_error);
    EXPECT_FALSE(fresh.is_over_weight);
    EXPECT_EQ(texts(fresh), std::vector<std::string>(8));
}
