// The Driver: the port search, the six operations under the transaction lock, the reading cache.
#include "driver.h"

#include "checkcomports.h"
#include "controller.h"
#include "scalelog.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <utility>

namespace {

// The current connection: empty while no port is known, a candidate while a search probes one
// path, proven once that probe succeeded. A proven connection stays for the rest of the run.
// Guarded by Driver::port_mutex. Being a file-scope static, it is destroyed at exit after the
// Driver and after the log facility, which are both completed later, at the first use of the
// Driver.
std::unique_ptr<Controller> controller;

// Set by Driver::beginClosing, never cleared. A plain atomic outside the Driver, so that the
// notice reaches a search in progress on another thread and constructs no Driver.
std::atomic<bool> closing_begun{false};

// The operations in progress on this thread: one, or none.
thread_local int operations_on_this_thread = 0;

// The transaction lock held by one operation, counted in operations_on_this_thread meanwhile.
class OperationHold {
public:
    explicit OperationHold(std::mutex& port_mutex) : lock(port_mutex) { ++operations_on_this_thread; }
    ~OperationHold() { --operations_on_this_thread; }
    OperationHold(const OperationHold&) = delete;
    OperationHold& operator=(const OperationHold&) = delete;

private:
    std::lock_guard<std::mutex> lock;
};

const char* const log_path = "/tmp/libTarvo.log";
const char* const log_format = "%Y-%m-%d %H-%M-%S.#ms";

} // namespace

Driver& Driver::instance() {
    static Driver _instance;
    return _instance;
}

Driver::Driver() {
    // The first use of the log facility: its singleton is completed here, before the Driver's,
    // so at exit it is destroyed after the Driver and "Driver stop" still reaches the file.
    ScaleLog::Log::instance();
    const ScaleLog::Filter filter{{ScaleLog::Tag("*"), ScaleLog::Severity{0}}};
    ScaleLog::Log::init({std::make_shared<ScaleLog::SinkFile>(filter, log_path, log_format)});
    SCALE_LOG << "Driver start" << '\n';
}

Driver::~Driver() {
    SCALE_LOG << "Driver stop" << '\n';
}

void Driver::beginClosing() {
    closing_begun = true;
}

bool Driver::inOperationOnThisThread() {
    return operations_on_this_thread > 0;
}

// Runs inside the calling operation's hold of port_mutex. Either proves one port and leaves it
// installed, or leaves no connection at all. Every search switches the speed of the next one.
// Once closing has begun no search starts, and one in progress tries no further candidate: each
// candidate's probe may wait a second of line silence, which would hold the close.
bool Driver::search_port() {
    if (closing_begun) {
        SCALE_LOG << "search_port skipped: closing" << std::endl;
        return false;
    }
    auto try_port = [this](const std::string& path) {
        controller = std::make_unique<Controller>(path, high_speed);
        SCALE_LOG << "is_init: " << static_cast<int>(controller->isInit()) << std::endl;
        if (controller->isInit() && checkPortGetTarvo()) {
            SCALE_LOG << "set connected" << std::endl;
            controller->setConnected(true);
            return true;
        }
        SCALE_LOG << "not connected" << std::endl;
        controller.reset();
        return false;
    };

    bool found = false;
    if (!custom_port.empty()) {
        SCALE_LOG << "search_port custom_port: " << custom_port << " high_speed: " << static_cast<int>(high_speed)
                  << std::endl;
        found = try_port(custom_port);
    } else {
        SCALE_LOG << "search_port begin high_speed: " << static_cast<int>(high_speed) << std::endl;
        std::vector<std::string> ports;
        CheckCOMPorts().get_tty_ports(ports);
        for (const auto& port : ports) {
            if (closing_begun) {
                SCALE_LOG << "search_port stopped: closing" << std::endl;
                break;
            }
            SCALE_LOG << "Found port: " << port << std::endl;
            if (try_port(port)) {
                found = true;
                break;
            }
        }
        SCALE_LOG << "---------------------------------" << std::endl;
        SCALE_LOG << "search_port end" << std::endl;
    }
    high_speed = !high_speed;
    return found;
}

// The search's probe of the candidate in `controller`: any answer whose CRC holds proves the
// port, whatever its command; the parsed reading (or just `connection`) goes into the cache.
bool Driver::checkPortGetTarvo() {
    if (!controller || !controller->isInit())
        return false;
    std::vector<unsigned char> request;
    Protocol::getTarvo(request);
    if (!controller->open())
        return false;
    std::vector<unsigned char> answer;
    const bool answered = controller->send(request) && controller->read(answer) && Protocol::check_crc(answer);
    if (answered) {
        ScalesParameters reading;
        reading.connection = true;
        Protocol::parseResponseGetTarvo(answer, reading);
        setScalesParameters(reading);
    }
    controller->close();
    return answered;
}

