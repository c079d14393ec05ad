#include "core/codegen/forward_allocator.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iostream>
#include <type_traits>

#include "core/recording/recording_context.h"

namespace qivo {

void IForwardCalc::initRegisters() {
    dirty_ = 0;
    pool_.reset(writer.numRealRegisters());
    regTable_ = {};
}

void IForwardCalc::resetLoop() {
    addrTracker.reset();
    pulseEmitted = 0;
}

void IForwardCalc::slotRead(VarInfo& v) {
    v.fwdSaveOp = kNoOp;  // read again: its last store must stay
    // A value from before the latest checkpoint, read from its slot in this stage: the
    // checkpoint keeps it for re-runs of the stage, when the slot holds, or has held,
    // other values. A slot the variable keeps to the end (an input's, say) has held
    // another value once an in-place update changed it. An array element is read from
    // the caller's array, in every run alike.
    if (v.createdAt < recState->checkpointOp && (v.ownsAddress || !v.freshAddress) && !v.isArrayElement) {
        v.checkpointed = 1;
        context_->saveForCheckpoint(v);
    }
}

template <class T>
signed char IForwardCalc::loadValue(int r, VarInfo& v) {
    // Nearly every load reads a random vector value of this stage from the slot it has,
    // outside loops: written here, where it then needs few registers, and every other
    // load out of line.
    if (v.isRandom && !v.isArrayElement && !v.isScalar && v.address && !addrTracker.active() &&
        v.createdAt >= recState->checkpointOp) {
        v.fwdSaveOp = kNoOp;  // as slotRead, which has nothing else to do here
        writer.loadValue(r, IVar{v.address, 0});
        return static_cast<signed char>(r);
    }
    return loadStepwise<T>(r, v);
}

template <class T>
signed char IForwardCalc::loadStepwise(int r, VarInfo& v) {
    if (!v.isRandom) {
        // A recording constant: its recording-time value, in the view's type.
        if constexpr (std::is_same_v<T, VarV>) {
            assignConst(r, &v.value);
        } else if constexpr (std::is_same_v<T, VarB>) {
            bool b;
            std::memcpy(&b, &v.value, 1);
            assignConst(r, &b);
        } else {
            long i;
            std::memcpy(&i, &v.value, sizeof i);
            assignConst(r, &i);
        }
        return static_cast<signed char>(r);
    }
    slotRead(v);
    if (v.isArrayElement) {
        writer.loadArrayValueVAL(r, v.arrayOffset);
        return static_cast<signed char>(r);
    }
    const uint64_t slot = recState->varAddress(v);
    int64_t k1, base;
    if (indexedForm(slot, k1, base)) {
        if (v.isScalar) writer._loadScalarValueVALIndex(r, k1, base);
        else writer._loadValueVALIndex(r, k1, base);
    } else if (v.isScalar) {
        writer.loadScalarValue(r, IVar{slot, 0});
    } else {
        writer.loadValue(r, IVar{slot, 0});
    }
    return static_cast<signed char>(r);
}

void IForwardCalc::readsSlot(VarInfo& v) { slotRead(v); }

template <class T>
void IForwardCalc::assignConst(int r, const T* p) {
    Constants& constants = recState->constants;
    const uint64_t index = constIndex<T>(constants, p, true);
    const double value = std::bit_cast<double>(constants.values[index]);
    int64_t k1, base;
    if (indexedForm(index, k1, base)) writer.assignFromCMemIndex(r, k1, base, value);
    else writer.assignFromCMem(index, r, value);
}

void IForwardCalc::storeToSlot(int r, const VarInfo& v, uint64_t slot) {
    if (v.isScalar) writer.saveScalarValue(r, IVar{slot, 0});
    else writer.saveValue(r, IVar{slot, 3});
}

void IForwardCalc::saveValue(int r, VarInfo& v, uint64_t slot, bool remember) {
    int64_t k1, base;
    if (indexedForm(slot, k1, base)) {
        // An index-form store is never patched.
        if (remember) v.fwdSaveOp = kNoOp;
        if (v.isScalar) writer.saveScalarValueVALIndexLoop(r, k1, base);
        else writer.saveValueVALIndexLoop(r, k1, base);
        return;
    }
    if (remember) v.fwdSaveOp = writer.opCounter();  // the number the store is about to take
    storeToSlot(r, v, slot);
}

void IForwardCalc::leave(int r, VarInfo& v) { saveValue(r, v, recState->varAddress(v), true); }

void IForwardCalc::storeLeaving(int r, VarInfo& v) { leave(r, v); }

template <class T, bool Load>
signed char IForwardCalc::storeThenLoad(int r, VarInfo& leaving, VarInfo& v) {
    leave(r, leaving);
    if constexpr (Load) return loadValue<T>(r, v);
    return static_cast<signed char>(r);
}

void IForwardCalc::saveRegisters(uint64_t n) {
    // Leaving from the (n+1)-th most recently used towards the least recently used.
    while (uint64_t(pool_.inUse()) > n) freeRegister(pool_.registerOfRank(int(n)), true, false);
}

void IForwardCalc::freeLoopRegisters() {
    for (int r = kFirstAllocatableRegister; r < pool_.numRegisters(); ++r)
        if (!pool_.isFree(r)) freeRegister(r, true, false);
}

template <class T, bool Dying>
void IForwardCalc::patchOrSaveStack(VarInfo& v) {
    const uint64_t n = recState->stackCount;
    // A slot that is read later keeps its store; the stack gets a store of its own.
    if (!v.fwdReg && !slotReadLater(v) && writer.isCodeAccessible(v.fwdSaveOp) &&
        writer.patchSaveStack(v.fwdSaveOp, n))
        return;
    saveValueStack<T, Dying>(v, n);
}

template <class T>
void IForwardCalc::saveValueToStackIfNeeded(VarInfo& v) {
    // Patching the last slot store here would leave the slot stale for the load that
    // hands v's register over.
    if (v.pendingStackSave && v.isRandom) saveValueStack<T>(v, recState->stackCount);
}

template <class T, bool Dying>
void IForwardCalc::saveValueStack(VarInfo& v, uint64_t n) {
    int64_t k1, base;
    const bool indexed = indexedForm(n, k1, base);  // looked up before v's load
    // Freeing a dying v's register right after leaves the other registers' ranks as
    // moving it to the front first would.
    const int r = Dying ? (v.fwdReg ? int(v.fwdReg) : loadPassing<T>(v)) : reg<T, true, false>(v, v, v);
    if (indexed) writer.saveValueStackIndex(r, k1, base, int64_t(n));
    else writer.saveValueStack(r, n);
}

template <class T>
int IForwardCalc::loadPassing(VarInfo& v) {
    int r;
    if (pool_.freeMask()) {
        r = pool_.highestFree();
    } else {
        // Evicting the least recently used register and freeing it at once leaves the
        // others' ranks as moving it to the front and then freeing it would. None holds
        // v, which has no register, so that register is the victim.
        r = pool_.releaseLeastRecent();
        VarInfo& leaving = *regTable_[r].var;
        leaving.fwdReg = 0;
        if (isDirty(r)) storeLeaving(r, leaving);
    }
    dirty_ &= ~bit(r);
    regTable_[r] = {uint8_t(r), &v};
    return loadValue<T>(r, v);
}

void IForwardCalc::saveToMem(VarInfo& v) {
    const int r = reg<VarV, true, false>(v, v, v);
    storeToSlot(r, v, recState->varAddress(v));
}

// The table look-ups are compiled as cold: recordings make few, and the emitters inlined
// into them would use up the inlining that the hot paths of this source get.
[[gnu::cold]] void IForwardCalc::lookupByIndx(const std::vector<uint64_t>& cmem, uint64_t offset, int size,
                                              VarInfo& index, VarInfo& result) {
    const uint64_t width = uint64_t(recState->width);
    for (uint64_t a = offset; a < offset + uint64_t(std::max(size, 0)); ++a) {
        for (int r = kFirstAllocatableRegister; r < pool_.numRegisters(); ++r) {
            if (pool_.isFree(r)) continue;
            VarInfo& v = *regTable_[r].var;
            // Elements have slots; a scalar's address counts doubles, not slots.
            if (!v.address || v.isScalar || cmem[a] != v.address * width) continue;
            if (isDirty(r)) saveValue(r, v, recState->varAddress(v), false);
            v.fwdReg = 0;
            dirty_ &= ~bit(r);
            pool_.release(r);
        }
    }
    const int ri = reg<VarI, true, false>(index, index, result);
    const int rr = reg<VarV, false, true>(result, index, result);
    writer.lookupByIndx(offset, size, ri, rr);
}

[[gnu::cold]] void IForwardCalc::lowerBound(std::vector<uint64_t>& table, uint64_t offset, int size, VarInfo& x,
                                            VarInfo& result) {
    int s[4];
    for (int k = 0; k < 4; ++k) s[k] = reg<VarV, false, false>(recState->vars[uint64_t(k)], x, result);
    const int rx = reg<VarV, true, false>(x, x, result);
    const int rr = reg<VarI, false, true>(result, x, result);
    writer.lowerBound(table, offset, size, rx, rr, s[0], s[1], s[2], s[3]);
}

void IForwardCalc::loopPulse(uint64_t value) {
    freeLoopRegisters();
    writer.firstPulse(int64_t(value));
    addrTracker.pulse(int64_t(value));
    pulseEmitted = 1;
}

void IForwardCalc::setLoopRegisters() {
    pulseEmitted = 1;
    writer.firstPulse(addrTracker.loopValue());
    writer.firstPulse2(addrTracker.loopSum());
}

void IForwardCalc::printRegistersAndVars(const std::vector<const char*>& names, const std::vector<VarInfo*>& vars) {
    std::ostream& out = std::cout;
    const bool avx512 = writer.avx512();
    const uint64_t width = uint64_t(writer.vectorWidth());
    auto describe = [&](VarInfo& v) {
        if (v.isRandom) out << "[rv]";
        if (v.isDiff) out << "[diff]";
        out << (v.isScalar ? "[scalar]" : "[avx]");
        const uint64_t slot = recState->varAddress(v);
        out << " 0x" << std::hex << (v.isScalar ? slot * 8 : slot * width * 8) << std::dec;
    };
    auto name = [&](std::size_t j) { return names[j] ? names[j] : "(null)"; };
    std::vector<bool> printed(vars.size());
    for (int i = kFirstAllocatableRegister; i < pool_.numRegisters(); ++i) {
        VarInfo* v = regTable_[i].var;
        if (!v) continue;
        out << (avx512 ? 'z' : 'y') << "mm" << i;
        for (std::size_t j = 0; j < vars.size() && j < names.size(); ++j) {
            if (vars[j] != v) continue;
            out << ' ' << name(j);
            printed[j] = true;
        }
        out << ' ';
        describe(*v);
        out << std::endl;
    }
    for (std::size_t j = 0; j < vars.size() && j < names.size(); ++j) {
        if (printed[j] || !vars[j]) continue;
        VarInfo& v = *vars[j];
        out << ' ' << name(j) << ' ';
        describe(v);
        if (!v.isRandom)
            out << " Val : " << v.value << " 0x" << std::hex << std::bit_cast<uint64_t>(v.value) << std::dec;
        out << std::endl;
    }
}

void IForwardCalc::rebaseVars(const VarInfo* oldBase, VarInfo* newBase) {
    rebaseBindings(regTable_, oldBase, recState->vars.size(), newBase);
}

template signed char IForwardCalc::loadValue<VarV>(int, VarInfo&);
template signed char IForwardCalc::loadValue<VarB>(int, VarInfo&);
template signed char IForwardCalc::loadValue<VarI>(int, VarInfo&);
template signed char IForwardCalc::storeThenLoad<VarV, true>(int, VarInfo&, VarInfo&);
template signed char IForwardCalc::storeThenLoad<VarB, true>(int, VarInfo&, VarInfo&);
template signed char IForwardCalc::storeThenLoad<VarI, true>(int, VarInfo&, VarInfo&);
template signed char IForwardCalc::storeThenLoad<VarV, false>(int, VarInfo&, VarInfo&);
template signed char IForwardCalc::storeThenLoad<VarB, false>(int, VarInfo&, VarInfo&);
template signed char IForwardCalc::storeThenLoad<VarI, false>(int, VarInfo&, VarInfo&);
template void IForwardCalc::assignConst<double>(int, const double*);
template void IForwardCalc::assignConst<bool>(int, const bool*);
template void IForwardCalc::assignConst<long>(int, const long*);
template void IForwardCalc::assignConst<unsigned long>(int, const unsigned long*);
template void IForwardCalc::patchOrSaveStack<VarV, false>(VarInfo&);
template void IForwardCalc::patchOrSaveStack<VarB, false>(VarInfo&);
template void IForwardCalc::patchOrSaveStack<VarI, false>(VarInfo&);
template void IForwardCalc::patchOrSaveStack<VarV, true>(VarInfo&);
template void IForwardCalc::patchOrSaveStack<VarB, true>(VarInfo&);
template void IForwardCalc::patchOrSaveStack<VarI, true>(VarInfo&);
template void IForwardCalc::saveValueToStackIfNeeded<VarV>(VarInfo&);
template void IForwardCalc::saveValueToStackIfNeeded<VarB>(VarInfo&);
template void IForwardCalc::saveValueToStackIfNeeded<VarI>(VarInfo&);
template void IForwardCalc::saveValueStack<VarV>(VarInfo&, uint64_t);
template void IForwardCalc::saveValueStack<VarB>(VarInfo&, uint64_t);
template void IForwardCalc::saveValueStack<VarI>(VarInfo&, uint64_t);

}  // namespace qivo
