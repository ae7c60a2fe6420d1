// Prints on standard output, never blocking long: a stall is given up, said once. GUI thread only.
//
// A launcher's or logger's pipe can stall (full, and its reader no longer reads); a plain write
// would then block the station for good, its close included. A print waits with poll() for room
// at most printWait and writes its text in chunks of at most PIPE_BUF, each after its own poll,
// within that one deadline: on a pipe, a write of at most PIPE_BUF after POLLOUT does not block
// (unless another writer of the same pipe fills it in between). O_NONBLOCK is never set: the
// open file is shared with whoever started the station.
// - When nothing is taken within the wait, the rest of the text is given up, and one line on
//   standard error names what was not printed and why, written in the same bounded way (it is
//   often the same stalled pipe). From then on, prints try once without waiting, and say
//   nothing, until one goes out whole; a stall after that is said again.
// - When the reader has gone (EPIPE, POLLERR: SIGPIPE is ignored by main), or the descriptor is
//   not open, a print fails quietly.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>

namespace StandardOutput {

// Long enough for any reader that still reads: a terminal, a logger or journald takes a short
// text within milliseconds, tens of them on a loaded machine. Short enough that the station's
// close stays within its usual time when nothing is taken, the stalled print and its notice
// adding at most twice this once: the close is otherwise bounded by the exchange in progress
// and the reset, of about a second each on a silent module.
constexpr std::chrono::milliseconds printWait{250};

enum class Result {
    Printed, // the whole text went out
    Failed,  // the reader has gone, or the descriptor is not open: nothing said
    GivenUp, // nothing took the text (or its rest) in time
};

class Printer {
public:
    // `fd`: the descriptor printed on, standard output unless a test gives another.
    explicit Printer(int fd = STDOUT_FILENO) : fd(fd) {}

    // Prints `text` by the rules above; `what` names it in the notice ("identification").
    Result print(const std::string& text, const std::string& what);

private:
    int fd;
    bool stalled = false; // a print was given up, and none has gone out since
};

// The line said on standard error when a print of `what` is given up.
std::string givenUpNotice(const std::string& what);

} // namespace StandardOutput
