#include "simulated_module.h"

#include "protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace scalesim {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr unsigned char header[3] = {0xF8, 0x55, 0xCE};
constexpr std::size_t longest_request = 1024;             // anything longer is taken for noise
constexpr auto inter_byte_timeout = std::chrono::milliseconds(200); // a stale partial request is dropped

void putInt32(Bytes& out, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<unsigned char>((bits >> shift) & 0xFF));
}

// What Protocol::check_crc decides, without its log records.
bool passesCheck(const Bytes& bytes) {
    if (bytes.size() < 8)
        return false;
    const std::uint16_t crc = CRC16(0, bytes.data() + 5, bytes.size() - 7);
    return bytes[bytes.size() - 2] == (crc & 0xFF) && bytes[bytes.size() - 1] == (crc >> 8);
}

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
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &settings);
}

} // namespace

std::optional<std::int32_t> Request::argument() const {
    if (data.size() != 4)
        return std::nullopt;
    const std::uint32_t bits = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                               static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    return static_cast<std::int32_t>(bits);
}

struct SimulatedModule::Impl {
    // Everything below `mutex` is guarded by it. The descriptors are used by the serving thread
    // alone (and by the constructor and destructor while it does not run).
    mutable std::mutex mutex;
    mutable std::condition_variable changed;

    // Weight model and texts.
    std::int32_t load = 0;
    bool stable = true;
    std::optional<bool> zeroFlag;
    std::optional<bool> netFlag;
    bool len13 = false;
    std::int32_t zeroPoint = 0;
    std::int32_t tareValue = 0;
    bool adjustment = false;
    Texts texts;
    FaultSpec fault;
    unsigned faultGeneration = 0;
    bool paced = false;

    // Record.
    std::vector<Request> requests;
    std::size_t requestTotal = 0;
    std::size_t answers = 0;
    bool busy = false;

    // Hang-up control.
    bool hungUp = false;
    enum class Command { None, HangUp, ComeBack } command = Command::None;
    std::chrono::milliseconds comeBackWait{0};
    bool commandDone = false;
    bool commandResult = false;
    bool stopping = false;

    // Serving thread's own.
    int master = -1;
    int slaveKeep = -1; // keeps the pty number reserved and serves the queue and speed queries
    int wake = -1;
    int index = -1;
    std::string path;
    Bytes rx;
    Clock::time_point lastRx{};
    bool created = false;

    struct Trickle {
        bool active = false;
        Bytes sent;
        Clock::time_point next{};
        Clock::time_point end{};
        std::chrono::milliseconds interval{100};
        unsigned generation = 0;
    } trickle;

    std::thread server;

    // --- set-up -----------------------------------------------------------------------------

    bool openPty() {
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
        index = number;
        path = "/dev/pts/" + std::to_string(number);
        return openSlaveKeep();
    }

