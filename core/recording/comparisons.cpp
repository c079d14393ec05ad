// Recording of comparisons of active doubles into active bools, and of the NaN and
// finiteness tests built on them. The kernel's lanes and the recording-time value agree
// for every operand, NaN included: each comparison's predicate has the truth table of the
// plain C++ operator.
#include <cmath>

#include "core/recording/bool_values.h"
#include "core/recording/flat_api_guard.h"
#include "core/recording/recorder_steps.h"
#include "core/recording/recording_context.h"
#include "qivo.h"

namespace qivo {
namespace {

// Makes a new variable for the result, random when either operand is. A cmp writing a bool
// register goes into the forward kernel only in that case; otherwise the result keeps just the
// recording-time truth `plain` that setTruth stores.
uint64_t recordCompare(RecordingContext& c, uint64_t ia, uint64_t ib, int32_t predicate, bool plain) {
    const uint64_t in = newResult(c);
    VarInfo& a = c.state.vars[ia];
    VarInfo& b = c.state.vars[ib];
    VarInfo& n = c.state.vars[in];
    n.isRandom = a.isRandom | b.isRandom;
    setTruth(n, plain);
    if (n.isRandom) {
        IForwardCalc& f = c.forwardCalc;
        const BinaryRegs r = forwardRegs<VarV, VarB>(f, a, b, n);
        f.writer.cmp(r.a, r.b, r.out, predicate);
    }
    return in;
}

// Gives 0, and records nothing, when no recording context is current.
uint64_t compareByIndex(uint64_t a, uint64_t b, int32_t predicate, bool plain) {
    RecordingContext* c = recordingContext();
    return c ? recordCompare(*c, a, b, predicate, plain) : 0;
}

// Code blocks are checked before the operands are looked up by address, so anything recorded for
// them lands in the current block. The new bool variable is then tied to the caller's `result`
// address.
void compareByAddress(const double* a, const double* b, const bool* result, int32_t predicate, bool plain) {
    RecordingContext* c = recordingContext();
    if (!c) return;
    c->state.reportUseIR("CQIV_iVarCmp");
    c->checkCodeBlocks();
    const uint64_t ia = operandIndex(*c, a);
    const uint64_t ib = operandIndex(*c, b);
    recordIntoResult<VarB>(*c, result, [&] { return recordCompare(*c, ia, ib, predicate, plain); });
}

// The plain comparison of each predicate, so that the recording-time value is what the
// kernel's lanes hold.
template <int32_t P>
bool plainCompare(double a, double b) {
    // Any predicate other than the five named falls through to `a > b`. A NaN operand makes every
    // branch false except `!=`: for a = NaN and b = 1.0, Less gives false and NotEqual gives true.
    // That matches what the kernel lanes compute.
    if constexpr (P == CmpLess) return a < b;
    else if constexpr (P == CmpLessEqual) return a <= b;
    else if constexpr (P == CmpEqual) return a == b;
    else if constexpr (P == CmpNotEqual) return a != b;
    else if constexpr (P == CmpGreaterEqual) return a >= b;
    else return a > b;
}

// The operands are dereferenced only while a recording context is current, so null or dangling
// pointers are never read outside a recording.
template <int32_t P>
void compareObjects(const char* name, const double* a, const double* b, const bool* result) {
    guarded(name, [&] {
        if (recordingContext()) compareByAddress(a, b, result, P, plainCompare<P>(*a, *b));
    });
}

// The truth value comes from the values the variables held at recording time, read from `vars` at
// indices a and b.
template <int32_t P>
uint64_t compareVariables(const char* name, uint64_t a, uint64_t b) {
    return guarded(name, [&]() -> uint64_t {
        RecordingContext* c = recordingContext();
        if (!c) return 0;
        return recordCompare(*c, a, b, P, plainCompare<P>(c->state.vars[a].value, c->state.vars[b].value));
    });
}

// Right-hand operand of the finiteness test; its address is bound only during the test.
const double kZero = 0.0;

}  // namespace
}  // namespace qivo

using namespace qivo;

// The caller supplies both the predicate and its truth value; neither is checked against the
// operands' values here.
QIVO_API uint64_t CQIV_aVarCmp(uint64_t a, uint64_t b, int32_t predicate, bool plain) {
    return guarded("CQIV_aVarCmp", [&] { return compareByIndex(a, b, predicate, plain); });
}

