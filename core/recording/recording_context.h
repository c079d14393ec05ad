// The recording of one thread: its state, both kernels' writers and register
// allocators, and the variables bound to the addresses of active values.
//
// A variable is named by its index in the variable table. Indices stay valid for a
// variable's life; references to records do not, since a creation may move the table.
// Callers therefore keep indices across calls that create variables.
#pragma once

#include <parallel_hashmap/phmap.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/codegen/forward_allocator.h"
#include "core/codegen/reverse_allocator.h"
#include "core/recording/address_map.h"
#include "core/recording/recording_state.h"

namespace qivo {

// push_back for the free lists, which grow seldom: the growth stays out of line, so that
// the common path needs no stack frame, and the rest is inlined into every end of a
// variable, where a call would cost as much as the push itself.
template <class T>
[[gnu::noinline, gnu::cold]] void appendGrowing(std::vector<T>& list, T x) {
    list.push_back(x);
}
template <class T>
[[gnu::always_inline]] inline void append(std::vector<T>& list, T x) {
    if (list.size() == list.capacity()) [[unlikely]] return appendGrowing(list, x);
    list.push_back(x);
}

// Allocated 32-byte aligned: the allocators hold 32-byte vector fields.
struct alignas(32) RecordingContext {
    RecordingContext() = default;
    RecordingContext(const RecordingContext&) = delete;
    RecordingContext& operator=(const RecordingContext&) = delete;

    // ---- Variables ---------------------------------------------------------------------
    // Records 0 to 5 are scratch records, never a variable's; variables start at 6.
    static constexpr uint64_t kReservedRecords = 6;

    // Creation forms: <false, false> reuses freed indices and slots; <false, true> puts the
    // variable on a fresh slot at the bump pointer; <true, true> on the caller's `slot`
    // (the other forms ignore it). Throws std::length_error when the table cannot grow.
    // Inlined: every recorded operation creates and ends variables.
    template <bool GivenSlot, bool Fresh>
    uint64_t getNextVarIndex(bool scalar, uint64_t slot) {
        uint64_t i;
        if (freeIndices.empty()) [[unlikely]] {
            i = newRecord();
        } else {
            i = freeIndices.back();
            freeIndices.pop_back();
        }
        VarInfo& v = state.vars[i];
        initNewVar(v, scalar);
        if constexpr (GivenSlot) {
            v.address = slot;
            v.freshAddress = 1;
        } else if constexpr (Fresh) {
            state.assignFreshSlot(v);
        } else {
            state.assignSlot(v);
        }
        return i;
    }

    // The variable bound to the address of an active double (also used for integers:
    // the 8 bytes are copied unchanged) or bool, its value refreshed from the object. An
    // unbound address gets a new passive variable, created as getNextVarIndex<GivenSlot,
    // Fresh>. With Fresh, a bound variable whose slot was reused moves to a fresh slot.
    template <class T, bool GivenSlot, bool Fresh>
    VarInfo& getVar(const T* address, bool scalar, uint64_t slot) {
        return state.vars[binding<T, GivenSlot, Fresh>(address, scalar, slot).first->second];
    }

    using AddressEntry = AddressMap::iterator;
    // getVar's lookup, giving the address's entry in the address map and whether it was
    // made now. The entry stays valid until the next address is bound. Inlined: nearly
    // every flat-API call makes lookups, whose entries then stay in registers.
    template <class T, bool GivenSlot, bool Fresh>
    [[gnu::always_inline]] std::pair<AddressEntry, bool> binding(const T* address, bool scalar, uint64_t slot) {
        static_assert(sizeof(T) == 8 || sizeof(T) == 1, "active doubles, integers and bools");
        static_assert(!GivenSlot || Fresh, "a caller's slot counts as fresh");
        auto found = addressMap.find(address);
        const bool made = found == addressMap.end();
        if (!made) {
            if constexpr (Fresh) {
                VarInfo& v = state.vars[found->second];
                if (!v.freshAddress) {
                    freeVarAddress(v);
                    state.assignFreshSlot(v);
                }
            }
        } else [[unlikely]] {
            found = bindNew<GivenSlot, Fresh>(address, scalar, slot);
        }
        // A bool fills only the first byte of the value.
        std::memcpy(&state.vars[found->second].value, address, sizeof(T));
        return {found, made};
    }

    // binding's rarer case, out of line so that the look-ups keep their registers: the
    // unbound address is bound to a new variable.
    template <bool GivenSlot, bool Fresh>
    [[gnu::noinline]] AddressEntry bindNew(const void* address, bool scalar, uint64_t slot) {
        return addressMap.emplace(address, getNextVarIndex<GivenSlot, Fresh>(scalar, slot)).first;
    }

    // Lookup only: the bound variable, or record 0 when the address is not bound.
    VarInfo& getVarRO(const void* address) {
        const auto found = addressMap.find(address);
        return state.vars[found == addressMap.end() ? 0 : found->second];
    }

