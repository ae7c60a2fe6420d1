// The Linux serial back end: the tty raw at 9600 or 57600 baud, 8O1, its reads and writes.
#include "serial/linuxserial.h"

#include "scalelog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

LinuxSerial::LinuxSerial() : ispeed(B0), ospeed(B0) {
    std::memset(&tty, 0, sizeof tty);
}

bool LinuxSerial::open(const char* path, int flags) {
    fd = ::open(path, flags);
    return fd >= 0;
}

void LinuxSerial::close() {
    if (fd < 0)
        return;
    ::close(fd);
    fd = -1;
}

ssize_t LinuxSerial::read(unsigned char* buffer, unsigned long size) {
    return ::read(fd, buffer, size);
}

ssize_t LinuxSerial::write(const unsigned char* data, unsigned long size) {
    const ssize_t written = ::write(fd, data, size);
    ::fsync(fd); // a tty refuses it; what counts is the write
    return written;
}

int LinuxSerial::tcsetattr(int when, const termios* settings) {
    tty = *settings;
    ::cfsetispeed(&tty, ispeed);
    ::cfsetospeed(&tty, ospeed);
    return ::tcsetattr(fd, when, &tty);
}

int LinuxSerial::cfsetispeed(unsigned int code) {
    ispeed = code;
    return 1;
}

int LinuxSerial::cfsetospeed(unsigned int code) {
    ospeed = code;
    return 1;
}

int LinuxSerial::select(unsigned long timeout) {
    if (fd < 0)
        return 0;
    const auto seconds = static_cast<time_t>(timeout / 1000000UL);
    const auto micros = static_cast<long>(timeout % 1000000UL);
    if (fd < FD_SETSIZE) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval limit{seconds, static_cast<suseconds_t>(micros)};
        const int ready = ::select(fd + 1, &readable, nullptr, nullptr, &limit);
        return ready > 0 && FD_ISSET(fd, &readable) ? 1 : 0;
    }
    // An fd_set cannot hold this descriptor: the same wait with poll, counting as readable
    // what select would (data, hang-up, error).
    pollfd entry{fd, POLLIN, 0};
    const timespec limit{seconds, micros * 1000L};
    const int ready = ::ppoll(&entry, 1, &limit, nullptr);
    if (ready <= 0 || (entry.revents & POLLNVAL))
        return 0;
    return (entry.revents & (POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR)) ? 1 : 0;
}

// Line settings for the weighing module: the speed from the table, 8 data bits, odd parity
// (for the module's two speeds), 1 stop bit, no flow control, raw input and output, reads that
// return at once with whatever has arrived. Flags that no step names keep the port's state.
bool LinuxSerial::set_params(const std::string& speed) {
    termios settings;
    std::memset(&settings, 0, sizeof settings);
    if (::tcgetattr(fd, &settings) != 0) {
        SCALE_LOG << "Erro get attr port" << std::endl;
        return false;
    }
    SCALE_LOG << "tcgetattr OK" << std::endl;

    ::tcflush(fd, TCIOFLUSH);
    settings.c_cflag |= CLOCAL | CREAD;

    speed_t code = B57600;
    if (speed == "57600") {
        SCALE_LOG << "Set speed B57600" << std::endl;
        settings.c_cflag |= PARENB | PARODD;
        code = B57600;
    } else if (speed == "9600") {
        SCALE_LOG << "Set speed B9600" << std::endl;
        settings.c_cflag |= PARENB | PARODD;
        code = B9600;
    } else if (speed == "19200") {
        SCALE_LOG << "Set speed B19200" << std::endl;
        settings.c_cflag &= ~CMSPAR;
        code = B19200;
    } else if (speed == "4800") {
        SCALE_LOG << "Set speed B4800" << std::endl;
        settings.c_cflag |= PARENB;
        code = B4800;
    } else {
        SCALE_LOG << "Error unsupported speed" << std::endl;
        code = B57600;
    }
    cfsetispeed(code);
    cfsetospeed(code);

    // Raw line: a checklist of what is switched off.
    settings.c_iflag &= ~(PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE);
    settings.c_cc[VTIME] = 0;
    settings.c_cc[VMIN] = 0;
    settings.c_cflag &= ~(CBAUD | CBAUDEX | CSIZE | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | code;

    if (tcsetattr(TCSANOW, &settings) != 0) {
        SCALE_LOG << "Error tcsetattr" << std::endl;
        return false;
    }
    SCALE_LOG << "tcsetattr OK" << std::endl;
    return true;
}
