// Math methods of the Python class idouble, without Python: each computes its plain
// result with the platform library into the caller's result temporary t and, while this
// unit records, records the same function by address into t. The caller then hands t to
// Python by the result rule and destroys it.
#pragma once

#include <cmath>
#include <limits>

#include "double_to_int.h"
#include "flatapi/comparisons.h"
#include "ibool.h"
#include "idouble.h"
#include "iint.h"
#include "python/idouble_arithmetic.h"

namespace qivo::python {
namespace {

// A function of one argument as a method: its name (aliases are rows of their own, with
// the functions of the name they stand beside), plain value and recorder, in the
// registration order of the methods.
struct MathMethod {
    const char* name;
    double (*plain)(double);
    void (*record)(const double*, const double*);
};

inline constexpr MathMethod kMathMethods[] = {
    {"exp", [](double x) { return std::exp(x); }, CQIV_iVarExp},
    {"exp2", [](double x) { return std::exp2(x); }, CQIV_iVarExp2},
    {"expm1", [](double x) { return std::expm1(x); }, CQIV_iVarExpm1},
    {"log", [](double x) { return std::log(x); }, CQIV_iVarLog},
    {"log2", [](double x) { return std::log2(x); }, CQIV_iVarLog2},
    {"log10", [](double x) { return std::log10(x); }, CQIV_iVarLog10},
    {"log1p", [](double x) { return std::log1p(x); }, CQIV_iVarLog1p},
    {"sqrt", [](double x) { return std::sqrt(x); }, CQIV_iVarSqrt},
    {"trunc", [](double x) { return std::trunc(x); }, CQIV_iVarTrunc},
    {"floor", [](double x) { return std::floor(x); }, CQIV_iVarFloor},
    {"ceil", [](double x) { return std::ceil(x); }, CQIV_iVarCeil},
    {"sin", [](double x) { return std::sin(x); }, CQIV_iVarSin},
    {"cos", [](double x) { return std::cos(x); }, CQIV_iVarCos},
    {"tan", [](double x) { return std::tan(x); }, CQIV_iVarTan},
    {"asin", [](double x) { return std::asin(x); }, CQIV_iVarAsin},
    {"acos", [](double x) { return std::acos(x); }, CQIV_iVarAcos},
    {"atan", [](double x) { return std::atan(x); }, CQIV_iVarAtan},
    {"arcsin", [](double x) { return std::asin(x); }, CQIV_iVarAsin},
    {"arccos", [](double x) { return std::acos(x); }, CQIV_iVarAcos},
    {"arctan", [](double x) { return std::atan(x); }, CQIV_iVarAtan},
    {"sinh", [](double x) { return std::sinh(x); }, CQIV_iVarSinh},
    {"cosh", [](double x) { return std::cosh(x); }, CQIV_iVarCosh},
    {"tanh", [](double x) { return std::tanh(x); }, CQIV_iVarTanh},
    {"asinh", [](double x) { return std::asinh(x); }, CQIV_iVarAsinh},
    {"acosh", [](double x) { return std::acosh(x); }, CQIV_iVarAcosh},
    {"atanh", [](double x) { return std::atanh(x); }, CQIV_iVarAtanh},
    {"arcsinh", [](double x) { return std::asinh(x); }, CQIV_iVarAsinh},
    {"arccosh", [](double x) { return std::acosh(x); }, CQIV_iVarAcosh},
    {"arctanh", [](double x) { return std::atanh(x); }, CQIV_iVarAtanh},
    {"erf", [](double x) { return std::erf(x); }, CQIV_iVarErf},
    {"erfc", [](double x) { return std::erfc(x); }, CQIV_iVarErfc},
    {"cbrt", [](double x) { return std::cbrt(x); }, CQIV_iVarCbrt},
};

// t = f(self). Domain errors give NaN or infinities, never an exception, and are recorded
// all the same.
inline void applyMath(const MathMethod& f, const idouble& self, idouble& t) {
    t.setValue(f.plain(self.value()));
    if (recordingHere()) f.record(self.cell(), t.cell());
}

// Beyond the largest finite double: the infinities, not NaN. Never recorded.
inline bool isInfinite(const idouble& self) {
    return std::fabs(self.value()) > std::numeric_limits<double>::max();
}

// The two tests with an active truth value as result: recorded before B's byte is set.
enum class Test { Nan, Finite };

template <Test T>
inline void testValue(const idouble& self, ibool& b) {
    if (recordingHere()) {
        if constexpr (T == Test::Nan) CQIV_iVarIsNan(self.cell(), b.cell());
        else CQIV_iVarIsFinite(self.cell(), b.cell());
    }
    const double v = self.value();
    b.setValue(T == Test::Nan ? std::isnan(v) : std::fabs(v) <= std::numeric_limits<double>::max());
}

// r = |x| with the sign of y: +|x| when y >= 0.0 (-0.0 included), else -|x|; |x| is +0.0
// for both zeros and NaN for NaN, and a NaN y gives -|x|. Built from recorded
// subtractions, comparisons and selections, so the kernels follow exactly these rules and
// the adjoint reaches x through the selected branch (y gets none). r is the caller's,
// which it fills and binds.
inline void activeCopysign(const idouble& x, const idouble& y, idouble& r) {
    const bool recording = recordingHere();
    idouble a;
    absolute(x, a);
    idouble m;
    negate(a, m);
    ibool positive;
    {
        const idouble zero;
        if (recording) CQIV_iVarGreaterEqual(y.cell(), zero.cell(), positive.cell());
        positive.setValue(y.value() >= 0.0);
    }
    r.setValue(positive.value() ? a.value() : m.value());
    if (recording) CQIV_iVarIf(positive.cell(), a.cell(), m.cell(), r.cell());
}

// t = -1.0 where x < 0.0, else 1.0: both zeros and NaN give 1.0. Recorded as that
// comparison into k and a selection between two constants, so the result is random only
// when x is (a diff-only x fixes the choice at recording time). k is the caller's, which
// destroys it after t.
inline void sign(const idouble& x, ibool& k, idouble& t) {
    {
        const idouble zero;
        if (recordingHere()) CQIV_iVarLess(x.cell(), zero.cell(), k.cell());
        k.setValue(x.value() < 0.0);
    }
    const idouble plus(1.0), minus(-1.0);
    if (recordingHere()) CQIV_iVarIf(k.cell(), minus.cell(), plus.cell(), t.cell());
    t.setValue(k.value() ? minus.value() : plus.value());
}

// i = self truncated toward zero to 32 bits, -2^31 for NaN and out of range, as the
// 4-lane kernels convert; the conversion is recorded into i, random when self is.
inline void toInt(const idouble& self, iint& i) {
    if (recordingHere()) {
        CQIV_iIntVarConstructor(i.cell());
        CQIV_iIntVarDouble2Int(self.cell(), i.cell());
    }
    i.setValue(truncateToInt32(self.value()));
}

}  // namespace
}  // namespace qivo::python
