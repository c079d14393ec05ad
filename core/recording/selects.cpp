// Recording of the select of one of two active doubles by an active bool, with its
// adjoint rule, and of the assignments under the branch mask of recorded branches, which
// are selects between the source and the destination's old value.
#include "core/recording/bool_values.h"
#include "core/recording/flat_api_guard.h"
#include "core/recording/recorder_steps.h"
#include "core/recording/recording_context.h"
#include "qivo.h"

namespace qivo {
namespace {

// n = c ? a : b with the adjoint rule: n's adjoint goes to a where c holds and to b
// elsewhere. With a passive c only the chosen operand is recorded and gets an adjoint.
uint64_t recordSelect(RecordingContext& c, uint64_t ic, uint64_t ia, uint64_t ib) {
    const uint64_t in = recordLaneSelect<VarV>(c, ic, ia, ib);
    VarInfo& cond = c.state.vars[ic];
    VarInfo& a = c.state.vars[ia];
    VarInfo& b = c.state.vars[ib];
    VarInfo& n = c.state.vars[in];
    IReverseCalc& r = c.reverseCalc;
    n.isDiff = 0;
    if (cond.isRandom) {
        // The adjoint kernel reads the mask after the forward kernel has moved on.
        if (a.isDiff || b.isDiff) cond.pendingStackSave = 1;
        // acc += adjoint of n in the mask's lanes (ifAddAssign) or the others. Each request
        // keeps the instruction's two other operands bound.
        auto update = [&](VarInfo& operand, void (Processor<false>::*op)(int, int, int)) {
            const int rc = r.reg<true, false, VarB, VarDV, VarDV>(cond, n, operand);
            const int rn = r.reg<true, false, VarDV, VarB, VarDV>(n, cond, operand);
            const int racc = r.reg<true, true, VarDV, VarB, VarDV>(operand, cond, n);
            (r.writer.*op)(rc, racc, rn);
        };
        if (a.isDiff) update(a, &Processor<false>::ifAddAssign);
        if (b.isDiff) update(b, &Processor<false>::ifNotAddAssign);
        n.isDiff = a.isDiff | b.isDiff;
    } else if (VarInfo& chosen = truthOf(cond) ? a : b; chosen.isDiff) {
        const int rn = r.reg<true, false, VarDV, VarDV, VarDV>(n, n, chosen);
        const int rch = r.reg<true, true, VarDV, VarDV, VarDV>(chosen, n, chosen);
        r.writer.addAssign(rch, rn);
        n.isDiff = 1;
    }
    return in;
}

// The mask's address as an active bool: a passive true (no mask in force), a passive
// false (a clause no sample takes) or the random bool variable bound to it.
const bool* maskAddress(QIVOState& s) { return reinterpret_cast<const bool*>(&s.assignMask); }

// The mask assignment of bools (View VarB) and integers (VarI), whose lanes are selected
// as raw masks and integers, with no adjoint: without a mask in force the plain
// assignment; under a mask a temporary t = mask ? source : destination, assigned to the
// destination. The destination's plain value ends as the source's where the mask holds
// at recording time, else `old`.
template <class View, bool SettlePassive, auto assign, auto destroy, class T>
void laneMaskAssign(RecordingContext& c, const T* source, T* destination, T old) {
    QIVOState& s = c.state;
    const T value = *source;
    if (!s.maskActive) {
        assign(source, destination);
        *destination = value;
        return;
    }
    const bool taken = s.assignMask != 0;
    // The destination's variable is looked up with its old value.
    *destination = old;
    T t = taken ? value : old;
    const uint64_t im = operandIndex(c, maskAddress(s));
    const uint64_t is = operandIndex(c, source);
    const uint64_t id = operandIndex(c, destination);
    bindResult(c, &t, recordLaneSelect<View, SettlePassive>(c, im, is, id));
    assign(&t, destination);
    destroy(&t);
    *destination = taken ? value : old;
}

}  // namespace
}  // namespace qivo

using namespace qivo;

QIVO_API uint64_t CQIV_aVarIf(uint64_t cond, uint64_t a, uint64_t b) {
    return guarded("CQIV_aVarIf", [&]() -> uint64_t {
        RecordingContext* c = recordingContext();
        return c ? recordSelect(*c, cond, a, b) : 0;
    });
}

QIVO_API void CQIV_iVarIf(const bool* cond, const double* a, const double* b, const double* result) {
    guarded("CQIV_iVarIf", [&] {
        RecordingContext* c = recordingContext();
        if (!c) return;
        const uint64_t ic = operandIndex(*c, cond);
        const uint64_t ia = operandIndex(*c, a);
        const uint64_t ib = operandIndex(*c, b);
        bindResult(*c, result, recordSelect(*c, ic, ia, ib));
    });
}

QIVO_API void CQIV_iVarMaskAssign(const double* source, double* destination, bool move, double old) {
    guarded("CQIV_iVarMaskAssign", [&] {
        RecordingContext* c = recordingContext();
        if (!c) return;
        QIVOState& s = c->state;
        const double value = *source;
        if (!s.maskActive) {
            CQIV_iVarAssign(source, destination, move);
            *destination = value;
            return;
        }
        const bool taken = s.assignMask != 0;
        // The destination's variable is looked up with its old value.
        *destination = old;
        double t = taken ? value : old;
        CQIV_iVarIf(maskAddress(s), source, destination, &t);
        CQIV_iVarAssign(&t, destination, false);
        CQIV_iVarDestructor(&t);
        *destination = taken ? value : old;
    });
}

QIVO_API void CQIV_iBoolVarMaskAssign(const bool* source, bool* destination, bool old) {
    guarded("CQIV_iBoolVarMaskAssign", [&] {
        if (RecordingContext* c = recordingContext())
            laneMaskAssign<VarB, true, CQIV_iBoolVarAssign, CQIV_iBoolVarDestructor>(*c, source, destination, old);
    });
}

// Integers select as CQIV_aIntVarIf does: a passive mask with a random operand still
// blends lane by lane.
QIVO_API void CQIV_iIntVarMaskAssign(const int64_t* source, int64_t* destination, int64_t old) {
    guarded("CQIV_iIntVarMaskAssign", [&] {
        if (RecordingContext* c = recordingContext())
            laneMaskAssign<VarI, false, CQIV_iIntVarAssign, CQIV_iIntVarDestructor>(*c, source, destination, old);
    });
}
