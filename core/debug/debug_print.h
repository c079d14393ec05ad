// Prints of recorded variables. A print point files the variable under the next debug id
// of the thread's debug state and writes a line with its recording-time value; for a
// variable that the kernels compute or differentiate it is also recorded as a call that
// the forward kernel makes with the values (a line with the variable's value in the
// chosen lane) and the adjoint kernel with the adjoints (a line with its adjoint).
#pragma once

#include <cstdint>

#include "external_function.h"

namespace qivo {

class DebugPrintExtFuncWrapper : public ConstStateExtFunc {
public:
    // The print point of the active double at `value` (recording-time value recValue):
    // makes a random variable part of the forward kernel and a diff variable carry its
    // adjoint, so that the kernels' calls see them; writes the recording line while
    // printing is on; files the print and takes the next debug id; stops with a trap when
    // that id is the one chosen for a stop.
    DebugPrintExtFuncWrapper(const double* value, double recValue, const char* varName, const char* fileName,
                             int32_t line, const char* label, int32_t argNo, int32_t opNumber);

    // Kernel-time work, on the debug state of the thread that runs the kernel, for
    // vector slots of `Lanes` lanes.
    template <int Lanes>
    void forward(double* values) const;
    template <int Lanes>
    void reverse(double* values, double* adjoints) const;

    static constexpr uint64_t kNoId = ~uint64_t(0);  // a print without id files nothing

    bool isRandom;
    bool isDiff;
    bool isScalar;      // one double for every lane, at varIndex
    uint64_t varIndex;  // work-array slot, 0 unless random or diff
    double recValue;
    uint64_t debugId;
    const char* varName;
    const char* fileName;
    int64_t lineNo;
    const char* label;  // operation name, or "QIVO_PRINT"
    int32_t argNo;      // operand position, 0 for a print of the caller's choice
    int32_t opNumber;
};

extern template void DebugPrintExtFuncWrapper::forward<4>(double*) const;
extern template void DebugPrintExtFuncWrapper::forward<8>(double*) const;
extern template void DebugPrintExtFuncWrapper::reverse<4>(double*, double*) const;
extern template void DebugPrintExtFuncWrapper::reverse<8>(double*, double*) const;

}  // namespace qivo
