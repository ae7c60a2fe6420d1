// The weighing module's framed protocol: frame layout F8 55 CE, little-endian len, command, data
// and CRC16 (low byte first). Protocol has no state: every operation is static and may be called
// from any thread; its only shared resource is the log (std::clog and its number base).
#pragma once

#include "scales_parameters.h"

#include <cstdint>
#include <string>
#include <vector>

// The module's description of itself: the answer to CMD_GET_SCALE_PAR.
struct AckScaleParameters {
    bool is_error = false;       // the answer was an error report
    bool is_over_weight = false; // ... with error code 0x08
    std::string P_Max;           // maximum capacity, at most 20 bytes
    std::string P_Min;           // minimum capacity, at most 20 bytes
    std::string P_e;             // scale interval, at most 10 bytes
    std::string P_T;             // tare range, at most 10 bytes
    std::string Fix;             // at most 7 bytes
    std::string Calcode;         // adjustment code, at most 12 bytes
    std::string PO_Ver;          // software version, at most 12 bytes
    std::string PO_Summ;         // software identification, at most 12 bytes

    void clear() { *this = AckScaleParameters{}; }
};

// CRC of the shift-in form over polynomial 0x1021 (not CRC-16/XMODEM): each byte is shifted in
// at the low end of the register.
std::uint16_t CRC16(std::uint16_t init, const unsigned char* data, std::uint64_t size);

class Protocol {
public:
    static constexpr unsigned char CMD_GET_TARVO = 0x23;
    static constexpr unsigned char CMD_ACK_TARVO = 0x24;
    static constexpr unsigned char CMD_SET_ZERO = 0x72;
    static constexpr unsigned char CMD_ACK_SET_ZERO = 0x27;
    static constexpr unsigned char CMD_SET_TARE = 0xA3;
    static constexpr unsigned char CMD_ACK_SET_TARE = 0x12;
    static constexpr unsigned char CMD_NACK_SET_TARE = 0x15;
    static constexpr unsigned char CMD_SET_CAL = 0x63;
    static constexpr unsigned char CMD_SET_CAL_P = 0x64;
    static constexpr unsigned char CMD_GET_SCALE_PAR = 0x75;
    static constexpr unsigned char CMD_ACK_SCALE_PAR = 0x76;
    static constexpr unsigned char CMD_ERROR = 0x28;

    // A whole frame: header F8 55 CE, len = 1 + the size of `data` (little-endian), command, data
    // and the CRC. Writes no log line. `data` holds at most 65,534 bytes, the most a len can say.
    static std::vector<unsigned char> buildFrame(unsigned char command, const std::vector<unsigned char>& data = {});
    // Writes the CRC into the last two bytes of a frame of `size` bytes (nothing when size <= 7).
    static void addCRC(unsigned char* frame, std::uint64_t size);
    // True when the last two bytes are the CRC of everything from offset 5 before them.
    static bool check_crc(const std::vector<unsigned char>& frame);

    // Request builders: the vector holds exactly the request afterwards.
    static void getTarvo(std::vector<unsigned char>& request);
    static void setZero(std::vector<unsigned char>& request);
    static void getScalePar(std::vector<unsigned char>& request);
    static void setTare(std::vector<unsigned char>& request, std::int32_t tare);
    static void getSetCal(std::vector<unsigned char>& request, std::int32_t code);
    static void getSetCalP(std::vector<unsigned char>& request, std::int32_t weight);

    // Answer interpreters: false for a refused answer, which leaves the output untouched
    // (parseResponseGetScalePar clears its record once the header has been accepted).
    static bool parseResponseGetTarvo(const std::vector<unsigned char>& answer, ScalesParameters& reading);
    static bool parseResponseSetZero(const std::vector<unsigned char>& answer, ScalesParameters& reading);
    static bool parseResponseSetTare(const std::vector<unsigned char>& answer, ScalesParameters& reading);
    static bool parseResponseSetCal(const std::vector<unsigned char>& answer, std::uint8_t& errorCode);
    static bool parseResponseGetScalePar(const std::vector<unsigned char>& answer, AckScaleParameters& parameters);
};
