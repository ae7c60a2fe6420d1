// Test fixtures for the serial line: a bare pseudo-terminal pair, the check that the UART
// emulation (tools/uartshim, preloaded by scale_add_pty_gtest) is active, and descriptor counts.
#pragma once

#include <string>

namespace testsupport {

// A pty pair whose slave is set raw. The master stays open for the fixture's lifetime; the
// slave path is what the code under test opens.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master >= 0; }
    int masterFd() const { return master; }
    const std::string& slavePath() const { return path; }
    // Writes bytes to the master: they become readable on the slave.
    bool feed(const std::string& bytes) const;
    // Closes the master: the kernel hangs up the slave's descriptors and removes its node.
    void hangUp();

private:
    int master = -1;
    std::string path;
};

// True when tcgetattr/tcsetattr and TIOCMGET behave like a UART on pty slaves in this process.
bool uartShimLoaded();

// The number of open descriptors of this process.
int openDescriptorCount();

// True when `fd` is an open descriptor.
bool descriptorOpen(int fd);

} // namespace testsupport
