// The transaction channel against the simulated module on a pty (UART emulation preloaded).
#include "controller.h"

#include "log_capture.h"
#include "protocol.h"
#include "pty_support.h"
#include "simulated_module.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using scalesim::Fault;
using scalesim::FaultSpec;
using std::chrono::milliseconds;

// The "IN: " text of some bytes, written out by hand: lowercase hexadecimal, each with a blank.
std::string inRecord(const Bytes& bytes) {
    // Lowercase digits, matching the controller's record.
    static const char digits[] = "0123456789abcdef";
    std::string text = "IN: ";
    for (const unsigned char byte : bytes) {
        // No leading zero: 0x08 becomes "8 " and 0xCE becomes "ce ".
        if (byte >= 16)
            text += digits[byte >> 4];
        text += digits[byte & 15];
        text += ' ';
    }
    return text;
}

bool baseIsDecimal() {
    // Tests only the basefield bits, so other format flags don't matter.
    return (std::clog.flags() & std::ios::basefield) == std::ios::dec;
}

Strings startingWith(const Strings& messages, const std::string& prefix) {
    Strings found;
    // rfind with position 0 only matches at the start, so this keeps messages that begin with the
    // prefix.
    for (const auto& message : messages)
        if (message.rfind(prefix, 0) == 0)
            found.push_back(message);
    return found;
}

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::uartShimLoaded()) << "run through ctest: the UART emulation must be preloaded";
        ASSERT_TRUE(sim.ok());
        // At weight 1000 the module answers with exactly the bytes of weightAnswer.
        sim.setWeight(1000);
        records = testsupport::captureLog();
        // Builds the 8-byte weight request; clearing afterwards drops any records made while
        // building it.
        Protocol::getTarvo(tarvo);
        records->clear();
    }
    // Several tests switch clog to hexadecimal; putting decimal back keeps that base out of later
    // tests.
    void TearDown() override { std::clog << std::dec; }

    // The module's weight answer for the present settings: 1000 g, stable.
    static Bytes weightAnswer() {
        // F8 55 CE, len 9, command 0x24, weight E8 03 00 00 (1000), spare 0, stable 1, net 0, zero
        // 0, then two bytes that addCRC fills with the crc.
        Bytes frame{0xF8, 0x55, 0xCE, 0x09, 0x00, 0x24, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0, 0};
        Protocol::addCRC(frame.data(), frame.size());
        return frame;
    }

    // open, send and read on a made controller; the records of the exchange from the write on.
    bool exchange(Controller& controller, Bytes& answer) {
        EXPECT_TRUE(controller.open());
        // Records are cleared after open, so the exchange's records begin with the write.
        records->clear();
        EXPECT_TRUE(controller.send(tarvo));
        const bool result = controller.read(answer);
        controller.close();
        return result;
    }

    scalesim::SimulatedModule sim;
    std::shared_ptr<testsupport::RecordingSink> records;
    Bytes tarvo;
};

TEST_F(ControllerTest, ConstructorProbesAtEitherSpeedAndHoldsNothing) {
    struct Row {
        bool high_speed;
        const char* record;
        speed_t code;
    };
    // One construction at each speed; each constructor probes the port on its own.
    for (const Row& row : {Row{true, "Set speed B57600", B57600}, Row{false, "Set speed B9600", B9600}}) {
        records->clear();
        const int before = testsupport::openDescriptorCount();
        Controller controller(sim.slavePath(), row.high_speed);
        EXPECT_TRUE(controller.isInit());
        EXPECT_FALSE(controller.isConnected());
        // An unchanged descriptor count shows that the probe closes the port again, and
        // isConnected stays false until the owner sets it.
        EXPECT_EQ(testsupport::openDescriptorCount(), before);
        EXPECT_EQ(records->messages(),
                  (Strings{"port " + sim.slavePath() + " opened OK ", "tcgetattr OK", row.record, "tcsetattr OK"}));
        // Reopening the slave shows that the probe's settings stay on the terminal: the chosen
        // speed and odd parity.
        const int fd = ::open(sim.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios settings{};
        ASSERT_EQ(::tcgetattr(fd, &settings), 0);
        ::close(fd);
        EXPECT_EQ(::cfgetospeed(&settings), row.code);
        // PARENB together with PARODD means odd parity.
        EXPECT_EQ(settings.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB | PARODD));
    }
}

