#include "core/codegen/reverse_allocator.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/recording/recording_state.h"

namespace qivo {

namespace {

// The fields of v that belong to a binding of the given kind, beside those bind reads.
template <bool Adjoint>
uint64_t& loadOp(VarInfo& v) {
    return Adjoint ? v.revAdjLoadOp : v.revValueLoadOp;
}
template <bool Adjoint>
uint8_t& loadCount(VarInfo& v) {
    return Adjoint ? v.revAdjLoadCount : v.revValueLoadCount;
}

constexpr uint8_t kLoadCountLimit = 128;

// Constant-memory entry of a non-random variable's recording-time value, in the kind's type.
uint64_t constantEntry(Constants& constants, const VarInfo& v, int32_t kind) {
    if (kind == 2) {
        bool b;
        std::memcpy(&b, &v.value, 1);
        return constIndex(constants, &b, true);
    }
    if (kind == 3) {
        long i;
        std::memcpy(&i, &v.value, sizeof i);
        return constIndex(constants, &i, true);
    }
    return constIndex(constants, &v.value, true);
}

}  // namespace

void IReverseCalc::initRegisters() {
    const int n = writer.numRealRegisters();
    storeArranged_ = 0;
    needsLoad_ = n == 32 ? ~uint32_t(0) : (uint32_t(1) << n) - 1;
    pool_.reset(n);
    regTable_ = {};
}

void IReverseCalc::resetLoop() {
    addrTracker.reset();
    loopOpen = 0;
}

template <bool Adjoint>
void IReverseCalc::writeIndexedLoad(int r, int64_t k1, int64_t base, bool scalar) {
    if constexpr (Adjoint)
        scalar ? writer._loadScalarValueDVALIndex(r, k1, base) : writer._loadValueDVALIndex(r, k1, base);
    else scalar ? writer._loadScalarValueVALIndex(r, k1, base) : writer._loadValueVALIndex(r, k1, base);
}

template <bool Adjoint>
void IReverseCalc::writeIndexedStore(int r, int64_t k1, int64_t base, bool scalar) {
    if constexpr (Adjoint)
        scalar ? writer.saveScalarValueDVALIndexLoop(r, k1, base) : writer.saveValueDVALIndexLoop(r, k1, base);
    else scalar ? writer.saveScalarValueVALIndexLoop(r, k1, base) : writer.saveValueVALIndexLoop(r, k1, base);
}

template <bool Adjoint>
[[gnu::always_inline]] inline void IReverseCalc::writeLoad(int r, VarInfo& v, uint64_t slot, bool scalar) {
    int64_t k1, base;
    const bool indexed = indexedForm(slot, k1, base);
    uint8_t& count = loadCount<Adjoint>(v);
    if (count < kLoadCountLimit) ++count;
    // Every load form is one operation of the op history, which takes the current number:
    // noted before the load is written, v is not needed after it.
    loadOp<Adjoint>(v) = writer.opCounter();
    if (indexed) {
        writeIndexedLoad<Adjoint>(r, k1, base, scalar);
    } else {
        // The kind as a constant, so that the writer's choice between the arrays folds: it
        // tells an adjoint from a value only, and loads every value kind alike.
        const IVar x{slot, Adjoint ? kAdjointVarType : vartypeOf<VarV>};
        scalar ? writer.loadScalarValue(r, x) : writer.loadValue(r, x);
    }
}

// Inline: an eviction then tests the kind of the entry it just examined, without a call.
template <bool Load>
[[gnu::always_inline]] inline void IReverseCalc::release(int r, bool toPool) {
    // Here rather than in releaseAs, whose most frequent caller, an eviction that keeps
    // the register, would pass a flag for it to test.
    if (toPool) pool_.release(r);
    // One test of the kind, then code with every field choice folded.
    if (regTable_[r].kind == kAdjointVarType) releaseAs<true, Load>(r);
    else releaseAs<false, Load>(r);
}

template <bool Adjoint, bool Load>
void IReverseCalc::releaseAs(int r) {
    releaseInline<Adjoint, Load>(r);
}

template <bool Adjoint, bool Load>
[[gnu::always_inline]] inline void IReverseCalc::releaseInline(int r) {
    const RevRegInfo& e = regTable_[r];
    VarInfo& v = *e.var;
    // The binding ends before its load is written, so that the load is the last step and
    // nothing of the release is kept across the writer's call.
    regField<Adjoint>(v) = 0;
    if (Load && needsLoad(r)) {
        const uint64_t slot = recState->varAddress(v);
        if (Adjoint || v.isRandom) {
            notLoaded<Adjoint>(v) = 0;
            writeLoad<Adjoint>(r, v, slot, v.isScalar);
        } else {
            // A recording constant comes from constant memory, never from a slot.
            const double c = std::bit_cast<double>(recState->constants.values[e.constIndex]);
            int64_t k1, base;
            if (indexedForm(e.constIndex, k1, base)) writer.assignFromCMemIndex(r, k1, base, c);
            else writer.assignFromCMem(e.constIndex, r, c);
        }
    }
}

template <bool Adjoint>
void IReverseCalc::endAtOnce(VarInfo& v) {
    regField<Adjoint>(v) = 0;
}

template <int32_t Kind>
[[gnu::always_inline]] inline void IReverseCalc::writeStore(int r, VarInfo& v) {
    const uint64_t slot = recState->varAddress(v);
    int64_t k1, base;
    const bool scalar = v.isScalar;
    if (indexedForm(slot, k1, base)) {
        writeIndexedStore<Kind == kAdjointVarType>(r, k1, base, scalar);
    } else if (scalar) {
        writer.saveScalarValue(r, IVar{slot, Kind});
    } else {
        writer.saveValue(r, IVar{slot, Kind});
    }
}

template <int32_t Kind>
int IReverseCalc::arrangeStore(int r, VarInfo& v) {
    storeBack<Kind>(r, v);
    return r;
}

template <bool Read, bool Write, int32_t Kind, bool Keep>
int IReverseCalc::bindNew(VarInfo& v, const VarInfo& o1, int32_t kind1, const VarInfo& o2, int32_t kind2) {
    constexpr bool adjoint = Kind == kAdjointVarType;
    int r;
    if (pool_.freeMask()) {
        r = Keep ? pool_.takeFree() : pool_.highestFree();
        // An evicted register's entry names it already, and so does every register in
        // use: only a register kept in use takes its name here.
        if constexpr (Keep) regTable_[r].reg = uint8_t(r);
    } else {
        // Every allocatable register is in use. Kept in use, the victim moves to the front
        // while the ranks the search read are at hand (a release that keeps it in use
        // leaves the ranks alone); otherwise it is back in the free set on return.
        r = pool_.evict<Keep>([&](int q) { return holds(q, o1, kind1) || holds(q, o2, kind2); });
        // The victim is never v in this kind (v has no register in it), so v's fields
        // read below are as they were on entry.
        if constexpr (Read || !Keep) {
            // The frequent evictions, for operands the instruction reads and for bindings
            // ended at once (zeroings, stack reloads), release an adjoint victim without a
            // call. Not a value victim, nor for a destination kept in use: more copies
            // would push the writer's steps out of line.
            if (regTable_[r].kind == kAdjointVarType) releaseInline<true, true>(r);
            else releaseAs<false, true>(r);
        } else {
            release<true>(r, false);
        }
    }
    uint64_t constant = 0;
    if constexpr (!adjoint) {
        if (!v.isRandom) constant = constantEntry(recState->constants, v, Kind);
    }
    // Without Keep the register is free on return and v's field is cleared by the caller:
    // the binding's entry, flags and field would only be written to be rewritten when the
    // register is next taken (the constant is entered all the same).
    if constexpr (Keep) {
        // The two flag words apart: stored together, they are merged into a vector update
        // that costs more than the two scalar ones.
        needsLoad_ = Read ? needsLoad_ | bit(r) : needsLoad_ & ~bit(r);
        regField<adjoint>(v) = uint8_t(r);
        RevRegInfo& e = regTable_[r];
        e.var = &v;
        e.kind = Kind;
        // Read by the release of a value binding only.
        if constexpr (!adjoint) e.constIndex = constant;
        storeArranged_ = Write ? storeArranged_ | bit(r) : storeArranged_ & ~bit(r);
    }
    if (Write && storeNeeded<adjoint>(v)) writeStore<Kind>(r, v);
    return r;
}

void IReverseCalc::loadRegisters(uint64_t n) {
    // Leaving from the (n+1)-th most recently used towards the least recently used.
    while (uint64_t(pool_.inUse()) > n) release<true>(pool_.registerOfRank(int(n)), true);
}

void IReverseCalc::freeRegister(int r, bool toPool, bool emitLoad) {
    if (emitLoad) release<true>(r, toPool);
    else release<false>(r, toPool);
}

template <int32_t Kind>
void IReverseCalc::storeBack(int r, VarInfo& v) {
    writeStore<Kind>(r, v);
}

// Inline into stackLoad, whose every unpatched case ends here: one call less each.
template <int32_t Kind>
[[gnu::always_inline]] inline void IReverseCalc::stackReload(VarInfo& v) {
    const uint64_t n = recState->stackCount;
    int64_t k1, base;
    const bool indexed = indexedForm(n, k1, base);  // looked up before the binding's write-back
    const int r = bind<false, true, Kind, false>(v, v, Kind, v, Kind);
    if (indexed) writer.loadValueStackIndex(r, k1, base);
    else writer.loadValueStack(r, n);
    endAtOnce<false>(v);
}

template <int32_t Kind>
void IReverseCalc::stackLoad(VarInfo& v) {
    const uint64_t n = recState->stackCount;
    // The one load of the value becomes the stack load. Not inside recorded loops, whose
    // iterations keep identical code.
    const uint64_t p = v.revValueLoadOp;
    if (!loopOpen && v.allowPatch && !v.revValueReg && v.revValueLoadCount == 1 && p != 0 &&
        writer.isCodeAccessible(p) && writer.patchLoadStack(p, recState->varAddress(v), n))
        return;
    stackReload<Kind>(v);
}

void IReverseCalc::handOverAdjoint(VarInfo& dst, VarInfo& src) {
    // Bound for accumulation even when src holds a register already: a binding that so
    // far only read the adjoint has no write-back yet, and the rules recorded before this
    // point may read src's adjoint from its slot.
    const int r = bind<true, true, kAdjointVarType>(src, src, kAdjointVarType, src, kAdjointVarType);
    regTable_[r].var = &dst;
    dst.revAdjReg = uint8_t(r);
    src.revAdjReg = 0;
}

void IReverseCalc::zeroInitDiff(VarInfo& v) {
    if (v.adjointRequested && !recState->options[ZeroInitRequestedAdjoints]) return;
    // The one load of the adjoint becomes the zeroing. With two loads or more the earlier
    // written ones (running later) read the slot, which must then hold the zero; so does
    // the caller for an adjoint it reads, which a binding that only read it never stores.
    const uint64_t p = v.revAdjLoadOp;
    if (v.allowPatch && !v.adjointRequested && !v.revAdjReg && v.revAdjLoadCount == 1 &&
        writer.isCodeAccessible(p) && writer.patchZero(p, recState->varAddress(v)))
        return;
    const int r = bind<false, true, kAdjointVarType, false>(v, v, kAdjointVarType, v, kAdjointVarType);
    writer.assignZero(r);
    endAtOnce<true>(v);
}

void IReverseCalc::addAssignByIndx(const std::vector<uint64_t>& cmem, uint64_t offset, int size, VarInfo& index,
                                   VarInfo& result) {
    const uint64_t width = uint64_t(recState->width);
    for (uint64_t a = offset; a < offset + uint64_t(std::max(size, 0)); ++a) {
        for (int r = kFirstAllocatableRegister; r < pool_.numRegisters(); ++r) {
            if (pool_.isFree(r) || regTable_[r].kind != kAdjointVarType) continue;
            VarInfo& v = *regTable_[r].var;
            if (!v.address || v.isScalar || cmem[a] != v.address * width) continue;
            release<true>(r, true);
        }
    }
    const int ri = reg<true, false, VarI, VarI, VarDV>(index, index, result);
    const int ra = reg<true, false, VarDV, VarI, VarDV>(result, index, result);
    writer.addAssignByIndx(offset, size, ri, ra);
}

void IReverseCalc::loopPulse(uint64_t value) {
    loadRegisters(0);
    // Written after the previous iteration's adjoint code, it runs just before it.
    if (loopOpen) writer.firstPulse(loopValue);
    loopValue = int64_t(value);
    loopOpen = 1;
    addrTracker.pulse(int64_t(value));
}

void IReverseCalc::rebaseVars(const VarInfo* oldBase, VarInfo* newBase) {
    rebaseBindings(regTable_, oldBase, recState->vars.size(), newBase);
}

template int IReverseCalc::bindNew<true, true, kAdjointVarType, true>(VarInfo&, const VarInfo&, int32_t, const VarInfo&,
                                                                      int32_t);
template int IReverseCalc::bindNew<true, true, vartypeOf<VarV>, true>(VarInfo&, const VarInfo&, int32_t, const VarInfo&,
                                                                      int32_t);
template int IReverseCalc::bindNew<true, false, vartypeOf<VarV>, true>(VarInfo&, const VarInfo&, int32_t, const VarInfo&,
                                                                       int32_t);
template int IReverseCalc::bindNew<true, false, vartypeOf<VarDV>, true>(VarInfo&, const VarInfo&, int32_t,
                                                                        const VarInfo&, int32_t);
template int IReverseCalc::bindNew<true, false, vartypeOf<VarB>, true>(VarInfo&, const VarInfo&, int32_t, const VarInfo&,
                                                                       int32_t);
template int IReverseCalc::bindNew<true, false, vartypeOf<VarI>, true>(VarInfo&, const VarInfo&, int32_t, const VarInfo&,
                                                                       int32_t);
template int IReverseCalc::bindNew<false, true, vartypeOf<VarV>, true>(VarInfo&, const VarInfo&, int32_t, const VarInfo&,
                                                                       int32_t);
template int IReverseCalc::bindNew<false, true, vartypeOf<VarDV>, true>(VarInfo&, const VarInfo&, int32_t,
                                                                        const VarInfo&, int32_t);
template int IReverseCalc::arrangeStore<vartypeOf<VarV>>(int, VarInfo&);
template int IReverseCalc::arrangeStore<vartypeOf<VarDV>>(int, VarInfo&);
template void IReverseCalc::storeBack<vartypeOf<VarV>>(int, VarInfo&);
template void IReverseCalc::storeBack<vartypeOf<VarDV>>(int, VarInfo&);
template void IReverseCalc::storeBack<vartypeOf<VarB>>(int, VarInfo&);
template void IReverseCalc::storeBack<vartypeOf<VarI>>(int, VarInfo&);
template void IReverseCalc::stackLoad<vartypeOf<VarV>>(VarInfo&);
template void IReverseCalc::stackLoad<vartypeOf<VarB>>(VarInfo&);
template void IReverseCalc::stackLoad<vartypeOf<VarI>>(VarInfo&);
template void IReverseCalc::stackReload<vartypeOf<VarV>>(VarInfo&);
template void IReverseCalc::stackReload<vartypeOf<VarB>>(VarInfo&);
template void IReverseCalc::stackReload<vartypeOf<VarI>>(VarInfo&);

}  // namespace qivo
