// Recording of a call of a caller-given vector function of one argument, computed in the
// forward kernel only: the derivative of the result is not known, so it carries none.
#include <iostream>
#include <limits>
#include <stdexcept>

#include "core/codegen/vector_math_broadcast.h"
#include "core/recording/flat_api_guard.h"
#include "core/recording/recorder_steps.h"
#include "qivo.h"

namespace qivo {
namespace {

uint64_t recordFuncCall(const char* name, VectorFunction fn, uint64_t ix) {
    RecordingContext* c = recordingContext();
    if (!c) return 0;
    const uint64_t iz = newResult(*c);
    std::cout << "Adding function call to " << (name ? name : "(null)") << std::endl;
    // The recording-time value, which a constant result compiles into later operations.
    const double value = fn ? laneZeroOfBroadcast(fn, c->state.vars[ix].value)
                            : std::numeric_limits<double>::quiet_NaN();
    QIVOState& s = c->state;
    VarInfo& x = s.vars[ix];
    VarInfo& z = s.vars[iz];
    z.value = value;
    z.isRandom = x.isRandom;
    if (z.isRandom) {
        // The forward kernel would call address 0.
        if (!fn) throw std::invalid_argument("the function is missing");
        IForwardCalc& f = c->forwardCalc;
        const UnaryRegs r = forwardRegs(f, x, z);
        f.saveRegisters(1);
        f.writer.funcCall1Arg(reinterpret_cast<uint64_t>(fn), r.x, r.out, name);
    }
    return iz;
}

}  // namespace
}  // namespace qivo

QIVO_API uint64_t CQIV_aVarFuncCall1Arg(const char* name, QIVOVectorFunction function, uint64_t x) {
    return qivo::guarded("CQIV_aVarFuncCall1Arg", [&] { return qivo::recordFuncCall(name, function, x); });
}
QIVO_API void CQIV_iVarFuncCall1Arg(const char* name, QIVOVectorFunction function, const double* x,
                                    const double* result) {
    qivo::guarded("CQIV_iVarFuncCall1Arg", [&] {
        qivo::RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        c->state.reportUseIR("CQIV_iVarFuncCall1Arg");
        const uint64_t ix = qivo::operandIndex(*c, x);
        qivo::bindResult(*c, result, qivo::recordFuncCall(name, function, ix));
    });
}
