// The simulated module's rules without a pty: request assembly, the answers and the faults.
#include "module_rules.h"

#include "log_capture.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using scalesim::Fault;
using scalesim::FaultSpec;
using scalesim::ModuleState;
using scalesim::Reaction;
using scalesim::Request;

class ModuleRulesTest : public ::testing::Test {
protected:
    // The request builders log their command; keep that in a sink of the test's own.
    void SetUp() override { log = testsupport::captureLog(); }

    // The request in one frame, read as the module reads its line.
    static Request request(const Bytes& frame) {
        Bytes line = frame;
        const std::optional<Request> taken = scalesim::takeRequest(line);
        EXPECT_TRUE(taken.has_value());
        EXPECT_TRUE(line.empty());
        return taken.value_or(Request{});
    }
    // Runs a Protocol builder into an empty frame and parses the result. The rules are therefore
    // tested on the same bytes a client builds.
    static Request build(const std::function<void(Bytes&)>& builder) {
        Bytes frame;
        builder(frame);
        return request(frame);
    }
    static Request tarvo() {
        return build([](Bytes& r) { Protocol::getTarvo(r); });
    }
    static Request zero() {
        return build([](Bytes& r) { Protocol::setZero(r); });
    }
    static Request scalePar() {
        return build([](Bytes& r) { Protocol::getScalePar(r); });
    }
    static Request tare(std::int32_t t) {
        return build([t](Bytes& r) { Protocol::setTare(r, t); });
    }
    static Request cal(std::int32_t c) {
        return build([c](Bytes& r) { Protocol::getSetCal(r, c); });
    }
    static Request calP(std::int32_t w) {
        return build([w](Bytes& r) { Protocol::getSetCalP(r, w); });
    }

    static std::int32_t weightOf(const Bytes& answer) {
        // Reads bytes 6 to 9 as a little-endian int32; for example, E8 03 00 00 gives 0x3E8, which
        // is 1000. Each byte is widened to uint32 before shifting, since shifting an int-promoted
        // 0xFF left by 24 would overflow int.
        return static_cast<std::int32_t>(
            static_cast<std::uint32_t>(answer[6]) | static_cast<std::uint32_t>(answer[7]) << 8 |
            static_cast<std::uint32_t>(answer[8]) << 16 | static_cast<std::uint32_t>(answer[9]) << 24);
    }

    std::shared_ptr<testsupport::RecordingSink> log;
};

// --- reading the line ------------------------------------------------------------------------

