// The per-thread state of the debug and instrumentation interface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "flatapi/debug.h"

namespace qivo {

// Field values are those of a fresh state; QIVODebugInit resets part of them.
struct DebugState {
    FILE* outputHandle = stdout;
    QIVODebugOutputFunction outputFunction = fputs;
    uint64_t debugVarCounter = 0;   // id of the next debug print
    uint64_t totalDebugPrints = 0;  // copy of debugVarCounter after each increment
    int32_t resultCounter = 0;      // next finite-difference result line
    double baseValue = 0.0;         // output of the finite-difference base run
    int32_t baseStored = 0;
    double fdStep = 0.0;
    uint8_t runStopped = 1;  // no finite-difference run is active
    uint8_t printOn = 0;
    double printScaler = 1.0;  // factor of printed and stored adjoints
    const char* resultFile = nullptr;
    const char* resultText = nullptr;
    uint64_t resultLine = 0;
    uint64_t debugPrintAVXIndex = 0;  // printed lane
    int64_t fwdBumpVar = 0;
    int64_t stopRecordingAt = 0;
    double fwdBumpSize = 0.0;
    // Per print, indexed by debug id.
    std::vector<double> recValues;
    std::vector<double> fwdValues;
    std::vector<double> adjValues;
    std::vector<bool> randomFlags;
    std::vector<bool> diffFlags;
    std::vector<const char*> fileNames;
    std::vector<const char*> varNames;
    std::vector<int32_t> lineNums;
    std::vector<double> fwdShifts;
    // Attached to the prints of instrumented operations.
    const char* currentBlockName = nullptr;
    const char* currentFileName = nullptr;
    int32_t currentFileLine = 0;
};

// The calling thread's state, created on first use and freed when the thread ends.
DebugState& debugState();

// Writes entry i of a per-print list, first lengthening it with zeros. An index that no
// list can reach writes nothing: the interface reports no errors and must not throw.
template <class List, class T>
void putEntry(List& list, uint64_t i, T value) {
    if (i >= list.size()) {
        if (i >= list.max_size()) return;
        try {
            list.resize(i + 1);
        } catch (const std::exception&) {
            return;
        }
    }
    list[i] = value;
}

// Entry i of a per-print list, or the list's zero beyond its end.
template <class List>
typename List::value_type entryOrZero(const List& list, uint64_t i) {
    return i < list.size() ? list[i] : typename List::value_type{};
}

}  // namespace qivo
