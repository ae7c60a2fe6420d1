// An X server of a test's own (Xvfb), which picks a free display number itself, for tests that
// run the station on a real X display: the end-to-end tests, and those that end or stall the
// server under a running station.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

// The absolute path of `program` from PATH (or `program` itself when it holds a slash);
// empty when there is none.
std::string findProgram(const std::string& program);

class XServer {
public:
    XServer() = default;
    ~XServer(); // stops the server when it still runs
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // Starts Xvfb with one screen of `width` x `height` at 24 bits and waits until it accepts
    // clients. On failure, why() tells the reason.
    bool start(int width, int height);
    const std::string& why() const { return reason; }

    int number() const { return displayNumber; }
    std::string display() const { return ":" + std::to_string(displayNumber); }

    void signal(int number) const;
    // Waits for the server's end; its wait status, or nothing after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL when it has not ended within five seconds.
    void stop();

private:
    pid_t pid = -1;
    std::optional<int> status;
    int displayNumber = -1;
    std::string reason;
};

} // namespace testsupport
