// The simulated module's line: a pseudo-terminal served on a thread of its own. The server
// collects the bytes that the station writes to the slave, hands each complete request to its
// owner (the module's rules decide what becomes of it) and carries out the reaction it gets back
// on the master: the answer at once or paced like a UART, in chunks, as a trickle, or nothing.
// On demand it hangs the pty up and brings it back under the same number. Hang-up, return and
// pacing behave as simulated_module.h describes them.
//
// Thread safe: every public function may be called from any thread, also with the owner's lock
// held. The hooks run on the serving thread and never with the server's lock held, so they may
// take the owner's lock.
#pragma once

#include "module_rules.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace scalesim {

class PtyServer {
public:
    struct Hooks {
        // A complete request whose CRC holds has arrived; returns how to meet it.
        std::function<Reaction(const Request&)> request;
        // The reaction to that request is over; `written` when its whole answer went out.
        std::function<void(bool written)> done;
    };

    // Opens a pty and starts serving. ok() tells whether that worked.
    explicit PtyServer(Hooks owner);
    // Stops serving and closes the pty.
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    bool ok() const;
    const std::string& slavePath() const; // "/dev/pts/N"

    void setPaced(bool paced); // for the requests that arrive from now on
    void endTrickle();         // a trickle under way stops: the fault that began it has changed
    // Both false when they fail; comeBack() fails when N cannot be had again within `wait`.
    bool hangUp();
    bool comeBack(std::chrono::milliseconds wait);
    bool isHungUp() const;

private:
    using Clock = std::chrono::steady_clock;
    using Bytes = std::vector<unsigned char>;
    enum class Command { None, HangUp, ComeBack };

    bool openPty();
    bool openSlaveKeep();
    void wakeUp() const;
    void drainWake() const;
    bool interrupted();
    bool sleepUntil(Clock::time_point until);
    int slaveQueue() const;
    long lineBaud() const;
    bool writeAll(const unsigned char* data, std::size_t size);
    bool carryOut(const Reaction& what, bool pacedAnswer, std::size_t requestSize, Clock::time_point firstByte);
    void tickTrickle();
    void serveRequests(Clock::time_point firstByte);
    void readMaster();
    bool doHangUp();
    bool doComeBack(std::chrono::milliseconds wait);
    void runCommand();
    bool ask(Command what, std::chrono::milliseconds wait);
    void serve();

    const Hooks hooks;

    // Guarded by `mutex`.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool paced = false;
    unsigned trickleGeneration = 0; // counts the calls of endTrickle()
    bool hungUp = false;
    Command command = Command::None;
    std::chrono::milliseconds comeBackWait{0};
    bool commandDone = false;
    bool commandResult = false;
    bool stopping = false;

    // Set up by the constructor; then the serving thread's own, until the destructor has joined
    // it (wakeUp() only writes to `wake`).
    int master = -1;
    int slaveKeep = -1; // keeps the pty number reserved and serves the queue and speed queries
    int wake = -1;
    int index = -1;
    std::string path;
    bool created = false;
    Bytes rx;
    Clock::time_point lastRx{};
    Clock::time_point lastRxStart{};

    struct Trickle {
        bool active = false;
        Bytes sent;
        Clock::time_point next{};
        Clock::time_point end{};
        std::chrono::milliseconds interval{100};
        unsigned generation = 0;
    } trickle;

    std::thread server;
};

} // namespace scalesim