TEST_F(ModuleRulesTest, RequestCarriesCommandArgumentAndFrame) {
    // -1 travels as four 0xFF data bytes and is read back by argument(). INT32_MIN also
    // round-trips. A request with no data, or with three data bytes, has no argument.
    const Request r = cal(-1);
    EXPECT_EQ(r.command, Protocol::CMD_SET_CAL);
    EXPECT_EQ(r.data, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(r.frame, (Bytes{0xF8, 0x55, 0xCE, 0x05, 0x00, 0x63, 0xFF, 0xFF, 0xFF, 0xFF, 0xCB, 0x20}));
    EXPECT_EQ(r.argument(), -1);
    EXPECT_EQ(tare(INT32_MIN).argument(), INT32_MIN);
    EXPECT_EQ(tarvo().argument(), std::nullopt) << "no data";
    Request three;
    three.data = {1, 2, 3};
    EXPECT_EQ(three.argument(), std::nullopt);
}

TEST_F(ModuleRulesTest, LineIsReadFrameByFrameDroppingNoise) {
    const Bytes good{0xF8, 0x55, 0xCE, 0x01, 0x00, 0x23, 0x23, 0x00};      // CMD_GET_TARVO
    const Bytes zeroFrame{0xF8, 0x55, 0xCE, 0x01, 0x00, 0x72, 0x72, 0x00}; // CMD_SET_ZERO
    const Bytes badCrc{0xF8, 0x55, 0xCE, 0x01, 0x00, 0x23, 0x00, 0x23};
    const Bytes lenZero{0xF8, 0x55, 0xCE, 0x00, 0x00};
    // The length field here is 1025, over the 1024 limit. Like a length of 0, it makes takeRequest
    // treat the header as noise and look for the next header after it.
    const Bytes lenTooLong{0xF8, 0x55, 0xCE, 0x01, 0x04}; // 1025
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& part : parts)
            out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    struct Case {
        const char* name;
        Bytes line;
        std::vector<unsigned char> commands; // of the requests taken, in order
        Bytes rest;                          // what stays for later bytes
    };
    // clang-format off
    const Case cases[] = {
        {"one frame", good, {0x23}, {}},
        {"noise before the header", join({{0x00, 0x13, 0xF8, 0x55}, good}), {0x23}, {}},
        {"two frames at once", join({good, zeroFrame}), {0x23, 0x72}, {}},
        {"a wrong crc is dropped", join({badCrc, zeroFrame}), {0x72}, {}},
        {"len 0 is noise", join({lenZero, good}), {0x23}, {}},
        {"len over 1024 is noise", join({lenTooLong, good}), {0x23}, {}},
        {"a partial frame waits", Bytes(good.begin(), good.begin() + 5), {}, Bytes(good.begin(), good.begin() + 5)},
        {"a frame and the start of the next", join({good, Bytes(zeroFrame.begin(), zeroFrame.begin() + 7)}), {0x23},
         Bytes(zeroFrame.begin(), zeroFrame.begin() + 7)},
        {"noise alone goes", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {}, {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Each call takes at most one request and removes its bytes. The loop stops at the first
        // nullopt, and whatever remains in line is compared with rest. A partial frame stays
        // whole, while noise without a header is dropped entirely.
        Bytes line = c.line;
        std::vector<unsigned char> commands;
        while (const std::optional<Request> r = scalesim::takeRequest(line))
            commands.push_back(r->command);
        EXPECT_EQ(commands, c.commands) << c.name;
        EXPECT_EQ(line, c.rest) << c.name;
    }

    // The first five bytes alone give nothing. Once the remaining bytes are appended, the same
    // buffer yields the complete frame.
    Bytes line(good.begin(), good.begin() + 5); // the rest of a partial frame arrives later
    EXPECT_FALSE(scalesim::takeRequest(line).has_value());
    line.insert(line.end(), good.begin() + 5, good.end());
    const std::optional<Request> later = scalesim::takeRequest(line);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->frame, good);
}

// --- the answers -----------------------------------------------------------------------------

TEST_F(ModuleRulesTest, WeightAnswerLayout) {
    ModuleState state;
    // The plain answer is 16 bytes. With len13 it grows to 20, with a length field of 13, the same
    // bytes 6 to 13, then four zero bytes and a valid CRC.
    state.load = 1000;
    const Reaction r = scalesim::react(state, tarvo());
    EXPECT_EQ(r.kind, Fault::None);
    EXPECT_EQ(r.answer,
              (Bytes{0xF8, 0x55, 0xCE, 0x09, 0x00, 0x24, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xB9, 0xD7}));

    state.len13 = true;
    const Bytes longer = scalesim::react(state, tarvo()).answer;
    ASSERT_EQ(longer.size(), 20u);
    EXPECT_EQ(longer[3], 13);
    EXPECT_EQ(Bytes(longer.begin() + 6, longer.begin() + 14), Bytes(r.answer.begin() + 6, r.answer.begin() + 14));
    EXPECT_EQ(Bytes(longer.begin() + 14, longer.begin() + 18), Bytes(4, 0x00));
    EXPECT_TRUE(Protocol::check_crc(longer));
}

TEST_F(ModuleRulesTest, ReportedWeightAndFlagsFollowLoadZeroPointAndTare) {
    struct Case {
        const char* name;
        std::int32_t load, zeroPoint, tare;
        bool stable;
        std::optional<bool> zeroFlag, netFlag;
        std::int32_t weight;
        bool stableFlag, net, zeroOn;
    };
    // The expected weight is load minus zeroPoint minus tare; for example, 2000 - 500 - 250 =
    // 1250, and 500 - 500 - 250 = -250. The zero flag is on where the load equals the zero point,
    // and the net flag where a tare is set. The last case shows zeroFlag and netFlag overriding
    // both, and byte 10 is 0 in every case.
    const Case cases[] = {
        {"empty platform", 0, 0, 0, true, {}, {}, 0, true, false, true},
        {"a load", 1500, 0, 0, true, {}, {}, 1500, true, false, false},
        {"negative", -20, 0, 0, false, {}, {}, -20, false, false, false},
        {"above the zero point", 2000, 500, 0, true, {}, {}, 1500, true, false, false},
        {"net of a tare", 2000, 500, 250, true, {}, {}, 1250, true, true, false},
        {"tare with the platform at zero", 500, 500, 250, true, {}, {}, -250, true, true, true},
        {"forced flags", 1500, 0, 100, true, true, false, 1400, true, false, true},
    };
    for (const Case& c : cases) {
        ModuleState state;
        state.load = c.load;
        state.zeroPoint = c.zeroPoint;
        state.tare = c.tare;
        state.stable = c.stable;
        state.zeroFlag = c.zeroFlag;
        state.netFlag = c.netFlag;
        EXPECT_EQ(state.reportedWeight(), c.weight) << c.name;
        const Bytes answer = scalesim::react(state, tarvo()).answer;
        ASSERT_EQ(answer.size(), 16u) << c.name;
        EXPECT_EQ(weightOf(answer), c.weight) << c.name;
        EXPECT_EQ(answer[10], 0) << c.name;
        EXPECT_EQ(answer[11], c.stableFlag ? 1 : 0) << c.name;
        EXPECT_EQ(answer[12], c.net ? 1 : 0) << c.name;
        EXPECT_EQ(answer[13], c.zeroOn ? 1 : 0) << c.name;
        EXPECT_TRUE(Protocol::check_crc(answer)) << c.name;
    }
}

TEST_F(ModuleRulesTest, ZeroTareAndAdjustmentActOnTheState) {
    struct Step {
        const char* name;
        std::int32_t load;
        bool stable;
        Request request;
        unsigned char answer; // its command; every one of these answers has no data
        std::int32_t zeroPoint, tare;
        bool adjustment;
    };
    // The state carries over from step to step. tare(0) stores gross weight, for example 2000 -
    // 1500 = 500, and is refused while unstable. A given tare such as -40 is stored regardless of
    // stability. Zero drops the tare. The adjustment steps are acknowledged with CMD_ACK_SET_ZERO,
    // and cal(-1) ends the adjustment.
    const Step steps[] = {
        {"zero takes the load", 1500, true, zero(), Protocol::CMD_ACK_SET_ZERO, 1500, 0, false},
        {"tare 0 takes the gross weight", 2000, true, tare(0), Protocol::CMD_ACK_SET_TARE, 1500, 500, false},
        {"tare 0 refused while unstable", 2100, false, tare(0), Protocol::CMD_NACK_SET_TARE, 1500, 500, false},
        {"a given tare needs no stability", 2100, false, tare(-40), Protocol::CMD_ACK_SET_TARE, 1500, -40, false},
        {"tare 0 at gross 0 drops the tare", 1500, true, tare(0), Protocol::CMD_ACK_SET_TARE, 1500, 0, false},
        {"tare again", 2500, true, tare(0), Protocol::CMD_ACK_SET_TARE, 1500, 1000, false},
        {"zero drops the tare", 2500, true, zero(), Protocol::CMD_ACK_SET_ZERO, 2500, 0, false},
        {"adjustment begins with a code", 2500, true, cal(1234), Protocol::CMD_ACK_SET_ZERO, 2500, 0, true},
        {"a step is confirmed", 2500, true, calP(6000), Protocol::CMD_ACK_SET_ZERO, 2500, 0, true},
        {"-1 ends the adjustment", 2500, true, cal(-1), Protocol::CMD_ACK_SET_ZERO, 2500, 0, false},
        {"a weight poll changes nothing", 2500, true, tarvo(), Protocol::CMD_ACK_TARVO, 2500, 0, false},
    };
    ModuleState state;
    for (const Step& s : steps) {
        state.load = s.load;
        state.stable = s.stable;
        const Reaction r = scalesim::react(state, s.request);
        EXPECT_EQ(r.kind, Fault::None) << s.name;
        ASSERT_GE(r.answer.size(), 8u) << s.name;
        EXPECT_EQ(r.answer[5], s.answer) << s.name;
        // Only the weight answer carries data, so the 8-byte check applies to every other answer.
        if (s.answer != Protocol::CMD_ACK_TARVO) {
            EXPECT_EQ(r.answer.size(), 8u) << s.name;
        }
        EXPECT_EQ(state.zeroPoint, s.zeroPoint) << s.name;
        EXPECT_EQ(state.tare, s.tare) << s.name;
        EXPECT_EQ(state.adjustment, s.adjustment) << s.name;
    }
    state.tare = 7;
    state.adjustment = true;
    // resetState clears the zero point, the tare and the adjustment. The load, which belongs to
    // the platform and not to the module's settings, is kept.
    state.resetState();
    EXPECT_EQ(state.zeroPoint, 0);
    EXPECT_EQ(state.tare, 0);
    EXPECT_FALSE(state.adjustment);
    EXPECT_EQ(state.load, 2500) << "the load stays on the platform";
}

TEST_F(ModuleRulesTest, UnknownCommandIsAnsweredWithErrorOne) {
    ModuleState state;
    // An unknown command, 0x99, is answered with error code 1 and not with silence.
    const Reaction r = scalesim::react(state, request(Protocol::buildFrame(0x99, {0x01, 0x02})));
    EXPECT_EQ(r.answer, (Bytes{0xF8, 0x55, 0xCE, 0x02, 0x00, 0x28, 0x01, 0x01, 0x28}));
}

TEST_F(ModuleRulesTest, ParameterAnswerHoldsTheEightTextsEachEndedByCrLf) {
    scalesim::Texts custom;
    custom.Calcode = "";
    custom.PO_Summ = "C=0042";
    const struct {
        scalesim::Texts texts;
        std::string data;
    } cases[] = {
        {scalesim::Texts{}, "Max 6 kg\r\nMin 40 g\r\ne 2 g\r\nT -6 kg\r\nF1\r\nK=1234\r\nV1.6\r\nS5A3C\r\n"},
        {custom, "Max 6 kg\r\nMin 40 g\r\ne 2 g\r\nT -6 kg\r\nF1\r\n\r\nV1.6\r\nC=0042\r\n"},
    };
    // The answer has 6 bytes before the texts and 2 after them, which gives the +8 in the size
    // check. Every text gets its CRLF, even an empty one, so there are always eight lines. The
    // custom case replaces the sixth and eighth.
    for (const auto& c : cases) {
        ModuleState state;
        state.texts = c.texts;
        const Bytes answer = scalesim::react(state, scalePar()).answer;
        ASSERT_EQ(answer.size(), c.data.size() + 8);
        EXPECT_EQ(answer[5], Protocol::CMD_ACK_SCALE_PAR);
        EXPECT_EQ(std::string(answer.begin() + 6, answer.end() - 2), c.data);
        EXPECT_TRUE(Protocol::check_crc(answer));
    }
}

// --- faults ----------------------------------------------------------------------------------

TEST_F(ModuleRulesTest, EachFaultShapesTheAnswerAndDecidesWhetherTheRequestIsTakenIn) {
    const Bytes ackZero{0xF8, 0x55, 0xCE, 0x01, 0x00, 0x27, 0x27, 0x00};
    const Bytes error1A{0xF8, 0x55, 0xCE, 0x02, 0x00, 0x28, 0x1A, 0x1A, 0x28};
    struct Case {
        const char* name;
        Fault kind;
        bool asError;
        Bytes answer;
        bool takenIn; // the zero request moved the zero point
    };
    // clang-format off
    const Case cases[] = {
        {"none", Fault::None, false, ackZero, true},
        {"error", Fault::Error, false, error1A, false},
        {"silence", Fault::Silence, false, {}, false},
        {"trickle", Fault::Trickle, false, {}, false},
        {"bad crc", Fault::BadCrc, false, {0xF8, 0x55, 0xCE, 0x01, 0x00, 0x27, 0xD8, 0x00}, true},
        {"bad crc of an error", Fault::BadCrc, true, {0xF8, 0x55, 0xCE, 0x02, 0x00, 0x28, 0x1A, 0xE5, 0x28}, false},
        {"extra bytes", Fault::ExtraBytes, false, {0xF8, 0x55, 0xCE, 0x01, 0x00, 0x27, 0x27, 0x00, 0x55, 0xAA, 0x5A}, true},
        {"extra bytes after an error", Fault::ExtraBytes, true,
         {0xF8, 0x55, 0xCE, 0x02, 0x00, 0x28, 0x1A, 0x1A, 0x28, 0x55, 0xAA, 0x5A}, false},
        {"chunked", Fault::Chunked, false, ackZero, true},
        {"chunked error", Fault::Chunked, true, error1A, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Each case sends a zero request with a load of 700. takeIn is read from whether zeroPoint
        // moved to 700. Error, Silence and Trickle leave the state untouched, and Silence and
        // Trickle give an empty answer. BadCrc and ExtraBytes reshape the ACK or, with asError,
        // the error answer. Chunked leaves the bytes intact and only passes its chunk sizes on.
        ModuleState state;
        state.load = 700;
        state.fault.kind = c.kind;
        state.fault.asError = c.asError;
        state.fault.errorCode = 0x1A;
        state.fault.chunks = {2, 4};
        const Reaction r = scalesim::react(state, zero());
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.answer, c.answer) << c.name;
        EXPECT_EQ(state.zeroPoint, c.takenIn ? 700 : 0) << c.name;
        if (c.kind == Fault::Chunked) {
            EXPECT_EQ(r.fault.chunks, (std::vector<std::size_t>{2, 4})) << c.name << ": the server's chunks";
        }
        EXPECT_EQ(state.fault.kind, c.kind) << c.name << ": without a count the fault stays";
    }
}

// A fault tied to one command ignores other commands and their count. It is spent after count
// matching requests, after which kind returns to None and command to -1.
TEST_F(ModuleRulesTest, FaultForOneCommandIsUsedUpByItsCount) {
    ModuleState state;
    state.fault.kind = Fault::Error;
    state.fault.errorCode = 0x05;
    state.fault.command = Protocol::CMD_SET_CAL;
    state.fault.count = 2;

    EXPECT_EQ(scalesim::react(state, tarvo()).kind, Fault::None) << "another command";
    EXPECT_EQ(state.fault.count, 2) << "is not counted";
    for (int i = 0; i < 2; ++i) {
        // The faulted cal request is answered with the error, and it does not begin an adjustment.
        const Reaction r = scalesim::react(state, cal(1234));
        EXPECT_EQ(r.kind, Fault::Error) << i;
        EXPECT_EQ(r.answer[6], 0x05) << i;
        EXPECT_FALSE(state.adjustment) << i;
    }
    EXPECT_EQ(state.fault.kind, Fault::None) << "used up";
    EXPECT_EQ(state.fault.command, -1);
    const Reaction normal = scalesim::react(state, cal(1234));
    EXPECT_EQ(normal.kind, Fault::None);
    EXPECT_EQ(normal.answer[5], Protocol::CMD_ACK_SET_ZERO);
    EXPECT_TRUE(state.adjustment);
}

TEST_F(ModuleRulesTest, TrickleBytesNeverCompleteAFrame) {
    // 0xFF after these eight bytes would give a frame whose CRC holds: CRC16 of FF 12 is FF12.
    const Bytes almost{0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x12, 0x12};
    // trickleByte normally gives 0xFF, but gives 0xFE where 0xFF would complete a frame whose CRC
    // holds.
    EXPECT_EQ(scalesim::trickleByte(almost), 0xFE);
    EXPECT_EQ(scalesim::trickleByte({}), 0xFF);

    Bytes sent;
    // Building 300 bytes from its own output and checking after each one shows that a reader of
    // the trickle never sees a whole valid frame.
    for (int i = 0; i < 300; ++i) {
        sent.push_back(scalesim::trickleByte(sent));
        ASSERT_FALSE(Protocol::check_crc(sent)) << "after " << sent.size() << " bytes";
    }
}

} // namespace
