// Adjoint updates in which a lane whose incoming adjoint g is exactly zero contributes
// exactly zero, whatever the factor holds there. The lanes that a recorded branch
// excludes reach a rule with g = 0 and often with a factor of ±inf or NaN (1/x at 0,
// √x below 0), and 0·inf would turn the excluded lane's adjoint into NaN. Lanes where g
// is not zero (NaN included) compute exactly what the ungated update computes.
//
// The gate is one comparison against a zeroed register (a zero idiom) and one mask,
// kept in the temporaries: vector register 2, and k1 with AVX-512.
#pragma once

#include "core/emitters/arithmetic.h"
#include "core/emitters/comparisons.h"
#include "core/emitters/encoding.h"
#include "core/emitters/logic.h"
#include "core/emitters/value_moves.h"

namespace qivo::emit {

// vcmppd predicate NEQ_UQ: true where g is not zero or is NaN.
inline constexpr int kNotZeroPredicate = 4;

namespace detail {

// x into register d where g is not zero (or NaN), +0 where g is ±0:
// AVX2:    vxorpd tmp, tmp, tmp; vcmppd tmp, g, tmp, NEQ_UQ; vandpd d, x, tmp
// AVX-512: vxorpd tmp, tmp, tmp; vcmppd k1, g, tmp, NEQ_UQ; vmovupd d {k1}{z}, x
template <bool Avx512, std::size_t C>
inline void gated(Seq<C>& s, int d, int x, int g) {
    vecRR<Avx512>(s, kVxorpd, kTmp, kTmp, kTmp);
    vecRR<Avx512>(s, kVcmppd, Avx512 ? kCmpMask : kTmp, g, kTmp);
    s.u8(uint8_t(kNotZeroPredicate));
    if constexpr (Avx512) evexRR(s, kVmovupdLoad, d, 0, x, EvexExtra{.aaa = kCmpMask, .z = 1});
    else vexRR(s, kVandpd, d, x, kTmp);
}

// acc ±= f·g with one rounding, f taken as +0 where g is zero: gated f into tmp, then
// vf(n)madd231pd acc, tmp, g. Both widths give the same bits.
template <bool Forward, bool Avx512>
inline void gatedFused(uint8_t*& cursor, const VecOp& fma, int64_t acc, int64_t f, int64_t g) {
    if (!regsOk<Avx512>(acc, f, g)) return;
    Seq<32> s;
    gated<Avx512>(s, kTmp, int(f), int(g));
    vecRR<Avx512>(s, fma, int(acc), kTmp, int(g));
    s.template commit<Forward>(cursor);
}

}  // namespace detail

// acc = acc + f·g, adding 0 in the lanes where g is zero.
template <bool Forward, bool Avx512>
struct GatedMultAddAssign231 {
    static void code(uint8_t*& cursor, int64_t acc, int64_t f, int64_t g) {
        detail::gatedFused<Forward, Avx512>(cursor, kVfmadd231pd, acc, f, g);
    }
};

// acc = acc - f·g, subtracting 0 in the lanes where g is zero.
template <bool Forward, bool Avx512>
struct GatedNMultAddAssign231 {
    static void code(uint8_t*& cursor, int64_t acc, int64_t f, int64_t g) {
        detail::gatedFused<Forward, Avx512>(cursor, kVfnmadd231pd, acc, f, g);
    }
};

// x = +0 in the lanes where g is zero, x elsewhere: the gate applied in place.
template <bool Forward, bool Avx512>
struct ClearWhereZero {
    static void code(uint8_t*& cursor, int64_t x, int64_t g) {
        if (!regsOk<Avx512>(x, g)) return;
        Seq<32> s;
        detail::gated<Avx512>(s, int(x), int(x), int(g));
        s.template commit<Forward>(cursor);
    }
};

}  // namespace qivo::emit
