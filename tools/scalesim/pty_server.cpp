// The simulated module's pty: its life (open, hang up, come back), reading requests and writing
// reactions (at once, paced, chunked, trickled), on one serving thread.
#include "pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

namespace scalesim {

namespace {

// Bytes of an incomplete request are cleared when more than this has passed since the last read.
constexpr auto inter_byte_timeout = std::chrono::milliseconds(200); // a stale partial request is dropped

// Speed codes not listed, B0 among them, are treated as 9600.
long baudOf(speed_t code) {
    switch (code) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 9600;
    }
}

void makeRaw(int fd) {
    termios settings;
    if (::tcgetattr(fd, &settings) != 0)
        return;
    ::cfmakeraw(&settings);
    // With VMIN and VTIME both 0, reads on the slave return at once with whatever is there.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &settings);
}

// Sets fd to -1 afterwards, so a second call or one on an unopened descriptor does nothing.
void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

// --- set-up and the public side --------------------------------------------------------------

PtyServer::PtyServer(Hooks owner) : hooks(std::move(owner)) {
    // The eventfd breaks the serving thread out of poll and ppoll. On any failure no thread
    // starts, created stays false and every ask returns false.
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0 || !openPty()) {
        closeFd(master);
        closeFd(slaveKeep);
        return;
    }
    created = true;
    server = std::thread([this] { serve(); });
}

PtyServer::~PtyServer() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the lock so that an ask waiting on `changed` sees it and returns false.
        stopping = true;
        changed.notify_all();
    }
    // The serving thread may be blocked in poll without a timeout, so it must be woken to see
    // stopping.
    wakeUp();
    if (server.joinable())
        server.join();
    // Closed only after join, since the serving thread uses these descriptors.
    closeFd(master);
    closeFd(slaveKeep);
    closeFd(wake);
}

bool PtyServer::ok() const {
    return created;
}

const std::string& PtyServer::slavePath() const {
    return path;
}

void PtyServer::setPaced(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    paced = on;
}

void PtyServer::endTrickle() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // tickTrickle compares this counter with the value taken when the trickle began and ends
        // the trickle at any difference.
        ++trickleGeneration;
    }
    wakeUp();
}

bool PtyServer::hangUp() {
    // ask blocks until the serving thread has closed the master; the wait is not used by a
    // hang-up.
    return ask(Command::HangUp, std::chrono::milliseconds(0));
}

bool PtyServer::comeBack(std::chrono::milliseconds wait) {
    return ask(Command::ComeBack, wait);
}

bool PtyServer::isHungUp() const {
    std::lock_guard<std::mutex> lock(mutex);
    return hungUp;
}

bool PtyServer::openPty() {
    // Non-blocking, so readMaster can read until EAGAIN and writeAll can poll for room.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0)
        return false;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        closeFd(master);
        return false;
    }
    int number = -1;
    if (::ioctl(master, TIOCGPTN, &number) != 0) {
        closeFd(master);
        return false;
    }
    // The number is kept so that doComeBack can get this same pty, and so this same path, back.
    index = number;
    path = "/dev/pts/" + std::to_string(number);
    return openSlaveKeep();
}

bool PtyServer::openSlaveKeep() {
    // The module's own slave descriptor: slaveQueue and lineBaud read the line's state through it.
    slaveKeep = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slaveKeep < 0)
        return false;
    makeRaw(slaveKeep);
    return true;
}

void PtyServer::wakeUp() const {
    const std::uint64_t one = 1;
    // The write's result is ignored; with no eventfd nothing is written.
    if (wake >= 0)
        (void)!::write(wake, &one, sizeof one);
}

void PtyServer::drainWake() const {
    std::uint64_t value;
    // The eventfd is non-blocking, so the loop ends once its counter has been read back to 0.
    while (::read(wake, &value, sizeof value) > 0) {
    }
}

// --- waiting ---------------------------------------------------------------------------------

