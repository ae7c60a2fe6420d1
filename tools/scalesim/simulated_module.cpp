// SimulatedModule: the module's state and record of requests under one lock, served on a pty.
#include "simulated_module.h"

#include "pty_server.h"

#include <condition_variable>
#include <mutex>

namespace scalesim {

// Module state and request record shared between the caller's threads and the server's serving
// thread, which reaches it only through received() and done().
struct SimulatedModule::Impl {
    // Everything but `server` is guarded by `mutex`. Lock order: `mutex`, then the server's own
    // lock (setFault ends a trickle with `mutex` held); the server calls received() and done() on
    // its serving thread with no lock of its own held.
    mutable std::mutex mutex;
    // Notified by received() and done(). waitForRequests() and waitIdle() sleep on it, so each
    // change they wait for must notify it under `mutex`.
    mutable std::condition_variable changed;

    ModuleState state;

    // Record.
    std::vector<Request> requests;
    // Counts requests since the last clearRequests(). waitForRequests() compares against it.
    std::size_t requestTotal = 0;
    // Counts answers written in full. clearRequests() leaves it alone, so it keeps growing for the
    // module's whole life.
    std::size_t answers = 0;
    // True from received() to the matching done(). It starts false, so waitIdle() returns at once
    // before any request arrives.
    bool busy = false;

    // Last, so that it serves only once the rest is made and stops before the rest goes.
    PtyServer server{
        {[this](const Request& request) { return received(request); }, [this](bool written) { done(written); }}};

    // Records the request and computes its reaction under one lock. A setter that runs
    // concurrently therefore lands wholly before or wholly after this request. The server carries
    // out the returned reaction after the lock is released.
    Reaction received(const Request& request) {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(request);
        ++requestTotal;
        busy = true;
        Reaction reaction = react(state, request);
        changed.notify_all();
        return reaction;
    }

    // A dropped or failed answer (`written` false) still clears `busy`, so waitIdle() also returns
    // for Silence and Trickle.
    void done(bool written) {
        std::lock_guard<std::mutex> lock(mutex);
        if (written)
            ++answers;
        busy = false;
        changed.notify_all();
    }
};

SimulatedModule::SimulatedModule() : impl(std::make_unique<Impl>()) {}

SimulatedModule::~SimulatedModule() = default;

bool SimulatedModule::ok() const {
    return impl->server.ok();
}

std::string SimulatedModule::slavePath() const {
    return impl->server.slavePath();
}

// Drops the leading "/dev/", so "/dev/pts/3" gives "pts/3". A path of five characters or fewer,
// such as an empty one when the pty could not be opened, gives an empty string.
std::string SimulatedModule::ptsName() const {
    const std::string& path = impl->server.slavePath();
    return path.size() > 5 ? path.substr(5) : std::string();
}

void SimulatedModule::setWeight(std::int32_t load) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->state.load = load;
}

void SimulatedModule::setStable(bool stable) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->state.stable = stable;
}

void SimulatedModule::setZeroFlag(std::optional<bool> zero) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->state.zeroFlag = zero;
}

void SimulatedModule::setNetFlag(std::optional<bool> net) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->state.netFlag = net;
}

void SimulatedModule::setLen13(bool len13) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->state.len13 = len13;
}

std::int32_t SimulatedModule::reportedWeight() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->state.reportedWeight();
}

std::int32_t SimulatedModule::zeroPoint() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->state.zeroPoint;
}

std::int32_t SimulatedModule::tare() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->state.tare;
}

bool SimulatedModule::inAdjustment() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->state.adjustment;
}

void SimulatedModule::resetState() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->state.resetState();
}

void SimulatedModule::setTexts(const Texts& texts) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->state.texts = texts;
}

Texts SimulatedModule::texts() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->state.texts;
}

void SimulatedModule::setFault(const FaultSpec& fault) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->state.fault = fault;
    // Under the lock: a trickle that the new fault begins is never ended by this change.
    impl->server.endTrickle();
}

// Routed through setFault() so that a trickle under way is ended as well.
void SimulatedModule::clearFault() {
    setFault(FaultSpec{});
}

FaultSpec SimulatedModule::fault() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->state.fault;
}

// Needs no module lock: the server guards the flag itself, and it applies from the next request
// on.
void SimulatedModule::setPaced(bool paced) {
    impl->server.setPaced(paced);
}

bool SimulatedModule::hangUp() {
    return impl->server.hangUp();
}

bool SimulatedModule::comeBack(std::chrono::milliseconds wait) {
    return impl->server.comeBack(wait);
}

bool SimulatedModule::isHungUp() const {
    return impl->server.isHungUp();
}

std::vector<Request> SimulatedModule::requests() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->requests;
}

std::size_t SimulatedModule::requestCount() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->requestTotal;
}

// One byte per recorded request, in arrival order, so it shrinks with clearRequests().
std::vector<unsigned char> SimulatedModule::commands() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    std::vector<unsigned char> result;
    for (const auto& request : impl->requests)
        result.push_back(request.command);
    return result;
}

// Leaves `answers` and `busy` untouched. An answer still in progress then completes normally.
void SimulatedModule::clearRequests() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->requests.clear();
    impl->requestTotal = 0;
}

// The predicate is checked before waiting, so a count already reached returns true at once. On
// time-out the predicate is checked once more, so a request arriving at the deadline still counts.
bool SimulatedModule::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->requestTotal >= count; });
}

// Only the latest request matters: busy is a single flag, not a count of outstanding answers.
bool SimulatedModule::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return !impl->busy; });
}

std::size_t SimulatedModule::answersWritten() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->answers;
}

} // namespace scalesim