    bool openSlaveKeep() {
        slaveKeep = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slaveKeep < 0)
            return false;
        makeRaw(slaveKeep);
        return true;
    }

    static void closeFd(int& fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    void wakeUp() const {
        const std::uint64_t one = 1;
        if (wake >= 0)
            (void)!::write(wake, &one, sizeof one);
    }

    void drainWake() const {
        std::uint64_t value;
        while (::read(wake, &value, sizeof value) > 0) {
        }
    }

    // --- waiting ----------------------------------------------------------------------------

    bool interrupted() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping || command != Command::None;
    }

    // Sleeps until `until`; false when stopping or a hang-up/return is asked for meanwhile.
    bool sleepUntil(Clock::time_point until) {
        for (;;) {
            if (interrupted())
                return false;
            const auto now = Clock::now();
            if (now >= until)
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
            const timespec limit{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            pollfd entry{wake, POLLIN, 0};
            if (::ppoll(&entry, 1, &limit, nullptr) > 0)
                drainWake();
        }
    }

    // Bytes written to the slave that nobody has read yet.
    int slaveQueue() const {
        int queued = 0;
        if (slaveKeep < 0 || ::ioctl(slaveKeep, TIOCINQ, &queued) != 0)
            return 0;
        return queued;
    }

    long lineBaud() const {
        termios settings;
        if (slaveKeep < 0 || ::tcgetattr(slaveKeep, &settings) != 0)
            return 9600;
        return baudOf(::cfgetospeed(&settings));
    }

    // --- writing ----------------------------------------------------------------------------

    bool writeAll(const unsigned char* data, std::size_t size) {
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (size > 0 && master >= 0) {
            const ssize_t written = ::write(master, data, size);
            if (written > 0) {
                data += written;
                size -= static_cast<std::size_t>(written);
                continue;
            }
            if (written < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (Clock::now() > until)
                return false;
            pollfd entry{master, POLLOUT, 0};
            ::poll(&entry, 1, 10);
        }
        return size == 0;
    }

    // --- the module -------------------------------------------------------------------------

    Bytes tarvoAnswer() const {
        const std::int32_t gross = load - zeroPoint;
        const std::int32_t weight = gross - tareValue;
        Bytes data;
        putInt32(data, weight);
        data.push_back(0);
        data.push_back(stable ? 1 : 0);
        data.push_back(netFlag.value_or(tareValue != 0) ? 1 : 0);
        data.push_back(zeroFlag.value_or(gross == 0) ? 1 : 0);
        if (len13)
            data.insert(data.end(), 4, 0);
        return Protocol::buildFrame(Protocol::CMD_ACK_TARVO, data);
    }

    Bytes scaleParAnswer() const {
        Bytes data;
        for (const std::string* text : {&texts.P_Max, &texts.P_Min, &texts.P_e, &texts.P_T, &texts.Fix,
                                        &texts.Calcode, &texts.PO_Ver, &texts.PO_Summ}) {
            data.insert(data.end(), text->begin(), text->end());
            data.push_back('\r');
            data.push_back('\n');
        }
        return Protocol::buildFrame(Protocol::CMD_ACK_SCALE_PAR, data);
    }

    // Acts on the request and gives the normal answer.
    Bytes act(const Request& request) {
        const std::int32_t argument = request.argument().value_or(0);
        switch (request.command) {
        case Protocol::CMD_GET_TARVO:
            return tarvoAnswer();
        case Protocol::CMD_GET_SCALE_PAR:
            return scaleParAnswer();
        case Protocol::CMD_SET_ZERO:
            zeroPoint = load;
            tareValue = 0;
            return Protocol::buildFrame(Protocol::CMD_ACK_SET_ZERO, {});
        case Protocol::CMD_SET_TARE:
            if (argument != 0) {
                tareValue = argument;
            } else {
                if (!stable)
                    return Protocol::buildFrame(Protocol::CMD_NACK_SET_TARE, {});
                tareValue = load - zeroPoint;
            }
            return Protocol::buildFrame(Protocol::CMD_ACK_SET_TARE, {});
        case Protocol::CMD_SET_CAL:
            adjustment = argument != -1;
            return Protocol::buildFrame(Protocol::CMD_ACK_SET_ZERO, {});
        case Protocol::CMD_SET_CAL_P:
            return Protocol::buildFrame(Protocol::CMD_ACK_SET_ZERO, {});
        default:
            return Protocol::buildFrame(Protocol::CMD_ERROR, {0x01});
        }
    }

    // Plans the reaction to one request; called with the mutex held.
    struct Plan {
        Fault kind = Fault::None;
        Bytes answer;
        FaultSpec spec;
        bool paced = false;
    };

    static Bytes errorAnswer(const FaultSpec& spec) {
        return Protocol::buildFrame(Protocol::CMD_ERROR, {spec.errorCode});
    }

    Plan plan(const Request& request) {
        Plan result;
        result.paced = paced;
        const bool affected = fault.kind != Fault::None &&
                              (fault.command < 0 || fault.command == request.command);
        if (affected) {
            result.kind = fault.kind;
            result.spec = fault;
            if (fault.count > 0 && --fault.count == 0)
                fault = FaultSpec{};
        }
        switch (result.kind) {
        case Fault::Silence:
        case Fault::Trickle:
            break; // the module did not take the request in
        case Fault::Error:
            result.answer = errorAnswer(result.spec);
            break;
        case Fault::BadCrc:
            result.answer = result.spec.asError ? errorAnswer(result.spec) : act(request);
            result.answer[result.answer.size() - 2] ^= 0xFF;
            break;
        case Fault::ExtraBytes:
            result.answer = result.spec.asError ? errorAnswer(result.spec) : act(request);
            result.answer.insert(result.answer.end(), result.spec.extra.begin(), result.spec.extra.end());
            break;
        case Fault::Chunked:
            result.answer = result.spec.asError ? errorAnswer(result.spec) : act(request);
            break;
        case Fault::None:
            result.answer = act(request);
            break;
        }
        return result;
    }

    void finishAnswer(bool written) {
        std::lock_guard<std::mutex> lock(mutex);
        if (written)
            ++answers;
        busy = false;
        changed.notify_all();
    }

    void answer(const Plan& what, const Request& request, std::size_t requestSize, Clock::time_point firstByte) {
        bool written = true;
        if (what.kind == Fault::Silence) {
            written = false;
        } else if (what.kind == Fault::Trickle) {
            trickle.active = true;
            trickle.sent.clear();
            trickle.interval = what.spec.interval;
            trickle.next = Clock::now() + what.spec.interval;
            trickle.end = Clock::now() + what.spec.duration;
            std::lock_guard<std::mutex> lock(mutex);
            trickle.generation = faultGeneration;
            written = false;
        } else if (what.paced) {
            const long baud = lineBaud();
            const auto byteTime = std::chrono::nanoseconds(11LL * 1000000000LL / baud);
            for (std::size_t i = 0; i < what.answer.size() && written; ++i) {
                const auto due = firstByte + byteTime * static_cast<long>(requestSize + i + 1);
                written = sleepUntil(due) && writeAll(&what.answer[i], 1);
            }
        } else if (what.kind == Fault::Chunked) {
            std::size_t offset = 0;
            std::size_t chunk = 0;
            while (written && offset < what.answer.size()) {
                std::size_t size = what.answer.size() - offset;
                if (chunk < what.spec.chunks.size())
                    size = std::min(size, std::max<std::size_t>(1, what.spec.chunks[chunk]));
                if (chunk > 0) {
                    written = sleepUntil(Clock::now() + what.spec.gap);
                    const auto until = Clock::now() + std::chrono::seconds(2);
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
        (void)request;
        finishAnswer(written);
    }

    void tickTrickle() {
        if (!trickle.active)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (trickle.generation != faultGeneration || stopping)
                trickle.active = false;
        }
        const auto now = Clock::now();
        if (now >= trickle.end)
            trickle.active = false;
        if (!trickle.active || now < trickle.next)
            return;
        unsigned char byte = 0xFF;
        Bytes probe = trickle.sent;
        probe.push_back(byte);
        if (passesCheck(probe))
            byte = 0xFE;
        trickle.sent.push_back(byte);
        (void)!::write(master, &byte, 1);
        trickle.next = now + trickle.interval;
    }

    // Takes complete request frames out of rx and serves them in order.
    void serveRequests(Clock::time_point firstByte) {
        for (;;) {
            const auto start = std::search(rx.begin(), rx.end(), std::begin(header), std::end(header));
            rx.erase(rx.begin(), start);
            if (rx.size() < 5)
                return;
            const std::size_t len = static_cast<std::size_t>(rx[3]) | static_cast<std::size_t>(rx[4]) << 8;
            if (len == 0 || len > longest_request) {
                rx.erase(rx.begin());
                continue;
            }
            const std::size_t total = len + 7;
            if (rx.size() < total)
                return;
            Bytes frame(rx.begin(), rx.begin() + static_cast<long>(total));
            if (!passesCheck(frame)) {
                rx.erase(rx.begin());
                continue;
            }
            rx.erase(rx.begin(), rx.begin() + static_cast<long>(total));

            Request request;
            request.command = frame[5];
            request.data.assign(frame.begin() + 6, frame.end() - 2);
            request.frame = frame;
            request.received = Clock::now();
            trickle.active = false; // a new request ends a trickle
            Plan what;
            {
                std::lock_guard<std::mutex> lock(mutex);
                requests.push_back(request);
                ++requestTotal;
                busy = true;
                what = plan(request);
                changed.notify_all();
            }
            answer(what, request, total, firstByte);
        }
    }

    void readMaster() {
        unsigned char buffer[512];
        for (;;) {
            const ssize_t count = ::read(master, buffer, sizeof buffer);
            if (count <= 0)
                return;
            const auto now = Clock::now();
            if (!rx.empty() && now - lastRx > inter_byte_timeout)
                rx.clear();
            // The request's first byte arrived with this read unless a partial one is pending.
            const auto firstByte = rx.empty() ? now : lastRxStart;
            if (rx.empty())
                lastRxStart = now;
            lastRx = now;
            rx.insert(rx.end(), buffer, buffer + count);
            serveRequests(firstByte);
        }
    }
    Clock::time_point lastRxStart{};

    // --- hang-up and return -----------------------------------------------------------------

    bool doHangUp() {
        if (master < 0)
            return true;
        trickle.active = false;
        rx.clear();
        closeFd(master);
        return true;
    }

    bool doComeBack(std::chrono::milliseconds wait) {
        if (master >= 0)
            return true;
        closeFd(slaveKeep); // lets number N go once the station's descriptors are closed too
        const auto until = Clock::now() + wait;
        for (;;) {
            std::vector<int> lower;
            int found = -1;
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
            for (int& fd : lower)
                closeFd(fd);
            if (found >= 0) {
                master = found;
                if (!openSlaveKeep()) {
                    closeFd(master);
                    return false;
                }
                return true;
            }
            if (Clock::now() >= until)
                return false;
            if (!sleepUntil(Clock::now() + std::chrono::milliseconds(5)))
                return false;
        }
    }

    void runCommand() {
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
        if (what == Command::HangUp)
            hungUp = true;
        else if (result)
            hungUp = false;
        commandResult = result;
        commandDone = true;
        changed.notify_all();
    }

    bool ask(Command what, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!created)
            return false;
        command = what;
        comeBackWait = wait;
        commandDone = false;
        wakeUp();
        changed.wait(lock, [this] { return commandDone || stopping; });
        return commandDone && commandResult;
    }

    // --- serving loop -----------------------------------------------------------------------

    void serve() {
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
            const nfds_t count = master >= 0 ? 2 : 1;
            int timeout = -1;
            if (trickle.active) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(trickle.next - Clock::now());
                timeout = static_cast<int>(std::max<long>(0, static_cast<long>(left.count())));
            }
            const int ready = ::poll(entries, count, timeout);
            if (ready <= 0)
                continue;
            if (entries[0].revents & POLLIN)
                drainWake();
            if (count == 2 && (entries[1].revents & POLLIN))
                readMaster();
        }
    }
};

