// A scope in which the calling thread records a solve: the solver's user function runs
// inside it, and a stop there would compile the recording without the solve, whose result
// would then reach the caller as a plain number.
#pragma once

#include "flatapi/recording.h"

namespace qivo {

// Solves being recorded on this thread; a kernel set refuses to stop while there are any.
inline thread_local int solvesInProgress = 0;

class SolveInProgress {
public:
    SolveInProgress() : counted_(QIVO_idouble_is_recording != 0) {
        if (counted_) ++solvesInProgress;
    }
    ~SolveInProgress() {
        if (counted_) --solvesInProgress;
    }
    SolveInProgress(const SolveInProgress&) = delete;
    SolveInProgress& operator=(const SolveInProgress&) = delete;

private:
    bool counted_;
};

}  // namespace qivo
