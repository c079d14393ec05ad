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

#include <array>
#include <atomic>
#include <memory>
#include <new>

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
// │ vfmsub132pd         │ VEX.256.66.0F38.W1 9A /r           │ EVEX.512.66.0F38.W1 9A /r        │
// │ vfmsub231pd         │ VEX.256.66.0F38.W1 BA /r           │ EVEX.512.66.0F38.W1 BA /r        │
// │ vpminsd / vpminsq   │ VEX.256.66.0F38.WIG 39 /r          │ EVEX.512.66.0F38.W1 39 /r        │
// │ vpsrad / vpsraq imm │ VEX.256.66.0F.WIG 72 /4 ib         │ EVEX.512.66.0F.W1 72 /4 ib       │
// │ vpsubd              │ VEX.256.66.0F.WIG FA /r            │ —                                │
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
inline constexpr VecOp kVfmsub132pd{Map::M0F38, PP::P66, 1, 1, 0x9A};
inline constexpr VecOp kVfmsub231pd{Map::M0F38, PP::P66, 1, 1, 0xBA};
inline constexpr VecOp kVpminsq{Map::M0F38, PP::P66, 0, 1, 0x39};
inline constexpr VecOp kVpsraImm{Map::M0F, PP::P66, 0, 1, 0x72};
inline constexpr VecOp kVpsubd{Map::M0F, PP::P66, 0, 0, 0xFA};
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
inline constexpr int kShiftRightArithmetic = 4;

