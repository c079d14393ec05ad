// Composition of debug lines: the forms of numbers and texts that every debug line uses,
// and the hand-over of a whole line to the thread's output.
#pragma once

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

#include "core/debug/debug_state.h"

namespace qivo {

// A line buffer that writes doubles as a stream does with precision 15, neither fixed
// nor scientific notation chosen.
inline std::ostringstream debugLineBuffer() {
    std::ostringstream o;
    o.precision(15);
    return o;
}

// A debug number: right-aligned in ten characters, filled with zeros.
inline void putTenDigits(std::ostream& o, uint64_t n) { o << std::setw(10) << std::setfill('0') << n; }

// A null text is written as nothing.
inline void putText(std::ostream& o, const char* text) {
    if (text) o << text;
}

// The composed line to the thread's output function, when it has an output handle.
inline void writeDebugLine(const DebugState& s, const std::string& line) {
    if (s.outputHandle) s.outputFunction(line.c_str(), s.outputHandle);
}

}  // namespace qivo
