// The functions of one argument of random graphs on active doubles, recorded through
// their address forms.
#pragma once

#include <cmath>

#include "support/active_double.h"
#include "support/random_graph.h"

namespace qivo::test {

inline ADouble mathFunction(MathFn f, const ADouble& x) {
    switch (f) {
        case MathFn::Sin: return apply(CQIV_iVarSin, ::sin, x);
        case MathFn::Cos: return apply(CQIV_iVarCos, ::cos, x);
        case MathFn::Atan: return apply(CQIV_iVarAtan, ::atan, x);
        case MathFn::Tanh: return apply(CQIV_iVarTanh, ::tanh, x);
        case MathFn::Sqrt: return apply(CQIV_iVarSqrt, ::sqrt, x);
        case MathFn::Abs: return apply(CQIV_iVarFabs, ::fabs, x);
    }
    return x;
}

}  // namespace qivo::test
