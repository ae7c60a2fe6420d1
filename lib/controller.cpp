// The transaction channel: one request and its answer per call, the tty open only around it.
#include "controller.h"

#include "protocol.h"
#include "scalelog.h"
#include "serial_factory.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <ios>
#include <iostream>
#include <sstream>

// The speed is kept as the text that set_params takes. The port is opened only to probe it and is
// closed at once, so nothing is held between exchanges; init keeps the result.
Controller::Controller(const std::string& port, bool high_speed)
    : port(port), speed(high_speed ? "57600" : "9600"), serial(serial_factory()) {
    init = open();
    if (init)
        serial->close();
}

Controller::~Controller() {
    close();
}

bool Controller::open() {
    // O_NOCTTY: the port must never become the station's controlling terminal, or the hang-up
    // of an unplugged module would end the station with SIGHUP.
    if (!serial->open(port.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY)) {
        SCALE_LOG << "Error open port: " << port << std::endl;
        return false;
    }
    SCALE_LOG << "port " << port << " opened OK " << std::endl;
    // A line that opens but cannot be configured is closed here, so a false return never leaves
    // the port open.
    if (!serial->set_params(speed)) {
        serial->close();
        return false;
    }
    return true;
}

bool Controller::send(const std::vector<unsigned char>& request) {
    const ssize_t written = serial->write(request.data(), request.size());
    SCALE_LOG << "write size: " << std::dec << written << " buf_len: " << request.size() << std::endl;
    // A negative result is an error, and a short write also counts as failure. The sign is checked
    // before the cast, so -1 can never compare equal to a size.
    if (written >= 0 && static_cast<std::size_t>(written) == request.size())
        return true;
    SCALE_LOG << "Error Controller::send size_w: " << written << std::endl;
    return false;
}

bool Controller::read_fd(std::vector<unsigned char>& answer, bool log_input) {
    using clock = std::chrono::steady_clock;
    answer.clear();
    // The deadline is fixed once, so bytes that keep trickling in cannot stretch one answer past
    // 2000 ms.
    const auto deadline = clock::now() + std::chrono::milliseconds(max_answer_time_ms);
    unsigned char buffer[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
        if (left.count() <= 0)
            break;
        // Each wait is the shorter of the silence limit and the time left. With 300 ms left the
        // wait is 300000 us, so no select runs past the deadline.
        const unsigned long wait = std::min<unsigned long>(silence_us, static_cast<unsigned long>(left.count()));
        if (serial->select(wait) == 0)
            break;
        const ssize_t count = serial->read(buffer, sizeof buffer);
        if (count < 1) {
            SCALE_LOG << "Controller::read_fd bytesRead: " << std::dec << count << std::endl;
            break;
        }
        answer.insert(answer.end(), buffer, buffer + count);
        // The loop stops as soon as the bytes so far form a frame with a valid CRC, without
        // waiting for a second of silence afterwards.
        if (Protocol::check_crc(answer))
            break;
    }
    // Any bytes count as a result here, even ones that fail the CRC check; callers check the CRC
    // again themselves.
    if (answer.empty())
        return false;
    if (log_input) {
        // The bytes in hexadecimal, formatted apart so that the log stream's base stays as it is.
        std::ostringstream bytes;
        bytes << std::hex;
        for (const unsigned char byte : answer)
            bytes << static_cast<unsigned int>(byte) << ' ';
        SCALE_LOG << "IN: " << bytes.str() << std::endl;
    }
    return true;
}

bool Controller::read(std::vector<unsigned char>& answer) {
    if (read_fd(answer, true))
        return true;
    SCALE_LOG << "Error reading answer size: " << answer.size() << std::endl;
    return false;
}

void Controller::close() {
    // When the probe failed, open() had already closed the port, so close has nothing to do.
    if (init)
        serial->close();
}

bool Controller::isInit() const {
    return init;
}

bool Controller::isConnected() const {
    return connected;
}

void Controller::setConnected(bool value) {
    connected = value;
}
