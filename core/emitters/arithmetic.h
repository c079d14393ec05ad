// Per-lane double arithmetic: the four basic operations, accumulation (plain and fused
// multiply-add), negation, reciprocal and square root.
//
// Every three-operand instruction keeps its operands where the operation names them:
// destination in ModRM.reg, first source in vvvv, second source in ModRM.rm. Nothing is
// swapped for commutative operations, so with AVX2 a bank 8-15 register as second source
// costs the three-byte prefix.
#pragma once

#include "core/emitters/encoding.h"
#include "core/emitters/value_moves.h"

namespace qivo::emit {

// ┌──────────────┬──────────────────────────────┬───────────────────────────────┐
// │ row          │ AVX2                         │ AVX-512                       │
// ├──────────────┼──────────────────────────────┼───────────────────────────────┤
// │ vaddpd       │ VEX.256.66.0F.WIG 58 /r      │ EVEX.512.66.0F.W1 58 /r       │
// │ vmulpd       │ VEX.256.66.0F.WIG 59 /r      │ EVEX.512.66.0F.W1 59 /r       │
// │ vsubpd       │ VEX.256.66.0F.WIG 5C /r      │ EVEX.512.66.0F.W1 5C /r       │
// │ vdivpd       │ VEX.256.66.0F.WIG 5E /r      │ EVEX.512.66.0F.W1 5E /r       │
// │ vsqrtpd      │ VEX.256.66.0F.WIG 51 /r      │ EVEX.512.66.0F.W1 51 /r       │
// │ vfmadd231pd  │ VEX.256.66.0F38.W1 B8 /r     │ EVEX.512.66.0F38.W1 B8 /r     │
// │ vfnmadd231pd │ VEX.256.66.0F38.W1 BC /r     │ EVEX.512.66.0F38.W1 BC /r     │
// └──────────────┴──────────────────────────────┴───────────────────────────────┘
inline constexpr VecOp kVaddpd{Map::M0F, PP::P66, 0, 1, 0x58};
inline constexpr VecOp kVmulpd{Map::M0F, PP::P66, 0, 1, 0x59};
inline constexpr VecOp kVsubpd{Map::M0F, PP::P66, 0, 1, 0x5C};
inline constexpr VecOp kVdivpd{Map::M0F, PP::P66, 0, 1, 0x5E};
inline constexpr VecOp kVsqrtpd{Map::M0F, PP::P66, 0, 1, 0x51};
inline constexpr VecOp kVfmadd231pd{Map::M0F38, PP::P66, 1, 1, 0xB8};
inline constexpr VecOp kVfnmadd231pd{Map::M0F38, PP::P66, 1, 1, 0xBC};

// Byte offset of the vector of ones in constant memory (entries 8 to 15).
inline constexpr int64_t kOnesOffset = 0x40;

// out = a + b
template <bool Forward, bool Avx512>
struct Add {
    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out) {
        singleRR<Forward, Avx512, kVaddpd>(cursor, out, a, b);
    }
};

// out = a - b
template <bool Forward, bool Avx512>
struct Sub {
    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out) {
        singleRR<Forward, Avx512, kVsubpd>(cursor, out, a, b);
    }
};

// out = a * b
template <bool Forward, bool Avx512>
struct Mult {
    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out) {
        singleRR<Forward, Avx512, kVmulpd>(cursor, out, a, b);
    }
};

// out = a / b
template <bool Forward, bool Avx512>
struct Div {
    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out) {
        singleRR<Forward, Avx512, kVdivpd>(cursor, out, a, b);
    }
};

// acc = a + acc (vaddpd acc, a, acc)
template <bool Forward, bool Avx512>
struct AddAssign {
    static void code(uint8_t*& cursor, int64_t acc, int64_t a) {
        singleRR<Forward, Avx512, kVaddpd>(cursor, acc, a, acc);
    }
};

// acc = acc - a
template <bool Forward, bool Avx512>
struct SubAssign {
    static void code(uint8_t*& cursor, int64_t acc, int64_t a) {
        singleRR<Forward, Avx512, kVsubpd>(cursor, acc, acc, a);
    }
};

// acc = a * b + acc with one rounding
template <bool Forward, bool Avx512>
struct MultAddAssign231 {
    static void code(uint8_t*& cursor, int64_t acc, int64_t a, int64_t b) {
        singleRR<Forward, Avx512, kVfmadd231pd>(cursor, acc, a, b);
    }
};

// acc = acc - a * b with one rounding
template <bool Forward, bool Avx512>
struct NMultAddAssign231 {
    static void code(uint8_t*& cursor, int64_t acc, int64_t a, int64_t b) {
        singleRR<Forward, Avx512, kVfnmadd231pd>(cursor, acc, a, b);
    }
};

// out = 0 - x: vxorpd tmp, tmp, tmp; vsubpd out, tmp, x. A subtraction rather than a sign
// flip, so both zeros give +0 and a NaN keeps its sign.
template <bool Forward, bool Avx512>
struct Minus {
    static void code(uint8_t*& cursor, int64_t x, int64_t out) {
        if (!regsOk<Avx512>(x, out)) return;
        putInsns<Forward>(cursor, rrInsn<Avx512, kVxorpd>(kTmp, kTmp, kTmp),
                          rrInsn<Avx512, kVsubpd>(uint64_t(out), kTmp, uint64_t(x)));
    }
};

// out = (a * t) * t: vmulpd tmp, a, t; vmulpd out, tmp, t. With t = 1/b it is the factor
// a/b² of a quotient's rule for its divisor, a/b taken first: t * t alone leaves the range
// of doubles for |b| beyond about 1e±154, where a/b and the derivative need not.
template <bool Forward, bool Avx512>
struct QuotientFactor {
    static void code(uint8_t*& cursor, int64_t a, int64_t t, int64_t out) {
        if (!regsOk<Avx512>(a, t, out)) return;
        putInsns<Forward>(cursor, rrInsn<Avx512, kVmulpd>(kTmp, uint64_t(a), uint64_t(t)),
                          rrInsn<Avx512, kVmulpd>(uint64_t(out), kTmp, uint64_t(t)));
    }
};

// out = 1 / x: vmovupd tmp, [rdx+0x40]; vdivpd out, tmp, x
template <bool Forward, bool Avx512>
struct OneOver {
    static void code(uint8_t*& cursor, int64_t x, int64_t out) {
        if (!regsOk<Avx512>(x, out)) return;
        Seq<16> s;
        vecRM<Avx512>(s, kVmovupdLoad, kTmp, 0, Mem{kConstants, -1, 1, kOnesOffset});
        vecRR<Avx512>(s, kVdivpd, int(out), kTmp, int(x));
        s.template commit<Forward>(cursor);
    }
};

// out = sqrt(x)
template <bool Forward, bool Avx512>
struct Sqrt {
    static void code(uint8_t*& cursor, int64_t x, int64_t out) {
        singleRR<Forward, Avx512, kVsqrtpd>(cursor, out, 0, x);
    }
};

}  // namespace qivo::emit
