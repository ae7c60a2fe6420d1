// Plain records shared by the scale link and the operator station: one weight reading as the
// module sends it, and the texts that the station shows. Copied by value; no locking inside.
#pragma once

#include <cstdint>
#include <string>

// One weight reading. `weight` is the module's signed number, unscaled; the station reads grams.
struct ScalesParameters {
    bool connection = false; // an answer was received and interpreted
    bool condition = false;  // the module reports itself in working order (also in overload)
    bool error = false;      // the answer was an error report
    std::int32_t weight = 0;
    bool weight_stable = false;
    bool weight_overmax = false; // the load is over the maximum (error code 0x08)
    bool weight_net = false;     // a tare is in effect
    bool weight_zero = false;    // the zero indication is on

    inline void clear() { *this = ScalesParameters{}; }
};

// The texts on the weighing screen, kept by the main window and handed to the adjustment window.
struct DisplayParameters {
    std::string parameters;    // the metrological line
    std::string weight_txt;    // unused
    std::string weight_clb;    // reference load of the loaded adjustment step, e.g. "6.000 kg"
    std::string weight_stable; // unused
    std::string weight_zero;   // ">0<" or two blanks
    std::string weight_net;    // "Net" or two blanks
    std::string codeAD;        // the adjustment-code text

    inline void clear() { *this = DisplayParameters{}; }
};
