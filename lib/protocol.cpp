// The module's protocol: CRC16, the frame builder, the six requests and the answer interpreters.
#include "protocol.h"

#include "scalelog.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iostream>

// Every log line here is one statement on std::clog. The number base of std::clog is shared by
// all statements of the process: the lines that write a command byte or an error code switch it
// to hexadecimal and leave it so, the lines that write a length or a position switch it back to
// decimal, and the "too small" lines write their number in whatever base is in force.

namespace {

// The frame: header, len (little-endian), command, data, crc (low byte first).
constexpr unsigned char kHeader0 = 0xF8;
constexpr unsigned char kHeader1 = 0x55;
constexpr unsigned char kHeader2 = 0xCE;
constexpr std::size_t kLenOffset = 3;
constexpr std::size_t kCommandOffset = 5; // first byte covered by the crc
constexpr std::size_t kDataOffset = 6;
constexpr std::size_t kCrcSize = 2;
constexpr std::size_t kMinFrame = kDataOffset + kCrcSize; // header, len, command, crc

// Fields of the answers, as offsets in the frame. A weight answer (CMD_ACK_TARVO) holds the
// weight, one byte that is not read, then the three flags; its len is 9, or 13 with four more
// bytes that are not read either.
constexpr std::size_t kErrorCodeOffset = kDataOffset; // CMD_ERROR
constexpr std::size_t kWeightOffset = kDataOffset;    // int32, little-endian
constexpr std::size_t kStableOffset = kWeightOffset + 5;
constexpr std::size_t kNetOffset = kStableOffset + 1;
constexpr std::size_t kZeroOffset = kNetOffset + 1;
constexpr std::size_t kWeightLen = 9;
constexpr std::size_t kWeightLenLong = 13;

// Error codes of CMD_ERROR that the interpreters tell apart.
constexpr unsigned char kOverWeightCode = 0x08;        // the load is over the maximum
constexpr unsigned char kSetZeroOverWeightCode = 0x15; // parseResponseSetZero reads it as an overload

constexpr unsigned char kCR = 0x0D;
constexpr unsigned char kLF = 0x0A;

// Table value of polynomial 0x1021 for one high byte of the register.
constexpr std::uint16_t crcTableEntry(std::uint16_t high) {
    std::uint16_t t = 0;
    std::uint16_t v = static_cast<std::uint16_t>(high << 8);
    for (int bit = 0; bit < 8; ++bit) {
        if ((t ^ v) & 0x8000)
            t = static_cast<std::uint16_t>((t << 1) ^ 0x1021);
        else
            t = static_cast<std::uint16_t>(t << 1);
        v = static_cast<std::uint16_t>(v << 1);
    }
    return t;
}

constexpr std::array<std::uint16_t, 256> makeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint16_t i = 0; i < 256; ++i)
        table[i] = crcTableEntry(i);
    return table;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = makeCrcTable();

bool hasHeader(const std::vector<unsigned char>& frame) {
    return frame[0] == kHeader0 && frame[1] == kHeader1 && frame[2] == kHeader2;
}

std::size_t readLen(const std::vector<unsigned char>& frame) {
    return static_cast<std::size_t>(frame[kLenOffset]) | static_cast<std::size_t>(frame[kLenOffset + 1]) << 8;
}

std::int32_t readInt32(const std::vector<unsigned char>& frame, std::size_t offset) {
    const std::uint32_t value =
        static_cast<std::uint32_t>(frame[offset]) | static_cast<std::uint32_t>(frame[offset + 1]) << 8 |
        static_cast<std::uint32_t>(frame[offset + 2]) << 16 | static_cast<std::uint32_t>(frame[offset + 3]) << 24;
    return static_cast<std::int32_t>(value);
}

// The first two steps of every interpreter: an answer of fewer than 8 bytes or without the
// header is refused with the interpreter's own line. The too-small line writes the size in the
// number base then in force.
bool acceptFrame(const std::vector<unsigned char>& answer, const char* tooSmallText, const char* headerText) {
    if (answer.size() < kMinFrame) {
        SCALE_LOG << tooSmallText << answer.size() << std::endl;
        return false;
    }
    if (!hasHeader(answer)) {
        SCALE_LOG << headerText << std::endl;
        return false;
    }
    return true;
}

