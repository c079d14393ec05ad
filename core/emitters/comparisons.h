// Floating-point and integer comparisons that produce bool lanes (all 64 bits set for
// true, all clear for false). AVX2 compares straight into the vector register; AVX-512
// compares into k1 and widens the mask with vpmovm2q, which gives the same lane form.
#pragma once

#include "core/emitters/encoding.h"

namespace qivo::emit {

// ┌──────────┬──────────────────────────────┬───────────────────────────────────────┐
// │ row      │ AVX2                         │ AVX-512                               │
// ├──────────┼──────────────────────────────┼───────────────────────────────────────┤
// │ vcmppd   │ VEX.256.66.0F.WIG C2 /r ib   │ EVEX.512.66.0F.W1 C2 /r ib  (k, z, z) │
// │ vpcmpgtq │ VEX.256.66.0F38.WIG 37 /r    │ EVEX.512.66.0F38.W1 37 /r   (k, z, z) │
// │ vpcmpeqq │ VEX.256.66.0F38.WIG 29 /r    │ EVEX.512.66.0F38.W1 29 /r   (k, z, z) │
// │ vpmovm2q │ —                            │ EVEX.512.F3.0F38.W1 38 /r   (z, k)    │
// └──────────┴──────────────────────────────┴───────────────────────────────────────┘
inline constexpr VecOp kVcmppd{Map::M0F, PP::P66, 0, 1, 0xC2};
inline constexpr VecOp kVpcmpgtq{Map::M0F38, PP::P66, 0, 1, 0x37};
inline constexpr VecOp kVpcmpeqq{Map::M0F38, PP::P66, 0, 1, 0x29};
inline constexpr VecOp kVpmovm2q{Map::M0F38, PP::PF3, 0, 1, 0x38};

// Mask register that AVX-512 comparisons write; it needs no set-up, the comparison
// writes it whole.
inline constexpr int kCmpMask = 1;
// vcmppd predicates run from 0 (EQ_OQ) to 31 (TRUE_US).
inline constexpr int64_t kMaxCmpPredicate = 31;

namespace detail {

// op out, a, b [, imm] with AVX2; op k1, a, b [, imm]; vpmovm2q out, k1 with AVX-512.
template <bool Forward, bool Avx512, VecOp Op>
inline void compareToLanes(uint8_t*& cursor, int64_t a, int64_t b, int64_t out, int imm = -1) {
    if (!regsOk<Avx512>(a, b, out)) return;
    const uint64_t target = Avx512 ? kCmpMask : uint64_t(out);
    const Insn compare = imm >= 0 ? rrInsnImm<Avx512, Op>(target, uint64_t(a), uint64_t(b), uint8_t(imm))
                                  : rrInsn<Avx512, Op>(target, uint64_t(a), uint64_t(b));
    if constexpr (Avx512) putInsns<Forward>(cursor, compare, rrInsn<true, kVpmovm2q>(uint64_t(out), 0, kCmpMask));
    else putInsns<Forward>(cursor, compare);
}

}  // namespace detail

// out = bool lane of (a pred b), pred the vcmppd predicate 0..31 chosen by the recorder.
template <bool Forward, bool Avx512>
struct Cmp {
    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out, int64_t pred) {
        // Unsigned, so a negative predicate is refused as well.
        if (uint64_t(pred) > uint64_t(kMaxCmpPredicate)) return;
        detail::compareToLanes<Forward, Avx512, kVcmppd>(cursor, a, b, out, int(pred));
    }
};

// out = bool lane of a > b (signed 64-bit)
template <bool Forward, bool Avx512>
struct IntCmpGreater {
    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out) {
        detail::compareToLanes<Forward, Avx512, kVpcmpgtq>(cursor, a, b, out);
    }
};

// out = bool lane of a == b
template <bool Forward, bool Avx512>
struct IntCmpEqual {
    static void code(uint8_t*& cursor, int64_t a, int64_t b, int64_t out) {
        detail::compareToLanes<Forward, Avx512, kVpcmpeqq>(cursor, a, b, out);
    }
};

}  // namespace qivo::emit
