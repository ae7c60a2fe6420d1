// Printing on standard output with a bounded wait for its reader.
#include "standardoutput.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>

namespace StandardOutput {
namespace {

using Clock = std::chrono::steady_clock;

enum class Sent { All, Stalled, Failed };

// Writes `size` bytes on `fd` in chunks of at most PIPE_BUF, each once poll() has seen room,
// until `deadline` (no wait at all when it has passed).
Sent writeBefore(int fd, const char* data, std::size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{fd, POLLOUT, 0};
        const int polled =
            ::poll(&ready, 1, static_cast<int>(std::max<decltype(left.count())>(left.count(), 0)));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0 || (ready.revents & POLLNVAL) != 0)
            return Sent::Failed;
        if (polled == 0)
            return Sent::Stalled;
        // POLLERR or POLLHUP: the reader has gone, and the write fails with EPIPE.
        const ssize_t written = ::write(fd, data, std::min<std::size_t>(size, PIPE_BUF));
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        // EAGAIN where the launcher set O_NONBLOCK on the shared file, or a descriptor whose
        // POLLOUT promises less than a pipe's: polled again until the deadline.
        if (written < 0 && errno != EINTR && errno != EAGAIN)
            return Sent::Failed;
        if (Clock::now() >= deadline)
            return Sent::Stalled;
    }
    return Sent::All;
}

} // namespace

Result Printer::print(const std::string& text, const std::string& what)
{
    if (text.empty())
        return Result::Printed;
    const Clock::time_point start = Clock::now();
    switch (writeBefore(fd, text.data(), text.size(), stalled ? start : start + printWait)) {
    case Sent::All: stalled = false; return Result::Printed;
    case Sent::Failed: return Result::Failed;
    case Sent::Stalled: break;
    }
    if (!stalled) {
        stalled = true;
        const std::string line = givenUpNotice(what);
        writeBefore(STDERR_FILENO, line.data(), line.size(), Clock::now() + printWait);
    }
    return Result::GivenUp;
}

std::string givenUpNotice(const std::string& what)
{
    return "The " + what + " was not printed: standard output took nothing for " +
           std::to_string(printWait.count()) + " ms\n";
}

} // namespace StandardOutput
