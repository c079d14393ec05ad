// The state of one recording: option slots and the flags derived from them, the
// operation counter with its debug stop, the variable table with work-array slot
// allocation, the constant memory and the error-check streams.
#pragma once

#include <parallel_hashmap/phmap.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/recording/constants.h"
#include "core/recording/lazy_vector.h"
#include "core/recording/passive_locations.h"
#include "core/recording/registries.h"
#include "core/recording/string_cache.h"
#include "core/recording/var_info.h"
#include "flatapi/recording.h"

namespace qivo {

// Called by the bindings when an active value becomes a plain one: (reason code, data).
using ActiveToPassiveHandler = void (*)(int32_t, void*);

inline constexpr std::array<uint64_t, NumCompilerOptions> kDefaultOptions = {
    1, 1, 1, 3, 1048576, 40, 1, 1, 10000000, 1, 1, 0, 0, 0, ~uint64_t(0), 0, ~uint64_t(0), 0, ~uint64_t(0), 1};

// A table that look-ups or searches read from constant memory: its first entry and its
// number of elements (a search's end mark after them is not counted).
struct ConstTable {
    int32_t offset;
    int32_t count;
};

struct QIVOState {
    // A vector slot being handed out lane by lane to scalar variables.
    struct ScalarChunk {
        uint8_t fresh = 0;     // the slot came from the bump pointer
        uint64_t base = 0;     // double index of lane 0
        int32_t nextLane = 0;  // 0: no chunk open
    };

    QIVOState();
    QIVOState(const QIVOState&) = delete;
    QIVOState& operator=(const QIVOState&) = delete;

    // Number of a new operation. At the operation number chosen for a debug stop this
    // writes a message and raises SIGTRAP for a debugger.
    uint64_t nextOpCounter() {
        ++opNumber;
        // One test: no stop (-1) is never a number, which count up from 1.
        if (uint64_t(debugStopOp) == opNumber) [[unlikely]] debugStop();
        return opNumber;
    }

    // Whether the operation about to be numbered is instrumented.
    bool instrumentCurrentOp() const {
        if (!instrumentOn) return false;
        const uint64_t k = opNumber + 1;
        return instrumentStart <= k && k <= instrumentEnd && (k - instrumentStart) % instrumentStep == 0;
    }

    // The variable's work-array slot, assigned from the free lists or the bump pointer
    // when it has none.
    uint64_t varAddress(VarInfo& v) {
        if (v.address) return v.address;
        assignSlot(v);
        return v.address;
    }
    // The vector slot that holds v's value: a scalar's is the one its double is packed in.
    uint64_t vectorSlot(VarInfo& v) {
        const uint64_t a = varAddress(v);
        return v.isScalar ? a >> slotShift : a;
    }
    // A new slot for v, ignoring any it had: freed slots first (last freed, first reused),
    // scalars packed `width` to a vector slot. Inlined for the common case, a vector
    // variable taking a freed slot, which nearly every recorded operation makes.
    void assignSlot(VarInfo& v) {
        if (v.isScalar || freeSlots.empty()) [[unlikely]] return assignSlotStepwise(v);
        v.address = takeFreeSlot() >> slotShift;
        v.freshAddress = 0;
    }
    // Slots at the bump pointer, never used before in this recording.
    void assignFreshSlot(VarInfo& v);

    // The functions that the intermediate-representation mode cannot serve say so, then
    // carry on as usual.
    void reportUseIR(const char* function) const {
        if (useIR) std::printf("Experimental API Error: Cannot use %s with UseIR=true\n", function);
    }

    uint8_t assignMask = 1;  // plain value of the bool variable of the branch mask
    uint8_t maskActive = 0;
    Constants constants;
    // Tables placed in constant memory by this recording, in order of placement, and
    // their positions in that list by a hash of their count and entries.
    std::vector<ConstTable> constTables;
    phmap::flat_hash_map<uint64_t, std::vector<uint32_t>> constTablesByHash;
    uint8_t patchStackOps = 0;
    uint8_t assignByRegMove = 0;
    uint8_t compressInThreads = 0;
    uint8_t stopOnActiveToPassive = 0;
    uint8_t instrumentOn = 0;
    uint64_t instrumentStart = 0;
    uint64_t instrumentEnd = ~uint64_t(0);
    uint64_t instrumentStep = 1;
    ActiveToPassiveHandler customA2PHandler = nullptr;
    void* customA2PData = nullptr;
    uint8_t useIR = 0;
    std::array<uint64_t, NumCompilerOptions> options = kDefaultOptions;
    std::array<uint64_t, 7> varStats{};
    int64_t debugStopOp = -1;
    uint64_t opNumber = 0;
    uint64_t checkpointOp = 0;
    uint64_t stackCount = 0;
    uint64_t maxStackCount = 0;
    void* topKernelBlock = nullptr;
    void* currentKernelBlock = nullptr;

    LazyVector<VarInfo> vars;
    // Work-array slot allocation, all positions counted in doubles.
    std::vector<uint64_t> freeSlots;  // freed vector slots, as double indices
    uint64_t nextFreeAddress = 0;     // bump pointer
    std::vector<uint64_t> freeScalarSlots;
    ScalarChunk scalarChunk;
    ScalarChunk contiguousScalarChunk;  // for fresh scalars; its fresh flag is not used
    int32_t width = 0;                  // lanes per vector: 4 or 8
    uint8_t slotShift = 0;              // log2 of width

    uint64_t startOp = 0;  // first operation number of the recording
    uint64_t serial = 0;   // tells this recording apart from every other one of the process

    // Error checks: the check records, the interned texts, the context records and the
    // ids of the open contexts, innermost last.
    LazyVector<unsigned char> errorChecks;
    qivocore::StringCache stringCache;
    uint64_t errorCheckCount = 0;
    LazyVector<unsigned char> errorContexts;
    std::vector<uint64_t> contextStack;
    uint8_t checksPassed = 1;  // plain value of the bool variable of all checks
    uint64_t checksPassedSlot = 0;

    // Named marks (empty again after finalisation) and the places where active values
    // became plain numbers.
    VarRegistry inputRegistry;
    VarRegistry diffRegistry;
    VarRegistry outputRegistry;
    PassiveLocations passiveLocations;
    uint64_t randomInputCount = 0;

private:
    [[gnu::cold]] void debugStop() const;
    // assignSlot for a scalar, or when no vector slot is free.
    void assignSlotStepwise(VarInfo& v);
    // The last freed vector slot, as a double index, taken off the list.
    uint64_t takeFreeSlot() {
        const uint64_t d = freeSlots.back();
        freeSlots.pop_back();
        return d;
    }
    // Double index of a vector slot that was never used.
    uint64_t bumpVectorSlot() {
        const uint64_t d = nextFreeAddress;
        nextFreeAddress += uint64_t(width);
        return d;
    }
    // Next lane of an open chunk; the chunk closes after its last lane.
    uint64_t takeLane(ScalarChunk& chunk) {
        const uint64_t d = chunk.base + uint64_t(chunk.nextLane);
        if (++chunk.nextLane == width) chunk.nextLane = 0;
        return d;
    }
};

}  // namespace qivo
