// Inline math sequences: 2^x (`Exp2`), log2 x (`Log2`) and the standard normal
// distribution function with its density (`CDFNorm`). They run without any call, in the
// temporaries v0 to v2 and the result registers, and read their coefficients from the
// fixed block at the head of constant memory (rdx).
//
// Constants: with AVX2 an arithmetic instruction reads the 32-byte group of four equal
// entries as its memory operand and a load is vmovupd; with AVX-512 the same offset is read
// as one 8-byte entry, broadcast {1to8} or loaded by vbroadcastsd.
//
// Registers: the operands must be different registers, none of them a temporary (the
// result is written while x is still read). With AVX-512 the sequences also write k1, k2
// and r10.
#pragma once

#include "core/emitters/arithmetic.h"
#include "core/emitters/comparisons.h"
#include "core/emitters/encoding.h"
#include "core/emitters/integer_lanes.h"
#include "core/emitters/logic.h"
#include "core/emitters/rounding.h"
#include "core/emitters/value_moves.h"
#include "flatapi/constants.h"

namespace qivo::emit {

// ┌─────────────────────┬────────────────────────────────────┬──────────────────────────────────┐
// │ row                 │ AVX2                               │ AVX-512                          │
// ├─────────────────────┼────────────────────────────────────┼──────────────────────────────────┤
// │ vminpd              │ VEX.256.66.0F.WIG 5D /r            │ EVEX.512.66.0F.W1 5D /r          │
// │ vmaxpd              │ VEX.256.66.0F.WIG 5F /r            │ EVEX.512.66.0F.W1 5F /r          │
// │ vfmadd213pd         │ VEX.256.66.0F38.W1 A8 /r           │ EVEX.512.66.0F38.W1 A8 /r        │
// │ vpminsd / vpminsq   │ VEX.256.66.0F38.WIG 39 /r          │ EVEX.512.66.0F38.W1 39 /r        │
// │ vpand / vpandq      │ VEX.256.66.0F.WIG DB /r            │ EVEX.512.66.0F.W1 DB /r          │
// │ vpxor / vpxorq      │ VEX.256.66.0F.WIG EF /r            │ EVEX.512.66.0F.W1 EF /r          │
// │ vcvtdq2pd/vcvtqq2pd │ VEX.256.F3.0F.WIG E6 /r (ymm,xmm)  │ EVEX.512.F3.0F.W1 E6 /r          │
// │ vpermd              │ VEX.256.66.0F38.W0 36 /r           │ —                                │
// │ vpcmpeqd            │ VEX.256.66.0F.WIG 76 /r            │ —                                │
// │ vblendvpd           │ VEX.256.66.0F3A.W0 4B /r /is4      │ —                                │
// │ vpblendvb           │ VEX.256.66.0F3A.W0 4C /r /is4      │ —                                │
// │ vmovapd (masked)    │ —                                  │ EVEX.512.66.0F.W1 28 /r          │
// │ vblendmpd           │ —                                  │ EVEX.512.66.0F38.W1 65 /r        │
// │ vpternlogq          │ —                                  │ EVEX.512.66.0F3A.W1 25 /r ib     │
// │ vpmovq2m            │ —                                  │ EVEX.512.F3.0F38.W1 39 /r        │
// │ kmovq k, r64        │ VEX.L0.F2.0F.W1 92 /r              │                                  │
// └─────────────────────┴────────────────────────────────────┴──────────────────────────────────┘
inline constexpr VecOp kVminpd{Map::M0F, PP::P66, 0, 1, 0x5D};
inline constexpr VecOp kVmaxpd{Map::M0F, PP::P66, 0, 1, 0x5F};
inline constexpr VecOp kVfmadd213pd{Map::M0F38, PP::P66, 1, 1, 0xA8};
inline constexpr VecOp kVpminsq{Map::M0F38, PP::P66, 0, 1, 0x39};
inline constexpr VecOp kVpand{Map::M0F, PP::P66, 0, 1, 0xDB};
inline constexpr VecOp kVpxor{Map::M0F, PP::P66, 0, 1, 0xEF};
inline constexpr VecOp kVcvtqq2pd{Map::M0F, PP::PF3, 0, 1, 0xE6};
inline constexpr VecOp kVpermd{Map::M0F38, PP::P66, 0, 0, 0x36};
inline constexpr VecOp kVpcmpeqd{Map::M0F, PP::P66, 0, 0, 0x76};
inline constexpr VecOp kVblendvpd{Map::M0F3A, PP::P66, 0, 0, 0x4B};
inline constexpr VecOp kVpblendvb{Map::M0F3A, PP::P66, 0, 0, 0x4C};
inline constexpr VecOp kVmovapd{Map::M0F, PP::P66, 0, 1, 0x28};
inline constexpr VecOp kVblendmpd{Map::M0F38, PP::P66, 0, 1, 0x65};
inline constexpr VecOp kVpternlogq{Map::M0F3A, PP::P66, 0, 1, 0x25};
inline constexpr VecOp kVpmovq2m{Map::M0F38, PP::PF3, 0, 1, 0x39};
inline constexpr VecOp kKmovq{Map::M0F, PP::PF2, 1, 1, 0x92};

// The shifts by an immediate (kVpshiftqImm) are rows of the integer lanes.

// vcmppd predicates of these sequences.
enum CmpPredicate : uint8_t {
    kEqOq = 0x00,   // x == y, false for NaN
    kLtOs = 0x01,   // x < y, false for NaN
    kLtOq = 0x11,   // x < y, false for NaN
    kLeOq = 0x12,   // x <= y, false for NaN
    kNltUq = 0x15,  // !(x < y), true for NaN
};

// Rounding immediate: to nearest even, precision exception suppressed.
inline constexpr uint8_t kRoundNearestNoInexact = 8;

namespace detail {

// Byte offset of a fixed-block entry from rdx.
constexpr int64_t at(uint64_t entry) { return int64_t(entry * 8); }
// Entries 26 to 31 of the fixed block hold zeros.
inline constexpr int64_t kZeros = 26 * 8;

// One inline math sequence under construction, written like assembly. v0..v2 are the
// temporaries; `mask` arguments name a vector register with AVX2 and a k register with
// AVX-512.
template <bool Avx512, std::size_t Cap>
struct MathAsm {
    Seq<Cap> s;

