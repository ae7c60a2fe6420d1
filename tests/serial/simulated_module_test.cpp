// The simulated module itself, driven through the real channel and protocol code.
#include "simulated_module.h"

#include "controller.h"
#include "log_capture.h"
#include "module_faults.h"
#include "protocol.h"
#include "pty_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using scalesim::Fault;
using scalesim::FaultSpec;
using std::chrono::milliseconds;

// Each test gets a fresh simulated module on its own pty, a captured log and a Controller built on
// the module's slave path, so no state carries over between tests.
class SimulatedModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::uartShimLoaded()) << "run through ctest: the UART emulation must be preloaded";
        ASSERT_TRUE(sim.ok());
        records = testsupport::captureLog();
        // The false here is the same flag that the pacing test's rows pass as high_speed.
        controller = std::make_unique<Controller>(sim.slavePath(), false);
        ASSERT_TRUE(controller->isInit());
    }

    // Every exchange is a full open, send, read and close, so each request is a separate session
    // on the pty. The read's result is not checked: a missing answer comes back as an empty
    // vector, which command() turns into 0 and which check_crc and the parsers then reject.
    Bytes exchange(const Bytes& request) {
        Bytes answer;
        EXPECT_TRUE(controller->open());
        EXPECT_TRUE(controller->send(request));
        controller->read(answer);
        controller->close();
        return answer;
    }

    // The checks are EXPECTs rather than ASSERTs, so a bad answer fails the test but still returns
    // the reading in whatever state the parser left it.
    ScalesParameters weigh() {
        Bytes request;
        Protocol::getTarvo(request);
        const Bytes answer = exchange(request);
        EXPECT_TRUE(Protocol::check_crc(answer));
        ScalesParameters reading;
        EXPECT_TRUE(Protocol::parseResponseGetTarvo(answer, reading));
        return reading;
    }

    unsigned char command(const Bytes& answer) const { return answer.size() > 5 ? answer[5] : 0; }

    scalesim::SimulatedModule sim;
    std::shared_ptr<testsupport::RecordingSink> records;
    std::unique_ptr<Controller> controller;
};

TEST_F(SimulatedModuleTest, NamesThePty) {
    EXPECT_TRUE(std::regex_match(sim.slavePath(), std::regex("/dev/pts/[0-9]+")));
    // A ptsName such as "pts/3" gives the slave path "/dev/pts/3".
    EXPECT_EQ("/dev/" + sim.ptsName(), sim.slavePath());
}

TEST_F(SimulatedModuleTest, WeightAnswerInBothLayouts) {
    sim.setWeight(-20);
    sim.setStable(false);
    for (const bool len13 : {false, true}) {
        sim.setLen13(len13);
        Bytes request;
        Protocol::getTarvo(request);
        const Bytes answer = exchange(request);
        // The total frame size is the length byte in byte 3 plus 7: 9 + 7 = 16 in the short layout
        // and 13 + 7 = 20 in the long one.
        ASSERT_EQ(answer.size(), len13 ? 20u : 16u);
        EXPECT_EQ(answer[3], len13 ? 13 : 9);
        ScalesParameters reading;
        ASSERT_TRUE(Protocol::parseResponseGetTarvo(answer, reading));
        EXPECT_EQ(reading.weight, -20);
        EXPECT_FALSE(reading.weight_stable);
        EXPECT_FALSE(reading.weight_zero);
        EXPECT_FALSE(reading.weight_net);
    }
}

