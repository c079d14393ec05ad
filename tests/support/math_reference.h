// Extended-precision references for the inline math functions, and errors in ulp.
#pragma once

#include <cfloat>
#include <cmath>

namespace qivo::test {

// |got − ref| in ulp of the double nearest ref; below the normal range the ulp is that of
// the smallest subnormal. NaN against NaN and equal infinities count 0.
inline long double ulpError(double got, long double ref) {
    if (std::isnan(got) || std::isnan(ref)) return std::isnan(got) && std::isnan(ref) ? 0 : INFINITY;
    if (std::isinf(ref) || std::isinf(got)) return got == ref ? 0 : INFINITY;
    const double r = std::fabs(double(ref));
    const long double ulp =
        r < DBL_MIN ? DBL_TRUE_MIN : std::ldexp(1.0L, std::ilogb(r) - DBL_MANT_DIG + 1);
    return std::fabs(got - ref) / ulp;
}

// Φ(x) = erfc(−x/√2)/2 in x87 extended precision. The argument's own rounding would cost
// the tail 2a² times its relative error (1.5e-16 at x = −38), so it is corrected to first
// order: a = −x/√2 = ah + al, erfc(ah + al) = erfc(ah) − al·(2/√π)·e^(−ah²). (Valgrind
// computes long double in double precision: these references do not hold under it.)
inline long double normalCdfReference(double x) {
    const long double h = 0.70710678118654752440084436210484903928L;  // 1/√2 to 64 bits
    const long double l = 1.8950325588932570797e-20L;                 // the rest of it
    const long double ah = -x * h;
    const long double al = std::fma(-static_cast<long double>(x), h, -ah) - x * l;
    const long double twoOverRootPi = 1.12837916709551257389615890312154517L;
    return 0.5L * (std::erfc(ah) - al * twoOverRootPi * std::exp(-ah * ah));
}

// φ(x) = e^(−x²/2)/√(2π), x² split exactly into two parts.
inline long double normalDensityReference(double x) {
    const long double q = static_cast<long double>(x) * x;
    const long double ql = std::fma(static_cast<long double>(x), static_cast<long double>(x), -q);
    return std::exp(-q / 2) * (1 - ql / 2) / 2.50662827463100050241576528481104525L;
}

}  // namespace qivo::test
