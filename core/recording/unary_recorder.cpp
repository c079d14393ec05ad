/*
 * Records z = f(x): a new result holds f of x's recording-time value, and is random exactly when x
 * is. A random result gets f's forward instruction or instruction sequence, and an x that carries
 * an adjoint gets f's derivative rule when f has one. The address form routes this through the
 * instrumented look-up and binding.
 */
#include "core/recording/unary_recorder.h"

#include "core/recording/recorder_steps.h"

namespace qivo {

uint64_t recordUnary(RecordingContext& c, const UnaryFunction& f, uint64_t ix) {
    // Created before any record is referenced, since creating a variable may move the table.
    const uint64_t iz = newResult(c);
    QIVOState& s = c.state;
    VarInfo& x = s.vars[ix];
    VarInfo& z = s.vars[iz];
    z.value = f.plain(x.value);
    z.isRandom = x.isRandom;
    if (z.isRandom) {
        IForwardCalc& fc = c.forwardCalc;
        if (f.sequence) {
            f.sequence(fc, x, z, s.vars[0], s.vars[1]);
        } else {
            const UnaryRegs r = forwardRegs(fc, x, z);
            if (f.call) fc.saveRegisters(1);
            (fc.writer.*f.forward)(r.x, r.out);
        }
    }
    const bool diff = x.isDiff && f.rule;
    if (diff) {
        (f.readsResult ? z : x).pendingStackSave = 1;
        AdjointCode code(c);
        f.rule(code, x, z, s.vars[0], s.vars[1]);
    }
    z.isDiff = diff;
    return iz;
}

void recordUnaryByAddress(const UnaryFunction& f, const double* x, const double* result, const char* name) {
    recordInstrumentedByAddress(
        name, result, [&f](RecordingContext& c, uint64_t ix) { return recordUnary(c, f, ix); }, x);
}

}  // namespace qivo
