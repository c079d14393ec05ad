// The recording of a function of one argument, z = f(x), shared by the math functions
// and the rounding functions: the result with its recording-time value, the forward
// instruction when the result is random, and the derivative rule when x carries an
// adjoint.
#pragma once

#include <cstdint>

#include "core/recording/adjoint_code.h"
#include "core/recording/flat_api_guard.h"
#include "core/recording/recording_context.h"
#include "flatapi/export.h"

namespace qivo {

struct UnaryFunction {
    double (*plain)(double);  // the recording-time value
    void (Processor<true>::*forward)(int, int);
    // The forward kernel calls a vector function, which no vector register survives:
    // every register but the result's is flushed first.
    bool call;
    // The rule reads z's value (else x's), which is then kept for the adjoint kernel.
    bool readsResult;
    // The adjoint code in emission order, t0 and t1 the scratch records; null for a
    // function whose derivative is zero (the result then carries no adjoint).
    void (*rule)(AdjointCode& code, VarInfo& x, VarInfo& z, VarInfo& t0, VarInfo& t1);
    // A forward computation of several instructions, written in place of `forward`; the
    // value registers of t0 and t1 are its temporaries.
    void (*sequence)(IForwardCalc& f, VarInfo& x, VarInfo& z, VarInfo& t0, VarInfo& t1) = nullptr;
};

// z = f(x) in the thread's recording c: the result's index.
uint64_t recordUnary(RecordingContext& c, const UnaryFunction& f, uint64_t x);
// The index form: the result's index, 0 when the thread does not record.
inline uint64_t recordUnaryByIndex(const UnaryFunction& f, uint64_t x) {
    RecordingContext* c = recordingContext();
    return c ? recordUnary(*c, f, x) : 0;
}
// The address form: x looked up, the result bound to `result` unless that is bound;
// instrumented under `name` unless that is null.
void recordUnaryByAddress(const UnaryFunction& f, const double* x, const double* result, const char* name = nullptr);

}  // namespace qivo

// The exported index form CQIV_aVar<Name> and address form CQIV_iVar<Name> of the
// UnaryFunction qivo::<function>, each behind the flat API's exception boundary; the
// address form is instrumented as "<Name>".
#define QIVO_UNARY_RECORDER_PAIR(Name, function)                                                       \
    QIVO_API uint64_t CQIV_aVar##Name(uint64_t x) {                                                     \
        return qivo::guarded("CQIV_aVar" #Name,                                                         \
                             [&] { return qivo::recordUnaryByIndex(qivo::function, x); });              \
    }                                                                                                   \
    QIVO_API void CQIV_iVar##Name(const double* x, const double* result) {                              \
        qivo::guarded("CQIV_iVar" #Name,                                                                \
                      [&] { qivo::recordUnaryByAddress(qivo::function, x, result, #Name); });          \
    }