// An error report's two lines; the code is read from the first data byte and written in
// hexadecimal, which stays in force.
unsigned char logErrorReport(const std::vector<unsigned char>& answer) {
    SCALE_LOG << "CMD_ERROR" << std::endl;
    const unsigned char code = answer[kErrorCodeOffset];
    SCALE_LOG << std::hex << "errorCode:" << int(code) << std::endl;
    return code;
}

// The data of a request with a 32-bit argument: the argument, little-endian.
std::vector<unsigned char> argumentData(std::int32_t argument) {
    const auto value = static_cast<std::uint32_t>(argument);
    return {static_cast<unsigned char>(value & 0xFF), static_cast<unsigned char>((value >> 8) & 0xFF),
            static_cast<unsigned char>((value >> 16) & 0xFF), static_cast<unsigned char>((value >> 24) & 0xFF)};
}

// The reading that an error report leaves in parseResponseGetTarvo and parseResponseSetZero:
// connected, weight 0, neither stable nor net nor zero; `overWeight` (the code that the
// interpreter reads as an overload) sets condition and weight_overmax, its absence clears them.
// `error` is the caller's.
void fillErrorReading(ScalesParameters& reading, bool overWeight) {
    reading.connection = true;
    reading.weight = 0;
    reading.weight_stable = false;
    reading.weight_net = false;
    reading.weight_zero = false;
    reading.condition = overWeight;
    reading.weight_overmax = overWeight;
}

// One text of a parameter answer: it ends at the first CR LF (consumed, not stored), at its
// longest length or at the end of the data, whichever comes first. Returns the number of bytes
// consumed from `pos`.
std::size_t scanField(const std::vector<unsigned char>& answer, std::size_t pos, std::size_t end, std::size_t longest,
                      std::string& text) {
    std::size_t i = 0;
    while (pos + i < end) {
        const unsigned char c = answer[pos + i];
        ++i;
        if (c == kCR && pos + i < end && answer[pos + i] == kLF) {
            ++i;
            break;
        }
        text.push_back(static_cast<char>(c));
        if (text.size() >= longest)
            break;
    }
    return i;
}

} // namespace

std::uint16_t CRC16(std::uint16_t init, const unsigned char* data, std::uint64_t size) {
    std::uint16_t crc = init;
    for (std::uint64_t i = 0; i < size; ++i)
        crc = static_cast<std::uint16_t>(((crc << 8) | data[i]) ^ kCrcTable[crc >> 8]);
    return crc;
}

std::vector<unsigned char> Protocol::buildFrame(unsigned char command, const std::vector<unsigned char>& data) {
    const std::size_t len = data.size() + 1;
    std::vector<unsigned char> frame(kCommandOffset + len + kCrcSize, 0);
    frame[0] = kHeader0;
    frame[1] = kHeader1;
    frame[2] = kHeader2;
    frame[kLenOffset] = static_cast<unsigned char>(len & 0xFF);
    frame[kLenOffset + 1] = static_cast<unsigned char>((len >> 8) & 0xFF);
    frame[kCommandOffset] = command;
    std::copy(data.begin(), data.end(), frame.begin() + kDataOffset);
    addCRC(frame.data(), frame.size());
    return frame;
}

void Protocol::addCRC(unsigned char* frame, std::uint64_t size) {
    if (size < kMinFrame)
        return;
    const std::uint16_t crc = CRC16(0, frame + kCommandOffset, size - kCommandOffset - kCrcSize);
    frame[size - 2] = static_cast<unsigned char>(crc & 0xFF);
    frame[size - 1] = static_cast<unsigned char>(crc >> 8);
}