// Zeroing stores the current raw weight as an offset, and taring stores what is shown at that
// moment. The shown weight is raw minus zero offset minus tare, and each step below traces that.
TEST_F(SimulatedModuleTest, ZeroAndTareActOnTheReportedWeight) {
    sim.setWeight(1500);
    ScalesParameters reading = weigh();
    EXPECT_EQ(reading.weight, 1500);
    EXPECT_FALSE(reading.weight_zero);

    Bytes request;
    Protocol::setZero(request);
    EXPECT_EQ(command(exchange(request)), Protocol::CMD_ACK_SET_ZERO);
    reading = weigh();
    EXPECT_EQ(reading.weight, 0);
    EXPECT_TRUE(reading.weight_zero);
    EXPECT_FALSE(reading.weight_net);

    sim.setWeight(2000); // 500 g put on
    Protocol::setTare(request, 0);
    EXPECT_EQ(command(exchange(request)), Protocol::CMD_ACK_SET_TARE);
    EXPECT_EQ(sim.tare(), 500);
    // 2000 − 1500 zero offset − 500 tare = 0.
    reading = weigh();
    EXPECT_EQ(reading.weight, 0);
    EXPECT_TRUE(reading.weight_net);
    EXPECT_FALSE(reading.weight_zero);

    sim.setWeight(2250);
    // 2250 − 1500 − 500 = 250.
    EXPECT_EQ(weigh().weight, 250);
    sim.setWeight(1500); // everything taken off
    reading = weigh();
    // The zero flag is set while the shown net weight is −500, because the gross after zeroing is
    // 1500 − 1500 = 0.
    EXPECT_EQ(reading.weight, -500);
    EXPECT_TRUE(reading.weight_zero);
    EXPECT_TRUE(reading.weight_net);

    Protocol::setTare(request, 0); // on an empty platform: the tare goes
    EXPECT_EQ(command(exchange(request)), Protocol::CMD_ACK_SET_TARE);
    reading = weigh();
    EXPECT_EQ(reading.weight, 0);
    EXPECT_FALSE(reading.weight_net);

    sim.setWeight(1700);
    sim.setStable(false);
    Protocol::setTare(request, 0);
    // The scale is unstable, so the tare is refused with a NACK and stays at 0.
    EXPECT_EQ(command(exchange(request)), Protocol::CMD_NACK_SET_TARE);
    EXPECT_EQ(sim.tare(), 0);

    // The forced flags are reported whatever the weight; the weight itself is still 1700 − 1500 =
    // 200, with no tare.
    sim.setZeroFlag(true);
    sim.setNetFlag(true);
    reading = weigh();
    EXPECT_TRUE(reading.weight_zero);
    EXPECT_TRUE(reading.weight_net);
    EXPECT_EQ(reading.weight, 200);
}

TEST_F(SimulatedModuleTest, ParameterTextsDefaultToASixKilogramModel) {
    Bytes request;
    Protocol::getScalePar(request);
    AckScaleParameters parameters;
    Bytes answer = exchange(request);
    ASSERT_TRUE(Protocol::check_crc(answer));
    ASSERT_TRUE(Protocol::parseResponseGetScalePar(answer, parameters));
    EXPECT_NE(parameters.P_Max.find("6 kg"), std::string::npos);
    // The default P_Max contains "6 kg" but not "3/6 kg", which excludes a two-range text.
    EXPECT_EQ(parameters.P_Max.find("3/6 kg"), std::string::npos);
    EXPECT_TRUE(std::regex_match(parameters.Calcode, std::regex("[A-Za-z]=[0-9]+")));
    EXPECT_FALSE(parameters.is_error);

    // The brace order must follow the field order of Texts. The eight EXPECT_EQs below check each
    // field against its place.
    scalesim::Texts texts{"Max 15 kg", "Min 100 g", "e 5 g", "T -15 kg", "F7", "C=0042", "V2.0", "S1"};
    sim.setTexts(texts);
    answer = exchange(request);
    ASSERT_TRUE(Protocol::parseResponseGetScalePar(answer, parameters));
    EXPECT_EQ(parameters.P_Max, texts.P_Max);
    EXPECT_EQ(parameters.P_Min, texts.P_Min);
    EXPECT_EQ(parameters.P_e, texts.P_e);
    EXPECT_EQ(parameters.P_T, texts.P_T);
    EXPECT_EQ(parameters.Fix, texts.Fix);
    EXPECT_EQ(parameters.Calcode, texts.Calcode);
    EXPECT_EQ(parameters.PO_Ver, texts.PO_Ver);
    EXPECT_EQ(parameters.PO_Summ, texts.PO_Summ);
}

