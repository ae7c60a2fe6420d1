// The simulated weighing module's behaviour, without any line: its state (load, flags, zero
// point, tare, adjustment, texts and the fault it is told to show) and the rules by which it reads
// requests from the bytes it receives and meets each one. No locks, no clock, no descriptors:
// SimulatedModule keeps one ModuleState under its lock and applies these rules on its serving
// thread (pty_server.h carries the reactions out on the pty); tests may call them directly.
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
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scalesim {

// One request frame as the module received it.
struct Request {
    unsigned char command = 0;
    std::vector<unsigned char> data;  // the bytes between command and CRC (the arguments)
    std::vector<unsigned char> frame; // the whole frame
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
    bool asError = false;                               // Chunked, ExtraBytes, BadCrc: spoil the CMD_ERROR answer with
                                                        // errorCode (9 bytes) instead of the normal answer
    std::vector<std::size_t> chunks{3, 6};              // Chunked
    std::chrono::milliseconds gap{20};                  // Chunked: pause before each further chunk
    std::vector<unsigned char> extra{0x55, 0xAA, 0x5A}; // ExtraBytes
    std::chrono::milliseconds interval{100};            // Trickle
    std::chrono::milliseconds duration{30000};          // Trickle
    int command = -1; // only requests with this command code are affected; -1: every request
    int count = -1;   // how many answers are affected before the fault ends by itself; -1: all
};

// Everything the module's answers depend on.
struct ModuleState {
    std::int32_t load = 0; // the gross load on the platform, in grams
    bool stable = true;
    std::optional<bool> zeroFlag; // forced zero flag; nullopt: computed
    std::optional<bool> netFlag;  // forced net flag; nullopt: computed
    bool len13 = false;           // the long layout of CMD_ACK_TARVO
    std::int32_t zeroPoint = 0;
    std::int32_t tare = 0;
    bool adjustment = false; // between CMD_SET_CAL (code) and CMD_SET_CAL (-1)
    Texts texts;
    FaultSpec fault; // the fault in force; Fault::None when there is none

    std::int32_t reportedWeight() const; // what the next CMD_ACK_TARVO carries
    void resetState();                   // zero point 0, no tare, not in adjustment
};

// How the module meets one request. `answer` is what goes out, empty for Silence and Trickle;
// `fault` is the fault that affected the request, whose settings the server needs for the
// faults that take time on the line (Chunked, Trickle).
struct Reaction {
    Fault kind = Fault::None;
    std::vector<unsigned char> answer;
    FaultSpec fault;
};

// Takes the first complete request whose CRC holds out of the bytes received so far: bytes
// before a header, a header whose len is 0 or over 1024 and a frame whose CRC fails are dropped.
// Empty when no complete request is there yet; what may still become one stays in `received`.
// `received` of the request is left for the caller to set.
std::optional<Request> takeRequest(std::vector<unsigned char>& received);

// Meets one request. A fault in force that affects it (every request, or those of its command)
// gives the reaction its kind and uses up one of its count; at 0 the fault ends. Under Silence
// and Trickle nothing is answered; under Error, and under Chunked, ExtraBytes and BadCrc with
// asError, the answer is CMD_ERROR with errorCode. Otherwise the request acts on the state and
// gets its normal answer, which ExtraBytes and BadCrc then spoil (Chunked spoils only its timing).
// Only a request that is answered normally changes the state.
Reaction react(ModuleState& state, const Request& request);

// The next byte of a trickle after the bytes `sent` since the request: 0xFF, or 0xFE where 0xFF
// would let them pass the CRC check.
unsigned char trickleByte(const std::vector<unsigned char>& sent);

} // namespace scalesim
