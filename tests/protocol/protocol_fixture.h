// Shared pieces of the protocol tests: answer frames built byte by byte, and a fixture that
// captures the log and starts from a known number base on std::clog.
#pragma once

#include "frames.h"
#include "log_capture.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace prototest {

using Bytes = std::vector<unsigned char>;

inline Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// header F8 55 CE, len (1 + data size unless given), command, data, crc.
inline Bytes answerFrame(unsigned char command, const Bytes& data, int len = -1) {
    return testsupport::frame(command, data, len);
}

// A reading in which every field differs from what any interpreter writes, so that a test can
// tell the fields that were written from those left alone.
inline ScalesParameters sentinelReading() {
    ScalesParameters r;
    r.connection = false;
    r.condition = false;
    r.error = true;
    r.weight = 123456;
    r.weight_stable = false;
    r.weight_overmax = true;
    r.weight_net = false;
    r.weight_zero = true;
    return r;
}

inline bool sameReading(const ScalesParameters& a, const ScalesParameters& b) {
    return a.connection == b.connection && a.condition == b.condition && a.error == b.error && a.weight == b.weight &&
           a.weight_stable == b.weight_stable && a.weight_overmax == b.weight_overmax && a.weight_net == b.weight_net &&
           a.weight_zero == b.weight_zero;
}

inline std::string describe(const ScalesParameters& r) {
    return "{connection " + std::to_string(r.connection) + ", condition " + std::to_string(r.condition) + ", error " +
           std::to_string(r.error) + ", weight " + std::to_string(r.weight) + ", stable " +
           std::to_string(r.weight_stable) + ", overmax " + std::to_string(r.weight_overmax) + ", net " +
           std::to_string(r.weight_net) + ", zero " + std::to_string(r.weight_zero) + "}";
}

inline AckScaleParameters filledParameters() {
    AckScaleParameters p;
    p.is_error = true;
    p.is_over_weight = true;
    p.P_Max = "old max";
    p.P_Min = "old min";
    p.P_e = "old e";
    p.P_T = "old T";
    p.Fix = "old fix";
    p.Calcode = "old code";
    p.PO_Ver = "old ver";
    p.PO_Summ = "old summ";
    return p;
}

inline std::vector<std::string> texts(const AckScaleParameters& p) {
    return {p.P_Max, p.P_Min, p.P_e, p.P_T, p.Fix, p.Calcode, p.PO_Ver, p.PO_Summ};
}

// A statement of the kind any other part of the scale link makes: it writes 12 in whatever base
// std::clog has, and so shows which base the previous statements left in force.
inline void logTwelve() {
    SCALE_LOG << 12 << std::endl;
}

class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink = testsupport::captureLog();
        std::clog << std::dec;
    }

    std::vector<std::string> lines() const { return sink->messages(); }
    void clearLines() { sink->clear(); }

    std::shared_ptr<testsupport::RecordingSink> sink;
};

} // namespace prototest