TEST_F(SimulatedModuleTest, AdjustmentCommandsAreConfirmedAndRecordedInOrder) {
    Bytes request;
    std::uint8_t code = 0;
    Protocol::getSetCal(request, 1234);
    EXPECT_TRUE(Protocol::parseResponseSetCal(exchange(request), code));
    EXPECT_TRUE(sim.inAdjustment());
    Protocol::getSetCalP(request, 0);
    EXPECT_TRUE(Protocol::parseResponseSetCal(exchange(request), code));
    Protocol::getSetCalP(request, 6000);
    EXPECT_TRUE(Protocol::parseResponseSetCal(exchange(request), code));
    Protocol::getSetCal(request, -1);
    EXPECT_TRUE(Protocol::parseResponseSetCal(exchange(request), code));
    EXPECT_FALSE(sim.inAdjustment());

    // SetCal is recorded as 0x63 and SetCalP as 0x64, in the order sent: enter adjustment, two
    // points, then leave with −1.
    EXPECT_EQ(sim.commands(), (Bytes{0x63, 0x64, 0x64, 0x63}));
    const auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].argument(), 1234);
    EXPECT_EQ(requests[1].argument(), 0);
    EXPECT_EQ(requests[2].argument(), 6000);
    EXPECT_EQ(requests[3].argument(), -1);
    // The whole frame is compared byte for byte, so any change to the framing or to how the
    // argument is laid out breaks this line.
    EXPECT_EQ(requests[2].frame, (Bytes{0xF8, 0x55, 0xCE, 0x05, 0x00, 0x64, 0x70, 0x17, 0x00, 0x00, 0x24, 0x2D}));
    sim.clearRequests();
    EXPECT_EQ(sim.requestCount(), 0u);
}

TEST_F(SimulatedModuleTest, ErrorFaultForOneCommandAndACount) {
    // The error answer has code 0x1A, is given only to CMD_SET_CAL, and lasts for one use. The
    // weighing just after shows that other commands still get normal answers.
    sim.setFault(testsupport::errorAnswer(0x1A, Protocol::CMD_SET_CAL, 1));
    EXPECT_FALSE(weigh().error);
    Bytes request;
    std::uint8_t code = 0;
    Protocol::getSetCal(request, 1234);
    EXPECT_FALSE(Protocol::parseResponseSetCal(exchange(request), code));
    EXPECT_EQ(code, 0x1A);
    EXPECT_FALSE(sim.inAdjustment());                                    // refused: not taken in
    EXPECT_TRUE(Protocol::parseResponseSetCal(exchange(request), code)); // the count is used up
    EXPECT_EQ(sim.fault().kind, Fault::None);

    // With no command or count given, the Error fault hits the weighing, which reports both error
    // and overmax.
    sim.setFault(FaultSpec{Fault::Error}); // overload
    const ScalesParameters reading = weigh();
    EXPECT_TRUE(reading.error);
    EXPECT_TRUE(reading.weight_overmax);
}

TEST_F(SimulatedModuleTest, BadCrcAnswerIsRejectedByTheCheck) {
    sim.setFault(FaultSpec{Fault::BadCrc});
    Bytes request;
    Protocol::getTarvo(request);
    const Bytes answer = exchange(request);
    // The answer keeps its normal 16-byte size; only the CRC is wrong.
    EXPECT_EQ(answer.size(), 16u);
    EXPECT_FALSE(Protocol::check_crc(answer));
}