Driver::Outcome Driver::exchange(const RequestBuilder& build_request, const AnswerHandler& handle_answer) {
    if ((!controller || !controller->isInit()) && !search_port())
        return Outcome::NoPort;
    if (!controller->isConnected())
        return Outcome::NotConnected;

    std::vector<unsigned char> request;
    build_request(request);
    if (!controller->open())
        return Outcome::OpenFailed;

    std::vector<unsigned char> answer;
    Outcome outcome = Outcome::ExchangeFailed;
    if (controller->send(request) && controller->read(answer) && Protocol::check_crc(answer))
        outcome = handle_answer(answer) ? Outcome::Accepted : Outcome::Rejected;
    controller->close();
    return outcome;
}

DeviceStatusType Driver::GetScalesParameters() {
    const OperationHold hold(port_mutex);
    ScalesParameters reading;
    const Outcome outcome = exchange([](std::vector<unsigned char>& request) { Protocol::getTarvo(request); },
                                     [this, &reading](const std::vector<unsigned char>& answer) {
                                         if (!Protocol::parseResponseGetTarvo(answer, reading))
                                             return false;
                                         setScalesParameters(reading);
                                         return true;
                                     });
    switch (outcome) {
    case Outcome::Accepted:
        if (!reading.error)
            return GetGoodAnswer;
        return reading.weight_overmax ? AnswerWithOverWeight : AnswerWithError;
    case Outcome::NoPort:
    case Outcome::NotConnected: return NoPortAnswer;
    case Outcome::OpenFailed:
    case Outcome::ExchangeFailed:
    case Outcome::Rejected: break;
    }
    resetScaleParameters();
    return NoPortAnswer;
}

DeviceStatusType Driver::GetScaleParCheck(AckScaleParameters& parameters) {
    const OperationHold hold(port_mutex);
    const Outcome outcome = exchange([](std::vector<unsigned char>& request) { Protocol::getScalePar(request); },
                                     [&parameters](const std::vector<unsigned char>& answer) {
                                         return Protocol::parseResponseGetScalePar(answer, parameters);
                                     });
    if (outcome != Outcome::Accepted)
        return NoPortAnswer;
    if (!parameters.is_error) {
        resetScaleParameters();
        return GetGoodAnswer;
    }
    return parameters.is_over_weight ? AnswerWithOverWeight : AnswerWithError;
}

// SetZero and SetTare: any answer whose CRC holds is success, and the answer is not parsed. A
// connection never proven or a failed exchange clears the reading but `error`.
bool Driver::settingCommand(const RequestBuilder& build_request) {
    const OperationHold hold(port_mutex);
    const Outcome outcome = exchange(build_request, [](const std::vector<unsigned char>&) { return true; });
    if (outcome == Outcome::NotConnected || outcome == Outcome::ExchangeFailed)
        resetScaleParameters();
    return outcome == Outcome::Accepted;
}

// SetCal and SetCalP: success only on the module's confirmation; the reading is left alone.
bool Driver::adjustmentCommand(const RequestBuilder& build_request) {
    const OperationHold hold(port_mutex);
    const Outcome outcome = exchange(build_request, [](const std::vector<unsigned char>& answer) {
        std::uint8_t errorCode = 0;
        return Protocol::parseResponseSetCal(answer, errorCode);
    });
    return outcome == Outcome::Accepted;
}

bool Driver::SetZero() {
    return settingCommand([](std::vector<unsigned char>& request) { Protocol::setZero(request); });
}

bool Driver::SetTare(std::int32_t tare) {
    return settingCommand([tare](std::vector<unsigned char>& request) { Protocol::setTare(request, tare); });
}

bool Driver::SetCal(std::int32_t code) {
    return adjustmentCommand([code](std::vector<unsigned char>& request) { Protocol::getSetCal(request, code); });
}

bool Driver::SetCalP(std::int32_t weight) {
    return adjustmentCommand([weight](std::vector<unsigned char>& request) { Protocol::getSetCalP(request, weight); });
}

void Driver::GetScalesParametersStruct(ScalesParameters& reading) {
    std::lock_guard<std::mutex> lock(params_mutex);
    reading = params_cache;
}

void Driver::setScalesParameters(const ScalesParameters& reading) {
    std::lock_guard<std::mutex> lock(params_mutex);
    params_cache = reading;
}

// Clears the reading but keeps `error`, unlike ScalesParameters::clear.
void Driver::resetScaleParameters() {
    std::lock_guard<std::mutex> lock(params_mutex);
    const bool error = params_cache.error;
    params_cache.clear();
    params_cache.error = error;
}

void Driver::setCustomPort(const std::string& path) {
    const OperationHold hold(port_mutex);
    custom_port = path;
}
