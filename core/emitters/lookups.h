// Per-lane table access: look-ups by an integer index register in a list of constants
// or of work-array values, the scatter-add of adjoints back into such a list, the
// clamping of index lanes to a table, and the branch-free lower-bound search in a sorted
// table of constant memory.
//
// Tables live in constant memory (rdx). A look-up table entry holds a double (constant
// list) or, as a 64-bit integer, the position in doubles of an element's slot (active
// list); lane i then reads lane i of the selected slot, whose position is the entry plus
// the lane index that the fixed constant block holds in its first entries. rax, rcx,
// r10, k1 and vector registers 0 to 2 are scratch of these sequences. An operand out of
// range (base or offset 2^56 or more, or negative; steps outside 1..255; a register above
// 15 with AVX2, 31 with AVX-512) writes nothing.
#pragma once

#include "core/emitters/comparisons.h"
#include "core/emitters/encoding.h"
#include "core/emitters/inline_math.h"
#include "core/emitters/integer_lanes.h"
#include "core/emitters/value_moves.h"

namespace qivo::emit {

// ┌───────────────────────┬──────────────────────────────────┬─────────────────────────────────┐
// │ row                   │ AVX2                             │ AVX-512                         │
// ├───────────────────────┼──────────────────────────────────┼─────────────────────────────────┤
// │ vpgatherqq            │ VEX.256.66.0F38.W1 91 /vsib      │ EVEX.512.66.0F38.W1 91 /vsib    │
// │ vgatherqpd            │ VEX.256.66.0F38.W1 93 /vsib      │ EVEX.512.66.0F38.W1 93 /vsib    │
// │ vscatterqpd           │ —                                │ EVEX.512.66.0F38.W1 A3 /vsib    │
// │ vmovdqu load          │ VEX.256.F3.0F.WIG 6F /r          │ —                               │
// │ vmovups load          │ —                                │ EVEX.512.0F.W0 10 /r            │
// │ vpandn                │ VEX.256.66.0F.WIG DF /r          │ —                               │
// │ vpor                  │ VEX.256.66.0F.WIG EB /r          │ —                               │
// │ vpblendmq             │ —                                │ EVEX.512.66.0F38.W1 64 /r       │
// │ vpmaxsq               │ —                                │ EVEX.512.66.0F38.W1 3D /r       │
// │ vpbroadcastq          │ VEX.256.66.0F38.W0 59 /r (xmm)   │ EVEX.512.66.0F38.W1 7C /r (r64) │
// │ vmovq xmm, r64        │ VEX.128.66.0F.W1 6E /r           │ —                               │
// │ vmovlpd store         │ VEX.128.66.0F.WIG 13 /r          │ —                               │
// │ vpermq imm            │ VEX.256.66.0F3A.W1 00 /r ib      │ —                               │
// │ movq r64, xmm         │ 66 REX.W 0F 7E /r                │ —                               │
// │ loop rel8             │ E2 cb                            │ same                            │
// └───────────────────────┴──────────────────────────────────┴─────────────────────────────────┘
inline constexpr VecOp kVpgatherqq{Map::M0F38, PP::P66, 1, 1, 0x91};
inline constexpr VecOp kVgatherqpd{Map::M0F38, PP::P66, 1, 1, 0x93};
inline constexpr VecOp kVscatterqpd{Map::M0F38, PP::P66, 1, 1, 0xA3};
inline constexpr VecOp kVmovdquLoad{Map::M0F, PP::PF3, 0, 0, 0x6F};
inline constexpr VecOp kVmovupsLoad{Map::M0F, PP::None, 0, 0, 0x10};
inline constexpr VecOp kVpandn{Map::M0F, PP::P66, 0, 1, 0xDF};
inline constexpr VecOp kVpor{Map::M0F, PP::P66, 0, 1, 0xEB};
inline constexpr VecOp kVpblendmq{Map::M0F38, PP::P66, 0, 1, 0x64};
inline constexpr VecOp kVpmaxsq{Map::M0F38, PP::P66, 0, 1, 0x3D};
inline constexpr VecOp kVpbroadcastqXmm{Map::M0F38, PP::P66, 0, 0, 0x59};
inline constexpr VecOp kVpbroadcastqGp{Map::M0F38, PP::P66, 0, 1, 0x7C};
inline constexpr VecOp kVmovqFromGp{Map::M0F, PP::P66, 1, 1, 0x6E};
inline constexpr VecOp kVmovlpdStore{Map::M0F, PP::P66, 0, 0, 0x13};
inline constexpr VecOp kVpermqImm{Map::M0F3A, PP::P66, 1, 1, 0x00};

// Table bases are entry indices scaled by 8 into rax: mov rax, imm32 below 2^28 entries,
// movabs beyond. A search's pair offset is a byte offset: imm32 below 2^31.
inline constexpr int64_t kLookUpImm32Limit = int64_t(1) << 28;
// The search runs its body this many times at most (the loop counter is set with an imm32,
// but more halvings than 255 never serve a table of 32-bit size).
inline constexpr int64_t kMaxSearchSteps = 255;

namespace detail {

// rax = rdx + byteOffset; the imm32 form while byteOffset < limit, else movabs.
template <std::size_t C>
inline void constantAddress(Seq<C>& s, int64_t byteOffset, int64_t limit) {
    if (byteOffset < limit) movImm32(s, rax, int32_t(byteOffset));
    else movabs(s, rax, uint64_t(byteOffset));
    gpRR(s, 0x01, rdx, rax);  // add rax, rdx
}

inline bool tableBaseOk(int64_t base) { return base >= 0 && base < kOperandLimit; }

// k1 = all 8 lanes from r10, which the first mask of a sequence sets; an AVX-512 gather
// or scatter clears k1 as it completes.
template <std::size_t C>
inline void rearmLanesMask(Seq<C>& s) {
    vexRR(s, kKmovq, 1, 0, r10, 0);  // kmovq k1, r10
}
template <std::size_t C>
inline void allLanesMask(Seq<C>& s) {
    movImm32(s, r10, 0xff);
    rearmLanesMask(s);
}

// AVX2 all-ones gather mask in vector register m (a gather clears it as it completes).
template <std::size_t C>
inline void allLanesMask(Seq<C>& s, int m) {
    vexRR(s, kVpcmpeqd, m, m, m);
}

// dst = gathered 8-byte elements [base + index*8] (op: vpgatherqq or vgatherqpd) under the
// AVX2 mask register `mask` or k1.
template <bool Avx512, std::size_t C>
inline void gather(Seq<C>& s, const VecOp& op, int dst, Gp base, int index, int mask) {
    const Mem m{base, index, 8, 0, true};
    if constexpr (Avx512) evexRM(s, op, dst, 0, m, 8, EvexExtra{.aaa = 1});
    else vexRM(s, op, dst, mask, m);
}

// Vector register 1 = the table entries selected by the lanes of idx; vector register 2 =
// those entries plus the lane indices: per lane the position of the double to access.
template <bool Avx512, std::size_t C>
inline void elementPositions(Seq<C>& s, int64_t base, int idx) {
    constantAddress(s, base * 8, kLookUpImm32Limit * 8);
    if constexpr (Avx512) {
        allLanesMask(s);
        gather<true>(s, kVpgatherqq, 1, rax, idx, 0);
    } else {
        allLanesMask(s, 2);
        gather<false>(s, kVpgatherqq, 1, rax, idx, 2);
        vexRM(s, kVmovdquLoad, 2, 0, Mem{rdx});  // lane indices 0..3
    }
}

}  // namespace detail

// dst lane i = constant-memory entry base + (idx lane i).
template <bool Forward, bool Avx512>
struct LookUpByIndxFromCMem {
    static void code(uint8_t*& cursor, int64_t base, int64_t idx, int64_t dst) {
        if (!detail::tableBaseOk(base) || !regsOk<Avx512>(idx, dst)) return;
        Seq<40> s;
        detail::constantAddress(s, base * 8, kLookUpImm32Limit * 8);
        if constexpr (Avx512) detail::allLanesMask(s);
        else detail::allLanesMask(s, 2);
        detail::gather<Avx512>(s, kVgatherqpd, int(dst), rax, int(idx), 2);
        s.template commit<Forward>(cursor);
    }
};

// dst lane i = lane i of the work-array value whose position entry base + (idx lane i)
// of constant memory holds.
template <bool Forward, bool Avx512>
struct LookUpByIndx {
    static void code(uint8_t*& cursor, int64_t base, int64_t idx, int64_t dst) {
        if (!detail::tableBaseOk(base) || !regsOk<Avx512>(idx, dst)) return;
        Seq<64> s;
        detail::elementPositions<Avx512>(s, base, int(idx));
        if constexpr (Avx512) {
            evexRM(s, kVmovupsLoad, 2, 0, Mem{rdx}, 64);  // lane indices 0..7
            evexRR(s, kVpaddq, 2, 1, 2);
            detail::rearmLanesMask(s);
        } else {
            vexRR(s, kVpaddq, 2, 1, 2);
            detail::allLanesMask(s, 1);
        }
        detail::gather<Avx512>(s, kVgatherqpd, int(dst), rdi, 2, 1);
        s.template commit<Forward>(cursor);
    }
};

// Adjoint of LookUpByIndx: lane i of the adjoint of the element selected by idx lane i
// += val lane i. Lane i only ever touches lane i of a slot, so lanes that select the same
// element never write the same double and need no conflict handling.
template <bool Forward, bool Avx512>
struct AddAssignByIndx {
    static void code(uint8_t*& cursor, int64_t base, int64_t idx, int64_t val) {
        if (!detail::tableBaseOk(base) || !regsOk<Avx512>(idx, val)) return;
        Seq<160> s;
        detail::elementPositions<Avx512>(s, base, int(idx));
        if constexpr (Avx512) {
            evexRM(s, kVmovupdLoad, 2, 0, Mem{rdx}, 64);  // lane indices 0..7
            evexRR(s, kVpaddq, 2, 1, 2);
            detail::rearmLanesMask(s);
            detail::gather<true>(s, kVgatherqpd, 0, rsi, 2, 0);
            evexRR(s, kVaddpd, 0, int(val), 0);
            detail::rearmLanesMask(s);
            evexRM(s, kVscatterqpd, 0, 0, Mem{rsi, 2, 8, 0, true}, 8, EvexExtra{.aaa = 1});
        } else {
            vexRR(s, kVpaddq, 2, 1, 2);
            detail::allLanesMask(s, 1);
            detail::gather<false>(s, kVgatherqpd, 0, rsi, 2, 1);
            vexRR(s, kVaddpd, 0, int(val), 0);
            // AVX2 has no scatter: lane by lane, rotating the next lane down to lane 0.
            for (int lane = 0; lane < 4; ++lane) {
                if (lane > 0) {
                    vexRR(s, kVpermqImm, 0, 0, 0);
                    s.u8(0xF9);
                    vexRR(s, kVpermqImm, 2, 0, 2);
                    s.u8(0xF9);
                }
                s.bytes({0x66, 0x48, 0x0F, 0x7E, 0xD0});  // movq rax, xmm2
                imulImm(s, rax, rax, 8);
                gpRR(s, 0x01, rsi, rax);                      // add rax, rsi
                vexRM(s, kVmovlpdStore, 0, 0, Mem{rax}, 0);  // vmovlpd [rax], xmm0
            }
        }
        s.template commit<Forward>(cursor);
    }
};

// Vector register 0 = the lanes of idx clamped to [0, count − 1], for count from 1 to
// 2^31: an index outside a table then selects its first or last element instead of
// memory beyond it. The look-ups and the scatter-add take register 0 as their index
// register after it.
template <bool Forward, bool Avx512>
struct ClampIndex {
    static void code(uint8_t*& cursor, int64_t count, int64_t idx) {
        if (count < 1 || count > int64_t(1) << 31 || !regsOk<Avx512>(idx)) return;
        Seq<48> s;
        movImm32(s, rax, int32_t(count - 1));
        if constexpr (Avx512) {
            evexRR(s, kVpbroadcastqGp, 1, 0, rax);    // zmm1 = count − 1
            evexRR(s, kVpminsq, 0, int(idx), 1);      // zmm0 = min(idx, count − 1)
            evexRR(s, kVpxor, 1, 1, 1);               // zmm1 = 0
            evexRR(s, kVpmaxsq, 0, 0, 1);             // zmm0 = max(zmm0, 0)
        } else {
            vexRR(s, kVmovqFromGp, 1, 0, rax, 0);     // xmm1 = count − 1
            vexRR(s, kVpbroadcastqXmm, 1, 0, 1);      // ymm1 = count − 1 in every lane
            vexRR(s, kVpcmpgtq, 2, int(idx), 1);      // ymm2 = idx > count − 1
            vexRR(s, kVblendvpd, 0, int(idx), 1);     // ymm0 = ymm2 ? count − 1 : idx
            s.u8(2 << 4);
            vexRR(s, kVpxor, 1, 1, 1);                // ymm1 = 0
            vexRR(s, kVpcmpgtq, 2, 1, 0);             // ymm2 = 0 > ymm0
            vexRR(s, kVblendvpd, 0, 0, 1);            // ymm0 = ymm2 ? 0 : ymm0
            s.u8(2 << 4);
        }
        s.template commit<Forward>(cursor);
    }
};

// out lane i = number of entries of a sorted table less than x lane i (the position of
// the first entry not less than it), by `steps` branch-free halvings of [first, last).
// The pair first, last (entry indices, last = first + n) is at byte offset `off` of
// constant memory; the table is followed by one more entry, read only when n is 0. NaN
// lanes give 0. steps must reach the bit length of n at least; 0 is refused, since the
// loop instruction runs the body once before it tests its counter. AVX2 uses t0 to t3 as
// work registers; AVX-512 only t1.
template <bool Forward, bool Avx512>
struct LowerBound {
    static void code(uint8_t*& cursor, int64_t off, int64_t steps, int64_t x, int64_t out, int64_t t0,
                     int64_t t1, int64_t t2, int64_t t3) {
        if (off < 0 || off >= kOperandLimit || steps < 1 || steps > kMaxSearchSteps ||
            !regsOk<Avx512>(x, out, t0, t1, t2, t3))
            return;
        Seq<128> s;
        // lo (vector register 1) = first, mid (0) = first, hi (2) = last, out = first.
        detail::constantAddress(s, off, kDisp32Limit);
        vecRM<Avx512>(s, kVbroadcastsd, 1, 0, Mem{rax}, 8);
        vecRR<Avx512>(s, kVmovupdLoad, 0, 0, 1);
        addImm(s, rax, 8);
        vecRM<Avx512>(s, kVbroadcastsd, 2, 0, Mem{rax}, 8);
        movImm32(s, rcx, int32_t(steps));
        vecRR<Avx512>(s, kVmovupdLoad, int(out), 0, 1);
        const std::size_t loopStart = s.n;
        // mid = (lo + hi) >> 1
        vecRR<Avx512>(s, kVpaddq, 0, 1, 2);
        vecRR<Avx512>(s, kVpshiftqImm, kShiftRightLogical, 0, 0);
        s.u8(1);
        if constexpr (Avx512) {
            detail::allLanesMask(s);
            detail::gather<true>(s, kVgatherqpd, int(t1), rdx, 0, 0);  // t1 = table[mid]
            evexRR(s, kVcmppd, 1, int(t1), int(x));                    // k1 = t1 < x
            s.u8(kLtOs);
            evexRR(s, kVpblendmq, 1, 1, 0, EvexExtra{.aaa = 1});  // lo = k1 ? mid : lo
            evexRR(s, kVpblendmq, 2, 0, 2, EvexExtra{.aaa = 1});  // hi = k1 ? hi : mid
        } else {
            detail::allLanesMask(s, int(t0));
            detail::gather<false>(s, kVgatherqpd, int(t1), rdx, 0, int(t0));
            vexRR(s, kVcmppd, int(t0), int(t1), int(x));  // t0 = t1 < x
            s.u8(kLtOs);
            vexRR(s, kVpand, int(t2), int(t0), 0);  // lo = t0 ? mid : lo
            vexRR(s, kVpandn, int(t3), int(t0), 1);
            vexRR(s, kVpor, 1, int(t2), int(t3));
            vexRR(s, kVpand, int(t2), int(t0), 2);  // hi = t0 ? hi : mid
            vexRR(s, kVpandn, int(t3), int(t0), 0);
            vexRR(s, kVpor, 2, int(t2), int(t3));
        }
        s.u8(0xE2);  // loop back to mid = (lo + hi) >> 1
        s.u8(uint8_t(int8_t(-int64_t(s.n + 1 - loopStart))));
        vecRR<Avx512>(s, kVpsubq, int(out), 2, int(out));  // out = hi − first
        s.template commit<Forward>(cursor);
    }
};

}  // namespace qivo::emit