bool Protocol::check_crc(const std::vector<unsigned char>& frame) {
    if (frame.size() < kMinFrame) {
        SCALE_LOG << "Protocol::check_crc Error too small len: " << frame.size() << std::endl;
        return false;
    }
    const std::uint16_t crc = CRC16(0, frame.data() + kCommandOffset, frame.size() - kCommandOffset - kCrcSize);
    const auto low = static_cast<unsigned char>(crc & 0xFF);
    const auto high = static_cast<unsigned char>(crc >> 8);
    if (frame[frame.size() - 2] == low && frame[frame.size() - 1] == high) {
        SCALE_LOG << "crc ok" << std::endl;
        return true;
    }
    SCALE_LOG << std::hex << "Protocol::check_crc error crc: " << int(low) << " " << int(high) << std::endl;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Requests: each replaces whatever the vector held with exactly its frame.

void Protocol::getTarvo(std::vector<unsigned char>& request) {
    request = buildFrame(CMD_GET_TARVO);
    SCALE_LOG << "CMD_GET_TARVO" << std::endl;
}

void Protocol::setZero(std::vector<unsigned char>& request) {
    request = buildFrame(CMD_SET_ZERO);
    SCALE_LOG << "CMD_SET_ZERO" << std::endl;
}

void Protocol::getScalePar(std::vector<unsigned char>& request) {
    request = buildFrame(CMD_GET_SCALE_PAR);
    SCALE_LOG << "CMD_GET_SCALE_PAR" << std::endl;
}

void Protocol::setTare(std::vector<unsigned char>& request, std::int32_t tare) {
    request = buildFrame(CMD_SET_TARE, argumentData(tare));
    SCALE_LOG << "CMD_SET_TARE" << std::endl;
}

void Protocol::getSetCal(std::vector<unsigned char>& request, std::int32_t code) {
    request = buildFrame(CMD_SET_CAL, argumentData(code));
    SCALE_LOG << "CMD_SET_CAL" << std::endl;
}

void Protocol::getSetCalP(std::vector<unsigned char>& request, std::int32_t weight) {
    request = buildFrame(CMD_SET_CAL_P, argumentData(weight));
    SCALE_LOG << "CMD_SET_CAL_P" << std::endl;
}

// ---------------------------------------------------------------------------------------------
// Answers. Each interpreter first refuses what is no frame (too short, wrong header) with its
// own line and without touching its output, then logs the command byte and branches on it.
// No interpreter reads a byte outside the received answer, whatever its len field says.

bool Protocol::parseResponseGetTarvo(const std::vector<unsigned char>& answer, ScalesParameters& reading) {
    if (!acceptFrame(answer, "Protocol::parseResponse Error too small len: ", "Protocol::parseResponse Error header"))
        return false;
    const unsigned char command = answer[kCommandOffset];
    SCALE_LOG << std::hex << "parseResponseGetTarvo command:" << int(command) << std::endl;

    switch (command) {
    case CMD_ACK_TARVO: {
        SCALE_LOG << "CMD_ACK_TARVO" << std::endl;
        const std::size_t len = readLen(answer);
        if (len != kWeightLen && len != kWeightLenLong) {
            SCALE_LOG << std::dec << "len error:" << len << std::endl;
            return false;
        }
        if (answer.size() < kCommandOffset + len) {
            // The numbers go in as text so that this line leaves the stream's base alone.
            SCALE_LOG << "Protocol::parseResponse Error answer too short: " << std::to_string(answer.size())
                      << " bytes, need " << std::to_string(kCommandOffset + len) << std::endl;
            return false;
        }
        reading.connection = true;
        reading.condition = true;
        reading.error = false;
        reading.weight_overmax = false;
        reading.weight = readInt32(answer, kWeightOffset);
        reading.weight_stable = answer[kStableOffset] != 0;
        reading.weight_net = answer[kNetOffset] != 0;
        reading.weight_zero = answer[kZeroOffset] != 0;
        return true;
    }
    case CMD_ERROR: {
        const unsigned char code = logErrorReport(answer);
        reading.error = true;
        fillErrorReading(reading, code == kOverWeightCode);
        return true;
    }
    default: SCALE_LOG << std::dec << "unknown command " << std::endl; return false;
    }
}

bool Protocol::parseResponseSetZero(const std::vector<unsigned char>& answer, ScalesParameters& reading) {
    if (!acceptFrame(answer, "Protocol::parseSetZero Error too small len: ", "Protocol::parseSetZero Error header"))
        return false;
    const unsigned char command = answer[kCommandOffset];
    SCALE_LOG << std::hex << "parseResponseSetZero command:" << int(command) << std::endl;

    switch (command) {
    case CMD_ACK_SET_ZERO:
        SCALE_LOG << "CMD_ACK_SET_ZERO" << std::endl;
        reading.connection = true;
        reading.condition = true;
        reading.weight = 0;
        reading.weight_stable = true;
        reading.weight_overmax = false;
        reading.weight_net = false;
        reading.weight_zero = true;
        return true;
    case CMD_ERROR: {
        const unsigned char code = logErrorReport(answer);
        fillErrorReading(reading, code == kSetZeroOverWeightCode);
        return true;
    }
    default: SCALE_LOG << std::dec << "unknown command " << std::endl; return false;
    }
}

bool Protocol::parseResponseSetTare(const std::vector<unsigned char>& answer, ScalesParameters& reading) {
    if (!acceptFrame(answer, "Protocol::parseSetTare Error too small len: ", "Protocol::parseSetTare Error header"))
        return false;
    const unsigned char command = answer[kCommandOffset];
    SCALE_LOG << std::hex << "parseResponseSetTare command:" << int(command) << std::dec << std::endl;

    reading.connection = true;
    reading.weight = 0;
    reading.weight_overmax = false;
    reading.weight_zero = false;
    switch (command) {
    case CMD_ACK_SET_TARE:
        SCALE_LOG << "CMD_ACK_SET_TARE" << std::endl;
        reading.condition = true;
        reading.weight_stable = true;
        reading.weight_net = true;
        break;
    case CMD_NACK_SET_TARE:
        SCALE_LOG << "CMD_NACK_SET_TARE" << std::endl;
        reading.condition = true;
        reading.weight_stable = false;
        reading.weight_net = false;
        break;
    default:
        SCALE_LOG << "Scale broken" << std::endl;
        reading.condition = false;
        reading.weight_stable = false;
        reading.weight_net = false;
        break;
    }
    return true;
}

bool Protocol::parseResponseSetCal(const std::vector<unsigned char>& answer, std::uint8_t& errorCode) {
    if (!acceptFrame(answer, "Protocol::parseResponseSetCal Error too small len: ",
                     "Protocol::parseResponseSetCal Error header"))
        return false;
    const unsigned char command = answer[kCommandOffset];
    SCALE_LOG << std::hex << "parseResponseSetCal command:" << int(command) << std::endl;

    switch (command) {
    case CMD_ACK_SET_ZERO: SCALE_LOG << "CMD_ACK_SET_ZERO" << std::endl; return true;
    case CMD_ERROR: {
        const unsigned char code = logErrorReport(answer);
        errorCode = code;
        return false;
    }
    default: SCALE_LOG << std::dec << "unknown command " << std::endl; return false;
    }
}

bool Protocol::parseResponseGetScalePar(const std::vector<unsigned char>& answer, AckScaleParameters& parameters) {
    if (!acceptFrame(answer, "Protocol::parseResponseGetScalePar Error too small len: ",
                     "Protocol::parseResponseGetScalePar Error header"))
        return false;
    parameters.clear();
    const unsigned char command = answer[kCommandOffset];
    SCALE_LOG << std::hex << "parseResponseGetScalePar command:" << int(command) << std::endl;

    switch (command) {
    case CMD_ACK_SCALE_PAR: {
        SCALE_LOG << "CMD_ACK_SCALE_PAR" << std::endl;
        SCALE_LOG << std::dec << "pos begin: " << 0 << std::endl;

        struct Field {
            const char* label;
            std::size_t longest;
            std::string AckScaleParameters::*text;
        };
        // clang-format off
        static const Field fields[] = {
            {"P_Max: ", 20, &AckScaleParameters::P_Max},    {"P_Min: ", 20, &AckScaleParameters::P_Min},
            {"P_e: ", 10, &AckScaleParameters::P_e},        {"P_T: ", 10, &AckScaleParameters::P_T},
            {"Fix: ", 7, &AckScaleParameters::Fix},         {"Calcode: ", 12, &AckScaleParameters::Calcode},
            {"PO_Ver: ", 12, &AckScaleParameters::PO_Ver},  {"PO_Summ: ", 12, &AckScaleParameters::PO_Summ},
        };
        // clang-format on

        // The texts lie between the command byte and the crc; the crc is never read as text.
        const std::size_t end = answer.size() - kCrcSize;
        std::size_t pos = 0;
        bool first = true;
        for (const Field& field : fields) {
            std::string& text = parameters.*field.text;
            pos += scanField(answer, kDataOffset + pos, end, field.longest, text);
            SCALE_LOG << field.label << text << std::endl;
            if (first)
                SCALE_LOG << std::dec << "pos1: " << pos << std::endl;
            else
                SCALE_LOG << "pos1: " << pos << std::endl;
            first = false;
        }
        return true;
    }
    case CMD_ERROR: {
        const unsigned char code = logErrorReport(answer);
        parameters.is_error = true;
        parameters.is_over_weight = code == kOverWeightCode;
        return true;
    }
    default: return false;
    }
}
