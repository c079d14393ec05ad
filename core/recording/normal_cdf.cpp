// Recording of the standard normal distribution function as one operation with two
// results, Φ(x) and the density φ(x), both of which carry adjoints: dΦ/dx = φ and
// dφ/dx = -x·φ.

#include "core/recording/adjoint_code.h"
#include "core/recording/flat_api_guard.h"
#include "core/recording/recorder_steps.h"
#include "normal_values.h"
#include "qivo.h"

namespace qivo {
namespace {

using P = Processor<false>;

// densityKept is false where no caller can reach the density variable: its adjoint is
// then 0 in every run, and its term of x's rule, which would add exactly 0, is left out.
uint64_t recordCdfNorm(uint64_t ix, uint64_t* densityOut, double density, bool densityKept) {
    RecordingContext* c = recordingContext();
    if (!c) return 0;
    c->checkCodeBlocks();
    const uint64_t iz = c->getNextVarIndex<false, false>(false, 0);
    const uint64_t id = c->getNextVarIndex<false, false>(false, 0);
    QIVOState& s = c->state;
    VarInfo& x = s.vars[ix];
    VarInfo& z = s.vars[iz];
    VarInfo& d = s.vars[id];
    // The value every later operation on a constant z compiles in, the kernel's own; NaN
    // stays NaN.
    z.value = normalValues(x.value).cdf;
    d.value = density;
    z.isRandom = d.isRandom = x.isRandom;
    if (x.isRandom) {
        IForwardCalc& f = c->forwardCalc;
        const int rx = f.reg<VarV, true, false>(x, d, z);
        const int rz = f.reg<VarV, false, true>(z, d, x);
        const int rd = f.reg<VarV, false, true>(d, z, x);
        f.writer.cdfnorm(rx, rz, rd);
    }
    if (x.isDiff) {
        z.isDiff = 1;
        d.isDiff = densityKept;
        d.pendingStackSave = 1;
        // Run order: t0 = adj d·d, 0 where adj d is; adj x -= t0·x; adj x += d·adj z.
        // A zero adjoint adds zero even where the density is NaN (x NaN) or x infinite,
        // and with t0 = 0 at x = ±inf, where the density is 0, -x·φ(x) gives its limit 0
        // rather than 0·inf.
        AdjointCode code(*c);
        code.gated(&P::gatedMultAddAssign231, adj(x), val(d), adj(z));
        if (densityKept) {
            x.pendingStackSave = 1;
            VarInfo& t0 = s.vars[0];
            code.gated(&P::gatedNMultAddAssign231, adj(x), val(x), adj(t0));
            code.clearWhereZero(adj(t0), adj(d));
            code.binary(&P::mult, adj(d), val(d), adj(t0));
        }
    }
    if (densityOut) *densityOut = id;
    return iz;
}

// The density address q first loses its variable (its plain double, the density the
// caller computed, becomes the new variable's value); q is then bound to the density.
// Without q the density is the kernel's and is not kept.
void recordCdfNormByAddress(const double* x, const double* p, const double* q) {
    RecordingContext* c = recordingContext();
    if (!c) return;
    const uint64_t ix = operandIndex(*c, x);
    if (!q) {
        bindResult(*c, p, recordCdfNorm(ix, nullptr, normalValues(c->state.vars[ix].value).density, false));
        return;
    }
    const double density = *q;
    // When q is x's own address, x's variable must live on as the operand: q is only
    // unbound.
    if (q == x) c->addressMap.erase(q);
    else CQIV_iVarDestructor(q);
    if (!recordingContext()) return;
    uint64_t id = 0;
    const uint64_t iz = recordCdfNorm(ix, &id, density, true);
    bindResult(*c, p, iz);
    bindResult(*c, q, id);
}

}  // namespace
}  // namespace qivo

QIVO_API uint64_t CQIV_aVarCDFNorm(uint64_t x, uint64_t* densityIndex, double density) {
    return qivo::guarded("CQIV_aVarCDFNorm", [&] { return qivo::recordCdfNorm(x, densityIndex, density, true); });
}
QIVO_API void CQIV_iVarCDFNorm(const double* x, const double* cdf, const double* density) {
    qivo::guarded("CQIV_iVarCDFNorm", [&] { qivo::recordCdfNormByAddress(x, cdf, density); });
}
