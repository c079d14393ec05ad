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

// The gate and the masked factor are whole instructions, stored straight from registers.
// AVX2:    vxorpd tmp, tmp, tmp; vcmppd gate, g, tmp, NEQ_UQ
// AVX-512: vxorpd tmp, tmp, tmp; vcmppd k1, g, tmp, NEQ_UQ
template <bool Avx512>
inline Insn zeroTmp() {
    return rrInsn<Avx512, kVxorpd>(kTmp, kTmp, kTmp);
}
template <bool Avx512>
inline Insn gateOf(int64_t g) {
    return rrInsnImm<Avx512, kVcmppd>(Avx512 ? kCmpMask : kGate, uint64_t(g), kTmp, kNotZeroPredicate);
}

// d = x where the gate holds, +0 elsewhere:
// AVX2:    vandpd d, x, gate
// AVX-512: vmovupd d {k1}{z}, x
template <bool Avx512>
inline Insn masked(int64_t d, int64_t x) {
    if constexpr (Avx512) return rrInsn<true, kVmovupdLoad>(uint64_t(d), 0, uint64_t(x), EvexExtra{.aaa = kCmpMask, .z = 1});
    else return rrInsn<false, kVandpd>(uint64_t(d), uint64_t(x), kGate);
}

// acc ±= f·g with one rounding, f taken as +0 where g is zero: gate of g; masked f
// into tmp; vf(n)madd231pd acc, tmp, g. Both widths give the same bits.
template <bool Forward, bool Avx512, VecOp Fma>
inline void gatedFused(uint8_t*& cursor, int64_t acc, int64_t f, int64_t g) {
    if (!regsOk<Avx512>(acc, f, g)) return;
    putInsns<Forward>(cursor, zeroTmp<Avx512>(), gateOf<Avx512>(g), masked<Avx512>(kTmp, f),
                      rrInsn<Avx512, Fma>(uint64_t(acc), kTmp, uint64_t(g)));
}

}  // namespace detail

// acc = acc + f·g, adding 0 in the lanes where g is zero.
template <bool Forward, bool Avx512>
struct GatedMultAddAssign231 {
    static void code(uint8_t*& cursor, int64_t acc, int64_t f, int64_t g) {
        detail::gatedFused<Forward, Avx512, kVfmadd231pd>(cursor, acc, f, g);
    }
};

// acc = acc - f·g, subtracting 0 in the lanes where g is zero.
template <bool Forward, bool Avx512>
struct GatedNMultAddAssign231 {
    static void code(uint8_t*& cursor, int64_t acc, int64_t f, int64_t g) {
        detail::gatedFused<Forward, Avx512, kVfnmadd231pd>(cursor, acc, f, g);
    }
};

// The rule of a product whose operands both carry adjoints, in its run order: accA +=
// fA·g, then accB += fB·g, both under one gate of g. accA and accB may be one register,
// and so may fA and fB (the product of a value with itself).
template <bool Forward, bool Avx512>
struct GatedProductRule {
    static void code(uint8_t*& cursor, int64_t accA, int64_t fA, int64_t accB, int64_t fB, int64_t g) {
        if (!regsOk<Avx512>(accA, fA, accB, fB, g)) return;
        const uint64_t gate = uint64_t(g);
        putInsns<Forward>(cursor, detail::zeroTmp<Avx512>(), detail::gateOf<Avx512>(g),
                          detail::masked<Avx512>(kTmp, fA), rrInsn<Avx512, kVfmadd231pd>(uint64_t(accA), kTmp, gate),
                          detail::masked<Avx512>(kTmp, fB), rrInsn<Avx512, kVfmadd231pd>(uint64_t(accB), kTmp, gate));
    }
};

// The rule of a quotient a / b whose operands both carry adjoints, after t = 1/b, in its
// run order: accA += t·g; t = (a·t)·t (as QuotientFactor); accB -= t·g, both updates
// under one gate of g.
template <bool Forward, bool Avx512>
struct GatedQuotientRule {
    static void code(uint8_t*& cursor, int64_t accA, int64_t accB, int64_t a, int64_t t, int64_t g) {
        if (!regsOk<Avx512>(accA, accB, a, t, g)) return;
        const uint64_t gate = uint64_t(g), q = uint64_t(t);
        putInsns<Forward>(cursor, detail::zeroTmp<Avx512>(), detail::gateOf<Avx512>(g),
                          detail::masked<Avx512>(kTmp, t), rrInsn<Avx512, kVfmadd231pd>(uint64_t(accA), kTmp, gate),
                          rrInsn<Avx512, kVmulpd>(kTmp, uint64_t(a), q), rrInsn<Avx512, kVmulpd>(q, kTmp, q),
                          detail::masked<Avx512>(kTmp, t), rrInsn<Avx512, kVfnmadd231pd>(uint64_t(accB), kTmp, gate));
    }
};

// x = +0 in the lanes where g is zero, x elsewhere: the gate, then x masked in place.
template <bool Forward, bool Avx512>
struct ClearWhereZero {
    static void code(uint8_t*& cursor, int64_t x, int64_t g) {
        if (!regsOk<Avx512>(x, g)) return;
        putInsns<Forward>(cursor, detail::zeroTmp<Avx512>(), detail::gateOf<Avx512>(g), detail::masked<Avx512>(x, x));
    }
};

}  // namespace qivo::emit