SimulatedModule::SimulatedModule() : impl(std::make_unique<Impl>()) {
    impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake < 0 || !impl->openPty()) {
        Impl::closeFd(impl->master);
        Impl::closeFd(impl->slaveKeep);
        return;
    }
    impl->created = true;
    impl->server = std::thread([this] { impl->serve(); });
}

SimulatedModule::~SimulatedModule() {
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->stopping = true;
        impl->changed.notify_all();
    }
    impl->wakeUp();
    if (impl->server.joinable())
        impl->server.join();
    Impl::closeFd(impl->master);
    Impl::closeFd(impl->slaveKeep);
    Impl::closeFd(impl->wake);
}

bool SimulatedModule::ok() const {
    return impl->created;
}

std::string SimulatedModule::slavePath() const {
    return impl->path;
}

std::string SimulatedModule::ptsName() const {
    return impl->path.size() > 5 ? impl->path.substr(5) : std::string();
}

void SimulatedModule::setWeight(std::int32_t load) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->load = load;
}

void SimulatedModule::setStable(bool stable) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->stable = stable;
}

void SimulatedModule::setZeroFlag(std::optional<bool> zero) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->zeroFlag = zero;
}

void SimulatedModule::setNetFlag(std::optional<bool> net) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->netFlag = net;
}

