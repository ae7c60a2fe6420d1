// Test helpers for pseudo-terminals and the preloaded UART emulation.
#include "pty_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

PtyPair::PtyPair() {
    // The master does not block, so a write to a full pty makes feed return false instead of
    // hanging.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0)
        return;
    int number = -1;
    // The slave cannot be opened until grantpt and unlockpt are done. Any failure closes the
    // master and leaves it at -1.
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ioctl(master, TIOCGPTN, &number) != 0) {
        ::close(master);
        master = -1;
        return;
    }
    path = "/dev/pts/" + std::to_string(number);
    // The slave is opened only to put the terminal into raw mode, which stays on the terminal
    // while the master is open. A failure here is ignored.
    const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave >= 0) {
        termios settings;
        if (::tcgetattr(slave, &settings) == 0) {
            ::cfmakeraw(&settings);
            ::tcsetattr(slave, TCSANOW, &settings);
        }
        ::close(slave);
    }
}

PtyPair::~PtyPair() {
    hangUp();
}

bool PtyPair::feed(const std::string& bytes) const {
    // Succeeds only when one write takes the whole string.
    return master >= 0 && ::write(master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Can be called more than once: the second call finds the master at -1 and does nothing.
void PtyPair::hangUp() {
    if (master >= 0)
        ::close(master);
    master = -1;
}

bool uartShimLoaded() {
    PtyPair pty;
    if (!pty.ok())
        return false;
    const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int lines = 0;
    // The emulation counts as loaded only when the slave answers TIOCMGET and still has PARENB set
    // after a round trip through tcsetattr and tcgetattr.
    bool loaded = ::ioctl(fd, TIOCMGET, &lines) == 0;
    termios settings;
    if (loaded && ::tcgetattr(fd, &settings) == 0) {
        settings.c_cflag |= PARENB | PARODD;
        loaded = ::tcsetattr(fd, TCSANOW, &settings) == 0 && ::tcgetattr(fd, &settings) == 0 &&
                 (settings.c_cflag & PARENB) != 0;
    }
    ::close(fd);
    return loaded;
}

int openDescriptorCount() {
    int count = 0;
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing)
        return -1;
    while (const dirent* entry = ::readdir(listing))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(listing);
    // Entries starting with '.' ('.' and '..') are skipped, and one more is taken off for the
    // listing's own descriptor.
    return count - 1; // the listing's own descriptor
}

bool descriptorOpen(int fd) {
    // F_GETFD fails on a descriptor that is not open.
    return ::fcntl(fd, F_GETFD) != -1;
}

} // namespace testsupport
