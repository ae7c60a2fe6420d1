// A module on a pty that answers each request with the frame the test scripted for it.
#include "scripted_module.h"

#include "protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace drivertest {

// If any step of creating the pseudo-terminal fails, master stays -1: ok() then returns false, no
// thread is started, and the destructor closes only the descriptors that are valid.
ScriptedModule::ScriptedModule() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int number = -1;
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ioctl(master, TIOCGPTN, &number) != 0 ||
        ::pipe2(stop_pipe, O_CLOEXEC) != 0) {
        if (master >= 0)
            ::close(master);
        master = -1;
        return;
    }
    // The slave's path is built from the pty number returned by TIOCGPTN.
    path = "/dev/pts/" + std::to_string(number);
    slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios settings;
    // cfmakeraw turns off echo and byte translation on the line, so frames pass through unchanged
    // in both directions.
    if (slave >= 0 && ::tcgetattr(slave, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::tcsetattr(slave, TCSANOW, &settings);
    }
    // The thread starts only after every descriptor is set, because serve reads them without the
    // lock.
    thread = std::thread([this] { serve(); });
}

ScriptedModule::~ScriptedModule() {
    if (thread.joinable()) {
        // One byte on the stop pipe wakes serve's blocking poll, so join cannot hang.
        const char stop = 's';
        (void)!::write(stop_pipe[1], &stop, 1);
        thread.join();
    }
    for (int fd : {slave, master, stop_pipe[0], stop_pipe[1]})
        if (fd >= 0)
            ::close(fd);
}

void ScriptedModule::answerOnce(unsigned char command, const std::vector<unsigned char>& answer) {
    std::lock_guard<std::mutex> lock(mutex);
    once[command].push_back(answer);
}

void ScriptedModule::answerAlways(unsigned char command, const std::vector<unsigned char>& answer) {
    std::lock_guard<std::mutex> lock(mutex);
    always[command] = answer;
}

std::vector<unsigned char> ScriptedModule::commands() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

// Collects bytes from the master into frames: a header F8 55 CE, then len + 4 more bytes.
// Bytes before a header are dropped.
void ScriptedModule::serve() {
    // pending persists across reads because a frame may arrive split across several chunks.
    std::vector<unsigned char> pending;
    for (;;) {
        pollfd fds[2] = {{master, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // The stop request is checked before the master is read, so shutdown wins even when data
        // is waiting.
        if (fds[1].revents != 0)
            return;
        unsigned char buffer[256];
        const ssize_t count = ::read(master, buffer, sizeof buffer);
        // The master is non-blocking, so a read can find nothing even after poll returns.
        if (count <= 0)
            continue;
        pending.insert(pending.end(), buffer, buffer + count);
        for (;;) {
            while (!pending.empty() && pending[0] != 0xF8)
                pending.erase(pending.begin());
            if (pending.size() < 5)
                break;
            // The length field is little-endian at bytes 3 and 4. The frame holds 5 header bytes,
            // length bytes of payload and 2 CRC bytes; for example, a length of 5 gives 12 bytes.
            const std::size_t size = (pending[3] | (pending[4] << 8)) + 7u;
            if (pending.size() < size)
                break;
            const std::vector<unsigned char> request(pending.begin(), pending.begin() + static_cast<long>(size));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(size));
            // The CRC is checked here without Protocol::check_crc, which would write to the log.
            const std::uint16_t crc = CRC16(0, request.data() + 5, size - 7);
            // The CRC covers the payload only, with its low byte first. A frame that fails it is
            // dropped without being recorded or answered.
            if (request[size - 2] == (crc & 0xFF) && request[size - 1] == (crc >> 8))
                handle(request);
        }
    }
}

// The lock is released before writing, so test calls are not blocked while the answer goes out.
void ScriptedModule::handle(const std::vector<unsigned char>& request) {
    const unsigned char command = request[5];
    std::vector<unsigned char> answer;
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(command);
        auto queued = once.find(command);
        if (queued != once.end() && !queued->second.empty()) {
            answer = queued->second.front();
            queued->second.erase(queued->second.begin());
        } else if (auto standing = always.find(command); standing != always.end()) {
            answer = standing->second;
        }
    }
    // A command with neither a queued nor a standing answer gets silence.
    if (!answer.empty())
        (void)!::write(master, answer.data(), answer.size());
}

} // namespace drivertest