bool PtyServer::interrupted() {
    std::lock_guard<std::mutex> lock(mutex);
    // A pending command counts too, so pacing, chunk gaps and come-back retries give up as soon as
    // hang-up or come-back is asked.
    return stopping || command != Command::None;
}

// Sleeps until `until`; false when stopping or a hang-up/return is asked for meanwhile.
bool PtyServer::sleepUntil(Clock::time_point until) {
    for (;;) {
        if (interrupted())
            return false;
        const auto now = Clock::now();
        if (now >= until)
            return true;
        // Example: 1.5 s left gives limit {1, 500000000}. A wake-up drains the eventfd, and the
        // loop goes round to check interrupted() again.
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
        const timespec limit{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        pollfd entry{wake, POLLIN, 0};
        if (::ppoll(&entry, 1, &limit, nullptr) > 0)
            drainWake();
    }
}

// Bytes written to the slave that nobody has read yet.
int PtyServer::slaveQueue() const {
    int queued = 0;
    // TIOCINQ on the slave counts what the station has not read yet; an error counts as empty, so
    // chunk waits do not stall on it.
    if (slaveKeep < 0 || ::ioctl(slaveKeep, TIOCINQ, &queued) != 0)
        return 0;
    return queued;
}

long PtyServer::lineBaud() const {
    termios settings;
    if (slaveKeep < 0 || ::tcgetattr(slaveKeep, &settings) != 0)
        return 9600;
    // Master and slave share one termios, so this is the speed the station set on its side.
    return baudOf(::cfgetospeed(&settings));
}

// --- writing ---------------------------------------------------------------------------------

bool PtyServer::writeAll(const unsigned char* data, std::size_t size) {
    // Two seconds in all: when the station does not read and the master stays full, writing gives
    // up.
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (size > 0 && master >= 0) {
        const ssize_t written = ::write(master, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        // EAGAIN and EINTR retry after waiting up to 10 ms for room; any other error fails at
        // once.
        if (written < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (Clock::now() > until)
            return false;
        pollfd entry{master, POLLOUT, 0};
        ::poll(&entry, 1, 10);
    }
    // A master closed by a hang-up ends the loop with bytes left, so the answer counts as not
    // written.
    return size == 0;
}

// Puts the reaction on the line; true when a whole answer went out.
bool PtyServer::carryOut(const Reaction& what, bool pacedAnswer, std::size_t requestSize, Clock::time_point firstByte) {
    if (what.kind == Fault::Silence)
        return false;
    if (what.kind == Fault::Trickle) {
        // The trickle state is used only on the serving thread, so it is set without the lock;
        // only the generation needs it.
        trickle.active = true;
        trickle.sent.clear();
        trickle.interval = what.fault.interval;
        trickle.next = Clock::now() + what.fault.interval;
        trickle.end = Clock::now() + what.fault.duration;
        std::lock_guard<std::mutex> lock(mutex);
        // Taking the present generation means only a later endTrickle ends this trickle.
        trickle.generation = trickleGeneration;
        return false;
    }
    bool written = true;
    if (pacedAnswer) {
        const long baud = lineBaud();
        // Eleven bit times per byte at the line's speed: at 9600 baud, 11e9 / 9600 = 1145833 ns,
        // about 1.15 ms.
        const auto byteTime = std::chrono::nanoseconds(11LL * 1000000000LL / baud);
        for (std::size_t i = 0; i < what.answer.size() && written; ++i) {
            // Byte i is due once the request and i + 1 answer bytes could have crossed the line
            // since the request's first byte: for an 8-byte request at 9600 baud the first answer
            // byte goes out 9 x 1.15, about 10.3 ms, after it.
            const auto due = firstByte + byteTime * static_cast<long>(requestSize + i + 1);
            written = sleepUntil(due) && writeAll(&what.answer[i], 1);
        }
    } else if (what.kind == Fault::Chunked) {
        std::size_t offset = 0;
        std::size_t chunk = 0;
        while (written && offset < what.answer.size()) {
            std::size_t size = what.answer.size() - offset;
            if (chunk < what.fault.chunks.size())
                size = std::min(size, std::max<std::size_t>(1, what.fault.chunks[chunk]));
            if (chunk > 0) {
                written = sleepUntil(Clock::now() + what.fault.gap);
                const auto until = Clock::now() + std::chrono::seconds(2);
                // After the gap, waits in 1 ms steps until the station has read the previous
                // chunk, for at most two seconds, then writes anyway.
                while (written && slaveQueue() > 0 && Clock::now() < until)
                    written = sleepUntil(Clock::now() + std::chrono::milliseconds(1));
            }
            written = written && writeAll(what.answer.data() + offset, size);
            offset += size;
            ++chunk;
        }
    } else {
        written = writeAll(what.answer.data(), what.answer.size());
    }
    return written;
}

void PtyServer::tickTrickle() {
    if (!trickle.active)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Ends the trickle when endTrickle was called since it began, or when the server stops.
        if (trickle.generation != trickleGeneration || stopping)
            trickle.active = false;
    }
    const auto now = Clock::now();
    if (now >= trickle.end)
        trickle.active = false;
    if (!trickle.active || now < trickle.next)
        return;
    // Chosen from every byte sent since the request, so that these bytes, taken as one frame, do
    // not pass the CRC check.
    const unsigned char byte = trickleByte(trickle.sent);
    trickle.sent.push_back(byte);
    (void)!::write(master, &byte, 1);
    // The next byte is timed from now, not from the previous due time.
    trickle.next = now + trickle.interval;
}

// --- reading ---------------------------------------------------------------------------------

// Takes the complete requests out of rx and meets them in order.
void PtyServer::serveRequests(Clock::time_point firstByte) {
    while (std::optional<Request> request = takeRequest(rx)) {
        request->received = Clock::now();
        // Done before the reaction, so a request met by a Trickle fault starts a fresh trickle in
        // carryOut.
        trickle.active = false; // a new request ends a trickle
        bool pacedAnswer = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Copied under the lock, so a setPaced from another thread cannot change it in the
            // middle of an answer.
            pacedAnswer = paced;
        }
        // hooks.request gives the reaction; hooks.done learns whether a whole answer went out,
        // which is false under Silence and Trickle.
        const Reaction what = hooks.request(*request);
        hooks.done(carryOut(what, pacedAnswer, request->frame.size(), firstByte));
    }
}

void PtyServer::readMaster() {
    unsigned char buffer[512];
    for (;;) {
        const ssize_t count = ::read(master, buffer, sizeof buffer);
        // The master is non-blocking, so once it is drained read fails with EAGAIN and the round
        // ends back in poll.
        if (count <= 0)
            return;
        const auto now = Clock::now();
        // Example: a header arrives, then nothing for 250 ms; the pending bytes are dropped and
        // the new ones start a fresh request.
        if (!rx.empty() && now - lastRx > inter_byte_timeout)
            rx.clear();
        // The request's first byte arrived with this read unless a partial one is pending.
        const auto firstByte = rx.empty() ? now : lastRxStart;
        // lastRxStart stays at the first byte of a partial request across later reads, so pacing
        // counts from where that request began.
        if (rx.empty())
            lastRxStart = now;
        lastRx = now;
        rx.insert(rx.end(), buffer, buffer + count);
        serveRequests(firstByte);
    }
}

// --- hang-up and return ----------------------------------------------------------------------

bool PtyServer::doHangUp() {
    // Closing the master hangs up the station's descriptors on the slave; slaveKeep stays open,
    // which keeps number index taken while hung up.
    if (master < 0)
        return true;
    trickle.active = false;
    // Partial input and any trickle belong to the connection that has just ended.
    rx.clear();
    closeFd(master);
    return true;
}

bool PtyServer::doComeBack(std::chrono::milliseconds wait) {
    if (master >= 0)
        return true;
    closeFd(slaveKeep); // lets number N go once the station's descriptors are closed too
    const auto until = Clock::now() + wait;
    for (;;) {
        std::vector<int> lower;
        int found = -1;
        // Each pty opened with a number below index is held in `lower`, so that the next open
        // cannot get that number again; a number above index means index was not free in this
        // round, the station still holding its slave. Example: index 3 with 0 and 3 free: the
        // first open gets 0, held, the next gets 3.
        for (int attempt = 0; attempt < 4096; ++attempt) {
            int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            int number = -1;
            if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ioctl(fd, TIOCGPTN, &number) != 0) {
                closeFd(fd);
                break;
            }
            if (number == index) {
                found = fd;
                break;
            }
            if (number > index) {
                closeFd(fd);
                break;
            }
            lower.push_back(fd);
        }
        // The lower ptys are released whether or not index was found.
        for (int& fd : lower)
            closeFd(fd);
        if (found >= 0) {
            master = found;
            // A fresh slave comes with default settings, so it is reopened and made raw again; its
            // path is the old one since the number is.
            if (!openSlaveKeep()) {
                closeFd(master);
                return false;
            }
            return true;
        }
        if (Clock::now() >= until)
            return false;
        // Retries every 5 ms until `wait` has passed; a stop or a new command ends the wait with
        // false.
        if (!sleepUntil(Clock::now() + std::chrono::milliseconds(5)))
            return false;
    }
}