    // op dst, src1, src2
    void rr(const VecOp& op, int dst, int src1, int src2) { vecRR<Avx512>(s, op, dst, src1, src2); }
    // op dst, src1, constant (under write mask k with AVX-512)
    void rc(const VecOp& op, int dst, int src1, int64_t off, uint8_t k = 0) {
        const Mem m{kConstants, -1, 1, off};
        if constexpr (Avx512) evexRM(s, op, dst, src1, m, 8, EvexExtra{k, 1});
        else vexRM(s, op, dst, src1, m);
    }
    // dst = constant in every lane
    void load(int dst, int64_t off) {
        const Mem m{kConstants, -1, 1, off};
        if constexpr (Avx512) evexRM(s, kVbroadcastsd, dst, 0, m, 8);
        else vexRM(s, kVmovupdLoad, dst, 0, m);
    }
    // vpsrlq/vpsllq dst, src, count
    void shift(int ext, int dst, int src, uint8_t count) {
        vecRR<Avx512>(s, kVpshiftqImm, ext, dst, src);
        s.u8(count);
    }
    // mask = a pred b / a pred constant
    void cmp(int mask, int a, int b, uint8_t pred) {
        rr(kVcmppd, mask, a, b);
        s.u8(pred);
    }
    void cmpc(int mask, int a, int64_t off, uint8_t pred) {
        rc(kVcmppd, mask, a, off);
        s.u8(pred);
    }
    // dst = mask ? src : dst: a blend on the mask's lane sign bits with AVX2, a masked
    // move with AVX-512.
    void select(const VecOp& blend, int dst, int src, int mask) {
        if constexpr (Avx512) {
            evexRR(s, kVmovapd, dst, 0, src, EvexExtra{uint8_t(mask)});
        } else {
            vexRR(s, blend, dst, dst, src);
            s.u8(uint8_t(mask << 4));  // is4: the mask register in imm[7:4]
        }
    }
    // AVX-512: k1 = all eight lanes (mov r10, 0xff; kmovq k1, r10)
    void allLanesK1() {
        movImm32(s, r10, 0xff);
        vexRR(s, kKmovq, 1, 0, r10, 0);
    }
};

inline constexpr int v0 = 0, v1 = 1, v2 = 2;

// out = 2^x. The core is a Padé form on the fraction: r = round(x), f = x − r in
// [−0.5, 0.5], s = f², p = f·P(s), 2^f = 1 + 2p/(Q(s) − p), scaled by the bit pattern
// of 2^r. Lanes below −600 become 0, −inf included; NaN lanes stay NaN.
//
// `wide` false is the plain sequence, valid for x < 1023.5 only (beyond, r + 1023 leaves
// the exponent field, and r the 32-bit conversion); the normal distribution function uses
// it for its exponents ≤ 0. `wide` true carries every x to its IEEE result up to overflow: x is first
// clamped to 1513.9 (vminpd with the constant as first source keeps NaN), so that r stays
// in the conversion's range, and 2^r is built as 4·2^min(r−2, 1023): exact wherever
// 2^x is finite, +inf from 1024 on. The fixed block has no constants of their own for this:
// the coefficient P2 = 1513.9 serves as the clamp (any bound in [1024, 2^31) would do),
// the 2.0 and 4.0 of the continued fraction as the split.
template <bool Avx512, std::size_t C>
void exp2Steps(MathAsm<Avx512, C>& a, int x, int out, bool wide) {
    int src = x;
    if (wide) {
        a.load(v1, at(CIndex::const_exp_P2));
        a.rr(kVminpd, v1, v1, x);
        src = v1;
    }
    // r; AVX-512 rounds under an all-lanes k1
    if constexpr (Avx512) {
        a.allLanesK1();
        evexRR(a.s, kVroundpd, v0, 0, src, EvexExtra{1});
    } else {
        a.rr(kVroundpd, v0, 0, src);
    }
    a.s.u8(kRoundNearestNoInexact);
    a.rr(kVsubpd, v1, src, v0);  // f
    a.rr(kVmulpd, v2, v1, v1);   // s
    a.load(v0, at(CIndex::const_exp_P0));
    a.rc(kVfmadd213pd, v0, v2, at(CIndex::const_exp_P1));
    a.rc(kVfmadd213pd, v0, v2, at(CIndex::const_exp_P2));  // P(s)
    a.rc(kVaddpd, out, v2, at(CIndex::const_exp_C0));
    a.rc(kVfmadd213pd, out, v2, at(CIndex::const_exp_C1));  // Q(s)
    a.rr(kVmulpd, v2, v0, v1);                              // p
    // r again, as x − f
    if (wide) {
        a.rc(kVminpd, v0, x, at(CIndex::const_exp_P2));
        a.rr(kVsubpd, v0, v0, v1);
        a.rc(kVsubpd, v0, v0, at(CIndex::const_cdf_norm_2));  // r − 2
    } else {
        a.rr(kVsubpd, v0, x, v1);
    }
    // as a 64-bit integer: exact, r is integral
    if constexpr (Avx512) {
        a.rr(kVcvtpd2qq, v0, 0, v0);
    } else {
        a.rr(kVcvtpd2dq, v0, 0, v0);  // xmm0 <- ymm0
        a.rr(kVpmovsxdq, v0, 0, v0);  // ymm0 <- xmm0
    }
    // AVX2 compares dwords of the sign-extended lanes: a signed 64-bit min for int32 values.
    if (wide) a.rc(kVpminsq, v0, v0, at(CIndex::const_double_bias));
    a.rc(kVpaddq, v0, v0, at(CIndex::const_double_bias));
    a.shift(kShiftLeft, v0, v0, 52);  // bit pattern of 2^r
    a.rr(kVsubpd, out, out, v2);      // Q − p
    a.rr(kVdivpd, v2, v2, out);
    a.rr(kVaddpd, v2, v2, v2);  // 2p/(Q − p)
    a.rr(kVmulpd, v2, v0, v2);
    a.rr(kVaddpd, out, v0, v2);
    if (wide) a.rc(kVmulpd, out, out, at(CIndex::const_cdf_norm_4));
    // The cut below −600 keeps NaN lanes: NLT_UQ holds for them (AVX2 clears where the
    // mask is 0), LT_OQ does not (AVX-512 clears where it is 1).
    if constexpr (Avx512) {
        a.cmpc(2, x, at(CIndex::const_exp_min_arg), kLtOq);
        a.rr(kVxorpd, v0, v0, v0);
        a.select(kVblendvpd, out, v0, 2);
    } else {
        a.cmpc(v0, x, at(CIndex::const_exp_min_arg), kNltUq);
        a.rr(kVandpd, out, v0, out);
    }
}

// out = log2 x, with the IEEE special cases: NaN for x < 0 (−0 aside) and NaN, −inf for
// ±0, +inf for +inf. Subnormal x is first scaled into the normal range: (x | 1.0) − 1.0
// is x·2^1022 exactly, doubled to x·2^1023, and its exponent is lowered by 1023. Then
// x = 2^e·m with m in [1, 2), f = m − 1 and log2 x = e + P(f)/Q(f).
template <bool Avx512, std::size_t C>
void log2Steps(MathAsm<Avx512, C>& a, int x, int out) {
    // x' = x scaled where x ≤ the largest subnormal (mask: v1 / k1)
    constexpr int scaled = Avx512 ? 1 : v1;
    a.rc(kVorpd, v0, x, at(CIndex::const_one));
    a.rc(kVsubpd, v0, v0, at(CIndex::const_one));
    a.rr(kVaddpd, v0, v0, v0);
    a.cmpc(scaled, x, at(CIndex::const_log2_mask1), kLeOq);
    if constexpr (Avx512) {
        evexRR(a.s, kVblendmpd, v2, x, v0, EvexExtra{1});
    } else {
        a.rr(kVblendvpd, v2, x, v0);
        a.s.u8(uint8_t(scaled << 4));
    }
    // e = exponent field − 1023, and 1023 less where scaled
    a.shift(kShiftRightLogical, v0, v2, 52);
    a.rc(kVpsubq, v0, v0, at(CIndex::const_double_bias));
    if constexpr (Avx512) {
        a.rc(kVpsubq, v0, v0, at(CIndex::const_double_bias), 1);
    } else {
        a.rc(kVpand, v1, v1, at(CIndex::const_double_bias));
        a.rr(kVpsubq, v0, v0, v1);
    }
    // m: the mantissa with the exponent of 1.0
    a.rc(kVandpd, v1, v2, at(CIndex::const_log2_mask1));
    a.rc(kVorpd, v1, v1, at(CIndex::const_log2_mask2));
    // e as doubles; AVX2 first gathers the low dwords of the four lanes
    if constexpr (!Avx512) {
        a.load(v2, at(CIndex::const_cvt_epi64_epi32));
        a.rr(kVpermd, v0, v2, v0);
    }
    a.rr(kVcvtqq2pd, v2, 0, v0);
    a.rc(kVsubpd, v0, v1, at(CIndex::const_one));  // f
    // P(f) in v1 and Q(f) in out, interleaved
    a.load(v1, at(CIndex::const_log2_P0));
    a.load(out, at(CIndex::const_log2_C0));
    const uint64_t order[] = {CIndex::const_log2_P1, CIndex::const_log2_C1, CIndex::const_log2_P2,
                              CIndex::const_log2_C2, CIndex::const_log2_P3, CIndex::const_log2_C3,
                              CIndex::const_log2_P4, CIndex::const_log2_C4, CIndex::const_log2_P5,
                              CIndex::const_log2_C5, CIndex::const_log2_P6, CIndex::const_log2_P7,
                              CIndex::const_log2_P8};
    for (uint64_t c : order) a.rc(kVfmadd213pd, c >= CIndex::const_log2_C0 ? out : v1, v0, at(c));
    a.rr(kVdivpd, v0, v1, out);
    a.rr(kVaddpd, out, v0, v2);
    // Special lanes. v1 = all ones, a NaN: where the sign of x is set.
    constexpr int special = Avx512 ? 1 : v2;
    if constexpr (Avx512) {
        a.rr(kVpternlogq, v1, v1, v1);
        a.s.u8(0xff);
        evexRR(a.s, kVpmovq2m, 1, 0, x);
    } else {
        a.rr(kVpcmpeqd, v1, v1, v1);
    }
    a.select(kVblendvpd, out, v1, Avx512 ? 1 : x);
    // −inf (all ones without the mantissa) where x is ±0
    a.rc(kVpxor, v1, v1, at(CIndex::const_log2_mask1));
    a.cmpc(special, x, kZeros, kEqOq);
    a.select(kVblendvpd, out, v1, special);
    // x itself where it is +inf or NaN
    a.rr(kVmulpd, v1, v1, v1);
    a.cmp(special, x, v1, kNltUq);
    a.select(kVblendvpd, out, x, special);
}

// out = Φ(x), aux = φ(x): Hart's algorithm, a rational function of |x| up to the split
// 7.07106781186547, a continued fraction beyond it and 0 beyond 37, times
// e = exp(−x²/2) = 2^(−x·(x·log2(e)/2)). A NaN x gives NaN in both.
template <bool Avx512, std::size_t C>
void cdfNormSteps(MathAsm<Avx512, C>& a, int x, int out, int aux) {
    a.rc(kVmulpd, v0, x, at(CIndex::const_cdf_norm_LOG2OFEd2));
    a.rr(kVmulpd, v0, x, v0);
    a.rr(kVxorpd, out, out, out);
    a.rr(kVsubpd, out, out, v0);  // t = −x²·log2(e)/2
    exp2Steps(a, out, aux, false);  // aux = e
    a.rr(kVxorpd, v0, v0, v0);
    a.rr(kVsubpd, v0, v0, x);
    a.rr(kVmaxpd, v0, v0, x);  // z = |x|; NaN stays (vmaxpd returns x)
    // A(z) = N6·z^6 + … + N0 in v1, B(z) = M7·z^7 + … + M0 in v2
    a.load(v1, at(CIndex::const_cdf_norm_N5));
    a.rc(kVfmadd231pd, v1, v0, at(CIndex::const_cdf_norm_N6));
    for (uint64_t c : {CIndex::const_cdf_norm_N4, CIndex::const_cdf_norm_N3, CIndex::const_cdf_norm_N2,
                       CIndex::const_cdf_norm_N1, CIndex::const_cdf_norm_N0})
        a.rc(kVfmadd213pd, v1, v0, at(c));
    a.load(v2, at(CIndex::const_cdf_norm_M6));
    a.rc(kVfmadd231pd, v2, v0, at(CIndex::const_cdf_norm_M7));
    for (uint64_t c : {CIndex::const_cdf_norm_M5, CIndex::const_cdf_norm_M4, CIndex::const_cdf_norm_M3,
                       CIndex::const_cdf_norm_M2, CIndex::const_cdf_norm_M1, CIndex::const_cdf_norm_M0})
        a.rc(kVfmadd213pd, v2, v0, at(c));
    a.rr(kVdivpd, out, v1, v2);
    a.rr(kVmulpd, out, out, aux);  // e·A/B
    // c = z + 1/(z + 2/(z + 3/(z + 4/(z + 0.65))))
    a.rc(kVaddpd, v1, v0, at(CIndex::const_cdf_norm_13o20));
    for (uint64_t k : {CIndex::const_cdf_norm_4, CIndex::const_cdf_norm_3, CIndex::const_cdf_norm_2,
                       CIndex::const_cdf_norm_1}) {
        a.load(v2, at(k));
        a.rr(kVdivpd, v1, v2, v1);
        a.rr(kVaddpd, v1, v0, v1);
    }
    a.rc(kVmulpd, v1, v1, at(CIndex::const_cdf_norm_RT2PI));
    a.rr(kVdivpd, v1, aux, v1);  // tail e/(c·√(2π))
    // The comparisons are strict: z at the split keeps the rational branch, z = 37 keeps its
    // value, x = 0 keeps 0.5.
    constexpr int k1 = 1;
    a.load(v2, at(CIndex::const_cdf_norm_SPLIT));
    a.cmp(Avx512 ? k1 : v2, v2, v0, kLtOs);
    a.select(kVpblendvb, out, v1, Avx512 ? k1 : v2);
    a.load(v1, at(CIndex::const_cdf_norm_37));
    a.rr(kVxorpd, v2, v2, v2);
    a.cmp(Avx512 ? k1 : v1, v1, v0, kLtOs);
    a.select(kVpblendvb, out, v2, Avx512 ? k1 : v1);
    a.load(v0, at(CIndex::const_cdf_norm_1));
    a.rr(kVsubpd, v0, v0, out);
    a.rr(kVxorpd, v1, v1, v1);
    a.cmp(Avx512 ? k1 : v1, v1, x, kLtOs);
    a.select(kVpblendvb, out, v0, Avx512 ? k1 : v1);  // 1 − out where x > 0
    a.load(v0, at(CIndex::const_cdf_norm_RT2PI));
    a.rr(kVdivpd, aux, aux, v0);  // φ(x) = e/√(2π)
}

// Builds one sequence and commits it, unless a register is out of range.
template <bool Forward, bool Avx512, std::size_t Cap, class Build, class... R>
inline void emitMath(uint8_t*& cursor, Build build, R... regs) {
    if (!regsOk<Avx512>(regs...)) return;
    MathAsm<Avx512, Cap> a;
    build(a, int(regs)...);
    a.s.template commit<Forward>(cursor);
}

}  // namespace detail

// out = 2^x: the IEEE value up to overflow (+inf from x = 1024 on), NaN for NaN, and 0 for
// x below −600. Lengths: AVX2 165, plus 1 for x in 8-15 and 2 for out in 8-15; AVX-512 195.
template <bool Forward, bool Avx512>
struct Exp2 {
    static void code(uint8_t*& cursor, int64_t x, int64_t out) {
        detail::emitMath<Forward, Avx512, 256>(
            cursor, [](auto& a, int x, int out) { detail::exp2Steps(a, x, out, true); }, x, out);
    }
};

// out = log2 x for every double x. Lengths: AVX2 281, plus 1 for out in 8-15; AVX-512 258.
template <bool Forward, bool Avx512>
struct Log2 {
    static void code(uint8_t*& cursor, int64_t x, int64_t out) {
        detail::emitMath<Forward, Avx512, 320>(
            cursor, [](auto& a, int x, int out) { detail::log2Steps(a, x, out); }, x, out);
    }
};

// out = Φ(x) and aux = φ(x). Lengths: AVX2 458, plus 3 for x, 2 for out and 3 for aux in
// 8-15; AVX-512 573.
template <bool Forward, bool Avx512>
struct CDFNorm {
    static void code(uint8_t*& cursor, int64_t x, int64_t out, int64_t aux) {
        detail::emitMath<Forward, Avx512, 640>(
            cursor, [](auto& a, int x, int out, int aux) { detail::cdfNormSteps(a, x, out, aux); }, x, out,
            aux);
    }
};

}  // namespace qivo::emit
