// Register allocation of the forward kernel: which vector register holds which recorded
// variable while the forward code is written, when a value is loaded (from its slot,
// from constant memory or from the caller's array input) and stored back, and how a
// value that the adjoint kernel reads is put into the stack area.
//
// Allocation is greedy over straight-line code: a variable keeps its register while it
// is used, the least recently used register is evicted when none is free, and nothing
// looks ahead.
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
struct RecordingContext;

// A register and the variable last bound to it. The variable stays named after the
// register is freed (the register dump shows it); the pool alone tells what is in use.
struct FwdRegInfo {
    uint8_t reg = 0;
    VarInfo* var = nullptr;
};

class IForwardCalc {
public:
    IForwardCalc(QIVOState* state, RecordingContext* context) : recState(state), context_(context) {}
    IForwardCalc(const IForwardCalc&) = delete;
    IForwardCalc& operator=(const IForwardCalc&) = delete;

    // Every register free and clean, for the writer's lane count (the writer is configured).
    void initRegisters();
    // No loop: the tracker forgets its iterations and the loop registers count as unset.
    void resetLoop();

    // The register holding v, bound now if v has none. T (VarV, VarB or VarI) selects how
    // a value is loaded; with Load a newly bound register is filled, with Dirty it is
    // marked as holding a value not yet in v's slot. o1 and o2, the other operands of the
    // operation, keep their registers. Callers request sources before the result and
    // hold indices, not references, across anything that creates variables.
    // The bound case is inlined: most requests find v in its register, and the binding of
    // a new one needs a stack frame.
    template <class T, bool Load, bool Dirty>
    [[gnu::always_inline]] signed char reg(VarInfo& v, VarInfo& o1, VarInfo& o2) {
        if (const int bound = v.fwdReg) {
            pool_.touch(bound);
            if constexpr (Dirty) dirty_ |= bit(bound);
            return static_cast<signed char>(bound);
        }
        return bindRegister<T, Load, Dirty>(v, o1, o2);
    }

    // Writes the load of v into register r: a constant from constant memory, an array
    // element through r11, otherwise v's slot. Returns r, so that a binding can end in it.
    template <class T>
    signed char loadValue(int r, VarInfo& v);
    // The forward code is about to read random v from its slot: its last store must stay,
    // and a value from before the latest checkpoint joins the checkpoint for re-runs.
    void readsSlot(VarInfo& v);
    // Writes the load of the constant *p (double, bool, long or an unsigned long read as
    // a lane mask) into register r, adding it to constant memory when new.
    template <class T>
    void assignConst(int r, const T* p);
    // Unbinds register r, storing it first when it is dirty and skipStore is false; with
    // toPool it returns to the free set (an eviction keeps it for the new binding).
    // Inlined: the store, which most frees skip, stays out of line.
    void freeRegister(int r, bool toPool, bool skipStore) {
        VarInfo& v = *regTable_[r].var;
        if (!skipStore && isDirty(r)) storeLeaving(r, v);
        v.fwdReg = 0;
        if (toPool) pool_.release(r);
    }
    // Keeps the n most recently used registers bound and frees the others, dirty ones
    // stored: before a call that clobbers vector registers, and with 0 at block changes.
    void saveRegisters(uint64_t n);
    // Frees every register, in ascending register number.
    void freeLoopRegisters();