TEST_F(SimulatedModuleTest, ComesBackOnTheSameName) {
    const std::string path = sim.slavePath();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(sim.hangUp());
        EXPECT_TRUE(sim.isHungUp());
        struct stat st;
        EXPECT_NE(::stat(path.c_str(), &st), 0); // unplugged: the node is gone
        EXPECT_FALSE(controller->open());
        // This pair is still open when comeBack runs, so the name is taken back while another pty
        // is in use. The pair is released at the end of each round.
        testsupport::PtyPair other; // someone else takes a pty meanwhile
        ASSERT_TRUE(sim.comeBack());
        EXPECT_FALSE(sim.isHungUp());
        EXPECT_EQ(sim.slavePath(), path);
        EXPECT_NE(other.slavePath(), path);
        // The weight changes each round (0, 100, 200), so an answer left over from the previous
        // round cannot pass.
        sim.setWeight(100 * round);
        EXPECT_EQ(weigh().weight, 100 * round);
    }
}

TEST_F(SimulatedModuleTest, PacedAnswersTakeTheWireTime) {
    sim.setPaced(true);
    struct Row {
        bool high_speed;
        milliseconds wire; // 24 bytes of 11 bits, rounded down
    };
    // 24 bytes × 11 bits = 264 bits, which the slow row must not beat in 27 ms and the fast row in
    // 4 ms.
    for (const Row& row : {Row{false, milliseconds(27)}, Row{true, milliseconds(4)}}) {
        Controller paced(sim.slavePath(), row.high_speed);
        Bytes request, answer;
        Protocol::getTarvo(request);
        ASSERT_TRUE(paced.open());
        // The timing covers only send and read, not open.
        const auto start = Clock::now();
        ASSERT_TRUE(paced.send(request));
        ASSERT_TRUE(paced.read(answer));
        const auto took = Clock::now() - start;
        paced.close();
        EXPECT_TRUE(Protocol::check_crc(answer));
        EXPECT_GE(took, row.wire);
        // The 900 ms bound catches an answer that stalls instead of being paced.
        EXPECT_LT(took, milliseconds(900));
    }
}

TEST_F(SimulatedModuleTest, WaitHelpers) {
    weigh();
    sim.setFault(FaultSpec{Fault::Silence});
    // The weighing above made only one request, so waiting for two must time out.
    EXPECT_FALSE(sim.waitForRequests(2, milliseconds(50)));
    Bytes request;
    Protocol::getTarvo(request);
    ASSERT_TRUE(controller->open());
    ASSERT_TRUE(controller->send(request));
    // The second request arrives even though Silence writes no answer to it.
    EXPECT_TRUE(sim.waitForRequests(2, milliseconds(2000)));
    EXPECT_TRUE(sim.waitIdle(milliseconds(2000)));
    controller->close();
    EXPECT_EQ(sim.answersWritten(), 1u); // the first request's; silence writes none
}

// The command-line tool prints the name for --port and serves until SIGTERM.
TEST(ScaleSimTool, PrintsThePtsNameAndServesUntilTerminated) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child, stdout goes to the pipe. If execl fails, the child exits with 127, and the
    // parent's read then hits end of file instead of hanging.
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(SCALE_SIM_TOOL, "scale-sim", "--weight", "1234", "--len13", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    // Bytes are read one at a time up to the first newline, so only the printed name is taken and
    // nothing after it.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    EXPECT_TRUE(std::regex_match(line, std::regex("pts/[0-9]+"))) << line;

    auto records = testsupport::captureLog();
    {
        Controller controller("/dev/" + line, true);
        EXPECT_TRUE(controller.isInit());
        Bytes request, answer;
        Protocol::getTarvo(request);
        ASSERT_TRUE(controller.open());
        ASSERT_TRUE(controller.send(request));
        ASSERT_TRUE(controller.read(answer));
        controller.close();
        // The --len13 option gives the 20-byte layout.
        EXPECT_EQ(answer.size(), 20u);
        ScalesParameters reading;
        ASSERT_TRUE(Protocol::parseResponseGetTarvo(answer, reading));
        EXPECT_EQ(reading.weight, 1234);
    }
    // The controller's scope has closed the port before the tool is signalled. SIGTERM must end it
    // with exit status 0.
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
