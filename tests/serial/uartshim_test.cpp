// The UART emulation that the pty tests preload: it acts on pty slaves and on nothing else.
#include "pty_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Each test opens the pty slave non-blocking, without making it the controlling terminal, and
// closes it in TearDown.
class UartShimTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::uartShimLoaded()) << "run through ctest: the UART emulation must be preloaded";
        ASSERT_TRUE(pty.ok());
        fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { ::close(fd); }

    testsupport::PtyPair pty;
    int fd = -1;
};

TEST_F(UartShimTest, ModemLinesOnlyOnPtySlaves) {
    int lines = 0;
    ASSERT_EQ(::ioctl(fd, TIOCMGET, &lines), 0);
    // All five modem lines read as set on a pty slave.
    EXPECT_EQ(lines & (TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR),
              TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR);

    const int null = ::open("/dev/null", O_RDONLY);
    errno = 0;
    // On a file that is not a terminal, and on the pty master, the request fails as the kernel
    // would fail it.
    EXPECT_EQ(::ioctl(null, TIOCMGET, &lines), -1);
    EXPECT_EQ(errno, ENOTTY);
    ::close(null);
    EXPECT_EQ(::ioctl(pty.masterFd(), TIOCMGET, &lines), -1);
}

TEST_F(UartShimTest, OddParityHoldsWithOrWithoutSpeedChange) {
    // Each speed is set twice, so both a repeated setting and a real speed change are covered. The
    // parity bits must survive both.
    for (const speed_t speed : {B9600, B9600, B57600, B57600}) {
        termios settings{};
        ASSERT_EQ(::tcgetattr(fd, &settings), 0);
        ::cfsetispeed(&settings, speed);
        ::cfsetospeed(&settings, speed);
        settings.c_cflag |= PARENB | PARODD;
        EXPECT_EQ(::tcsetattr(fd, TCSANOW, &settings), 0);
        termios now{};
        ASSERT_EQ(::tcgetattr(fd, &now), 0);
        EXPECT_EQ(now.c_cflag, settings.c_cflag);
        EXPECT_EQ(::cfgetospeed(&now), speed);
    }
    // Another descriptor of the same device sees the same line.
    const int other = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios seen{};
    ASSERT_EQ(::tcgetattr(other, &seen), 0);
    EXPECT_TRUE(seen.c_cflag & PARENB);
    ::close(other);
}

TEST_F(UartShimTest, SevenDataBitsAreReportedBack) {
    termios settings{};
    ASSERT_EQ(::tcgetattr(fd, &settings), 0);
    settings.c_cflag = (settings.c_cflag & ~CSIZE) | CS7 | PARENB;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &settings), 0);
    termios now{};
    ASSERT_EQ(::tcgetattr(fd, &now), 0);
    EXPECT_EQ(now.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
}

TEST_F(UartShimTest, SettingsChangedPastTheEmulationStartAfresh) {
    termios settings{};
    ASSERT_EQ(::tcgetattr(fd, &settings), 0);
    settings.c_cflag |= PARENB;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &settings), 0);
    termios kernel{};
    // TCGETS through ioctl reaches the kernel directly, bypassing the emulation, and shows the
    // parity the emulation reports.
    ASSERT_EQ(::ioctl(fd, TCGETS, &kernel), 0);
    EXPECT_FALSE(kernel.c_cflag & PARENB); // the pty itself holds no parity
    // A TCSETS straight to the kernel replaces the settings underneath the emulation, so the
    // emulated parity is dropped and tcgetattr no longer shows PARENB.
    kernel.c_cflag ^= CSTOPB;
    ASSERT_EQ(::ioctl(fd, TCSETS, &kernel), 0);
    termios now{};
    ASSERT_EQ(::tcgetattr(fd, &now), 0);
    EXPECT_FALSE(now.c_cflag & PARENB);
}

TEST_F(UartShimTest, OtherFilesPassThrough) {
    const int null = ::open("/dev/null", O_RDONLY);
    termios settings{};
    errno = 0;
    EXPECT_EQ(::tcgetattr(null, &settings), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(::tcsetattr(null, TCSANOW, &settings), -1);
    ::close(null);
    int queued = -1;
    // Requests the emulation does not handle, such as TIOCINQ, reach the real pty, which has
    // nothing queued.
    EXPECT_EQ(::ioctl(fd, TIOCINQ, &queued), 0);
    EXPECT_EQ(queued, 0);
}

} // namespace
