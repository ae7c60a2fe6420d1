// LinuxSerial on pseudo-terminals (with the UART emulation preloaded) and on other files.
#include "serial/linuxserial.h"

#include "log_capture.h"
#include "pty_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Every open of the pty slave uses these flags. O_NONBLOCK keeps open and read from waiting on the
// line, and O_NOCTTY stops the test process from taking the pty as its controlling terminal.
constexpr int serial_flags = O_RDWR | O_NONBLOCK | O_NOCTTY;

// Each test gets a fresh pty pair and a fresh log sink. Helpers open their own descriptor on the
// slave, so they work whether or not a LinuxSerial object still holds one.
class LinuxSerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion in SetUp ends the test before its body, so no test body runs against
        // a pty without the emulation.
        ASSERT_TRUE(testsupport::uartShimLoaded()) << "run through ctest: the UART emulation must be preloaded";
        ASSERT_TRUE(pty.ok());
        // The capture starts only after the pty exists. Tests that compare records clear them
        // again after open, so only the records of the call under test are compared.
        records = testsupport::captureLog();
    }

    // The settings as the device reports them through tcgetattr (parity as a UART keeps it).
    termios reported() const {
        // EXPECT is used instead of ASSERT because gtest's fatal assertions return from the
        // function, which a function returning termios cannot do. A failure is recorded, and
        // zeroed or partial settings come back.
        termios settings{};
        const int fd = ::open(pty.slavePath().c_str(), serial_flags);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::tcgetattr(fd, &settings), 0);
        ::close(fd);
        return settings;
    }

    // The settings as the pty itself holds them, past the emulation.
    termios held() const {
        // Unlike reported(), this reads the settings with the TCGETS ioctl and not with tcgetattr.
        termios settings{};
        const int fd = ::open(pty.slavePath().c_str(), serial_flags);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ioctl(fd, TCGETS, &settings), 0);
        ::close(fd);
        return settings;
    }

    // Puts the port in a cooked, line-edited state so each raw-mode step of set_params can be seen
    // undoing it. IGNBRK and IEXTEN are set only to check that flags set_params never names
    // survive.
    void applyBefore(tcflag_t cflag_set, tcflag_t cflag_clear) const {
        const int fd = ::open(pty.slavePath().c_str(), serial_flags);
        ASSERT_GE(fd, 0);
        termios settings{};
        ASSERT_EQ(::tcgetattr(fd, &settings), 0);
        // Clearing comes before setting, so a bit named in both ends up set. For the 19200 row,
        // PARENB and CMSPAR are set (plus the bits the test adds) and PARODD is cleared.
        settings.c_cflag = (settings.c_cflag & ~cflag_clear) | cflag_set;
        settings.c_iflag |= ICRNL | IXON | IGNBRK;
        settings.c_oflag |= OPOST;
        settings.c_lflag |= ECHO | ICANON | IEXTEN;
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 5;
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &settings), 0);
        ::close(fd);
    }

    testsupport::PtyPair pty;
    std::shared_ptr<testsupport::RecordingSink> records;
};

// One set_params case. record is the log line expected between "tcgetattr OK" and "tcsetattr OK",
// code is the speed expected afterwards in both directions, and parenb and parodd are the expected
// parity bits.
struct SpeedRow {
    const char* speed;
    tcflag_t before_set;   // c_cflag bits set on the port beforehand
    tcflag_t before_clear; // c_cflag bits cleared on the port beforehand
    const char* record;
    speed_t code;
    bool parenb;
    bool parodd;
};

// The names of the parity bits in `flags`, and any other bits in hexadecimal.
std::string parityFlags(tcflag_t flags) {
    std::string names;
    for (const auto& [flag, name] :
         {std::pair<tcflag_t, const char*>{PARENB, "PARENB"}, std::pair<tcflag_t, const char*>{PARODD, "PARODD"},
          std::pair<tcflag_t, const char*>{CMSPAR, "CMSPAR"}}) {
        if (flags & flag) {
            names += (names.empty() ? "" : " and ") + std::string(name);
            flags &= ~flag;
        }
    }
    if (flags != 0) {
        std::ostringstream rest;
        rest << std::hex << "0x" << flags;
        names += (names.empty() ? "" : " and ") + rest.str();
    }
    return names;
}