    // The end of v's life in the forward kernel: a last store that nothing reads becomes
    // nops, a value the adjoint kernel reads goes to stack slot `stackCount`, and v's
    // register is freed. The caller then advances `stackCount` and clears
    // `pendingStackSave` when the value was pending.
    // Inlined: every variable ends here.
    template <class T>
    [[gnu::always_inline]] void destruct(VarInfo& v) {
        // Nothing reads the last store of a value that is neither kept for the adjoint
        // kernel nor read from its slot later, and that no register holds.
        if (!slotReadLater(v) && !v.pendingStackSave && !v.fwdReg && v.isRandom && writer.isCodeAccessible(v.fwdSaveOp))
            writer.SaveValueToNop(v.fwdSaveOp);
        if (v.pendingStackSave && v.isRandom) patchOrSaveStack<T, true>(v);
        // A dying modified value reaches its slot only when the slot is read later.
        if (const int r = v.fwdReg) freeRegister(r, true, !slotReadLater(v));
    }
    // A pending value of v into stack slot `stackCount`, by turning its last slot store
    // into the stack store while that is allowed and possible, else by a separate store.
    // Dying: v ends right after, so a register it has to be loaded into is not bound.
    template <class T, bool Dying = false>
    void patchOrSaveStack(VarInfo& v);
    // The same before v hands its register over. Always a separate store: v's value is
    // read again right after, from its register or from its slot.
    template <class T>
    void saveValueToStackIfNeeded(VarInfo& v);
    // Writes the store of v (loaded first when not in a register) into stack slot n.
    // Dying: v ends right after, so a register it has to be loaded into is not bound, and
    // its own register is not moved to the front.
    template <class T, bool Dying = false>
    void saveValueStack(VarInfo& v, uint64_t n);
    // dst takes over src's register (src loaded first when it has none) without code.
    // Inlined: every move of an active value comes here.
    template <class T>
    void reAssignRegToNewValue(VarInfo& dst, VarInfo& src) {
        int r = src.fwdReg;
        if (!r) {
            r = reg<T, true, false>(src, src, src);
        } else if (isDirty(r) && ((src.pendingStackSave && src.isRandom) || slotReadLater(src))) {
            // The later stack save of src, or whoever reads src's slot after it, finds the
            // value there: the register leaves src here as it would at src's end.
            storeLeaving(r, src);
        }
        regTable_[r].var = &dst;
        dst.fwdReg = uint8_t(r);
        src.fwdReg = 0;
        dirty_ |= bit(r);
    }
    // Writes an unconditional store of v to its slot; v stays bound.
    void saveToMem(VarInfo& v);

    // v's slot is read after v's register has left it: by a later stage's re-run from a
    // checkpoint or by the caller (a checkpointed value, an output), or by a reader that
    // rules out patching v's stores. Its last store is then never dropped nor redirected,
    // and a modified register leaving v is stored.
    static bool slotReadLater(const VarInfo& v) { return v.checkpointed || !v.allowPatch; }
    // Both variables' registers follow an exchange of their records in the table.
    void exchangeVars(VarInfo& a, VarInfo& b) { exchangeBindings(regTable_, &a, &b); }

    // Table look-ups and search. Entries offset … offset + size − 1 of the constant memory
    // cmem hold, as 64-bit integers, the positions in doubles (slot × lanes) of the
    // elements of an array of active doubles.
    //
    // result = the element selected by the lanes of index: every register holding an
    // element is released first, a modified one stored, since the kernel reads the
    // elements from their slots.
    void lookupByIndx(const std::vector<uint64_t>& cmem, uint64_t offset, int size, VarInfo& index, VarInfo& result);
    // result = the lower-bound position of the lanes of x among the size − 1 sorted values
    // at entry offset of `table` (the constant memory), with scratch records 0 to 3 as its
    // work registers.
    void lowerBound(std::vector<uint64_t>& table, uint64_t offset, int size, VarInfo& x, VarInfo& result);

    // Start of a loop iteration with loop value `value`: every register freed, r14 set.
    void loopPulse(uint64_t value);
    // Writes r14 = current loop value and r13 = running sum: at the start of every code
    // block, and before the first index form that finds them unset.
    void setLoopRegisters();

    // The register table and the given variables on standard output (a processor-state
    // dump): one line per register ever bound, then one per variable not in a register.
    void printRegistersAndVars(const std::vector<const char*>& names, const std::vector<VarInfo*>& vars);

    // The variable table moved from oldBase to newBase with the same indices.
    void rebaseVars(const VarInfo* oldBase, VarInfo* newBase);

    // Inspection.
    bool isDirty(int r) const { return (dirty_ & bit(r)) != 0; }
    const FwdRegInfo& regInfo(int r) const { return regTable_[r]; }
    const RegisterPool& pool() const { return pool_; }