// vcmppd predicates of these sequences.
enum CmpPredicate : uint8_t {
    kEqOq = 0x00,   // x == y, false for NaN
    kLtOs = 0x01,   // x < y, false for NaN
    kLtOq = 0x11,   // x < y, false for NaN
    kLeOq = 0x12,   // x <= y, false for NaN
    kNltUq = 0x15,  // !(x < y), true for NaN
    kGtOq = 0x1E,   // x > y, false for NaN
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
    // vpsrlq/vpsllq (or `op`, by its ModRM.reg extension `ext`) dst, src, count
    void shift(int ext, int dst, int src, uint8_t count, const VecOp& op = kVpshiftqImm) {
        vecRR<Avx512>(s, op, ext, dst, src);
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
// [−0.5, 0.5], s = f², p = f·P(s), 2^f = 1 + 2p/(Q(s) − p), scaled by 2^r. NaN lanes stay
// NaN.
//
// `wide` false is the plain sequence, valid for −600 ≤ x < 1023.5 only (beyond, r + 1023
// leaves the exponent field, and r the 32-bit conversion); lanes below −600 become 0. The
// normal distribution function uses it for its exponents in [−642, 0]. `wide` true
// carries every x to its IEEE result, subnormal results and overflow included: x is first
// clamped to [−1100, 1513.9] (the constant as first source of vminpd and vmaxpd keeps
// NaN), so that r stays in the conversion's range, and 2^r is the product of the normal
// powers 2^n1 and 2^n2, n1 = r >> 1 and n2 = r − n1: the last multiplication by 2^n2 is
// the only rounding into the subnormal range, and gives +inf from 1024 and 0 below −1075.
// The coefficient P2 = 1513.9 serves as the upper clamp (any bound in [1024, 2^31) would do).
// out = 2^n·(1 + 2p/(Q − p)), with Q in out, p in v2 and the bit pattern of 2^n in pow2.
template <bool Avx512, std::size_t C>
void scaledRational(MathAsm<Avx512, C>& a, int out, int pow2) {
    a.rr(kVsubpd, out, out, v2);  // Q − p
    a.rr(kVdivpd, v2, v2, out);
    a.rr(kVaddpd, v2, v2, v2);  // 2p/(Q − p)
    a.rr(kVmulpd, v2, pow2, v2);
    a.rr(kVaddpd, out, pow2, v2);
}

template <bool Avx512, std::size_t C>
void exp2Steps(MathAsm<Avx512, C>& a, int x, int out, bool wide) {
    int src = x;
    if (wide) {
        a.load(v1, at(CIndex::const_exp_P2));
        a.rr(kVminpd, v1, v1, x);
        a.load(v0, at(CIndex::const_exp_floor));
        a.rr(kVmaxpd, v1, v0, v1);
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
    if (wide) {
        // r again, as the clamped x − f; then n1 in v1 and n2 in v0 as integers (exact:
        // r is integral)
        a.rc(kVminpd, v0, x, at(CIndex::const_exp_P2));
        a.rc(kVmaxpd, v0, v0, at(CIndex::const_exp_floor));
        a.rr(kVsubpd, v0, v0, v1);
        if constexpr (Avx512) {
            a.rr(kVcvtpd2qq, v0, 0, v0);
            a.shift(kShiftRightArithmetic, v1, v0, 1, kVpsraImm);
            a.rr(kVpsubq, v0, v0, v1);
        } else {
            a.rr(kVcvtpd2dq, v0, 0, v0);  // xmm0 <- ymm0
            a.shift(kShiftRightArithmetic, v1, v0, 1, kVpsraImm);
            a.rr(kVpsubd, v0, v0, v1);
            a.rr(kVpmovsxdq, v1, 0, v1);
            a.rr(kVpmovsxdq, v0, 0, v0);
        }
        a.rc(kVpaddq, v1, v1, at(CIndex::const_double_bias));
        a.shift(kShiftLeft, v1, v1, 52);  // bit pattern of 2^n1
        a.rc(kVpaddq, v0, v0, at(CIndex::const_double_bias));
        a.shift(kShiftLeft, v0, v0, 52);  // bit pattern of 2^n2
        scaledRational(a, out, v1);
        a.rr(kVmulpd, out, out, v0);
        return;
    }
    a.rr(kVsubpd, v0, x, v1);  // r again, as x − f
    // as a 64-bit integer: exact, r is integral
    if constexpr (Avx512) {
        a.rr(kVcvtpd2qq, v0, 0, v0);
    } else {
        a.rr(kVcvtpd2dq, v0, 0, v0);  // xmm0 <- ymm0
        a.rr(kVpmovsxdq, v0, 0, v0);  // ymm0 <- xmm0
    }
    a.rc(kVpaddq, v0, v0, at(CIndex::const_double_bias));
    a.shift(kShiftLeft, v0, v0, 52);  // bit pattern of 2^r
    scaledRational(a, out, v0);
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
// is x·2^1022 exactly, doubled to x·2^1023, and its exponent is lowered by 1023.
//
// Then x = 2^e·m with m in [√½, √2), f = m − 1 (exact) and s = f/(2 + f), so that
// ln m = 2·artanh s = 2s + s³·S(s²). The rounding of s is made good by its residual
// r = f − 2s − s·f (f − 2s is exact), which adds 2r/(2 + f) = r·(1 − s). The sum
// e + (2·log2 e)·s carries its rounding errors (the product's by a fused multiply-subtract,
// the sum's by Fast2Sum: |e| ≥ 1 > |(2·log2 e)·s| unless e = 0) into the small terms,
// which are added last: log2 x within about 0.6 ulp everywhere, exactly e at powers of 2,
// and with full relative accuracy near 1. With only v0 to v2 and out free, S(s²) is
// evaluated in s, two multiplications a step.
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
    // Adding the bits of 1.0 − √½ carries a mantissa of √2 or more into the exponent.
    a.rc(kVpaddq, v0, v2, at(CIndex::const_log2_offset));
    // e = that exponent field − 1023, and 1023 less where scaled
    a.shift(kShiftRightLogical, out, v0, 52);
    a.rc(kVpsubq, out, out, at(CIndex::const_double_bias));
    if constexpr (Avx512) {
        a.rc(kVpsubq, out, out, at(CIndex::const_double_bias), 1);
    } else {
        a.rc(kVpand, v1, v1, at(CIndex::const_double_bias));
        a.rr(kVpsubq, out, out, v1);
    }
    // m = the mantissa field plus the bits of √½
    a.rc(kVpand, v0, v0, at(CIndex::const_log2_mask1));
    a.rc(kVpaddq, v0, v0, at(CIndex::const_log2_sqrt_half));
    // e as doubles; AVX2 first gathers the low dwords of the four lanes
    if constexpr (Avx512) {
        a.rr(kVcvtqq2pd, out, 0, out);
    } else {
        a.load(v1, at(CIndex::const_cvt_epi64_epi32));
        a.rr(kVpermd, v1, v1, out);
        a.rr(kVcvtqq2pd, out, 0, v1);
    }
    a.rc(kVsubpd, v0, v0, at(CIndex::const_one));  // f
    a.rc(kVaddpd, v1, v0, at(CIndex::const_cdf_norm_2));
    a.rr(kVdivpd, v1, v0, v1);  // s
    a.rr(kVaddpd, v2, v1, v1);
    a.rr(kVsubpd, v2, v0, v2);
    a.rr(kVfnmadd231pd, v2, v1, v0);  // r = f − 2s − s·f
    a.rr(kVfnmadd231pd, v2, v1, v2);  // r·(1 − s)
    // S(s²) by Horner steps on s², each as two multiplications by s
    a.rc(kVmulpd, v0, v1, at(CIndex::const_log2_S7));
    a.rc(kVfmadd213pd, v0, v1, at(CIndex::const_log2_S6));
    for (uint64_t c : {CIndex::const_log2_S5, CIndex::const_log2_S4, CIndex::const_log2_S3, CIndex::const_log2_S2,
                       CIndex::const_log2_S1}) {
        a.rr(kVmulpd, v0, v0, v1);
        a.rc(kVfmadd213pd, v0, v1, at(c));
    }
    a.rr(kVmulpd, v0, v0, v1);
    a.rr(kVmulpd, v0, v0, v1);
    a.rr(kVfmadd231pd, v2, v0, v1);  // c = r·(1 − s) + s³·S(s²): ln m = 2s + c
    // small terms: log2(e)·c + (2·log2 e)_lo·s + the product's rounding error
    a.rc(kVmulpd, v2, v2, at(CIndex::const_log2_e));
    a.rc(kVfmadd231pd, v2, v1, at(CIndex::const_log2_2e_lo));
    a.rc(kVmulpd, v0, v1, at(CIndex::const_log2_2e_hi));     // p = (2·log2 e)_hi·s
    a.rc(kVfmsub132pd, v1, v0, at(CIndex::const_log2_2e_hi));  // its error
    a.rr(kVaddpd, v2, v2, v1);
    // e + p with its error, then everything
    a.rr(kVaddpd, v1, out, v0);
    a.rr(kVsubpd, out, out, v1);
    a.rr(kVaddpd, out, out, v0);
    a.rr(kVaddpd, out, out, v2);
    a.rr(kVaddpd, out, out, v1);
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

// v0 = z = min(|x|, 40); NaN stays (vmaxpd and vminpd return their second source for it).
template <bool Avx512, std::size_t C>
void cdfNormMagnitude(MathAsm<Avx512, C>& a, int x) {
    a.rr(kVxorpd, v0, v0, v0);
    a.rr(kVsubpd, v0, v0, x);
    a.rr(kVmaxpd, v0, v0, x);
    a.load(v1, at(CIndex::const_cdf_norm_40));
    a.rr(kVminpd, v0, v1, v0);
}

// out = Φ(x), aux = φ(x), with relative accuracy in the lower tail down to underflow.
// With z = min(|x|, 40) (Φ(−40) is 0 in doubles): Φ(−z) = e·H(z)/(1 + √2·z), e = e^(−z²/2)
// and H = (1 + √2·z)·e^(z²/2)·Φ(−z), which goes from 1/2 at 0 to 1/√π; it is
// 1/2 + W·P(W − 1) with W = 2z/(z + 5), exact at 0. e = 2^t·(1 − t_lo·ln 2) with
// t + t_lo = −z²·log2(e)/2 to twice the precision (z² = q + q_lo exactly), and φ = e/√(2π).
// Beyond z = 27 (t < −525), 2^t is computed as 2^(t+512) and both results are scaled by
// 2^−512 last, rounding once into the subnormal range. Φ(x) = 1 − Φ(−z) where x > 0.
// A NaN x gives NaN in both.
template <bool Avx512, std::size_t C>
void cdfNormSteps(MathAsm<Avx512, C>& a, int x, int out, int aux) {
    constexpr int k1 = 1;
    cdfNormMagnitude(a, x);
    a.rr(kVmulpd, v1, v0, v0);
    a.rc(kVmulpd, v1, v1, at(CIndex::const_cdf_norm_LOG2OFEd2));
    a.rr(kVxorpd, out, out, out);
    a.rr(kVsubpd, out, out, v1);  // t
    if constexpr (Avx512) {
        a.cmpc(k1, v0, at(CIndex::const_cdf_norm_27), kGtOq);
        a.rc(kVaddpd, out, out, at(CIndex::const_cdf_norm_512), k1);
    } else {
        a.cmpc(v2, v0, at(CIndex::const_cdf_norm_27), kGtOq);
        a.rc(kVandpd, v2, v2, at(CIndex::const_cdf_norm_512));
        a.rr(kVaddpd, out, out, v2);
    }
    exp2Steps(a, out, aux, false);  // aux = 2^t
    cdfNormMagnitude(a, x);
    // t_lo·ln 2, from q = z², p = q·log2(e)/2: (q·c − p) + q·c_lo + q_lo·c
    a.rr(kVmulpd, out, v0, v0);
    a.rc(kVmulpd, v1, out, at(CIndex::const_cdf_norm_LOG2OFEd2));
    a.rc(kVfmsub231pd, v1, out, at(CIndex::const_cdf_norm_LOG2OFEd2));
    a.rc(kVfmadd231pd, v1, out, at(CIndex::const_cdf_norm_LOG2OFEd2_lo));
    a.rr(kVfmsub231pd, out, v0, v0);  // q_lo
    a.rc(kVfmadd231pd, v1, out, at(CIndex::const_cdf_norm_LOG2OFEd2));
    a.rc(kVmulpd, v1, v1, at(CIndex::const_cdf_norm_LN2));
    a.rr(kVfnmadd231pd, aux, aux, v1);  // e
    // W, and H by Horner steps in W − 1
    a.rc(kVaddpd, v1, v0, at(CIndex::const_cdf_norm_K));
    a.rr(kVaddpd, out, v0, v0);
    a.rr(kVdivpd, v1, out, v1);
    a.rc(kVsubpd, v2, v1, at(CIndex::const_one));
    a.load(out, at(CIndex::const_cdf_norm_P[22]));
    for (int k = 21; k >= 0; --k) a.rc(kVfmadd213pd, out, v2, at(CIndex::const_cdf_norm_P[k]));
    a.rc(kVfmadd213pd, out, v1, at(CIndex::const_cdf_norm_half));
    // Φ(−z) = e·H/(1 + √2·z), φ = e/√(2π)
    a.load(v2, at(CIndex::const_cdf_norm_SQRT2));
    a.rc(kVfmadd213pd, v2, v0, at(CIndex::const_one));
    a.rr(kVmulpd, out, out, aux);
    a.rr(kVdivpd, out, out, v2);
    a.rc(kVmulpd, aux, aux, at(CIndex::const_cdf_norm_RSQRT2PI));
    // 2^−512 back where it was lent
    if constexpr (Avx512) {
        a.cmpc(k1, v0, at(CIndex::const_cdf_norm_27), kGtOq);
        a.rc(kVmulpd, out, out, at(CIndex::const_cdf_norm_2M512), k1);
        a.rc(kVmulpd, aux, aux, at(CIndex::const_cdf_norm_2M512), k1);
    } else {
        a.cmpc(v2, v0, at(CIndex::const_cdf_norm_27), kGtOq);
        a.rc(kVmulpd, v1, out, at(CIndex::const_cdf_norm_2M512));
        a.select(kVblendvpd, out, v1, v2);
        a.rc(kVmulpd, v1, aux, at(CIndex::const_cdf_norm_2M512));
        a.select(kVblendvpd, aux, v1, v2);
    }
    // 1 − Φ(−z) where x > 0 (the comparison is strict: ±0 keep 0.5)
    a.load(v0, at(CIndex::const_one));
    a.rr(kVsubpd, v0, v0, out);
    a.rr(kVxorpd, v1, v1, v1);
    a.cmp(Avx512 ? k1 : v1, v1, x, kLtOs);
    a.select(kVblendvpd, out, v0, Avx512 ? k1 : v1);
}

// Builds one sequence and commits it, unless a register is out of range. Every step is
// inlined, so that the rows and temporaries, all constants, fold into the bytes.
template <bool Forward, bool Avx512, std::size_t Cap, class Build, class... R>
[[gnu::flatten]] inline void emitMath(uint8_t*& cursor, Build build, R... regs) {
    if (!regsOk<Avx512>(regs...)) return;
    MathAsm<Avx512, Cap> a;
    build(a, int(regs)...);
    a.s.template commit<Forward>(cursor);
}

// The steps of the sequences written from shared copies.
struct Exp2Build {
    template <class A>
    static void build(A& a, int x, int out) { exp2Steps(a, x, out, true); }
};
struct Log2Build {
    template <class A>
    static void build(A& a, int x, int out) { log2Steps(a, x, out); }
};

// A sequence of two registers whose bytes depend on those registers and the lane count
// only, so each pair's bytes are built once, on first use, and copied from then on. A
// built copy is published by one atomic exchange, so concurrent recordings share it; it
// lives as long as the program (at most one per register pair).
template <std::size_t Cap>
using SharedSequence = std::atomic<const Seq<Cap>*>;

// Builds the pair's bytes and publishes them in entry, unless another thread was first;
// returns the published copy, or null when no copy could be allocated.
template <bool Avx512, std::size_t Cap, class Steps>
[[gnu::cold, gnu::noinline, gnu::flatten]] const Seq<Cap>* publishSequence(SharedSequence<Cap>& entry,
                                                                          int x, int out) {
    MathAsm<Avx512, Cap> a;
    Steps::build(a, x, out);
    std::unique_ptr<Seq<Cap>> copy(new (std::nothrow) Seq<Cap>(a.s));
    if (!copy) return nullptr;
    const Seq<Cap>* s = nullptr;
    if (entry.compare_exchange_strong(s, copy.get(), std::memory_order_acq_rel, std::memory_order_acquire))
        return copy.release();
    return s;
}

template <bool Forward, bool Avx512, std::size_t Cap, class Steps>
inline void emitSharedMath(uint8_t*& cursor, int64_t x, int64_t out) {
    if (!regsOk<Avx512>(x, out)) return;
    constexpr std::size_t regs = Width<Avx512>::maxReg + 1;
    static std::array<SharedSequence<Cap>, regs * regs> built{};
    SharedSequence<Cap>& entry = built[std::size_t(x) * regs + std::size_t(out)];
    const Seq<Cap>* s = entry.load(std::memory_order_acquire);
    if (!s) [[unlikely]] s = publishSequence<Avx512, Cap, Steps>(entry, int(x), int(out));
    // Without a copy the sequence is built in place.
    if (!s) [[unlikely]] {
        emitMath<Forward, Avx512, Cap>(cursor, [](auto& a, int x, int out) { Steps::build(a, x, out); }, x, out);
        return;
    }
    s->template place<Forward>(cursor);
}

}  // namespace detail

// out = 2^x within about 1 ulp for every x: subnormal results, 0 below −1075, +inf from
// 1024 on, NaN for NaN. Lengths: AVX2 178, plus 1 for x and 1 for out in 8-15; AVX-512 207.
template <bool Forward, bool Avx512>
struct Exp2 {
    static void code(uint8_t*& cursor, int64_t x, int64_t out) {
        detail::emitSharedMath<Forward, Avx512, 256, detail::Exp2Build>(cursor, x, out);
    }
};

// out = log2 x for every double x, within about 0.6 ulp. Lengths: AVX2 331 for every
// register; AVX-512 349.
template <bool Forward, bool Avx512>
struct Log2 {
    static void code(uint8_t*& cursor, int64_t x, int64_t out) {
        detail::emitSharedMath<Forward, Avx512, 512, detail::Log2Build>(cursor, x, out);
    }
};

// out = Φ(x) and aux = φ(x), a few ulp from either, relative also in the lower tail.
// Lengths: AVX2 593, plus 5 for x, 2 for out and 3 for aux in 8-15; AVX-512 692.
template <bool Forward, bool Avx512>
struct CDFNorm {
    static void code(uint8_t*& cursor, int64_t x, int64_t out, int64_t aux) {
        detail::emitMath<Forward, Avx512, 1024>(
            cursor, [](auto& a, int x, int out, int aux) { detail::cdfNormSteps(a, x, out, aux); }, x, out,
            aux);
    }
};

}  // namespace qivo::emit