// gtest finds this overload by argument-dependent lookup. A failing row then prints as, for
// example, "19200", PARENB and CMSPAR set, PARODD cleared, instead of as raw struct bytes.
void PrintTo(const SpeedRow& row, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(row.speed));
    if (row.before_set != 0)
        *os << ", " << parityFlags(row.before_set) << " set";
    if (row.before_clear != 0)
        *os << ", " << parityFlags(row.before_clear) << " cleared";
}

class SetParamsTest : public LinuxSerialTest, public ::testing::WithParamInterface<SpeedRow> {};

TEST_P(SetParamsTest, ConfiguresTheLineAndKeepsUnnamedFlags) {
    const SpeedRow& row = GetParam();
    // CRTSCTS, CSTOPB and HUPCL are added to every row. set_params must clear the first two, and
    // it must leave HUPCL as it was, since no step names it.
    applyBefore(row.before_set | CRTSCTS | CSTOPB | HUPCL, row.before_clear);

    LinuxSerial serial;
    ASSERT_TRUE(serial.open(pty.slavePath().c_str(), serial_flags));
    // Drops the records written by open, so the comparison below sees set_params alone.
    records->clear();
    EXPECT_TRUE(serial.set_params(row.speed));
    EXPECT_EQ(records->messages(), (Strings{"tcgetattr OK", row.record, "tcsetattr OK"}));
    serial.close();

    const termios now = reported();
    EXPECT_EQ(::cfgetispeed(&now), row.code);
    EXPECT_EQ(::cfgetospeed(&now), row.code);
    EXPECT_EQ((now.c_cflag & PARENB) != 0, row.parenb);
    EXPECT_EQ((now.c_cflag & PARODD) != 0, row.parodd);
    EXPECT_EQ(now.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(now.c_cflag & CLOCAL);
    EXPECT_TRUE(now.c_cflag & CREAD);
    EXPECT_FALSE(now.c_cflag & CSTOPB);
    EXPECT_FALSE(now.c_cflag & CRTSCTS);
    EXPECT_FALSE(now.c_iflag & (ICRNL | IXON | IXOFF | IXANY | INLCR | IGNCR | ISTRIP | INPCK | PARMRK));
    EXPECT_FALSE(now.c_oflag & OPOST);
    EXPECT_FALSE(now.c_lflag & (ECHO | ICANON | ISIG | ECHOE));
    // applyBefore left VMIN at 1 and VTIME at 5. Zero in both means a read returns at once with
    // whatever is waiting.
    EXPECT_EQ(now.c_cc[VMIN], 0);
    EXPECT_EQ(now.c_cc[VTIME], 0);
    // Flags that no step names keep the port's state.
    EXPECT_TRUE(now.c_cflag & HUPCL);
    EXPECT_TRUE(now.c_iflag & IGNBRK);
    EXPECT_TRUE(now.c_lflag & IEXTEN);

    // Everything but parity reached the pty itself.
    const termios kernel = held();
    // PARENB is masked out because what tcgetattr reports through the emulation and what the pty
    // holds may differ in that bit alone. Every other bit must match exactly.
    EXPECT_EQ(kernel.c_cflag & ~static_cast<tcflag_t>(PARENB), now.c_cflag & ~static_cast<tcflag_t>(PARENB));
    EXPECT_EQ(kernel.c_iflag, now.c_iflag);
    EXPECT_EQ(kernel.c_oflag, now.c_oflag);
    EXPECT_EQ(kernel.c_lflag, now.c_lflag);
    EXPECT_EQ(kernel.c_cc[VMIN], 0);
    EXPECT_EQ(kernel.c_cc[VTIME], 0);
}

// The two unsupported rows still expect "tcsetattr OK" and a true result. So an unknown speed,
// including an empty string, is logged and the line is still configured at B57600. 9600 and 57600
// end with both parity bits set even though they start cleared. 4800 sets PARENB and leaves PARODD
// as it was.
INSTANTIATE_TEST_SUITE_P(
    SpeedTable, SetParamsTest,
    ::testing::Values(SpeedRow{"9600", 0, PARENB | PARODD, "Set speed B9600", B9600, true, true},
                      SpeedRow{"57600", 0, PARENB | PARODD, "Set speed B57600", B57600, true, true},
                      // parity enabled before: stays enabled, PARODD as read, CMSPAR cleared
                      SpeedRow{"19200", PARENB | CMSPAR, PARODD, "Set speed B19200", B19200, true, false},
                      // odd parity before: 4800 enables parity and keeps it odd
                      SpeedRow{"4800", PARODD, PARENB, "Set speed B4800", B4800, true, true},
                      SpeedRow{"4800", 0, PARENB | PARODD, "Set speed B4800", B4800, true, false},
                      // not in the table: 57600 baud, parity as the port had it
                      SpeedRow{"115200", 0, PARENB | PARODD, "Error unsupported speed", B57600, false, false},
                      SpeedRow{"", PARENB, PARODD, "Error unsupported speed", B57600, true, false}));

TEST_F(LinuxSerialTest, OnlyTheRowOf19200ClearsCmspar) {
    for (const char* speed : {"9600", "57600", "4800", "19200"}) {
        // The same pty serves every pass, so CMSPAR is set again each time. That way a pass never
        // inherits the previous pass's clearing.
        applyBefore(CMSPAR, 0);
        LinuxSerial serial;
        ASSERT_TRUE(serial.open(pty.slavePath().c_str(), serial_flags));
        ASSERT_TRUE(serial.set_params(speed));
        serial.close();
        EXPECT_EQ((reported().c_cflag & CMSPAR) != 0, std::string(speed) != "19200") << speed;
    }
}

// O_RDWR alone is enough to open a regular file. tcgetattr then fails on it because it is not a
// terminal, so set_params stops after its first record and writes no speed or tcsetattr record.
TEST_F(LinuxSerialTest, RegularFileGivesOnlyTheGetAttrRecord) {
    testsupport::TempDir dir;
    std::ofstream(dir.file("plain")) << "not a tty";
    LinuxSerial serial;
    ASSERT_TRUE(serial.open(dir.file("plain").c_str(), O_RDWR));
    records->clear();
    EXPECT_FALSE(serial.set_params("9600"));
    EXPECT_EQ(records->messages(), Strings{"Erro get attr port"});
    serial.close();
}

// A back end whose apply step fails, and which records what set_params stored through it.
class RecordingSerial : public LinuxSerial {
public:
    // The settings are copied before the failure is decided, so applied holds what set_params
    // passed even when -1 is returned.
    int tcsetattr(int when, const termios* settings) override {
        applied = *settings;
        return fail ? -1 : LinuxSerial::tcsetattr(when, settings);
    }
    // Records the code and forwards it, so the base class's own handling of the speed still takes
    // place.
    int cfsetispeed(unsigned int code) override {
        icode = code;
        return LinuxSerial::cfsetispeed(code);
    }
    int cfsetospeed(unsigned int code) override {
        ocode = code;
        return LinuxSerial::cfsetospeed(code);
    }
    bool fail = false;
    termios applied{};
    unsigned int icode = 0, ocode = 0;
};

TEST_F(LinuxSerialTest, FailedApplyIsReported) {
    RecordingSerial serial;
    serial.fail = true;
    ASSERT_TRUE(serial.open(pty.slavePath().c_str(), serial_flags));
    records->clear();
    EXPECT_FALSE(serial.set_params("57600"));
    EXPECT_EQ(records->messages(), (Strings{"tcgetattr OK", "Set speed B57600", "Error tcsetattr"}));
    EXPECT_EQ(serial.icode, static_cast<unsigned int>(B57600));
    EXPECT_EQ(serial.ocode, static_cast<unsigned int>(B57600));
    // The test expects the speed both to have gone through the two cfset calls and to sit in the
    // CBAUD bits of the termios handed to tcsetattr.
    EXPECT_EQ(serial.applied.c_cflag & CBAUD, static_cast<tcflag_t>(B57600));
    serial.close();
}

TEST_F(LinuxSerialTest, TcsetattrAppliesTheStoredSpeeds) {
    LinuxSerial serial;
    ASSERT_TRUE(serial.open(pty.slavePath().c_str(), serial_flags));
    // LinuxSerial's cfsetispeed and cfsetospeed return 1 here. The test then expects tcsetattr to
    // apply these stored B4800 speeds over the B115200 written into settings.
    EXPECT_EQ(serial.cfsetispeed(B4800), 1);
    EXPECT_EQ(serial.cfsetospeed(B4800), 1);
    termios settings = reported();
    ::cfsetispeed(&settings, B115200);
    ::cfsetospeed(&settings, B115200);
    EXPECT_EQ(serial.tcsetattr(TCSANOW, &settings), 0);
    serial.close();
    const termios now = reported();
    EXPECT_EQ(::cfgetospeed(&now), static_cast<speed_t>(B4800));
    EXPECT_EQ(::cfgetispeed(&now), static_cast<speed_t>(B4800));
}

TEST_F(LinuxSerialTest, SecondCloseTouchesNoDescriptor) {
    LinuxSerial serial;
    ASSERT_TRUE(serial.open(pty.slavePath().c_str(), serial_flags));
    serial.close();
    // Opening /dev/null takes the lowest free number, which is usually the one close just
    // released. If the second close touched it, descriptorOpen would report it closed. If the
    // number differs, the check still holds.
    const int other = ::open("/dev/null", O_RDONLY); // very likely the number just given back
    ASSERT_GE(other, 0);
    serial.close();
    EXPECT_TRUE(testsupport::descriptorOpen(other));
    ::close(other);
}

TEST_F(LinuxSerialTest, MissingPathFailsAndCloseDoesNothing) {
    // Comparing the count before and after shows a failed open leaves no descriptor behind. The
    // sink was never cleared here, so "empty" also means a failed open writes no record.
    const int before = testsupport::openDescriptorCount();
    LinuxSerial serial;
    EXPECT_FALSE(serial.open("/nonexistent/ttyUSB9", serial_flags));
    const int other = ::open("/dev/null", O_RDONLY);
    serial.close();
    EXPECT_TRUE(testsupport::descriptorOpen(other));
    ::close(other);
    EXPECT_EQ(testsupport::openDescriptorCount(), before);
    EXPECT_TRUE(records->messages().empty());
}

TEST_F(LinuxSerialTest, WriteReturnsTheWrittenCountWhateverFsyncSays) {
    const int probe = ::open(pty.slavePath().c_str(), serial_flags);
    ASSERT_GE(probe, 0);
    // This shows fsync fails on this tty. The count of 8 expected below therefore means write's
    // result does not depend on fsync.
    EXPECT_NE(::fsync(probe), 0); // a tty refuses fsync
    ::close(probe);

    LinuxSerial serial;
    ASSERT_TRUE(serial.open(pty.slavePath().c_str(), serial_flags));
    const unsigned char frame[8] = {0xF8, 0x55, 0xCE, 0x01, 0x00, 0x23, 0x23, 0x00};
    EXPECT_EQ(serial.write(frame, sizeof frame), 8);
    serial.close();
    EXPECT_EQ(serial.write(frame, sizeof frame), -1); // no descriptor held

    unsigned char got[16];
    ssize_t total = 0;
    // Up to 100 tries with a 1 ms pause each. The 16-byte buffer leaves room for surplus bytes,
    // which would push total past 8 and fail the assertion.
    for (int i = 0; i < 100 && total < 8; ++i) {
        const ssize_t n = ::read(pty.masterFd(), got + total, sizeof got - static_cast<std::size_t>(total));
        if (n > 0)
            total += n;
        else
            ::usleep(1000);
    }
    ASSERT_EQ(total, 8);
    EXPECT_EQ(std::vector<unsigned char>(got, got + 8), std::vector<unsigned char>(frame, frame + 8));
}

// The wait, for a descriptor below FD_SETSIZE and for one above it.
class SelectTest : public LinuxSerialTest, public ::testing::WithParamInterface<bool> {
protected:
    // The true parameter puts the serial descriptor above FD_SETSIZE. It does this by filling
    // every lower descriptor number before open.
    void SetUp() override {
        LinuxSerialTest::SetUp();
        if (GetParam()) {
            // Room for descriptors above the set's limit: the soft limit is raised, and the hard
            // one with it where it is lower (which takes CAP_SYS_RESOURCE). Where neither can
            // be had, the machine gives no such descriptor and the case cannot run.
            constexpr rlim_t needed = FD_SETSIZE + 64;
            // needed is FD_SETSIZE + 64; with glibc's FD_SETSIZE of 1024 that is 1088. The limit
            // is raised only when the current soft limit is lower.
            rlimit limit{};
            ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
            if (limit.rlim_cur < needed) {
                rlimit raised = limit;
                raised.rlim_cur = needed;
                if (raised.rlim_max < needed)
                    raised.rlim_max = needed;
                if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
                    GTEST_SKIP() << "no descriptor above FD_SETSIZE (" << FD_SETSIZE
                                 << ") can be had here: the open-file limit is " << limit.rlim_cur << " (hard "
                                 << limit.rlim_max << ") and cannot be raised to " << needed << ": "
                                 << std::strerror(errno);
            }
            // open always returns the lowest free number. Once a filler reaches FD_SETSIZE + 2,
            // every lower number is in use, so the next open lands above FD_SETSIZE. O_CLOEXEC
            // keeps fillers out of child processes. Errors other than running out of descriptors
            // fail the test instead of skipping it.
            for (;;) {
                const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd < 0 && (errno == EMFILE || errno == ENFILE))
                    GTEST_SKIP() << "no descriptor above FD_SETSIZE (" << FD_SETSIZE
                                 << ") can be had here: " << std::strerror(errno) << " after " << fillers.size()
                                 << " more descriptors";
                ASSERT_GE(fd, 0) << std::strerror(errno);
                fillers.push_back(fd);
                if (fd >= FD_SETSIZE + 2)
                    break;
            }
        }
        ASSERT_TRUE(serial.open(pty.slavePath().c_str(), serial_flags));
        if (GetParam()) {
            // The descriptor the back end got lies beyond the set's limit.
            const int lowest = ::open("/dev/null", O_RDONLY);
            EXPECT_GT(lowest, FD_SETSIZE);
            ::close(lowest);
        }
    }
    void TearDown() override {
        // The serial descriptor is closed before the fillers.
        serial.close();
        for (const int fd : fillers)
            ::close(fd);
    }

    LinuxSerial serial;
    std::vector<int> fillers;
};

