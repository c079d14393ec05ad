// Register allocation of the adjoint kernel: which vector register holds a variable's
// adjoint or its forward value while the adjoint code is written.
//
// The adjoint code is written backwards: what is written later runs earlier. A binding
// therefore lives, at run time, from where its register is released (written last, runs
// first) to where it was first bound (written first, runs last), and every rule here
// follows from that:
// - the load that gives a register its content is written when the register is
//   released, and only when the use written last (which runs first) reads it;
// - a modified register is stored back once, at its first modifying use in writing
//   order (which runs after every modification); the store is left out while no load of
//   the slot has been written yet (nothing that runs later reads it) and the variable
//   allows patching;
// - values kept in the stack area by the forward kernel are loaded from there at the
//   point where the forward kernel stored them, and adjoints start at zero where the
//   variable dies or the recording ends, which is where their run-time life begins.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/codegen/address_tracker.h"
#include "core/codegen/register_pool.h"
#include "core/codegen/writer_operations.h"
#include "core/recording/var_info.h"

namespace qivo {

struct QIVOState;

// What a binding holds: the `vartype` of the writers' IVar.
template <class T>
inline constexpr int32_t vartypeOf = -1;
template <>
inline constexpr int32_t vartypeOf<VarV> = 0;
template <>
inline constexpr int32_t vartypeOf<VarDV> = kAdjointVarType;
template <>
inline constexpr int32_t vartypeOf<VarB> = 2;
template <>
inline constexpr int32_t vartypeOf<VarI> = 3;

// A register, the variable last bound to it and what of the variable it holds.
struct RevRegInfo {
    uint8_t reg = 0;
    VarInfo* var = nullptr;
    int32_t kind = 0;         // vartype: 0 value, 1 adjoint, 2 bool, 3 integer
    uint64_t constIndex = 0;  // constant-memory entry of a non-random value binding
};

class IReverseCalc {
public:
    explicit IReverseCalc(QIVOState* state) : recState(state) {}
    IReverseCalc(const IReverseCalc&) = delete;
    IReverseCalc& operator=(const IReverseCalc&) = delete;

    // Every register free, for the writer's lane count (the writer is configured).
    void initRegisters();
    // No loop: the tracker forgets its iterations and no iteration is open.
    void resetLoop();

    // The register holding v in T's kind (VarDV: the adjoint, VarV/VarB/VarI: the
    // value), bound now if there is none. Read: the instruction about to be written reads
    // the register; Write: it modifies it. o1 in U1's kind and o2 in U2's kind, the other
    // operands of the instruction, keep their registers. Callers request every operand
    // of one instruction before writing it.
    template <bool Read, bool Write, class T, class U1, class U2>
    signed char reg(VarInfo& v, VarInfo& o1, VarInfo& o2) {
        static_assert(vartypeOf<T> >= 0 && vartypeOf<U1> >= 0 && vartypeOf<U2> >= 0, "a view type");
        return static_cast<signed char>(bind<Read, Write, vartypeOf<T>>(v, o1, vartypeOf<U1>, o2, vartypeOf<U2>));
    }

    // Keeps the n most recently used registers bound and releases the others, writing
    // their loads: before a call that clobbers vector registers, and with 0 at block
    // changes, flushes, external functions and loop pulses.
    void loadRegisters(uint64_t n);
    // Releases register r, writing its load when emitLoad; with toPool it returns to the
    // free set (an eviction keeps it for the new binding).
    void freeRegister(int r, bool toPool, bool emitLoad);
    // Writes the store of register r to v's slot in T's array.
    template <class T>
    void saveValue(int r, VarInfo& v) {
        storeBack<vartypeOf<T>>(r, v);
    }