void PtyServer::runCommand() {
    Command what;
    std::chrono::milliseconds wait;
    {
        std::lock_guard<std::mutex> lock(mutex);
        what = command;
        wait = comeBackWait;
        // Cleared before the work so that sleepUntil inside it is not interrupted by itself.
        command = Command::None;
    }
    if (what == Command::None)
        return;
    const bool result = what == Command::HangUp ? doHangUp() : doComeBack(wait);
    std::lock_guard<std::mutex> lock(mutex);
    // A hang-up always leaves the line hung up; a return clears the flag only when it got the
    // number back.
    if (what == Command::HangUp)
        hungUp = true;
    else if (result)
        hungUp = false;
    commandResult = result;
    commandDone = true;
    // Wakes the ask waiting for commandDone.
    changed.notify_all();
}

bool PtyServer::ask(Command what, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!created)
        return false;
    // A single slot: the serving thread takes it in runCommand after wakeUp breaks its poll.
    command = what;
    comeBackWait = wait;
    commandDone = false;
    wakeUp();
    // Returns false when the server stops before the command is done.
    changed.wait(lock, [this] { return commandDone || stopping; });
    return commandDone && commandResult;
}

// --- serving loop ----------------------------------------------------------------------------

void PtyServer::serve() {
    // Wake-ups on time to a few microseconds: the pacing writes byte by byte at deadlines.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return;
        }
        runCommand();
        tickTrickle();

        pollfd entries[2] = {{wake, POLLIN, 0}, {master, POLLIN, 0}};
        // While hung up the master is closed, and only the eventfd is watched.
        const nfds_t count = master >= 0 ? 2 : 1;
        int timeout = -1;
        if (trickle.active) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(trickle.next - Clock::now());
            // Without a trickle, poll waits without limit for input or a wake-up; with one, until
            // the next byte is due, never below 0 ms. duration_cast rounds down, so poll may
            // return a little early and tickTrickle then waits one more round.
            timeout = static_cast<int>(std::max<long>(0, static_cast<long>(left.count())));
        }
        const int ready = ::poll(entries, count, timeout);
        // A timeout or an interrupted poll goes straight back to the command and the trickle.
        if (ready <= 0)
            continue;
        if (entries[0].revents & POLLIN)
            drainWake();
        if (count == 2 && (entries[1].revents & POLLIN))
            readMaster();
    }
}

} // namespace scalesim