TEST_P(SelectTest, QuietLineTimesOut) {
    const auto start = Clock::now();
    // The argument is in microseconds: 200000 is 200 ms. The 190 ms bound allows for clock
    // granularity. A zero timeout returns 0 at once.
    EXPECT_EQ(serial.select(200000), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
    EXPECT_EQ(serial.select(0), 0);
}

TEST_P(SelectTest, WaitingByteIsReadable) {
    ASSERT_TRUE(pty.feed("x"));
    EXPECT_EQ(serial.select(1000000), 1);
    // select does not consume the waiting byte, so a second call still reports it without waiting.
    EXPECT_EQ(serial.select(0), 1); // still unread: at once
    unsigned char byte = 0;
    EXPECT_EQ(serial.read(&byte, 1), 1);
    EXPECT_EQ(byte, 'x');
}

TEST_P(SelectTest, HungUpLineIsReadableAndReadsNothing) {
    // After the hang-up, the test expects select to report the line readable and read to return 0,
    // meaning end of file.
    pty.hangUp();
    EXPECT_EQ(serial.select(1000000), 1);
    unsigned char byte = 0;
    EXPECT_EQ(serial.read(&byte, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Descriptor, SelectTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("AboveFdSetSize") : std::string("BelowFdSetSize");
                         });

TEST_F(LinuxSerialTest, QuietSecondIsOneSecond) {
    LinuxSerial serial;
    ASSERT_TRUE(serial.open(pty.slavePath().c_str(), serial_flags));
    const auto start = Clock::now();
    // 1000000 µs is one full second. The bound of 990 ms shows the whole second was waited for.
    EXPECT_EQ(serial.select(1000000), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(990));
    serial.close();
}

TEST_F(LinuxSerialTest, SelectWithoutDescriptorIsZero) {
    LinuxSerial serial;
    // A never-opened object has no descriptor to wait on and answers 0.
    EXPECT_EQ(serial.select(0), 0);
}

} // namespace
