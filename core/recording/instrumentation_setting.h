// The text of the environment setting QIVO_INSTRUMENT_CODE: which operations of a
// recording are instrumented.
//
//   "0"                 off
//   "1"                 every operation
//   "start,end,step"    operations start, start + step, ... up to end; each field a run of
//                       digits with optional blanks (spaces, tabs) around it. Fields may be
//                       left out from the right or left empty (start 0, end unlimited,
//                       step 1), and one comma may follow the last field.
// Anything else is invalid, as are a step of 0, an end below the start and numbers
// beyond 2^64 - 1.
#pragma once

#include <cstdint>

namespace qivo {

struct InstrumentationSetting {
    bool valid = false;
    bool on = false;
    uint64_t start = 0;
    uint64_t end = ~uint64_t(0);
    uint64_t step = 1;

    bool defaultRange() const { return start == 0 && end == ~uint64_t(0) && step == 1; }
};

InstrumentationSetting parseInstrumentationSetting(const char* text);

}  // namespace qivo