TEST_F(ControllerTest, MissingPathIsNotInitAndTouchesNoDescriptor) {
    auto controller = std::make_unique<Controller>("/nonexistent/ttyUSB0", false);
    EXPECT_FALSE(controller->isInit());
    EXPECT_EQ(records->messages(), Strings{"Error open port: /nonexistent/ttyUSB0"});
    // This descriptor may take a number the controller could mistake for its own; neither close
    // nor destruction of a never-opened controller may close it.
    const int other = ::open("/dev/null", O_RDONLY);
    controller->close();
    controller.reset();
    EXPECT_TRUE(testsupport::descriptorOpen(other));
    ::close(other);
}

TEST_F(ControllerTest, DestroyingAfterExchangesClosesNothing) {
    auto controller = std::make_unique<Controller>(sim.slavePath(), false);
    Bytes answer;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(exchange(*controller, answer));
    const int other = ::open("/dev/null", O_RDONLY); // takes the number the port had
    // After three open and close cycles, destruction must not close the reused number again.
    controller.reset();
    EXPECT_TRUE(testsupport::descriptorOpen(other));
    ::close(other);
}

TEST_F(ControllerTest, ConnectedFlagIsSetByTheOwner) {
    Controller controller(sim.slavePath(), false);
    EXPECT_FALSE(controller.isConnected());
    controller.setConnected(true);
    EXPECT_TRUE(controller.isConnected());
    controller.setConnected(false);
    EXPECT_FALSE(controller.isConnected());
}

TEST_F(ControllerTest, AnswerEndsAtTheFirstValidCrc) {
    Controller controller(sim.slavePath(), false);
    Bytes answer{1, 2, 3}; // emptied first
    const auto start = Clock::now();
    EXPECT_TRUE(exchange(controller, answer));
    // Returning well under a second shows that read stops as soon as the bytes collected pass the
    // crc check, rather than waiting for silence.
    EXPECT_LT(Clock::now() - start, milliseconds(900)); // no wait for a time-out
    EXPECT_EQ(answer, weightAnswer());
    // The weight request is 8 bytes; "crc ok" comes before the IN record.
    EXPECT_EQ(records->messages(), (Strings{"write size: 8 buf_len: 8", "crc ok", inRecord(weightAnswer())}));
}

TEST_F(ControllerTest, WriteRecordIsDecimalAfterHexadecimal) {
    Controller controller(sim.slavePath(), false);
    ASSERT_TRUE(controller.open());
    Bytes request;
    // getSetCalP with 6000 builds a 12-byte request.
    Protocol::getSetCalP(request, 6000);
    std::clog << std::hex;
    records->clear();
    EXPECT_TRUE(controller.send(request));
    EXPECT_EQ(records->messages(), Strings{"write size: 12 buf_len: 12"});
    // The write record is written in decimal and leaves decimal set, even after hexadecimal.
    EXPECT_TRUE(baseIsDecimal());
    controller.close();
}

TEST_F(ControllerTest, FailedWriteIsReportedWithItsCount) {
    Controller controller("/nonexistent/ttyS0", false); // holds no descriptor: the write fails
    std::clog << std::hex;
    records->clear();
    EXPECT_FALSE(controller.send(tarvo));
    // The -1 returned by the write appears in both records.
    EXPECT_EQ(records->messages(), (Strings{"write size: -1 buf_len: 8", "Error Controller::send size_w: -1"}));
}

TEST_F(ControllerTest, InRecordLeavesTheBaseAlone) {
    for (const bool hex : {false, true}) {
        sim.setFault(FaultSpec{Fault::Error}); // CMD_ERROR 0x08: F8 55 CE 02 00 28 08 08 28
        Controller controller(sim.slavePath(), false);
        Bytes answer;
        ASSERT_TRUE(controller.open());
        ASSERT_TRUE(controller.send(tarvo));
        std::clog << (hex ? std::hex : std::dec);
        records->clear();
        EXPECT_TRUE(controller.read(answer));
        controller.close();
        // The IN record is hexadecimal either way, and afterwards the base is whatever the test
        // set.
        EXPECT_EQ(records->messages(), (Strings{"crc ok", "IN: f8 55 ce 2 0 28 8 8 28 "}));
        EXPECT_EQ(baseIsDecimal(), !hex);
    }
}

