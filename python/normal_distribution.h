// The standard normal distribution function Phi of an active double, without Python: the
// plain value by Hart's double-precision approximation (West's formulation), and the
// recording of Phi together with the normal density, which the adjoint kernel reads.
#pragma once

#include <cmath>

#include "idouble.h"

namespace qivo::python {
namespace {

// phi(x), with sqrt(2 pi) to 13 digits.
inline double normalDensity(double x) { return std::exp(((-x) * x) * 0.5) / 2.506628274631; }

// Phi(x), absolute error about 1e-16. Each Horner step is one fused multiply-add, which
// the result's last bits depend on. NaN gives NaN (the algorithm itself would give 1.0,
// which hides the NaN from everything downstream); the kernels give NaN as well.
inline double normalCdf(double x) {
    if (std::isnan(x)) return x;
    const double z = std::fabs(x);
    double v = 0.0;
    if (z <= 37.0) {
        const double e = std::exp((z * (-z)) * 0.5);
        if (z < 7.07106781186547) {
            double p = 0.0352624965998911;
            for (double c : {0.700383064443688, 6.37396220353165, 33.912866078383, 112.079291497871, 221.213596169931,
                             220.206867912376})
                p = std::fma(p, z, c);
            double q = 0.0883883476483184;
            for (double c : {1.75566716318264, 16.064177579207, 86.7807322029461, 296.564248779674, 637.333633378831,
                             793.826512519948, 440.413735824752})
                q = std::fma(q, z, c);
            v = (e * p) / q;
        } else {
            // The far tail by a continued fraction; this constant differs from the
            // density's divisor in its last bit.
            double s = z + 0.65;
            s = z + 4.0 / s;
            s = z + 3.0 / s;
            s = z + 2.0 / s;
            s = z + 1.0 / s;
            v = e / (s * 2.5066282746310002);
        }
    }
    return x <= 0.0 ? v : 1.0 - v;
}

// t = Phi(x) with the density d = phi(x) beside it. While this unit records, one
// operation with both results: t and d are bound to them, d's value entering as the
// density's. The caller destroys t, then d.
inline void cdfNormal(const idouble& x, idouble& t, idouble& d) {
    d.setValue(normalDensity(x.value()));
    t.setValue(normalCdf(x.value()));
    if (recordingHere()) CQIV_iVarCDFNorm(x.cell(), t.cell(), d.cell());
}

}  // namespace
}  // namespace qivo::python
