// One serial port connection of the scale link: a device path, a line speed and a serial back
// end. Serves one request/response exchange at a time (open, send, read, close); the tty is open
// only during the construction probe and during an exchange. No lock inside: the Driver's
// transaction lock keeps other threads out. No exceptions; every failure is logged.
#pragma once

#include "iserial.h"

#include <memory>
#include <string>
#include <vector>

class Controller {
public:
    // Stores the path, takes "57600" (high_speed) or "9600" baud and probes the port once:
    // open and configure, then close again. isInit() tells the outcome.
    Controller(const std::string& port, bool high_speed);
    ~Controller();

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Opens the port and configures the line; on failure nothing stays open.
    bool open();
    // Writes the whole request in one write; true iff every byte was taken.
    bool send(const std::vector<unsigned char>& request);
    // Collects one answer (with the "IN: " record); true iff at least one byte arrived.
    bool read(std::vector<unsigned char>& answer);
    // The collecting behind read: ends when the bytes so far pass the CRC check, after one
    // second of silence, on a failed read, or when max_answer_time has passed since it began.
    bool read_fd(std::vector<unsigned char>& answer, bool log_input);
    // Closes the port when the construction probe had succeeded.
    void close();

    bool isInit() const;
    bool isConnected() const;
    void setConnected(bool value);

    // The longest one answer may take, first byte included: an answer that keeps trickling in
    // without ever forming a frame is cut off here, as one second of silence would cut it.
    // The longest answer of the protocol (the parameter texts, 127 bytes) takes 146 ms at
    // 9600 baud, after at most one second before its first byte.
    static constexpr long max_answer_time_ms = 2000;
    // The silence that ends an answer.
    static constexpr unsigned long silence_us = 1000000;

private:
    std::string port;
    std::string speed;
    bool connected = false;
    bool init = false;
    std::shared_ptr<ISerial> serial;
};
