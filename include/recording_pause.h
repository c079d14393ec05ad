// Scopes around user code that a recording calls, in which the recording cannot be
// stopped. In a pause the calling thread's recording is suspended: user code called while a
// recording is in progress (a Python function, a plain solve) computes with plain values
// and records nothing. The flag comes back on every exit of the scope, an exception's
// included, so a failure in that code never leaves the recording silently switched off.
// A solve being recorded runs its user function inside it: a stop there would compile the
// recording without the solve, whose result would then reach the caller as a plain number.
#pragma once

#include "flatapi/recording.h"

namespace qivo {

// Pauses open on this thread: a recording started inside one would reset the recording
// that the pause suspends.
inline thread_local int recordingPauses = 0;

class RecordingPause {
public:
    RecordingPause() : paused_(QIVO_idouble_is_recording != 0) {
        if (paused_) {
            CQIV_SwitchRecordingFlag(false);
            ++recordingPauses;
        }
    }
    ~RecordingPause() {
        if (paused_) {
            --recordingPauses;
            CQIV_SwitchRecordingFlag(true);
        }
    }
    RecordingPause(const RecordingPause&) = delete;
    RecordingPause& operator=(const RecordingPause&) = delete;

private:
    bool paused_;
};

// Solves being recorded on this thread.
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
