#include "protocol.h"

#include "scalelog.h"

#include <array>
#include <cstddef>
#include <iostream>

// Every log line here is one statement on std::clog. The number base of std::clog is shared by
// all statements of the process: the lines that write a command byte or an error code switch it
// to hexadecimal and leave it so, the lines that write a length or a position switch it back to
// decimal, and the "too small" lines write their number in whatever base is in force.

namespace {

constexpr unsigned char kHeader0 = 0xF8;
constexpr unsigned char kHeader1 = 0x55;
constexpr unsigned char kHeader2 = 0xCE;

constexpr std::size_t kMinFrame = 8;      // header, len, command, crc
constexpr std::size_t kCommandOffset = 5; // first byte covered by the crc
constexpr std::size_t kDataOffset = 6;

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

std::int32_t readInt32(const std::vector<unsigned char>& frame, std::size_t offset) {
    const std::uint32_t value = static_cast<std::uint32_t>(frame[offset]) |
                                static_cast<std::uint32_t>(frame[offset + 1]) << 8 |
                                static_cast<std::uint32_t>(frame[offset + 2]) << 16 |
                                static_cast<std::uint32_t>(frame[offset + 3]) << 24;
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
    const unsigned char code = answer[kDataOffset];
    SCALE_LOG << std::hex << "errorCode:" << int(code) << std::endl;
    return code;
}

// Lays out a request with or without a 32-bit argument, fills in its crc and makes it the whole
// content of `request`.
void buildRequest(std::vector<unsigned char>& request, unsigned char command, const std::int32_t* argument) {
    request.clear();
    if (argument == nullptr) {
        std::array<unsigned char, 8> frame{kHeader0, kHeader1, kHeader2, 0x01, 0x00, command, 0, 0};
        request.reserve(frame.size());
        Protocol::addCRC(frame.data(), frame.size());
        request.insert(request.end(), frame.begin(), frame.end());
        return;
    }
    const auto value = static_cast<std::uint32_t>(*argument);
    std::array<unsigned char, 12> frame{kHeader0,
                                        kHeader1,
                                        kHeader2,
                                        0x05,
                                        0x00,
                                        command,
                                        static_cast<unsigned char>(value & 0xFF),
                                        static_cast<unsigned char>((value >> 8) & 0xFF),
                                        static_cast<unsigned char>((value >> 16) & 0xFF),
                                        static_cast<unsigned char>((value >> 24) & 0xFF),
                                        0,
                                        0};
    request.reserve(frame.size());
    Protocol::addCRC(frame.data(), frame.size());
    request.insert(request.end(), frame.begin(), frame.end());
}

// One text of a parameter answer: it ends at the first CR LF (consumed, not stored), at its
// longest length or at the end of the data, whichever comes first. Returns the number of bytes
// consumed from `pos`.
std::size_t scanField(const std::vector<unsigned char>& answer, std::size_t pos, std::size_t end,
                      std::size_t longest, std::string& text) {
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

void Protocol::addCRC(unsigned char* frame, std::uint64_t size) {
    if (size <= 7)
        return;
    const std::uint16_t crc = CRC16(0, frame + kCommandOffset, size - 7);
    frame[size - 2] = static_cast<unsigned char>(crc & 0xFF);
    frame[size - 1] = static_cast<unsigned char>(crc >> 8);
}

bool Protocol::check_crc(const std::vector<unsigned char>& frame) {
    if (frame.size() < kMinFrame) {
        SCALE_LOG << "Protocol::check_crc Error too small len: " << frame.size() << std::endl;
        return false;
    }
    const std::uint16_t crc = CRC16(0, frame.data() + kCommandOffset, frame.size() - kCommandOffset - 2);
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
// Requests

void Protocol::getTarvo(std::vector<unsigned char>& request) {
    buildRequest(request, CMD_GET_TARVO, nullptr);
    SCALE_LOG << "CMD_GET_TARVO" << std::endl;
}

void Protocol::setZero(std::vector<unsigned char>& request) {
    buildRequest(request, CMD_SET_ZERO, nullptr);
    SCALE_LOG << "CMD_SET_ZERO" << std::endl;
}

void Protocol::getScalePar(std::vector<unsigned char>& request) {
    buildRequest(request, CMD_GET_SCALE_PAR, nullptr);
    SCALE_LOG << "CMD_GET_SCALE_PAR" << std::endl;
}

void Protocol::setTare(std::vector<unsigned char>& request, std::int32_t tare) {
    buildRequest(request, CMD_SET_TARE, &tare);
    SCALE_LOG << "CMD_SET_TARE" << std::endl;
}

void Protocol::getSetCal(std::vector<unsigned char>& request, std::int32_t code) {
    buildRequest(request, CMD_SET_CAL, &code);
    SCALE_LOG << "CMD_SET_CAL" << std::endl;
}

void Protocol::getSetCalP(std::vector<unsigned char>& request, std::int32_t weight) {
    buildRequest(request, CMD_SET_CAL_P, &weight);
    SCALE_LOG << "CMD_SET_CAL_P" << std::endl;
}

// ---------------------------------------------------------------------------------------------
// Answers. Each interpreter first refuses what is no frame (too short, wrong header) with its
// own line and without touching its output, then logs the command byte and branches on it.
// No interpreter reads a byte outside the received answer, whatever its len field says.

bool Protocol::parseResponseGetTarvo(const std::vector<unsigned char>& answer, ScalesParameters& reading) {
    if (!acceptFrame(answer, "Protocol::parseResponse Error too small len: ",
                     "Protocol::parseResponse Error header"))
        return false;
    const unsigned char command = answer[kCommandOffset];
    SCALE_LOG << std::hex << "parseResponseGetTarvo command:" << int(command) << std::endl;

    switch (command) {
    case CMD_ACK_TARVO: {
        SCALE_LOG << "CMD_ACK_TARVO" << std::endl;
        const std::size_t len = static_cast<std::size_t>(answer[3]) | static_cast<std::size_t>(answer[4]) << 8;
        if (len != 9 && len != 13) {
            SCALE_LOG << std::dec << "len error:" << len << std::endl;
            return false;
        }
        if (answer.size() < len + 5) {
            // The numbers go in as text so that this line leaves the stream's base alone.
            SCALE_LOG << "Protocol::parseResponse Error answer too short: " << std::to_string(answer.size())
                      << " bytes, need " << std::to_string(len + 5) << std::endl;
            return false;
        }
        reading.connection = true;
        reading.condition = true;
        reading.error = false;
        reading.weight_overmax = false;
        reading.weight = readInt32(answer, 6);
        reading.weight_stable = answer[11] != 0;
        reading.weight_net = answer[12] != 0;
        reading.weight_zero = answer[13] != 0;
        return true;
    }
    case CMD_ERROR: {
        const unsigned char code = logErrorReport(answer);
        const bool overWeight = code == 0x08;
        reading.connection = true;
        reading.error = true;
        reading.weight = 0;
        reading.weight_stable = false;
        reading.weight_net = false;
        reading.weight_zero = false;
        reading.condition = overWeight;
        reading.weight_overmax = overWeight;
        return true;
    }
    default:
        SCALE_LOG << std::dec << "unknown command " << std::endl;
        return false;
    }
}

bool Protocol::parseResponseSetZero(const std::vector<unsigned char>& answer, ScalesParameters& reading) {
    if (!acceptFrame(answer, "Protocol::parseSetZero Error too small len: ",
                     "Protocol::parseSetZero Error header"))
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
        const bool refused = code == 0x15;
        reading.connection = true;
        reading.condition = refused;
        reading.weight = 0;
        reading.weight_stable = false;
        reading.weight_overmax = refused;
        reading.weight_net = false;
        reading.weight_zero = false;
        return true;
    }
    default:
        SCALE_LOG << std::dec << "unknown command " << std::endl;
        return false;
    }
}

bool Protocol::parseResponseSetTare(const std::vector<unsigned char>& answer, ScalesParameters& reading) {
    if (!acceptFrame(answer, "Protocol::parseSetTare Error too small len: ",
                     "Protocol::parseSetTare Error header"))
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
    case CMD_ACK_SET_ZERO:
        SCALE_LOG << "CMD_ACK_SET_ZERO" << std::endl;
        return true;
    case CMD_ERROR: {
        const unsigned char code = logErrorReport(answer);
        errorCode = code;
        return false;
    }
    default:
        SCALE_LOG << std::dec << "unknown command " << std::endl;
        return false;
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
        static const Field fields[] = {
            {"P_Max: ", 20, &AckScaleParameters::P_Max},    {"P_Min: ", 20, &AckScaleParameters::P_Min},
            {"P_e: ", 10, &AckScaleParameters::P_e},        {"P_T: ", 10, &AckScaleParameters::P_T},
            {"Fix: ", 7, &AckScaleParameters::Fix},         {"Calcode: ", 12, &AckScaleParameters::Calcode},
            {"PO_Ver: ", 12, &AckScaleParameters::PO_Ver},  {"PO_Summ: ", 12, &AckScaleParameters::PO_Summ},
        };

        // The texts lie between the command byte and the crc; the crc is never read as text.
        const std::size_t end = answer.size() - 2;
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
        parameters.is_over_weight = code == 0x08;
        return true;
    }
    default:
        return false;
    }
}
