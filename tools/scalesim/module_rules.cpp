// The simulated module's rules: request assembly, the answers to the six requests and the faults.
#include "module_rules.h"

#include "protocol.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace scalesim {

namespace {

using Bytes = std::vector<unsigned char>;

// The three bytes that open every frame; takeRequest resynchronises on them.
constexpr unsigned char header[3] = {0xF8, 0x55, 0xCE};
constexpr std::size_t longest_request = 1024; // anything longer is taken for noise

// Little-endian, low byte first: 1000 (0x3E8) becomes E8 03 00 00.
void putInt32(Bytes& out, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<unsigned char>((bits >> shift) & 0xFF));
}

// What Protocol::check_crc decides, without its log records.
bool passesCheck(const Bytes& bytes) {
    // The shortest frame is header (3), len (2), command (1) and CRC (2). The CRC covers the len
    // bytes from the command on and is stored low byte first.
    if (bytes.size() < 8)
        return false;
    const std::uint16_t crc = CRC16(0, bytes.data() + 5, bytes.size() - 7);
    return bytes[bytes.size() - 2] == (crc & 0xFF) && bytes[bytes.size() - 1] == (crc >> 8);
}

Bytes tarvoAnswer(const ModuleState& state) {
    // Example: load 1500, zero point 200, tare 300 gives gross 1300, weight 1000, net flag 1 and
    // zero flag 0. Eight data bytes plus the command make len 9 and a 16-byte frame; len13 adds
    // four to give 20.
    const std::int32_t gross = state.load - state.zeroPoint;
    Bytes data;
    putInt32(data, gross - state.tare);
    data.push_back(0);
    data.push_back(state.stable ? 1 : 0);
    data.push_back(state.netFlag.value_or(state.tare != 0) ? 1 : 0);
    data.push_back(state.zeroFlag.value_or(gross == 0) ? 1 : 0);
    if (state.len13)
        data.insert(data.end(), 4, 0);
    return Protocol::buildFrame(Protocol::CMD_ACK_TARVO, data);
}

Bytes scaleParAnswer(const Texts& texts) {
    Bytes data;
    // The answer's fixed order; each text is followed by CR LF and nothing else.
    for (const std::string* text : {&texts.P_Max, &texts.P_Min, &texts.P_e, &texts.P_T, &texts.Fix, &texts.Calcode,
                                    &texts.PO_Ver, &texts.PO_Summ}) {
        data.insert(data.end(), text->begin(), text->end());
        data.push_back('\r');
        data.push_back('\n');
    }
    return Protocol::buildFrame(Protocol::CMD_ACK_SCALE_PAR, data);
}

Bytes errorAnswer(const FaultSpec& fault) {
    // One data byte, so the frame is 9 bytes long.
    return Protocol::buildFrame(Protocol::CMD_ERROR, {fault.errorCode});
}

// Acts on the request and gives the normal answer.
Bytes act(ModuleState& state, const Request& request) {
    // A missing or wrongly sized argument counts as 0, so CMD_SET_TARE without data tares at the
    // present gross weight and CMD_SET_CAL without data enters adjustment.
    const std::int32_t argument = request.argument().value_or(0);
    switch (request.command) {
    case Protocol::CMD_GET_TARVO: return tarvoAnswer(state);
    case Protocol::CMD_GET_SCALE_PAR: return scaleParAnswer(state.texts);
    case Protocol::CMD_SET_ZERO:
        state.zeroPoint = state.load;
        state.tare = 0;
        return Protocol::buildFrame(Protocol::CMD_ACK_SET_ZERO);
    case Protocol::CMD_SET_TARE:
        if (argument != 0) {
            state.tare = argument;
        } else {
            if (!state.stable)
                return Protocol::buildFrame(Protocol::CMD_NACK_SET_TARE);
            // A gross weight of 0 makes the tare 0, which is how a zero argument drops the tare.
            state.tare = state.load - state.zeroPoint;
        }
        return Protocol::buildFrame(Protocol::CMD_ACK_SET_TARE);
    case Protocol::CMD_SET_CAL:
        state.adjustment = argument != -1;
        // CMD_SET_CAL and CMD_SET_CAL_P are acknowledged with the same command as CMD_SET_ZERO.
        return Protocol::buildFrame(Protocol::CMD_ACK_SET_ZERO);
    case Protocol::CMD_SET_CAL_P: return Protocol::buildFrame(Protocol::CMD_ACK_SET_ZERO);
    default: return Protocol::buildFrame(Protocol::CMD_ERROR, {0x01});
    }
}

} // namespace