    // A new passive variable (getNextVarIndex<false, false>) holding the double at
    // `value` that ends at once (freeVarIndex), nothing else taking an index or a slot in
    // between: when an index and a vector slot are free, it takes the last freed of each
    // and gives them back, so the lists stay as they are and only its record changes, to
    // what the two steps leave. False, changing nothing, when either list is empty.
    bool passNewVar(const double* value) {
        if (freeIndices.empty() || state.freeSlots.empty()) return false;
        VarInfo& v = state.vars[freeIndices.back()];
        initNewVar(v, false);
        std::memcpy(&v.value, value, sizeof(double));
        v.freshAddress = 0;  // a slot from the free list; the end then drops the address
        v.isFreed = 1;
        return true;
    }

    // v, a vector variable owning its slot, ends (freeVarIndex) and a new variable is
    // created at once (getNextVarIndex<false, false>): the creation takes v's index and
    // slot straight back from the free lists, so v's record is renewed on its slot.
    void renewOnOwnSlot(VarInfo& v) {
        const uint64_t slot = v.address;
        initNewVar(v, false);
        v.address = slot;
        v.freshAddress = 0;  // a slot from the free list
    }

    // Resets the record's creation fields, keeping its registers, kind and slot.
    void initVarAttributes(uint64_t index) {
        const uint64_t createdAt = state.nextOpCounter();
        initAttributes(state.vars[index], createdAt, state.patchStackOps);
    }

    // Ends variable i: its index and slot return to the free lists. The address stays
    // bound. Inlined: every variable ends here.
    [[gnu::always_inline]] void freeVarIndex(uint64_t i) {
        VarInfo& v = state.vars[i];
        append(freeIndices, i);
        freeVarAddress(v);
        v.isFreed = 1;
    }
    void freeVarIndex(VarInfo& v) { freeVarIndex(indexOf(v)); }
    // The same for the variable bound to an integer's address, which is unbound.
    template <class T>
    void freeVarIndex(const T* address);
    // Returns the variable's slot to the free lists when it owns one.
    [[gnu::always_inline]] void freeVarAddress(VarInfo& v) {
        if (!v.ownsAddress || !v.address) return;
        if (v.isScalar) append(state.freeScalarSlots, v.address);
        else append(state.freeSlots, v.address << state.slotShift);
        v.address = 0;
    }
    // The value of v was written before the latest checkpoint (there is one), so a re-run
    // of the current stage finds it only in v's slot as the checkpoint saved it. An
    // input's value is written by the caller before the run, whenever it was marked.
    bool crossesCheckpoint(const VarInfo& v) const {
        return !checkpointVars.empty() && (v.createdAt < state.checkpointOp || v.isInput);
    }
    // v's slot joins the current checkpoint list, once per list: the stage after the
    // checkpoint reads there a value from before it, which every re-run of the stage must
    // find again, whatever the kernels wrote to the slot since.
    void saveForCheckpoint(VarInfo& v);
    // The output v is about to be updated in place: its slot joins updatedOutputSlots.
    void keepFinalValue(VarInfo& v);
    // Exchanges the records of indices i and j. Whatever names a variable by its record
    // follows the contents (the allocators' registers, the registries); address bindings
    // stay with the indices.
    void exchangeVariables(uint64_t i, uint64_t j);

    // First of `count` contiguous slots at the bump pointer (scalars: first double index,
    // the count rounded up to whole vector slots).
    uint64_t reserveContinuousAddressSpace(bool scalar, uint64_t count);

    uint64_t indexOf(const VarInfo& v) const { return uint64_t(&v - state.vars.data()); }

    // ---- Code blocks -------------------------------------------------------------------
    // Bytes each current block keeps free for the next recorded operation.
    static constexpr std::size_t kCodeBlockReserve = 5000;

    // Called by every recorder before it writes code: when either kernel's current block
    // is short of the reserve, both kernels flush their registers and switch to a new
    // pair of blocks, so block i of the adjoint kernel always mirrors block i of the
    // forward kernel.
    void checkCodeBlocks() {
        if (!codeBlocksHaveRoom()) [[unlikely]] switchCodeBlocks();
    }
    // Both current blocks keep the reserve: checkCodeBlocks would not switch.
    bool codeBlocksHaveRoom() const {
        return forwardCalc.writer.bytesLeft() >= kCodeBlockReserve &&
               reverseCalc.writer.bytesLeft() >= kCodeBlockReserve;
    }
    // Both allocators give up every register at the current point; no patch reaches back
    // across it.
    void codeFlush();
    // A flush, then a new pair of blocks; the forward block starts by setting the loop
    // index registers, so that indexed accesses of a loop pulsed before it find them.
    [[gnu::cold]] void switchCodeBlocks();
    // Writes a pending stack save of v now: the forward kernel stores v's value in the next
    // stack slot and the adjoint kernel reloads it from there.
    void SaveLoadToStack(VarInfo& v);

