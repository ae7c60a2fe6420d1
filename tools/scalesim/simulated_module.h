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
// What the module does with each request (a frame F8 55 CE, len, command, data, CRC16 whose
// CRC holds; bytes before a header and frames with a wrong CRC are dropped unanswered):
//   CMD_GET_TARVO      -> CMD_ACK_TARVO, len 9 (16 bytes) or len 13 (20 bytes, setLen13):
//                         weight, 0, stable, net, zero [, 4 zero bytes]
//   CMD_GET_SCALE_PAR  -> CMD_ACK_SCALE_PAR with the eight texts, each followed by CR LF
//   CMD_SET_ZERO       -> CMD_ACK_SET_ZERO; the present gross load becomes the zero point and
//                         any tare is dropped
//   CMD_SET_TARE (t)   -> t == 0: the present gross weight becomes the tare (a gross weight of 0
//                         drops the tare); t != 0: t becomes the tare. CMD_ACK_SET_TARE, or
//                         CMD_NACK_SET_TARE when t == 0 and the weight is not stable
//   CMD_SET_CAL (c)    -> CMD_ACK_SET_ZERO; c == -1 leaves adjustment, any other c enters it
//   CMD_SET_CAL_P (w)  -> CMD_ACK_SET_ZERO
//   anything else      -> CMD_ERROR with code 0x01
// The weight it reports: gross = load - zero point; weight = gross - tare. The zero flag is on
// while gross == 0, the net flag while a tare is in effect; both can be forced with
// setZeroFlag / setNetFlag.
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scalesim {

// One request frame as the module received it.
struct Request {
    unsigned char command = 0;
    std::vector<unsigned char> data;   // the bytes between command and CRC (the arguments)
    std::vector<unsigned char> frame;  // the whole frame
    std::chrono::steady_clock::time_point received{};

    // The signed 32-bit little-endian argument of CMD_SET_TARE, CMD_SET_CAL and CMD_SET_CAL_P;
    // empty when the data are not 4 bytes long.
    std::optional<std::int32_t> argument() const;
};

// The eight parameter texts of CMD_ACK_SCALE_PAR, in their order in the answer.
struct Texts {
    std::string P_Max = "Max 6 kg";
    std::string P_Min = "Min 40 g";
    std::string P_e = "e 2 g";
    std::string P_T = "T -6 kg";
    std::string Fix = "F1";
    std::string Calcode = "K=1234"; // letter, "=", the adjustment code
    std::string PO_Ver = "V1.6";
    std::string PO_Summ = "S5A3C";
};

enum class Fault {
    None,       // answer as described above
    Error,      // answer CMD_ERROR with FaultSpec::errorCode (0x08: over the maximum)
    Silence,    // do not answer at all
    Chunked,    // the normal answer in chunks of FaultSpec::chunks bytes (the rest as a last
                // chunk); each chunk is written only after the station has read the one before
                // (the slave's input queue is empty) and FaultSpec::gap has passed
    ExtraBytes, // the normal answer followed by FaultSpec::extra, all in one write
    BadCrc,     // the normal answer with the low CRC byte inverted
    Trickle,    // no answer but one byte every FaultSpec::interval, chosen so that the bytes
                // written since the request never pass the CRC check; ends after
                // FaultSpec::duration, at the next request or when the fault is changed
};

struct FaultSpec {
    Fault kind = Fault::None;
    std::uint8_t errorCode = 0x08;                      // Error
    bool asError = false; // Chunked, ExtraBytes, BadCrc: spoil the CMD_ERROR answer with
                          // errorCode (9 bytes) instead of the normal answer
    std::vector<std::size_t> chunks{3, 6};              // Chunked
    std::chrono::milliseconds gap{20};                  // Chunked: pause before each further chunk
    std::vector<unsigned char> extra{0x55, 0xAA, 0x5A}; // ExtraBytes
    std::chrono::milliseconds interval{100};            // Trickle
    std::chrono::milliseconds duration{30000};          // Trickle
    int command = -1; // only requests with this command code are affected; -1: every request
    int count = -1;   // how many answers are affected before the fault ends by itself; -1: all
};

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
    bool inAdjustment() const;                  // between CMD_SET_CAL (code) and CMD_SET_CAL (-1)
    void resetState();                          // zero point 0, no tare, not in adjustment

    // The parameter texts.
    void setTexts(const Texts& texts);
    Texts texts() const;

    // Misbehaviour on demand.
    void setFault(const FaultSpec& fault);
    void clearFault();                          // back to Fault::None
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