std::optional<std::int32_t> Request::argument() const {
    if (data.size() != 4)
        return std::nullopt;
    // Little-endian and signed: FF FF FF FF gives -1, E8 03 00 00 gives 1000.
    const std::uint32_t bits = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                               static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    return static_cast<std::int32_t>(bits);
}

std::int32_t ModuleState::reportedWeight() const {
    return load - zeroPoint - tare;
}

void ModuleState::resetState() {
    zeroPoint = 0;
    tare = 0;
    adjustment = false;
}

std::optional<Request> takeRequest(Bytes& received) {
    for (;;) {
        // When no header is found, search returns end and every received byte is erased.
        const auto start = std::search(received.begin(), received.end(), std::begin(header), std::end(header));
        received.erase(received.begin(), start);
        if (received.size() < 5)
            return std::nullopt;
        // len is little-endian and counts the command plus data, so the frame is len + 7 bytes:
        // CMD_GET_TARVO with no data has len 1 and takes 8.
        const std::size_t len = static_cast<std::size_t>(received[3]) | static_cast<std::size_t>(received[4]) << 8;
        if (len == 0 || len > longest_request) {
            // Dropping only the first byte breaks this header, so the next search finds a header
            // further on instead of the same one.
            received.erase(received.begin());
            continue;
        }
        const std::size_t total = len + 7;
        // The frame is not complete yet; its bytes stay for the next call.
        if (received.size() < total)
            return std::nullopt;
        Bytes frame(received.begin(), received.begin() + static_cast<long>(total));
        if (!passesCheck(frame)) {
            received.erase(received.begin());
            continue;
        }
        received.erase(received.begin(), received.begin() + static_cast<long>(total));

        Request request;
        request.command = frame[5];
        // The data lie between the command byte at index 5 and the two CRC bytes.
        request.data.assign(frame.begin() + 6, frame.end() - 2);
        request.frame = std::move(frame);
        return request;
    }
}

Reaction react(ModuleState& state, const Request& request) {
    Reaction result;
    FaultSpec& inForce = state.fault;
    const bool affected = inForce.kind != Fault::None && (inForce.command < 0 || inForce.command == request.command);
    if (affected) {
        result.kind = inForce.kind;
        result.fault = inForce;
        // A count of 2 affects two answers: 2 becomes 1, then 0, and the fault is reset to a
        // default FaultSpec, whose kind is None. A count of -1 is never decremented.
        if (inForce.count > 0 && --inForce.count == 0)
            inForce = FaultSpec{};
    }
    switch (result.kind) {
    case Fault::Silence:
    case Fault::Trickle: break; // the module did not take the request in
    case Fault::Error: result.answer = errorAnswer(result.fault); break;
    case Fault::BadCrc:
        result.answer = result.fault.asError ? errorAnswer(result.fault) : act(state, request);
        // The low CRC byte is the second to last, where passesCheck reads it.
        result.answer[result.answer.size() - 2] ^= 0xFF;
        break;
    case Fault::ExtraBytes:
        result.answer = result.fault.asError ? errorAnswer(result.fault) : act(state, request);
        result.answer.insert(result.answer.end(), result.fault.extra.begin(), result.fault.extra.end());
        break;
    case Fault::Chunked: result.answer = result.fault.asError ? errorAnswer(result.fault) : act(state, request); break;
    case Fault::None: result.answer = act(state, request); break;
    }
    return result;
}

unsigned char trickleByte(const Bytes& sent) {
    // Treats the bytes as one frame from their start: if appending 0xFF would let them pass, 0xFE
    // is sent instead.
    Bytes probe = sent;
    probe.push_back(0xFF);
    return passesCheck(probe) ? 0xFE : 0xFF;
}

} // namespace scalesim
