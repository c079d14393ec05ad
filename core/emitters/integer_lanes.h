// Arithmetic on signed 64-bit integer lanes.
#pragma once

#include "core/emitters/encoding.h"

namespace qivo::emit {

// ┌───────────────┬──────────────────────────────┬───────────────────────────────┐
// │ row           │ AVX2                         │ AVX-512                       │
// ├───────────────┼──────────────────────────────┼───────────────────────────────┤
// │ vpaddq        │ VEX.256.66.0F.WIG D4 /r      │ EVEX.512.66.0F.W1 D4 /r       │
// │ vpsubq        │ VEX.256.66.0F.WIG FB /r      │ EVEX.512.66.0F.W1 FB /r       │
// │ vpmuludq      │ VEX.256.66.0F.WIG F4 /r      │ —                             │
// │ vpsrlq, imm8  │ VEX.256.66.0F.WIG 73 /2 ib   │ EVEX.512.66.0F.W1 73 /2 ib    │
// │ vpsllq, imm8  │ VEX.256.66.0F.WIG 73 /6 ib   │ EVEX.512.66.0F.W1 73 /6 ib    │
// │ vpmullq       │ —                            │ EVEX.512.66.0F38.W1 40 /r     │
// └───────────────┴──────────────────────────────┴───────────────────────────────┘
// The shifts by an immediate write VEX.vvvv and read ModRM.rm; ModRM.reg holds the digit.
inline constexpr VecOp kVpaddq{Map::M0F, PP::P66, 0, 1, 0xD4};
inline constexpr VecOp kVpsubq{Map::M0F, PP::P66, 0, 1, 0xFB};
inline constexpr VecOp kVpmuludq{Map::M0F, PP::P66, 0, 1, 0xF4};
inline constexpr VecOp kVpshiftqImm{Map::M0F, PP::P66, 0, 1, 0x73};
inline constexpr int kShiftRightLogical = 2;
inline constexpr int kShiftLeft = 6;
inline constexpr VecOp kVpmullq{Map::M0F38, PP::P66, 0, 1, 0x40};

// out = a + b, wrapping
template <bool Forward, bool Avx512>
struct IntAdd {
    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out) {
        singleRR<Forward, Avx512, kVpaddq>(cursor, out, a, b);
    }
};

// out = a - b, wrapping
template <bool Forward, bool Avx512>
struct IntSub {
    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out) {
        singleRR<Forward, Avx512, kVpsubq>(cursor, out, a, b);
    }
};

// out = a * b, the low 64 bits of the product (wrapping), as the recording computes it.
// AVX-512 has the instruction; AVX2 multiplies 32-bit halves only, so the product is
// lo(a)·lo(b) + ((hi(a)·lo(b) + lo(a)·hi(b)) << 32), built in the temporaries 1 and 2 (no
// operand may be one of them). Every operand is read before out is written, so out may
// be a or b.
template <bool Forward, bool Avx512>
struct IntMult {
    static constexpr int kTmp1 = 1;

    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out) {
        if constexpr (Avx512) {
            singleRR<Forward, Avx512, kVpmullq>(cursor, out, a, b);
        } else {
            if (!regsOk<Avx512>(a, b, out)) return;
            const int ra = int(a), rb = int(b), rout = int(out);
            Seq<40> s;
            shift(s, kShiftRightLogical, kTmp1, ra);    // hi(a)
            vexRR(s, kVpmuludq, kTmp1, rb, kTmp1);      // hi(a)·lo(b)
            shift(s, kShiftRightLogical, kTmp, rb);     // hi(b)
            vexRR(s, kVpmuludq, kTmp, ra, kTmp);        // lo(a)·hi(b)
            vexRR(s, kVpaddq, kTmp1, kTmp1, kTmp);      // the cross terms
            shift(s, kShiftLeft, kTmp1, kTmp1);         // ... into the high half
            vexRR(s, kVpmuludq, rout, ra, rb);          // lo(a)·lo(b)
            vexRR(s, kVpaddq, rout, rout, kTmp1);
            s.template commit<Forward>(cursor);
        }
    }

private:
    // dst = src shifted by 32 bits, in the direction of the group digit.
    static void shift(Seq<40>& s, int digit, int dst, int src) {
        vexRR(s, kVpshiftqImm, digit, dst, src);
        s.u8(32);
    }
};

}  // namespace qivo::emit