TEST_F(ControllerTest, LongInRecordIsCutByTheFacility) {
    Controller controller(sim.slavePath(), false);
    Bytes request, answer;
    Protocol::getScalePar(request);
    ASSERT_TRUE(controller.open());
    ASSERT_TRUE(controller.send(request));
    records->clear();
    ASSERT_TRUE(controller.read(answer));
    controller.close();
    const Strings messages = records->messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], "crc ok");
    std::string joined;
    for (std::size_t i = 1; i < messages.size(); ++i) {
        // The log splits a long record into pieces of at most 70 characters; joined back, they
        // give the whole IN record.
        EXPECT_LE(messages[i].size(), 70u);
        joined += messages[i];
    }
    EXPECT_EQ(joined, inRecord(answer));
}

TEST_F(ControllerTest, ChunkedAnswerIsCheckedPerChunk) {
    FaultSpec chunked{Fault::Chunked};
    chunked.asError = true; // the 9-byte error answer
    // The 9-byte error answer arrives as 3 and then 6 bytes: the check after 3 fails as too small,
    // and the check after 9 passes.
    chunked.chunks = {3, 6};
    sim.setFault(chunked);
    Controller controller(sim.slavePath(), false);
    Bytes answer;
    EXPECT_TRUE(exchange(controller, answer));
    EXPECT_EQ(answer, (Bytes{0xF8, 0x55, 0xCE, 0x02, 0x00, 0x28, 0x08, 0x08, 0x28}));
    EXPECT_EQ(records->messages(), (Strings{"write size: 8 buf_len: 8", "Protocol::check_crc Error too small len: 3",
                                            "crc ok", "IN: f8 55 ce 2 0 28 8 8 28 "}));
}

TEST_F(ControllerTest, ChunkedWeightAnswerIsCollectedWhole) {
    FaultSpec chunked{Fault::Chunked};
    chunked.chunks = {3, 6}; // and the last 7
    sim.setFault(chunked);
    Controller controller(sim.slavePath(), true);
    Bytes answer;
    EXPECT_TRUE(exchange(controller, answer));
    EXPECT_EQ(answer, weightAnswer());
    const Strings messages = records->messages();
    // The 16-byte answer arrives as 3, 6 and 7 bytes: checks after 3 and 9 bytes fail, and the
    // check after 16 passes.
    EXPECT_EQ(startingWith(messages, "Protocol::check_crc").size(), 2u); // after 3 and after 9 bytes
    EXPECT_EQ(startingWith(messages, "crc ok").size(), 1u);
    EXPECT_EQ(messages.back(), inRecord(weightAnswer()));
}

TEST_F(ControllerTest, CompleteAnswerWithExtraBytesWaitsForSilence) {
    FaultSpec extra{Fault::ExtraBytes};
    extra.extra = {0x55, 0xAA, 0x5A};
    sim.setFault(extra);
    Controller controller(sim.slavePath(), false);
    Bytes answer;
    const auto start = Clock::now();
    EXPECT_TRUE(exchange(controller, answer));
    // The 19 bytes never pass the crc check, so read waits for a second of silence and then
    // returns true with all of them.
    EXPECT_GE(Clock::now() - start, milliseconds(990));
    Bytes expected = weightAnswer();
    expected.insert(expected.end(), {0x55, 0xAA, 0x5A});
    EXPECT_EQ(answer, expected);
    const Strings messages = records->messages();
    EXPECT_EQ(startingWith(messages, "Protocol::check_crc error crc: ").size(), 1u);
    EXPECT_TRUE(startingWith(messages, "crc ok").empty());
    EXPECT_EQ(messages.back(), inRecord(expected));
    EXPECT_FALSE(Protocol::check_crc(answer)); // the caller's check rejects it
}

