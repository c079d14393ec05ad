// Recording-time truth values of bool variables, and the lane-wise select shared by the
// selects of doubles, bools and integers.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/recording/recorder_steps.h"
#include "core/recording/recording_context.h"

namespace qivo {

// A bool variable's truth value is the first byte of its value (the rest is unused).
inline bool truthOf(const VarInfo& v) {
    uint8_t b;
    std::memcpy(&b, &v.value, 1);
    return b != 0;
}
inline void setTruth(VarInfo& v, bool t) {
    const uint8_t b = t;
    v.value = 0.0;
    std::memcpy(&v.value, &b, 1);
}

// n = c ? a : b lane by lane, a new variable of the kind View (the operands' and the
// result's), written into the forward kernel only: with a random condition the kernel
// blends the lanes; a passive condition picks its operand now, which is copied when it
// is random. Without SettlePassive (integers), a passive condition is blended as well
// whenever an operand is random, so the result is random then. The recording-time value
// is the chosen operand's, all eight bytes.
template <class View, bool SettlePassive = true>
uint64_t recordLaneSelect(RecordingContext& c, uint64_t ic, uint64_t ia, uint64_t ib) {
    const uint64_t in = newResult(c);
    QIVOState& s = c.state;
    VarInfo& cond = s.vars[ic];
    VarInfo& a = s.vars[ia];
    VarInfo& b = s.vars[ib];
    VarInfo& n = s.vars[in];
    IForwardCalc& f = c.forwardCalc;
    n.isRandom = 0;
    n.value = truthOf(cond) ? a.value : b.value;
    if (cond.isRandom || (!SettlePassive && (a.isRandom || b.isRandom))) {
        const int rc = f.reg<VarB, true, false>(cond, b, n);
        const BinaryRegs r = forwardRegs<View>(f, a, b, n);
        f.writer.ifCond(rc, r.a, r.b, r.out);
        n.isRandom = 1;
    } else if (VarInfo& chosen = truthOf(cond) ? a : b; chosen.isRandom) {
        const int rn = f.reg<View, false, true>(n, chosen, n);
        const int rch = f.reg<View, true, false>(chosen, chosen, n);
        f.writer.assign(rn, rch);
        n.isRandom = 1;
    }
    return in;
}

}  // namespace qivo