QIVO_API void CQIV_iVarCmp(const double* a, const double* b, const bool* result, int32_t predicate, bool plain) {
    guarded("CQIV_iVarCmp", [&] { compareByAddress(a, b, result, predicate, plain); });
}

QIVO_API void CQIV_iVarLess(const double* a, const double* b, const bool* r) {
    compareObjects<CmpLess>("CQIV_iVarLess", a, b, r);
}
QIVO_API void CQIV_iVarLessEqual(const double* a, const double* b, const bool* r) {
    compareObjects<CmpLessEqual>("CQIV_iVarLessEqual", a, b, r);
}
QIVO_API void CQIV_iVarEqual(const double* a, const double* b, const bool* r) {
    compareObjects<CmpEqual>("CQIV_iVarEqual", a, b, r);
}
QIVO_API void CQIV_iVarNotEqual(const double* a, const double* b, const bool* r) {
    compareObjects<CmpNotEqual>("CQIV_iVarNotEqual", a, b, r);
}
QIVO_API void CQIV_iVarGreaterEqual(const double* a, const double* b, const bool* r) {
    compareObjects<CmpGreaterEqual>("CQIV_iVarGreaterEqual", a, b, r);
}
QIVO_API void CQIV_iVarGreater(const double* a, const double* b, const bool* r) {
    compareObjects<CmpGreater>("CQIV_iVarGreater", a, b, r);
}

QIVO_API uint64_t CQIV_aVarLess(uint64_t a, uint64_t b) { return compareVariables<CmpLess>("CQIV_aVarLess", a, b); }
QIVO_API uint64_t CQIV_aVarLessEqual(uint64_t a, uint64_t b) {
    return compareVariables<CmpLessEqual>("CQIV_aVarLessEqual", a, b);
}
QIVO_API uint64_t CQIV_aVarEqual(uint64_t a, uint64_t b) { return compareVariables<CmpEqual>("CQIV_aVarEqual", a, b); }
QIVO_API uint64_t CQIV_aVarNotEqual(uint64_t a, uint64_t b) {
    return compareVariables<CmpNotEqual>("CQIV_aVarNotEqual", a, b);
}
QIVO_API uint64_t CQIV_aVarGreaterEqual(uint64_t a, uint64_t b) {
    return compareVariables<CmpGreaterEqual>("CQIV_aVarGreaterEqual", a, b);
}
QIVO_API uint64_t CQIV_aVarGreater(uint64_t a, uint64_t b) {
    return compareVariables<CmpGreater>("CQIV_aVarGreater", a, b);
}

// A double is unordered with itself only when it is NaN, so comparing x with x under CmpUnordered
// records the NaN test without a second operand.
QIVO_API void CQIV_iVarIsNan(const double* x, const bool* result) {
    guarded("CQIV_iVarIsNan", [&] {
        if (recordingContext()) compareByAddress(x, x, result, CmpUnordered, std::isnan(*x));
    });
}

QIVO_API uint64_t CQIV_aVarIsNan(uint64_t x) {
    return guarded("CQIV_aVarIsNan", [&]() -> uint64_t {
        RecordingContext* c = recordingContext();
        return c ? recordCompare(*c, x, x, CmpUnordered, std::isnan(c->state.vars[x].value)) : 0;
    });
}

// Returns without recording anything, including the subtraction below, when no context is current.
QIVO_API void CQIV_iVarIsFinite(const double* x, const bool* result) {
    guarded("CQIV_iVarIsFinite", [&] {
        if (!recordingContext()) return;
        // x - x is 0 for every finite x and NaN for infinities and NaN.
        double t = *x - *x;
        CQIV_iVarSub(x, x, &t, false, false);
        // The result is true only when t is 0. For x = 3.0, t is 0 and the result is true; for x =
        // +inf, t is NaN, so `t == 0.0` and the recorded lane are both false.
        CQIV_iVarCmp(&t, &kZero, result, CmpEqualQuiet, t == 0.0);
        // t is a local, so its binding is dropped before the stack slot goes away. kZero is
        // unbound too, so the next test binds it anew.
        CQIV_iVarDestructor(&t);
        CQIV_iVarDestructor(&kZero);
    });
}
