// The scale link's face to the operator station: the Driver singleton finds the port on which the
// weighing module answers, runs one request/response exchange per operation and keeps the last
// weight reading. Thread safe: any thread may call any operation; operations that talk to the
// module are serialised by the transaction lock, and GetScalesParametersStruct never waits for
// the serial line. No exceptions: results are bool or a DeviceStatusType, failures are logged.
#pragma once

#include "protocol.h"
#include "scales_parameters.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

enum DeviceStatusType : std::uint32_t {
    GetGoodAnswer = 0,        // an answer with a valid CRC was parsed and reports no error
    NoPortAnswer = 1,         // no port, or open, write, read, CRC check or parse failed
    AnswerWithError = 2,      // the module answered an error report (code other than 0x08)
    AnswerWithOverWeight = 3, // the module answered error code 0x08: load over the maximum
};

class Driver {
public:
    static Driver& instance();
    virtual ~Driver();

    // Tells the Driver that the station is closing, for the rest of the run: a search in progress
    // stops before its next candidate, and an operation without a proven port fails at once, as
    // with no port (false or NoPortAnswer), instead of starting a search; a proven port still
    // serves every operation. Constructs no Driver. Thread safe.
    static void beginClosing();

    // Whether the calling thread is inside an operation that holds the transaction lock, so that
    // a further operation on this thread would wait for itself: for an exit() that may come from
    // anywhere. Constructs no Driver.
    static bool inOperationOnThisThread();

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    DeviceStatusType GetScalesParameters();
    bool SetZero();
    bool SetTare(std::int32_t tare);
    void GetScalesParametersStruct(ScalesParameters& reading);
    bool SetCal(std::int32_t code);
    bool SetCalP(std::int32_t weight);
    DeviceStatusType GetScaleParCheck(AckScaleParameters& parameters);
    void setCustomPort(const std::string& path);

private:
    Driver();

    bool search_port();
    bool checkPortGetTarvo();
    void resetScaleParameters();
    void setScalesParameters(const ScalesParameters& reading);

    // How far one operation got; each operation turns it into its own result and cache update.
    enum class Outcome {
        NoPort,         // no connection, and the search found none (or closing had begun)
        NotConnected,   // the connection was never proven
        OpenFailed,     // the port could not be opened; nothing is left open
        ExchangeFailed, // send, read or the CRC check of the answer failed
        Rejected,       // the answer's handler refused it
        Accepted,       // the answer's handler took it
    };
    using RequestBuilder = std::function<void(std::vector<unsigned char>&)>;
    using AnswerHandler = std::function<bool(const std::vector<unsigned char>&)>;
    // The course every operation shares: port check (searching when there is no connection and
    // closing has not begun), request, open, send, read, CRC check, answer handling, close. Runs
    // with port_mutex held.
    Outcome exchange(const RequestBuilder& build_request, const AnswerHandler& handle_answer);
    // The two pairs of operations that differ only in their request; each takes port_mutex.
    bool settingCommand(const RequestBuilder& build_request);    // SetZero, SetTare
    bool adjustmentCommand(const RequestBuilder& build_request); // SetCal, SetCalP

    bool high_speed = false; // speed of the next search: false 9600 baud, true 57600 baud
    std::string custom_port; // when set, a search tries this path alone
    // Lock order: port_mutex, then params_mutex; never port_mutex while params_mutex is held.
    std::mutex port_mutex;   // guards the connection, custom_port, high_speed and the line
    std::mutex params_mutex; // guards params_cache only
    ScalesParameters params_cache;
};