TEST_F(ControllerTest, SilenceEndsAfterOneSecond) {
    sim.setFault(FaultSpec{Fault::Silence});
    Controller controller(sim.slavePath(), false);
    Bytes answer{9};
    const auto start = Clock::now();
    // A second without any byte makes read fail, and the answer is emptied even though it held
    // {9}.
    EXPECT_FALSE(exchange(controller, answer));
    EXPECT_GE(Clock::now() - start, milliseconds(990));
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(records->messages(), (Strings{"write size: 8 buf_len: 8", "Error reading answer size: 0"}));
}

TEST_F(ControllerTest, EndlessTrickleEndsAtTheBound) {
    // A byte every interval keeps the silence limit from being reached, so only max_answer_time_ms
    // ends the read; 900 ms shows that a gap just under a second still counts as activity.
    for (const milliseconds interval : {milliseconds(100), milliseconds(900)}) {
        FaultSpec trickle{Fault::Trickle};
        trickle.interval = interval;
        sim.setFault(trickle);
        Controller controller(sim.slavePath(), false);
        Bytes answer;
        const auto start = Clock::now();
        EXPECT_TRUE(exchange(controller, answer)) << interval.count();
        const auto took = Clock::now() - start;
        // The read lasts at least the bound and less than a second beyond it.
        EXPECT_GE(took, milliseconds(Controller::max_answer_time_ms)) << interval.count();
        EXPECT_LT(took, milliseconds(Controller::max_answer_time_ms + 1000)) << interval.count();
        // At 100 ms intervals, at least max_answer_time_ms / 100 - 1 bytes must have arrived; one
        // byte of slack allows for timing.
        EXPECT_GE(answer.size(), static_cast<std::size_t>(Controller::max_answer_time_ms / interval.count() - 1));
        const Strings messages = records->messages();
        EXPECT_TRUE(startingWith(messages, "crc ok").empty());
        EXPECT_EQ(messages.back(), inRecord(answer));
        sim.clearFault();
    }
}

TEST_F(ControllerTest, HangUpDuringTheWaitEndsWithAFailedRead) {
    sim.setFault(FaultSpec{Fault::Silence});
    Controller controller(sim.slavePath(), false);
    ASSERT_TRUE(controller.open());
    ASSERT_TRUE(controller.send(tarvo));
    // Waiting until the module has seen the request puts the hang-up inside the read's wait.
    ASSERT_TRUE(sim.waitForRequests(1, milliseconds(2000)));
    ASSERT_TRUE(sim.hangUp());
    std::clog << std::hex;
    records->clear();
    Bytes answer;
    EXPECT_FALSE(controller.read(answer));
    // The zero-byte read after the hang-up is logged and read fails; the base ends decimal
    // although hexadecimal was set.
    EXPECT_EQ(records->messages(), (Strings{"Controller::read_fd bytesRead: 0", "Error reading answer size: 0"}));
    EXPECT_TRUE(baseIsDecimal());
    controller.close();

    // Unplugged: the path is gone. Back on the same name: exchanges work again.
    records->clear();
    // While hung up, the slave path is gone, so open fails.
    EXPECT_FALSE(controller.open());
    EXPECT_EQ(records->messages(), Strings{"Error open port: " + sim.slavePath()});
    const std::string path = sim.slavePath();
    // The module comes back under the same name, and the same controller object opens it again.
    ASSERT_TRUE(sim.comeBack());
    EXPECT_EQ(sim.slavePath(), path);
    sim.clearFault();
    EXPECT_TRUE(exchange(controller, answer));
    EXPECT_EQ(answer, weightAnswer());
}