    Processor<true> writer;      // the forward kernel's code writer
    AddressTracker addrTracker;  // linear slots of recorded loops
    uint8_t pulseEmitted = 0;    // r14 and r13 are set in the current forward code
    QIVOState* recState;         // the recording this allocator serves

private:
    static uint32_t bit(int r) { return uint32_t(1) << r; }
    // reg for a v without a register: a free one, else the least recently used one not
    // holding o1 or o2, evicted. The code a binding writes (the evicted value's store,
    // then v's load) comes last, after the bookkeeping, which that code does not read:
    // every call is then a tail call and needs no stack frame of its own.
    template <class T, bool Load, bool Dirty>
    [[gnu::noinline]] signed char bindRegister(VarInfo& v, VarInfo& o1, VarInfo& o2) {
        // The free set is tested by its mask, which taking the highest free register
        // reads anyway: it is known not to be empty there.
        if (pool_.freeMask()) {
            const int r = pool_.takeFree();
            regTable_[r].reg = uint8_t(r);  // an evicted register has its number already
            bindTo<Dirty>(r, v);
            if constexpr (Load) return loadValue<T>(r, v);
            return static_cast<signed char>(r);
        }
        return evict<T, Load, Dirty>(v, o1, o2);
    }
    // bindRegister without a free register. Out of line, as the search needs registers
    // that taking a free one would otherwise save and restore.
    template <class T, bool Load, bool Dirty>
    [[gnu::noinline]] signed char evict(VarInfo& v, VarInfo& o1, VarInfo& o2) {
        // The least recently used register not holding o1 or o2: every allocatable
        // register is in use here.
        const int r = pool_.evict<true>([&](int x) { return regTable_[x].var == &o1 || regTable_[x].var == &o2; });
        VarInfo& leaving = *regTable_[r].var;
        const bool store = isDirty(r);
        leaving.fwdReg = 0;
        bindTo<Dirty>(r, v);
        if (store) return storeThenLoad<T, Load>(r, leaving, v);
        if constexpr (Load) return loadValue<T>(r, v);
        return static_cast<signed char>(r);
    }
    // The bookkeeping of v's new register r, whose entry names r already.
    template <bool Dirty>
    void bindTo(int r, VarInfo& v) {
        dirty_ = Dirty ? dirty_ | bit(r) : dirty_ & ~bit(r);
        v.fwdReg = uint8_t(r);
        regTable_[r].var = &v;
    }
    // The end of an eviction whose register r was dirty: its store for `leaving`, then
    // v's load. Out of line: half the evictions store nothing. The store is written in
    // place, so that one stack frame serves it and the load's call.
    template <class T, bool Load>
    signed char storeThenLoad(int r, VarInfo& leaving, VarInfo& v);
    // The tracker's answer for a slot: true when the access takes the index form
    // base + k1 × r14, whose loop registers are then set (k1 and base are read only
    // then). Outside loops nothing is written to them, so that the common path keeps them
    // out of memory.
    bool indexedForm(uint64_t slot, int64_t& k1, int64_t& base) {
        if (!addrTracker.active() || !addrTracker.lookUpLinear(int64_t(slot), k1, base) || k1 == 0) return false;
        if (!pulseEmitted) setLoopRegisters();
        return true;
    }
    // The register through which a dying v without one reaches the stack, v loaded into
    // it: the one a binding would take, but it stays free (or, taken by eviction, is freed
    // at once) and v unbound, as binding then freeing it would leave them. It still names
    // v, as a freed register does.
    template <class T>
    int loadPassing(VarInfo& v);
    // loadValue's cases other than its common one.
    template <class T>
    [[gnu::noinline]] signed char loadStepwise(int r, VarInfo& v);
    // readsSlot, inlined into the load of every value read from its slot.
    [[gnu::always_inline]] inline void slotRead(VarInfo& v);
    // The store of dirty register r, leaving v, to v's slot as v's last store.
    void storeLeaving(int r, VarInfo& v);
    // Its steps, inlined into storeLeaving and storeThenLoad.
    [[gnu::always_inline]] inline void leave(int r, VarInfo& v);
    // Writes the store of register r, holding v, to `slot` of the values work array; with
    // remember, the store becomes v's last patchable store. Inlined into the callers, all
    // in this allocator's source, as storeToSlot is: a store leaving a register would
    // otherwise pass through three calls.
    [[gnu::always_inline]] inline void saveValue(int r, VarInfo& v, uint64_t slot, bool remember);
    // Whole-vector store, or lane 0 for a scalar variable (its slot is one double).
    [[gnu::always_inline]] inline void storeToSlot(int r, const VarInfo& v, uint64_t slot);

    RecordingContext* context_;  // the recording, whose checkpoint lists loads extend
    uint32_t dirty_ = 0;         // bit r: register r holds a value not yet in its variable's slot
    RegisterPool pool_;
    std::array<FwdRegInfo, 32> regTable_{};
};

}  // namespace qivo