    // The adjoint half of the stack-area hand-over, at the recording point of the forward
    // stack save and before the caller advances `stackCount`: v's value is loaded from
    // stack slot `stackCount` and, if the adjoint code reads the slot, written back to it.
    template <class T>
    void loadFromStackIfNeeded(VarInfo& v) {
        static_assert(vartypeOf<T> >= 0 && vartypeOf<T> != kAdjointVarType, "a value view");
        // Most variables end without a pending hand-over: decided here, without a call.
        if (v.pendingStackSave && v.isRandom) stackLoad<vartypeOf<T>>(v);
    }
    // The reload of that hand-over without its patch: v's value, random or not, is
    // loaded from stack slot `stackCount` into a register released at once. An in-place
    // operation uses it for the old value of its destination.
    template <class T>
    void reloadFromStack(VarInfo& v) {
        static_assert(vartypeOf<T> >= 0 && vartypeOf<T> != kAdjointVarType, "a value view");
        stackReload<vartypeOf<T>>(v);
    }
    // Whether a binding that modifies v's value register stores it back to v's slot (a
    // stack reload's does): the adjoint kernel then writes values of v into that slot.
    static bool writesValueBack(VarInfo& v) { return storeNeeded<false>(v); }
    // dst takes over src's adjoint register without code, after binding it for
    // accumulation (which settles its write-back to src's slot): from this point back,
    // the two adjoints are one accumulator. Assignment by move uses it.
    void handOverAdjoint(VarInfo& dst, VarInfo& src);
    // Writes the zeroing of v's adjoint where its run-time life begins (v dies, or the
    // recording ends), when v is diff and its adjoint is not left to the caller.
    void zeroInit(VarInfo& v) {
        // Most variables that end carry no adjoint: decided here, without a call.
        if (v.isDiff && !v.skipZeroInit) zeroInitDiff(v);
    }

    // The adjoint of result = element of an array selected by the lanes of index (entries
    // offset … offset + size − 1 of cmem hold the elements' positions, slot × lanes):
    // result's adjoint is added into the selected element's adjoint lane by lane. Every
    // register bound to an element's adjoint is released first, its load written: written
    // backwards, the loads run after the scatter-add and so see its sums.
    void addAssignByIndx(const std::vector<uint64_t>& cmem, uint64_t offset, int size, VarInfo& index,
                         VarInfo& result);

    // Start of a loop iteration with loop value `value`: every register released, and
    // from the second pulse on r14 set to the previous iteration's value, which the
    // previous iteration's adjoint code (running next) reads.
    void loopPulse(uint64_t value);

    // The variable table moved from oldBase to newBase with the same indices.
    void rebaseVars(const VarInfo* oldBase, VarInfo* newBase);
    // Both variables' registers follow an exchange of their records in the table.
    void exchangeVars(VarInfo& a, VarInfo& b) { exchangeBindings(regTable_, &a, &b); }

    // Inspection.
    bool storeArranged(int r) const { return (storeArranged_ >> r) & 1; }
    bool needsLoad(int r) const { return (needsLoad_ >> r) & 1; }
    const RevRegInfo& regInfo(int r) const { return regTable_[r]; }
    const RegisterPool& pool() const { return pool_; }