TEST_F(ControllerTest, HangUpAfterSomeBytesKeepsThem) {
    FaultSpec chunked{Fault::Chunked};
    chunked.chunks = {3};
    chunked.gap = milliseconds(10000); // the rest never comes
    sim.setFault(chunked);
    Controller controller(sim.slavePath(), false);
    ASSERT_TRUE(controller.open());
    ASSERT_TRUE(controller.send(tarvo));
    records->clear();
    // The thread hangs up only after the first chunk's check record appears, within 5 s, so the
    // hang-up lands while read waits for the rest.
    std::thread unplug([&] {
        // Once the first chunk has been read and checked, the module goes away.
        const auto until = Clock::now() + milliseconds(5000);
        while (startingWith(records->messages(), "Protocol::check_crc Error too small len: 3").empty() &&
               Clock::now() < until)
            std::this_thread::sleep_for(milliseconds(1));
        sim.hangUp();
    });
    Bytes answer;
    // read succeeds with the three bytes already gathered, unlike the hang-up before any byte.
    EXPECT_TRUE(controller.read(answer));
    unplug.join();
    controller.close();
    EXPECT_EQ(answer, (Bytes{0xF8, 0x55, 0xCE}));
    EXPECT_EQ(records->messages(), (Strings{"Protocol::check_crc Error too small len: 3",
                                            "Controller::read_fd bytesRead: 0", "IN: f8 55 ce "}));
}

// A station started as a session leader without a terminal must not take the port as its
// controlling terminal, or the hang-up of an unplugged module ends it with SIGHUP.
TEST_F(ControllerTest, HangUpOfThePortLeavesTheProcessRunning) {
    struct Row {
        bool through_controller; // false: a plain open without O_NOCTTY, the premise
        bool survives;
    };
    ::signal(SIGPIPE, SIG_IGN); // the premise's child may be gone before it is told to end
    // Through Controller the child survives; a plain open without O_NOCTTY makes the port its
    // controlling terminal, and the hang-up kills it.
    for (const Row& row : {Row{true, true}, Row{false, false}}) {
        // The previous row left the module hung up.
        if (sim.isHungUp()) {
            ASSERT_TRUE(sim.comeBack());
        }
        // ready carries the child's 'T' or 'N' to the parent; go tells the child to finish after
        // the hang-up.
        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Only the station's own descriptors: a copy of the module's master would keep
            // the pty from hanging up.
            for (int fd = 3; fd < 4096; ++fd)
                if (fd != ready[1] && fd != go[0])
                    ::close(fd);
            ::signal(SIGHUP, SIG_DFL);
            // SIGHUP is reset to its default and unblocked, so a hang-up really ends the child,
            // whatever the runner passed down.
            sigset_t hup;
            sigemptyset(&hup);
            sigaddset(&hup, SIGHUP);
            ::sigprocmask(SIG_UNBLOCK, &hup, nullptr);
            // setsid makes the child a session leader with no controlling terminal, the case in
            // which opening a terminal can make it the controlling one; exit codes 10 to 12 name
            // the step that failed.
            if (::setsid() < 0)
                ::_exit(10);
            std::unique_ptr<Controller> controller;
            int plain = -1;
            if (row.through_controller) {
                controller = std::make_unique<Controller>(sim.slavePath(), false); // the probe
                if (!controller->isInit() || !controller->open())                  // and held open
                    ::_exit(11);
            } else {
                plain = ::open(sim.slavePath().c_str(), O_RDWR | O_NONBLOCK);
                if (plain < 0)
                    ::_exit(12);
            }
            // /dev/tty opens only if the process has a controlling terminal, so 'T' means it took
            // the port as one.
            const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY); // our controlling terminal, if any
            const char has_tty = tty >= 0 ? 'T' : 'N';
            (void)!::write(ready[1], &has_tty, 1);
            char byte;
            (void)!::read(go[0], &byte, 1);
            if (controller)
                controller->close();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char has_tty = 0;
        ASSERT_EQ(::read(ready[0], &has_tty, 1), 1);
        EXPECT_EQ(has_tty, row.survives ? 'N' : 'T');
        // The hang-up happens while the child still holds the port open.
        ASSERT_TRUE(sim.hangUp());
        std::this_thread::sleep_for(milliseconds(100)); // time for a signal to land
        (void)!::write(go[1], "g", 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(ready[0]);
        ::close(go[1]);
        // The Controller child exits with 0; the plain-open child must have been killed by SIGHUP.
        if (row.survives) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "status " << status;
        }
    }
}

} // namespace
