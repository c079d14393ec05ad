/*
 * Builds a program step by step straight on the recording context, writing forward and adjoint
 * kernel instructions through the register allocator, and keeps a per-lane reference value for
 * each variable alongside. Each operation takes a fresh variable from newVar. It writes its
 * forward rule only when an operand is random, and an adjoint rule for each differentiable
 * operand. remember() then logs the operation and computes the reference lanes. Afterwards output
 * marks results, kill frees variables, and finalize flushes pending stack saves, zero-initialises
 * adjoints and settles registers. run executes both kernels on KernelArrays and replays the log
 * backwards, and expectMatchesReference compares the two bit for bit.
 */
#include "support/allocated_program.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "support/kernel.h"
#include "support/reference.h"
#include "support/writer.h"

namespace qivo::test {

// lanes_ is the width of every reference vector and of the work arrays in run; the recording is
// created with the same width.
AllocatedProgram::AllocatedProgram(int lanes, OptionList options) : lanes_(lanes), recording_(options, lanes) {
    // Scratch record 0 lends its adjoint register to the sine's rule as a temporary that
    // is always written before it is read: never loaded, never stored.
    VarInfo& t0 = state().vars[0];
    t0.allowPatch = 1;
    t0.adjNotLoaded = 1;
}

// fresh picks the getNextVarIndex variant used only by input. The returned Var is a position in
// index_, slot_ and ref_, which grow together, so Vars count from 0 in creation order, while
// index_ holds the recording's own index.
AllocatedProgram::Var AllocatedProgram::newVar(bool fresh) {
    RecordingContext& c = context();
    index_.push_back(fresh ? c.getNextVarIndex<false, true>(false, 0) : c.getNextVarIndex<false, false>(false, 0));
    slot_.push_back(0);
    // slot_ stays 0 until input or output sets it; reference lanes start at zero.
    ref_.emplace_back(lanes_, 0.0);
    return index_.size() - 1;
}

// One-argument operations pass their argument twice, so Sin and Assign ignore b. For example, Sub
// with a lane of 3 and b lane of 1 stores 2 in z's lane.
AllocatedProgram::Var AllocatedProgram::remember(Op op, Var a, Var b, Var z) {
    ops_.push_back({op, a, b, z});
    for (int l = 0; l < lanes_; ++l) {
        const double x = ref_[a][l], y = ref_[b][l];
        double& r = ref_[z][l];
        switch (op) {
            case Op::Mult: r = x * y; break;
            case Op::Add: r = x + y; break;
            case Op::Sub: r = x - y; break;
            case Op::Sin: r = opaque(&::sin)(x); break;
            case Op::Assign: r = x; break;
        }
    }
    return z;
}

// The input is random and differentiable, with its adjoint requested and patchable. The recorded
// value is lane 0, while every lane goes to the reference, so run needs at least lanes_ entries
// here.
AllocatedProgram::Var AllocatedProgram::input(const std::vector<double>& lanes) {
    const Var x = newVar(true);
    VarInfo& v = record(x);
    v.isRandom = v.isDiff = 1;
    v.ownsAddress = v.adjNotLoaded = v.checkpointed = 0;
    v.allowPatch = v.adjointRequested = 1;
    v.value = lanes[0];
    ref_[x] = lanes;
    slot_[x] = v.address;
    inputs_.push_back(x);
    return x;
}

// A constant is neither random nor differentiable, so later operations on it alone write no
// forward code.
AllocatedProgram::Var AllocatedProgram::constant(double c) {
    const Var x = newVar(false);
    record(x).value = c;
    ref_[x].assign(lanes_, c);
    return x;
}

AllocatedProgram::Var AllocatedProgram::mult(Var ai, Var bi) {
    const Var zi = newVar(false);
    VarInfo &a = record(ai), &b = record(bi), &z = record(zi);
    IForwardCalc& f = forward();
    IReverseCalc& r = reverse();
    z.isRandom = a.isRandom || b.isRandom;
    z.value = a.value * b.value;
    if (z.isRandom) {
        const int ra = f.reg<VarV, true, false>(a, b, z);
        const int rb = f.reg<VarV, true, false>(b, a, z);
        const int rz = f.reg<VarV, false, true>(z, a, b);
        f.writer.mult(ra, rb, rz);
    }
    // Each adjoint rule reads the other operand's value, so an operand whose partner is
    // differentiable must survive to the adjoint pass. For example, a=2, b=3, adj z=1 gives adj a
    // += 3 and adj b += 2.
    if (b.isDiff) a.pendingStackSave = 1;
    if (a.isDiff) b.pendingStackSave = 1;
    // adj y += x·adj z, for (y, x) = (b, a), then (a, b): run in the opposite order.
    auto rule = [&](VarInfo& y, VarInfo& x) {
        const int rx = r.reg<true, false, VarV, VarDV, VarDV>(x, z, y);
        const int rz = r.reg<true, false, VarDV, VarV, VarDV>(z, x, y);
        const int ry = r.reg<true, true, VarDV, VarV, VarDV>(y, x, z);
        r.writer.multAddAssign231(ry, rx, rz);
    };
    // b's rule is written first so it runs after a's, matching the replay in run, which updates da
    // before db.
    if (b.isDiff) rule(b, a);
    if (a.isDiff) rule(a, b);
    z.isDiff = a.isDiff || b.isDiff;
    return remember(Op::Mult, ai, bi, zi);
}

AllocatedProgram::Var AllocatedProgram::add(Var ai, Var bi) {
    const Var zi = newVar(false);
    VarInfo &a = record(ai), &b = record(bi), &z = record(zi);
    z.isRandom = a.isRandom || b.isRandom;
    z.value = a.value + b.value;
    if (z.isRandom) {
        const int ra = forward().reg<VarV, true, false>(a, b, z);
        const int rb = forward().reg<VarV, true, false>(b, a, z);
        const int rz = forward().reg<VarV, false, true>(z, a, b);
        forward().writer.add(ra, rb, rz);
    }
    // a's rule is written before b's, so b's runs first, the order in which the replay adds dz to
    // db and then da.
    for (VarInfo* y : {&a, &b}) {
        if (!y->isDiff) continue;
        const int rz = reverse().reg<true, false, VarDV, VarDV, VarDV>(z, z, *y);
        const int ry = reverse().reg<true, true, VarDV, VarDV, VarDV>(*y, z, *y);
        reverse().writer.addAssign(ry, rz);
    }
    z.isDiff = a.isDiff || b.isDiff;
    return remember(Op::Add, ai, bi, zi);
}

AllocatedProgram::Var AllocatedProgram::sub(Var ai, Var bi) {
    const Var zi = newVar(false);
    VarInfo &a = record(ai), &b = record(bi), &z = record(zi);
    z.isRandom = a.isRandom || b.isRandom;
    z.value = a.value - b.value;
    if (z.isRandom) {
        const int ra = forward().reg<VarV, true, false>(a, b, z);
        const int rb = forward().reg<VarV, true, false>(b, a, z);
        const int rz = forward().reg<VarV, false, true>(z, a, b);
        forward().writer.sub(ra, rb, rz);
    }
    if (a.isDiff) {
        const int rz = reverse().reg<true, false, VarDV, VarDV, VarDV>(z, z, a);
        const int ra = reverse().reg<true, true, VarDV, VarDV, VarDV>(a, z, a);
        reverse().writer.addAssign(ra, rz);
    }
    // Written after a's rule, b's subtraction runs first, as the replay applies db -= dz before da
    // += dz.
    if (b.isDiff) {
        const int rz = reverse().reg<true, false, VarDV, VarDV, VarDV>(z, z, b);
        const int rb = reverse().reg<true, true, VarDV, VarDV, VarDV>(b, z, b);
        reverse().writer.subAssign(rb, rz);
    }
    z.isDiff = a.isDiff || b.isDiff;
    return remember(Op::Sub, ai, bi, zi);
}

AllocatedProgram::Var AllocatedProgram::sin(Var xi) {
    const Var zi = newVar(false);
    VarInfo &x = record(xi), &z = record(zi), &t0 = state().vars[0];
    IForwardCalc& f = forward();
    IReverseCalc& r = reverse();
    z.isRandom = x.isRandom;
    z.value = std::sin(x.value);
    if (z.isRandom) {
        const int rx = f.reg<VarV, true, false>(x, x, z);
        const int rz = f.reg<VarV, false, true>(z, x, x);
        f.saveRegisters(1);  // no vector register but the result survives the call
        f.writer.sin(rx, rz);
    }
    if (x.isDiff) {
        // The cos in the adjoint pass reads x's value, so x needs a stack save.
        x.pendingStackSave = 1;
        // adj x += t0·adj z, after t0 = cos x (written second, it runs first).
        const int rt = r.reg<true, false, VarDV, VarDV, VarDV>(t0, z, x);
        const int rz = r.reg<true, false, VarDV, VarDV, VarDV>(z, t0, x);
        const int ra = r.reg<true, true, VarDV, VarDV, VarDV>(x, t0, z);
        r.writer.multAddAssign231(ra, rt, rz);
        const int rc = r.reg<false, true, VarDV, VarV, VarV>(t0, x, x);
        r.loadRegisters(1);
        const int rx = r.reg<true, false, VarV, VarDV, VarDV>(x, t0, t0);
        r.writer.cos(rx, rc);
    }
    z.isDiff = x.isDiff;
    return remember(Op::Sin, xi, xi, zi);
}

AllocatedProgram::Var AllocatedProgram::assign(Var si, bool move) {
    const Var ni = newVar(false);
    VarInfo &s = record(si), &n = record(ni);
    IForwardCalc& f = forward();
    n.isRandom = s.isRandom;
    n.isDiff = s.isDiff;
    n.value = s.value;
    if (s.isRandom) {
        // A move hands s's register to n. Any save still pending on s is written first, with its
        // matching load, so the value reaches the adjoint pass before the register changes owner;
        // each save adds one slot to stackCount.
        if (move) {
            if (s.pendingStackSave) {
                f.saveValueToStackIfNeeded<VarV>(s);
                reverse().loadFromStackIfNeeded<VarV>(s);
                ++state().stackCount;
                s.pendingStackSave = 0;
            }
            f.reAssignRegToNewValue<VarV>(n, s);
        } else {
            // A copy leaves s in its register and writes an explicit assignment into n's.
            const int rn = f.reg<VarV, false, true>(n, s, n);
            const int rs = f.reg<VarV, true, false>(s, s, n);
            f.writer.assign(rn, rs);
        }
    }
    // The adjoint rule is adj s += adj n, as in the replay's Assign case.
    if (s.isDiff) {
        const int rn = reverse().reg<true, false, VarDV, VarDV, VarDV>(n, n, s);
        const int rs = reverse().reg<true, true, VarDV, VarDV, VarDV>(s, n, s);
        reverse().writer.addAssign(rs, rn);
    }
    return remember(Op::Assign, si, si, ni);
}

void AllocatedProgram::output(Var zi) {
    VarInfo& z = record(zi);
    // A constant output is brought into a forward register through reg and marked random.
    if (!z.isRandom) {
        forward().reg<VarV, true, true>(z, z, z);
        z.isRandom = 1;
    }
    // Outputs do not own their address and are checkpointed and unpatchable. slot_ records the
    // address so run can read the value and seed the adjoint there.
    z.ownsAddress = 0;
    z.checkpointed = 1;
    z.allowPatch = 0;
    z.isOutput = 1;
    slot_[zi] = state().varAddress(z);
    outputs_.push_back(zi);
}

void AllocatedProgram::kill(Var xi) {
    VarInfo& x = record(xi);
    // pending is taken before the record goes to destruct and its index is freed. A save still
    // pending at that point is counted as one stack slot.
    const bool pending = x.pendingStackSave && x.isRandom;
    forward().destruct<VarV>(x);
    reverse().loadFromStackIfNeeded<VarV>(x);
    // Output adjoints are left out of zeroInit, so the seed that run writes is not overwritten.
    if (!x.isOutput) reverse().zeroInit(x);
    if (x.revValueReg) reverse().freeRegister(x.revValueReg, true, true);
    if (x.revAdjReg) reverse().freeRegister(x.revAdjReg, true, true);
    context().freeVarIndex(x);
    if (pending) ++state().stackCount;
}

// Both kernels receive the same loop value.
void AllocatedProgram::pulse(uint64_t value) {
    forward().loopPulse(value);
    reverse().loopPulse(value);
}

void AllocatedProgram::finalize() {
    QIVOState& s = state();
    // The first pass settles each live random variable that still has a pending save, adding one
    // stack slot per save.
    const uint64_t count = context().nextVarIndex;
    for (uint64_t i = 0; i < count; ++i) {
        VarInfo& v = s.vars[i];
        if (v.isFreed || !v.pendingStackSave || !v.isRandom) continue;
        forward().patchOrSaveStack<VarV>(v);
        reverse().loadFromStackIfNeeded<VarV>(v);
        ++s.stackCount;
        v.pendingStackSave = 0;
    }
    for (uint64_t i = 0; i < count; ++i) {
        VarInfo& v = s.vars[i];
        // Live non-outputs get zeroed adjoints, unless the adjoint was requested and
        // ZeroInitRequestedAdjoints is off.
        if (!v.isOutput && !v.isFreed && (s.options[ZeroInitRequestedAdjoints] || !v.adjointRequested))
            reverse().zeroInit(v);
    }
    forward().saveRegisters(0);
    reverse().loadRegisters(0);
    // A loop still open in the adjoint writer gets its first pulse with the last loop value.
    if (reverse().loopOpen) reverse().writer.firstPulse(reverse().loopValue);
}

void AllocatedProgram::run(bool clobber) {
    QIVOState& s = state();
    // Both sizes are at least 1, so no array is empty. The stack holds stackCount × lanes doubles:
    // for example, 3 saves on 4 lanes take 12.
    const std::size_t n = std::max<std::size_t>(s.nextFreeAddress, 1);
    const std::size_t w = std::size_t(lanes_);
    KernelArrays a(n, n, s.constants.values.size(), std::max<std::size_t>(s.stackCount * w, 1));
    // Constants are stored as bit patterns and are restored exactly with bit_cast.
    for (std::size_t i = 0; i < s.constants.values.size(); ++i) a.constants[i] = std::bit_cast<double>(s.constants.values[i]);
    for (Var x : inputs_)
        for (std::size_t l = 0; l < w; ++l) a.values.lane(slot_[x], l, w) = ref_[x][l];
    runBlock(forward().writer, 0, a);

    // values_ has a row for every Var, but only output rows are filled.
    values_.assign(ref_.size(), std::vector<double>(w));
    for (Var z : outputs_)
        for (std::size_t l = 0; l < w; ++l) values_[z][l] = a.values.lane(slot_[z], l, w);
    // clobber fills values and adjoints with NaN before the adjoint run, so any slot read without
    // being loaded, zeroed or seeded turns the adjoints into NaN.
    if (clobber) {
        for (std::size_t i = 0; i < n; ++i) a.values[i] = a.adjoints[i] = std::numeric_limits<double>::quiet_NaN();
    }
    // Output k, lane l gets seed(k, l) as its adjoint.
    for (std::size_t k = 0; k < outputs_.size(); ++k)
        for (std::size_t l = 0; l < w; ++l) a.adjoints.lane(slot_[outputs_[k]], l, w) = seed(k, int(l));
    runBlock(reverse().writer, 0, a);
    adjoints_.assign(ref_.size(), std::vector<double>(w));
    for (Var x : inputs_)
        for (std::size_t l = 0; l < w; ++l) adjoints_[x][l] = a.adjoints.lane(slot_[x], l, w);

    // The reference adjoints: the recorded operations backwards, each rule in the order
    // the adjoint kernel runs it, with the same fused products.
    refAdj_.assign(ref_.size(), std::vector<double>(w, 0.0));
    for (std::size_t k = 0; k < outputs_.size(); ++k)
        for (std::size_t l = 0; l < w; ++l) refAdj_[outputs_[k]][l] = seed(k, int(l));
    // The replay walks the log backwards and accumulates into the same refAdj_ rows, so a variable
    // used twice gathers both contributions in kernel order.
    for (auto op = ops_.rbegin(); op != ops_.rend(); ++op) {
        for (std::size_t l = 0; l < w; ++l) {
            const double x = ref_[op->a][l], y = ref_[op->b][l], dz = refAdj_[op->z][l];
            double &da = refAdj_[op->a][l], &db = refAdj_[op->b][l];
            switch (op->op) {
                case Op::Mult:
                    // fma matches the single rounding of multAddAssign231, which keeps the bit
                    // comparison exact.
                    da = std::fma(y, dz, da);
                    db = std::fma(x, dz, db);
                    break;
                case Op::Add:
                    db += dz;
                    da += dz;
                    break;
                case Op::Sub:
                    db -= dz;
                    da += dz;
                    break;
                // The sine's adjoint multiplies cos x by dz with one rounding, as the kernel's t0
                // product does.
                case Op::Sin: da = std::fma(opaque(&::cos)(x), dz, da); break;
                case Op::Assign: da += dz; break;
            }
        }
    }
}

// Outputs are checked on values and inputs on adjoints. Bits are compared, so +0 against −0 or
// NaNs with different payloads count as mismatches.
void AllocatedProgram::expectMatchesReference() const {
    for (Var z : outputs_)
        for (int l = 0; l < lanes_; ++l)
            EXPECT_EQ(bits(value(z, l)), bits(refValue(z, l))) << "value of variable " << z << " lane " << l << ": "
                                                             << value(z, l) << " vs " << refValue(z, l);
    for (Var x : inputs_)
        for (int l = 0; l < lanes_; ++l)
            EXPECT_EQ(bits(adjoint(x, l)), bits(refAdjoint(x, l)))
                << "adjoint of input " << x << " lane " << l << ": " << adjoint(x, l) << " vs " << refAdjoint(x, l);
}

}  // namespace qivo::test