    Processor<false> writer;     // the adjoint kernel's code writer
    uint8_t loopOpen = 0;        // a loop pulse was recorded in the current stage
    int64_t loopValue = 0;       // loop value of the latest pulse
    AddressTracker addrTracker;  // linear slots of recorded loops
    QIVOState* recState;         // the recording this allocator serves

private:
    static uint32_t bit(int r) { return uint32_t(1) << r; }
    // The fields of v that belong to a binding of an adjoint (Adjoint) or of a value.
    template <bool Adjoint>
    static uint8_t& regField(VarInfo& v) {
        return Adjoint ? v.revAdjReg : v.revValueReg;
    }
    template <bool Adjoint>
    static uint8_t& notLoaded(VarInfo& v) {
        return Adjoint ? v.adjNotLoaded : v.valueNotLoaded;
    }
    // A modifying binding's write-back is left out while nothing that runs later reads the slot.
    template <bool Adjoint>
    static bool storeNeeded(VarInfo& v) {
        return !(v.allowPatch && notLoaded<Adjoint>(v));
    }
    // Read and Write as for reg, Kind the binding's kind; one function per combination,
    // its flag and field choices folded. Without Keep the caller ends the binding at once
    // (endAtOnce) after one instruction, and the register is back in the free set on
    // return: taking it, or moving it to the front, only to give it back would leave the
    // same ranks.
    template <bool Read, bool Write, int32_t Kind, bool Keep = true>
    int bind(VarInfo& v, const VarInfo& o1, int32_t kind1, const VarInfo& o2, int32_t kind2);
    // bind's write-back of r, bound to v, at its first modifying use. Returns r.
    template <int32_t Kind>
    [[gnu::noinline]] int arrangeStore(int r, VarInfo& v);
    // bind for v without a register in Kind.
    template <bool Read, bool Write, int32_t Kind, bool Keep>
    [[gnu::noinline]] int bindNew(VarInfo& v, const VarInfo& o1, int32_t kind1, const VarInfo& o2, int32_t kind2);
    bool holds(int r, const VarInfo& v, int32_t kind) const {
        return regTable_[r].var == &v && regTable_[r].kind == kind;
    }
    // Release of register r shared by loadRegisters, freeRegister and eviction: its load
    // written when Load, and back to the free set when toPool.
    template <bool Load>
    void release(int r, bool toPool);
    // The end of a binding of v's adjoint (Adjoint) or value made without Keep.
    template <bool Adjoint>
    static void endAtOnce(VarInfo& v);
    // release's steps for a binding of an adjoint (Adjoint) or of a value, beside the
    // return to the free set: a call of their own, or inline.
    template <bool Adjoint, bool Load>
    void releaseAs(int r);
    template <bool Adjoint, bool Load>
    void releaseInline(int r);
    // Writes the load of `slot` (adjoint array when Adjoint, else values array; scalar:
    // one double) into register r and records it as v's last load; v is bound to r.
    template <bool Adjoint>
    void writeLoad(int r, VarInfo& v, uint64_t slot, bool scalar);
    // The index forms of a load and a store of an adjoint (Adjoint) or a value, written
    // inside recorded loops only: calls of their own, so that the common path stays small.
    template <bool Adjoint>
    [[gnu::noinline]] void writeIndexedLoad(int r, int64_t k1, int64_t base, bool scalar);
    template <bool Adjoint>
    [[gnu::noinline]] void writeIndexedStore(int r, int64_t k1, int64_t base, bool scalar);
    template <int32_t Kind>
    void storeBack(int r, VarInfo& v);
    // storeBack's code, for the new-binding path without a call.
    template <int32_t Kind>
    void writeStore(int r, VarInfo& v);
    template <int32_t Kind>
    void stackLoad(VarInfo& v);
    template <int32_t Kind>
    void stackReload(VarInfo& v);
    void zeroInitDiff(VarInfo& v);
    // The tracker's answer for a slot: true when the access takes the index form (k1 and
    // base are read only then). Outside loops nothing is written to them, so that the
    // common path keeps them out of memory. Always inline: the bindings that copy a
    // release's steps would otherwise call it.
    [[gnu::always_inline]] bool indexedForm(uint64_t slot, int64_t& k1, int64_t& base) {
        return addrTracker.active() && addrTracker.lookUpLinear(int64_t(slot), k1, base) && k1 != 0;
    }

    uint32_t storeArranged_ = 0;  // bit r: the binding modifies r and its write-back is settled
    uint32_t needsLoad_ = 0;      // bit r: the use of r written last reads it
    RegisterPool pool_;
    std::array<RevRegInfo, 32> regTable_{};
};

// In the header, so that a use of a bound register, the most frequent request, takes no
// call at all.
template <bool Read, bool Write, int32_t Kind, bool Keep>
inline int IReverseCalc::bind(VarInfo& v, const VarInfo& o1, int32_t kind1, const VarInfo& o2, int32_t kind2) {
    constexpr bool adjoint = Kind == kAdjointVarType;
    const int r = regField<adjoint>(v);
    // A new binding and a first write-back are calls of their own (tail calls), so that
    // the frequent use of a bound register saves and restores no registers.
    if (!r) return bindNew<Read, Write, Kind, Keep>(v, o1, kind1, o2, kind2);
    // Without Keep the register is back in the free set, whose flags are set anew when
    // it is next taken.
    if constexpr (Keep) {
        pool_.touch(r);
        needsLoad_ = Read ? needsLoad_ | bit(r) : needsLoad_ & ~bit(r);
    } else {
        pool_.release(r);
    }
    if (Write && !storeArranged(r)) {
        // The write-back is settled here; only a store that is needed takes the call.
        if constexpr (Keep) storeArranged_ |= bit(r);
        if (storeNeeded<adjoint>(v)) return arrangeStore<Kind>(r, v);
    }
    return r;
}

}  // namespace qivo