void SimulatedModule::setLen13(bool len13) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->len13 = len13;
}

std::int32_t SimulatedModule::reportedWeight() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->load - impl->zeroPoint - impl->tareValue;
}

std::int32_t SimulatedModule::zeroPoint() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->zeroPoint;
}

std::int32_t SimulatedModule::tare() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->tareValue;
}

bool SimulatedModule::inAdjustment() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->adjustment;
}

void SimulatedModule::resetState() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->zeroPoint = 0;
    impl->tareValue = 0;
    impl->adjustment = false;
}

void SimulatedModule::setTexts(const Texts& texts) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->texts = texts;
}

Texts SimulatedModule::texts() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->texts;
}

void SimulatedModule::setFault(const FaultSpec& fault) {
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->fault = fault;
        ++impl->faultGeneration;
    }
    impl->wakeUp();
}

void SimulatedModule::clearFault() {
    setFault(FaultSpec{});
}

FaultSpec SimulatedModule::fault() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->fault;
}

void SimulatedModule::setPaced(bool paced) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->paced = paced;
}

bool SimulatedModule::hangUp() {
    return impl->ask(Impl::Command::HangUp, std::chrono::milliseconds(0));
}

bool SimulatedModule::comeBack(std::chrono::milliseconds wait) {
    return impl->ask(Impl::Command::ComeBack, wait);
}

bool SimulatedModule::isHungUp() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->hungUp;
}

std::vector<Request> SimulatedModule::requests() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->requests;
}

std::size_t SimulatedModule::requestCount() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->requestTotal;
}

std::vector<unsigned char> SimulatedModule::commands() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    std::vector<unsigned char> result;
    for (const auto& request : impl->requests)
        result.push_back(request.command);
    return result;
}

void SimulatedModule::clearRequests() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->requests.clear();
    impl->requestTotal = 0;
}

bool SimulatedModule::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->requestTotal >= count; });
}

bool SimulatedModule::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return !impl->busy; });
}

std::size_t SimulatedModule::answersWritten() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->answers;
}

} // namespace scalesim
