// The serial back end on a Linux tty: one descriptor and the settings last applied. Used by one
// Controller at a time (no locking inside); the owner closes the port before releasing it.
#pragma once

#include "iserial.h"

class LinuxSerial : public ISerial {
public:
    LinuxSerial();
    ~LinuxSerial() override = default;

    bool open(const char* path, int flags) override;
    void close() override;
    bool set_params(const std::string& speed) override;
    ssize_t read(unsigned char* buffer, unsigned long size) override;
    ssize_t write(const unsigned char* data, unsigned long size) override;
    int tcsetattr(int when, const termios* settings) override;
    int cfsetispeed(unsigned int code) override;
    int cfsetospeed(unsigned int code) override;
    int select(unsigned long timeout) override;

private:
    int fd = -1;         // descriptor of the open tty; -1 when none is held
    termios tty;         // the settings last handed to the system, speeds included
    unsigned int ispeed; // input speed code applied by the next tcsetattr
    unsigned int ospeed; // output speed code, likewise
};
