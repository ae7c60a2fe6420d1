// The scale link's access to one serial device. One implementation (LinuxSerial, made by
// serial_factory); each Controller owns its own back end and is its only user, so no locking
// inside. No exceptions: results are bool or the system's counts; only set_params logs.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>

class ISerial {
public:
    virtual ~ISerial() = default;

    // Opens the path with exactly these open(2) flags; true iff a descriptor was obtained.
    virtual bool open(const char* path, int flags) = 0;
    // Closes the descriptor when one is held; otherwise nothing.
    virtual void close() = 0;
    // Configures the line for the module: "57600" or "9600" baud, 8 data bits, odd parity,
    // 1 stop bit, raw. Logs its steps; false when the settings cannot be read or applied.
    virtual bool set_params(const std::string& speed) = 0;
    // One read(2) of at most size bytes: bytes read, 0 or -1.
    virtual ssize_t read(unsigned char* buffer, unsigned long size) = 0;
    // One write(2) of all size bytes, then fsync; the count that write(2) returned.
    virtual ssize_t write(const unsigned char* data, unsigned long size) = 0;
    // Applies the settings with the stored input and output speeds; the system's result.
    virtual int tcsetattr(int when, const termios* settings) = 0;
    // Store the speed code for the next tcsetattr; always 1.
    virtual int cfsetispeed(unsigned int code) = 0;
    virtual int cfsetospeed(unsigned int code) = 0;
    // Waits up to timeout microseconds for the descriptor to become readable: 1 when it is,
    // 0 on time-out and on any failure of the wait.
    virtual int select(unsigned long timeout) = 0;
};
