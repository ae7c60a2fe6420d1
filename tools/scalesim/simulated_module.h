// A weighing module in software, on a pseudo-terminal: the station opens the pty's slave
// (slavePath(), "/dev/pts/N") as its serial port, and the module answers on the master.
//
// Thread safe: every setter and query may be called from any thread while the module serves on
// its own thread. Changes apply to the next request that arrives. Nothing here writes to the
// scale link's log.
//
// A pty is no UART: the station's set_params and the discovery's TIOCMGET need the UART
// emulation of tools/uartshim preloaded into the process (tests: scale_add_pty_gtest in
// tests/CMakeLists.txt does it). A test that forks a station process must close the module's
// descriptors in the child, or the copy of the master keeps hangUp() from hanging the pty up.
//
// What the module does with each request, its weight model and its faults, with the types
// Request, Texts, Fault and FaultSpec used below: module_rules.h, included here.
//
// Hang-up: hangUp() closes the master. The kernel hangs up every open descriptor of the slave
// (reads give 0, writes fail, select reports readable) and removes /dev/pts/N, so opening the
// path fails as it does for an unplugged USB adapter. The module keeps a descriptor of the slave
// of its own all the time, which keeps the pty number N reserved while it is hung up. comeBack()
// lets N go and at once opens /dev/ptmx again, holding any lower free numbers the kernel hands
// out first, until it is given N again (the kernel always hands out the lowest free number); it
// waits up to `wait` for descriptors of the station that still hold the old pty open. The
// settings of the line (termios) start afresh after a return, as on a newly plugged adapter.
//
// Pacing (setPaced): the module then behaves like a UART at the speed the station last set on
// the slave: a request of n bytes is complete n * 11 bit times after its first byte arrived, and
// byte i of the answer arrives (n + i + 1) * 11 bit times after that first byte, one byte at a
// time. Without pacing the whole answer is written at once as soon as the request is complete.
#pragma once

#include "module_rules.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scalesim {

class SimulatedModule {
public:
    // Opens a pty and starts serving. ok() tells whether that worked.
    SimulatedModule();
    // Stops serving and closes the pty.
    ~SimulatedModule();
    SimulatedModule(const SimulatedModule&) = delete;
    SimulatedModule& operator=(const SimulatedModule&) = delete;

    bool ok() const;
    std::string slavePath() const; // "/dev/pts/N"
    std::string ptsName() const;   // "pts/N", the form --port takes

    // The weight reading.
    void setWeight(std::int32_t load);          // the gross load on the platform, in grams
    void setStable(bool stable);                // default true
    void setZeroFlag(std::optional<bool> zero); // force the zero flag; nullopt: computed
    void setNetFlag(std::optional<bool> net);   // force the net flag; nullopt: computed
    void setLen13(bool len13);                  // default false (len 9)
    std::int32_t reportedWeight() const;        // what the next CMD_ACK_TARVO would carry
    std::int32_t zeroPoint() const;
    std::int32_t tare() const;
    bool inAdjustment() const; // between CMD_SET_CAL (code) and CMD_SET_CAL (-1)
    void resetState();         // zero point 0, no tare, not in adjustment

    // The parameter texts.
    void setTexts(const Texts& texts);
    Texts texts() const;

    // Misbehaviour on demand.
    void setFault(const FaultSpec& fault);
    void clearFault(); // back to Fault::None
    FaultSpec fault() const;

    // UART pacing at the speed set on the slave (see above).
    void setPaced(bool paced);

    // Hang-up and return on the same name (see above). Both return false when they fail;
    // comeBack() fails when N cannot be had again within `wait`.
    bool hangUp();
    bool comeBack(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
    bool isHungUp() const;

    // The requests received so far, oldest first, with a valid CRC only.
    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    std::vector<unsigned char> commands() const; // the command byte of each request
    void clearRequests();
    // Waits until at least `count` requests have been received in total (clearRequests()
    // resets the total); false on time-out.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until the answer to the latest request has been written completely (or dropped, for
    // Silence and Trickle); false on time-out.
    bool waitIdle(std::chrono::milliseconds timeout) const;
    std::size_t answersWritten() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace scalesim