    // Index of a new record, zero-filled, growing the table when needed.
    uint64_t newRecord();
    // LazyVector::reserve of the table (0 success, 1 failure); when the table moves, the
    // allocators' bindings follow it (varTableMoved).
    int reserveVars(uint64_t count);
    // The table moved to another mapping; everything pointing into it follows.
    void varTableMoved(const VarInfo* oldBase, VarInfo* newBase);

    QIVOState state;  // first, so the context serves wherever a QIVOState is expected
    IForwardCalc forwardCalc{&state, this};
    IReverseCalc reverseCalc{&state};
    // Address of an active value's plain value (double, bool or integer) to its index.
    AddressMap addressMap;
    std::vector<uint64_t> freeIndices;  // reused last in, first out
    uint64_t nextVarIndex = 0;          // next index never used
    // Per checkpoint, the code block it opened; per stage, the slots of checkpointed
    // variables, the last list being the current stage's.
    std::vector<int32_t> checkpointBlocks;
    std::vector<std::vector<uint64_t>> checkpointVars;
    // Slots of outputs whose value was updated in place, each once: the adjoint kernel
    // writes an earlier value back into such a slot for the rules that read it, so the
    // kernel set puts the final value back after a reverse run.
    std::vector<uint64_t> updatedOutputSlots;
    // The same slots, for the test whether a slot is among them.
    phmap::flat_hash_set<uint64_t> updatedOutputSlotSet;
    uint64_t stackAtFirstCheckpoint = 0;
    uint8_t firstCheckpoint = 1;
    // Set by CQIV_Init once every table and both writers are set up: before that the
    // recording can neither start nor take code blocks.
    uint8_t initialised = 0;
    // Set by CQIV_StartRecording: from then until finalisation or a failure, CQIV_Init
    // would wipe variables that live objects still name.
    uint8_t started = 0;
    // Set by finalisation, which unmaps the variable table: from then on only the
    // read-back queries act, and every function that touches variables returns at once.
    uint8_t finalised = 0;
    // Set when a flat-API function failed with an exception (the first one's message in
    // `failure`): the recording is incomplete, so nothing records and nothing reads its
    // kernels back any more.
    uint8_t failed = 0;
    std::string failure;

private:
    // Step shared by the creation forms: the record's fields for a new variable.
    void initNewVar(VarInfo& v, bool scalar) {
        // Loads first: the flag stores that follow may alias anything, so a load among
        // them would keep the compiler from merging them.
        const uint64_t createdAt = state.nextOpCounter();
        const uint8_t allowPatch = state.patchStackOps;
        v.isRandom = v.isDiff = 0;
        v.isScalar = scalar;
        v.address = 0;
        // A reused index must not inherit the alias of an input that has ended, nor its
        // array position: both would name another variable's data.
        v.aliasAddress = 0;
        v.fwdReg = v.revValueReg = v.revAdjReg = 0;
        v.arrayOffset = 0;
        initAttributes(v, createdAt, allowPatch);
    }
    // initVarAttributes' stores, in the record's field order and with nothing read in
    // between, so that neighbouring flags merge into wide stores.
    static void initAttributes(VarInfo& v, uint64_t createdAt, uint8_t allowPatch) {
        v.pendingStackSave = 0;
        v.ownsAddress = v.adjNotLoaded = v.valueNotLoaded = 1;
        v.allowPatch = allowPatch;
        v.isArrayElement = 0;
        v.skipZeroInit = v.adjointRequested = v.isOutput = 0;
        v.checkpointed = v.isFreed = v.isUninitialized = 0;
        v.createdAt = createdAt;
        v.fwdSaveOp = v.revValueLoadOp = kNoOp;
        v.revValueLoadCount = 0;
        v.savedAtCheckpoint = 0;
        v.revAdjLoadOp = kNoOp;
        v.revAdjLoadCount = 0;
        v.isInput = 0;
    }
};

// The calling thread's recording, null when it has none. Left alone at thread exit.
extern __thread RecordingContext* currentRecordingContext;

// The thread's recording while it records and its variables exist, else null: the test
// every recorder and every function that touches variables makes first.
inline RecordingContext* recordingContext() {
    RecordingContext* c = currentRecordingContext;
    return c && QIVO_idouble_is_recording && !(c->finalised | c->failed) ? c : nullptr;
}

// The thread's recording while it records, finalised or not: the test of the queries
// through which the kernel object reads a finished recording back.
inline RecordingContext* recordingQueryContext() {
    RecordingContext* c = currentRecordingContext;
    return c && QIVO_idouble_is_recording && !c->failed ? c : nullptr;
}

}  // namespace qivo
