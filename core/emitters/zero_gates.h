// Adjoint updates in which a lane whose incoming adjoint g is exactly zero contributes
// exactly zero, whatever the factor holds there. The lanes that a recorded branch
// excludes reach a rule with g = 0 and often with a factor of ±inf or NaN (1/x at 0,
// √x below 0), and 0·inf would turn the excluded lane's adjoint into NaN. Lanes where g
// is not zero (NaN included) compute exactly what the ungated update computes.
//
// The gate is one comparison against a zeroed register (a zero idiom) into the gate
// register, vector register 1 with AVX2 and k1 with AVX-512, and one mask of the factor
// into vector register 2. A product or quotient whose operands both carry adjoints
// updates both under one gate, in one sequence, since adj z is the same.
#pragma once

#include "core/emitters/arithmetic.h"
#include "core/emitters/comparisons.h"
#include "core/emitters/encoding.h"
#include "core/emitters/logic.h"
#include "core/emitters/value_moves.h"

namespace qivo::emit {

// vcmppd predicate NEQ_UQ: true where g is not zero or is NaN.
inline constexpr int kNotZeroPredicate = 4;
// Where the lanes with g ≠ 0 are kept (AVX2; AVX-512 keeps them in k1).
inline constexpr int kGate = 1;

namespace detail {

// AVX2:    vxorpd tmp, tmp, tmp; vcmppd gate, g, tmp, NEQ_UQ
// AVX-512: vxorpd tmp, tmp, tmp; vcmppd k1, g, tmp, NEQ_UQ
template <bool Avx512, std::size_t C>
inline void gateOf(Seq<C>& s, int g) {
    vecRR<Avx512>(s, kVxorpd, kTmp, kTmp, kTmp);
    vecRR<Avx512>(s, kVcmppd, Avx512 ? kCmpMask : kGate, g, kTmp);
    s.u8(uint8_t(kNotZeroPredicate));
}

// d = x where the gate holds, +0 elsewhere:
// AVX2:    vandpd d, x, gate
// AVX-512: vmovupd d {k1}{z}, x
template <bool Avx512, std::size_t C>
inline void masked(Seq<C>& s, int d, int x) {
    if constexpr (Avx512) evexRR(s, kVmovupdLoad, d, 0, x, EvexExtra{.aaa = kCmpMask, .z = 1});
    else vexRR(s, kVandpd, d, x, kGate);
}

// acc ±= f·g with one rounding, f taken as +0 where g is zero: gate of g; masked f
// into tmp; vf(n)madd231pd acc, tmp, g. Both widths give the same bits.
template <bool Forward, bool Avx512>
inline void gatedFused(uint8_t*& cursor, const VecOp& fma, int64_t acc, int64_t f, int64_t g) {
    if (!regsOk<Avx512>(acc, f, g)) return;
    Seq<32> s;
    gateOf<Avx512>(s, int(g));
    masked<Avx512>(s, kTmp, int(f));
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

// The rule of a product whose operands both carry adjoints, in its run order: accA +=
// fA·g, then accB += fB·g, both under one gate of g. accA and accB may be one register,
// and so may fA and fB (the product of a value with itself).
template <bool Forward, bool Avx512>
struct GatedProductRule {
    static void code(uint8_t*& cursor, int64_t accA, int64_t fA, int64_t accB, int64_t fB, int64_t g) {
        if (!regsOk<Avx512>(accA, fA, accB, fB, g)) return;
        Seq<48> s;
        detail::gateOf<Avx512>(s, int(g));
        detail::masked<Avx512>(s, kTmp, int(fA));
        vecRR<Avx512>(s, kVfmadd231pd, int(accA), kTmp, int(g));
        detail::masked<Avx512>(s, kTmp, int(fB));
        vecRR<Avx512>(s, kVfmadd231pd, int(accB), kTmp, int(g));
        s.template commit<Forward>(cursor);
    }
};

// The rule of a quotient a / b whose operands both carry adjoints, after t = 1/b, in its
// run order: accA += t·g; t = t·t; t = a·t; accB -= t·g, both updates under one gate of
// g.
template <bool Forward, bool Avx512>
struct GatedQuotientRule {
    static void code(uint8_t*& cursor, int64_t accA, int64_t accB, int64_t a, int64_t t, int64_t g) {
        if (!regsOk<Avx512>(accA, accB, a, t, g)) return;
        Seq<64> s;
        detail::gateOf<Avx512>(s, int(g));
        detail::masked<Avx512>(s, kTmp, int(t));
        vecRR<Avx512>(s, kVfmadd231pd, int(accA), kTmp, int(g));
        vecRR<Avx512>(s, kVmulpd, int(t), int(t), int(t));
        vecRR<Avx512>(s, kVmulpd, int(t), int(a), int(t));
        detail::masked<Avx512>(s, kTmp, int(t));
        vecRR<Avx512>(s, kVfnmadd231pd, int(accB), kTmp, int(g));
        s.template commit<Forward>(cursor);
    }
};

// x = +0 in the lanes where g is zero, x elsewhere: the gate, then x masked in place.
template <bool Forward, bool Avx512>
struct ClearWhereZero {
    static void code(uint8_t*& cursor, int64_t x, int64_t g) {
        if (!regsOk<Avx512>(x, g)) return;
        Seq<32> s;
        detail::gateOf<Avx512>(s, int(g));
        detail::masked<Avx512>(s, int(x), int(x));
        s.template commit<Forward>(cursor);
    }
};

}  // namespace qivo::emit
