// Steps of a variable's life shared by the flat-API functions that construct, assign,
// mark and destroy variables.
#pragma once

#include <cstdint>

#include "core/recording/flat_api_guard.h"
#include "core/recording/recording_context.h"

namespace qivo {

// Each step takes the view of the variables it serves (VarV doubles, VarB bools, VarI
// integers): it says how a value is loaded and which kind of adjoint-kernel binding holds
// it.

// The end of variable i in both kernels, without the code-block check: its forward
// register and pending stack save, its adjoint's zeroing (outputs excepted), its adjoint
// registers, then its index and slot return to the free lists.
template <class View = VarV>
void endVariable(RecordingContext& c, uint64_t i);

// dst = src as a new variable, ending the old destination d (0: none); src itself when
// src = d.
template <class View = VarV>
uint64_t assignVariable(RecordingContext& c, uint64_t src, uint64_t d, bool move);

// Moves variable i, keeping its index, to a slot that no other value of the recording
// has held: its value is handed over in the forward kernel, its adjoint, kept in the new
// slot, flows into the past's, and its past (the old slot, its registrations) ends here as
// a variable of its own.
void moveToOwnSlot(RecordingContext& c, uint64_t i);
// The same onto a scalar slot or a vector slot, as `scalar` says: a scalar that takes
// values that differ by lane moves to a vector slot.
void moveToOwnSlot(RecordingContext& c, uint64_t i, bool scalar);

// Checks a slot that a caller places a variable on (a double's index when scalar), moves
// the bump pointer past it and takes it off the free lists: the work array then covers
// it, and no variable made later takes it. The first vector slots are the kernels' own
// and are refused.
void claimCallerSlot(QIVOState& s, bool scalar, uint64_t slot);

// Index i becomes a new passive variable on a slot that no other value has held, with
// the same recording-time value and nothing of the old one's code: the old variable ends
// here in both kernels, as its destructor would end it.
void startAnew(RecordingContext& c, uint64_t i);

// The flags of an output: random is up to the caller; its slot is its own to the end of
// the recording (never freed, its stores never dropped) and its adjoint is seeded by the
// caller.
inline void setOutputFlags(VarInfo& v) {
    v.isOutput = 1;
    v.checkpointed = 1;
    v.ownsAddress = 0;
    v.allowPatch = 0;
}

// Makes v random: an array element or a constant is loaded into a forward register, so
// its value lives in the forward kernel from here on.
template <class View = VarV>
void makeRandom(RecordingContext& c, VarInfo& v);

// A live variable's record; null for indices out of the table and for ended variables.
inline VarInfo* liveVar(RecordingContext& c, uint64_t i) {
    if (i >= c.nextVarIndex) return nullptr;
    VarInfo& v = c.state.vars[i];
    return v.isFreed ? nullptr : &v;
}

// The slot that CQIV_iVarIndex answers: an earlier same-named input's slot, else v's
// own, assigned now when v has lost it.
inline uint64_t slotOf(QIVOState& s, VarInfo& v) { return v.aliasAddress ? v.aliasAddress : s.varAddress(v); }

// The index forms of the flat API that doubles, bools and integers share; `function`
// names the exported function for a failure report.

// A new passive variable whose value `set` writes into its record: no code is read for
// it. 0 outside a recording.
template <class Set>
uint64_t newPassiveVariable(const char* function, Set set) {
    return guarded(function, [&]() -> uint64_t {
        RecordingContext* c = recordingContext();
        if (!c) return 0;
        const uint64_t n = c->getNextVarIndex<false, false>(false, 0);
        set(c->state.vars[n]);
        return n;
    });
}

// Ends variable `index` after the code-block check. Index 0 is no variable; ending a
// variable twice would hand its index out twice, so out-of-table and ended indices are
// passed over.
template <class View = VarV>
void endByIndex(const char* function, uint64_t index);

// oldDestination = source as a new variable; source itself, without a code-block check,
// when the two are one.
template <class View>
uint64_t assignByIndex(const char* function, uint64_t source, uint64_t oldDestination, bool move);

}  // namespace qivo
