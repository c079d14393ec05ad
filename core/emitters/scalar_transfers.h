// Scalar transfers: one double shared by every lane of a batch, moved between a vector
// register and entry j (byte 8j) of the values work array (rdi) or the adjoint array (rsi),
// either at a fixed entry or at entry stride * r14 + off through the loop index.
//
// Lane conventions:
//   value load     every lane = the entry (broadcast)
//   value store    the entry  = lane 0
//   adjoint load   lane 0 = the entry, every other lane = 0.0, so the lanes sum to it
//   adjoint store  the entry  = sum of all lanes, in a fixed grouping:
//                  4 lanes (x0 + x1) + (x2 + x3)
//                  8 lanes ((x0 + x4) + (x2 + x6)) + ((x1 + x5) + (x3 + x7))
// A load followed by a store thus leaves an adjoint unchanged, and after a reverse pass a
// scalar input's adjoint holds the sum of its per-sample adjoints.
//
// Registers changed besides the operand: the adjoint stores use vector registers 0 and 1
// as temporaries (their operand must not be 0 or 1); the indexed forms leave the index
// product in r15; every form that goes through rax leaves its offset there.
#pragma once

#include "core/emitters/arithmetic.h"
#include "core/emitters/encoding.h"
#include "core/emitters/value_moves.h"

namespace qivo::emit {

// ┌────────────────────────┬─────────────────────────────────┬──────────────────────────────────┐
// │ row                    │ VEX                             │ EVEX                             │
// ├────────────────────────┼─────────────────────────────────┼──────────────────────────────────┤
// │ vmovsd load            │ VEX.LIG.F2.0F.WIG 10 /r         │ EVEX.LLIG.F2.0F.W1 10 /r         │
// │ vmovsd store           │ VEX.LIG.F2.0F.WIG 11 /r         │ EVEX.LLIG.F2.0F.W1 11 /r         │
// │ vaddsd                 │ VEX.LIG.F2.0F.WIG 58 /r         │                                  │
// │ vhaddpd                │ VEX.256.66.0F.WIG 7C /r         │                                  │
// │ vextractf128           │ VEX.256.66.0F3A.W0 19 /r ib     │                                  │
// │ vshuff32x4             │                                 │ EVEX.512.66.0F3A.W0 23 /r ib     │
// │ vpermpd (imm)          │ VEX.256.66.0F3A.W1 01 /r ib     │ EVEX.512.66.0F3A.W1 01 /r ib     │
// └────────────────────────┴─────────────────────────────────┴──────────────────────────────────┘
// (vbroadcastsd and vxorpd are rows of value_moves.h, vaddpd of arithmetic.h.)
inline constexpr VecOp kVmovsdLoad{Map::M0F, PP::PF2, 0, 1, 0x10};
inline constexpr VecOp kVmovsdStore{Map::M0F, PP::PF2, 0, 1, 0x11};
inline constexpr VecOp kVaddsd{Map::M0F, PP::PF2, 0, 1, 0x58};
inline constexpr VecOp kVhaddpd{Map::M0F, PP::P66, 0, 0, 0x7C};
inline constexpr VecOp kVextractf128{Map::M0F3A, PP::P66, 0, 0, 0x19};
inline constexpr VecOp kVshuff32x4{Map::M0F3A, PP::P66, 0, 0, 0x23};
inline constexpr VecOp kVpermpdImm{Map::M0F3A, PP::P66, 1, 1, 0x01};

namespace detail {

// EVEX length field of scalar instructions (LLIG, written as 00).
inline constexpr EvexExtra kEvexScalar{0, 0, 0, 0};
// The EVEX disp8 of an 8-byte operand counts whole doubles.
inline constexpr int kScalarDisp8Scale = 8;

// vmovsd between xmm(reg) and memory. Registers 0..15 keep the VEX form in both widths
// (so their displacements follow the VEX classes); 16..31, which only AVX-512 has, need
// EVEX.
template <bool Avx512, std::size_t C>
inline void scalarMove(Seq<C>& s, const VecOp& op, int reg, const Mem& m) {
    if (Avx512 && reg >= 16) evexRM(s, op, reg, 0, m, kScalarDisp8Scale, kEvexScalar);
    else vexRM(s, op, reg, 0, m, 0);
}

// vbroadcastsd reg, m: the full-width form of the instruction set.
template <bool Avx512, std::size_t C>
inline void scalarBroadcast(Seq<C>& s, int reg, const Mem& m) {
    vecRM<Avx512>(s, kVbroadcastsd, reg, 0, m, kScalarDisp8Scale);
}

// vxorpd reg, reg, reg over the whole register.
template <bool Avx512, std::size_t C>
inline void clearRegister(Seq<C>& s, int reg) {
    vecRR<Avx512>(s, kVxorpd, reg, reg, reg);
}

// Sum of all lanes of `reg` into lane 0 of xmm1, through registers 0 and 1. The
// grouping is fixed: floating-point sums depend on it.
template <bool Avx512, std::size_t C>
inline void laneSum(Seq<C>& s, int reg) {
    if constexpr (Avx512) {
        evexRR(s, kVshuff32x4, 0, reg, reg);  // zmm0 lanes 0-3 = x4..x7
        s.u8(0xEE);
        evexRR(s, kVaddpd, 0, 0, reg);        // s_i = x_(i+4) + x_i
        evexRR(s, kVpermpdImm, 1, 0, 0);      // zmm1 = s2, s3, s0, s1
        s.u8(0x4E);
        evexRR(s, kVaddpd, 1, 0, 1);          // lane 0 = s0 + s2, lane 1 = s1 + s3
        evexRR(s, kVpermpdImm, 0, 0, 1);      // lane 0 of zmm0 = lane 1 of zmm1
        s.u8(0xB1);
        evexRR(s, kVaddpd, 1, 1, 0);          // lane 0 = (s0 + s2) + (s1 + s3)
    } else {
        vexRR(s, kVhaddpd, 0, reg, reg);      // ymm0 = (x0+x1, x0+x1, x2+x3, x2+x3)
        vexRR(s, kVextractf128, 0, 0, 1);     // xmm1 = upper half of ymm0
        s.u8(0x01);
        vexRR(s, kVaddsd, 1, 0, 1, 0);        // lane 0 = (x0 + x1) + (x2 + x3)
    }
}

// The four transfers; each family below is one of them at a fixed or an indexed entry.
enum class Transfer { LoadValue, StoreValue, LoadAdjoint, StoreAdjoint };

template <Transfer T>
inline constexpr Gp transferBase = (T == Transfer::LoadValue || T == Transfer::StoreValue) ? kValues : kAdjoints;

// Everything of a transfer that comes before its address computation.
template <Transfer T, bool Avx512, std::size_t C>
inline void beforeAddress(Seq<C>& s, int reg) {
    if constexpr (T == Transfer::StoreAdjoint) laneSum<Avx512>(s, reg);
}

// The access itself, after the address computation (and after the clearing of an
// adjoint load, which comes right before it).
template <Transfer T, bool Avx512, std::size_t C>
inline void access(Seq<C>& s, int reg, const Mem& m) {
    if constexpr (T == Transfer::LoadValue) scalarBroadcast<Avx512>(s, reg, m);
    if constexpr (T == Transfer::StoreValue) scalarMove<Avx512>(s, kVmovsdStore, reg, m);
    if constexpr (T == Transfer::LoadAdjoint) scalarMove<Avx512>(s, kVmovsdLoad, reg, m);
    if constexpr (T == Transfer::StoreAdjoint) vexRM(s, kVmovsdStore, 1, 0, m, 0);
}

// Entry j: [base + 8j], or mov rax, 8j ; [rax + base] from j = 2^28 on.
template <Transfer T, bool Forward, bool Avx512>
inline void directTransfer(uint8_t*& cursor, int64_t reg, int64_t entry) {
    if (!regOk<Avx512>(reg)) return;
    Seq<64> s;
    if constexpr (T == Transfer::LoadAdjoint) clearRegister<Avx512>(s, int(reg));
    beforeAddress<T, Avx512>(s, int(reg));
    Mem m;
    if (!entryMem(s, transferBase<T>, entry, m)) return;
    access<T, Avx512>(s, int(reg), m);
    s.template commit<Forward>(cursor);
}

// Entry stride * r14 + off. The offset's add through rax (entries beyond the
// displacement class) follows the index product, except in the adjoint store, where it
// stands right before the store; the adjoint load clears its register after it.
template <Transfer T, bool Forward, bool Avx512>
inline void indexedTransfer(uint8_t*& cursor, int64_t reg, int64_t stride, int64_t off) {
    if (!regOk<Avx512>(reg) || !indexStrideOk(stride) || !indexOffsetOk(off)) return;
    Seq<80> s;
    indexProduct(s, kIndexProduct, kLoopIndex, stride, 8);
    beforeAddress<T, Avx512>(s, int(reg));
    const Mem m = indexOffsetMem(s, transferBase<T>, off, 8);
    if constexpr (T == Transfer::LoadAdjoint) clearRegister<Avx512>(s, int(reg));
    access<T, Avx512>(s, int(reg), m);
    s.template commit<Forward>(cursor);
}

}  // namespace detail

// vbroadcastsd reg, [rdi + 8*entry]
template <bool Forward, bool Avx512>
struct LoadScalarValueVAL {
    static void code(uint8_t*& cursor, int64_t reg, int64_t entry) {
        detail::directTransfer<detail::Transfer::LoadValue, Forward, Avx512>(cursor, reg, entry);
    }
};

// vmovsd [rdi + 8*entry], xmm(reg)
template <bool Forward, bool Avx512>
struct SaveScalarValueVAL {
    static void code(uint8_t*& cursor, int64_t reg, int64_t entry) {
        detail::directTransfer<detail::Transfer::StoreValue, Forward, Avx512>(cursor, reg, entry);
    }
};

// vxorpd reg, reg, reg ; vmovsd xmm(reg), [rsi + 8*entry]
template <bool Forward, bool Avx512>
struct LoadScalarValueDVAL {
    static void code(uint8_t*& cursor, int64_t reg, int64_t entry) {
        detail::directTransfer<detail::Transfer::LoadAdjoint, Forward, Avx512>(cursor, reg, entry);
    }
};

// lane sum of reg into xmm1 ; vmovsd [rsi + 8*entry], xmm1
template <bool Forward, bool Avx512>
struct SaveScalarValueDVAL {
    static void code(uint8_t*& cursor, int64_t reg, int64_t entry) {
        detail::directTransfer<detail::Transfer::StoreAdjoint, Forward, Avx512>(cursor, reg, entry);
    }
};

// imul r15, r14, stride ; vbroadcastsd reg, [rdi + r15*8 + 8*off]
template <bool Forward, bool Avx512>
struct LoadScalarValueVALIndex {
    static void code(uint8_t*& cursor, int64_t reg, int64_t stride, int64_t off) {
        detail::indexedTransfer<detail::Transfer::LoadValue, Forward, Avx512>(cursor, reg, stride, off);
    }
};

// imul r15, r14, stride ; vmovsd [rdi + r15*8 + 8*off], xmm(reg)
template <bool Forward, bool Avx512>
struct SaveScalarValueVALIndex {
    static void code(uint8_t*& cursor, int64_t reg, int64_t stride, int64_t off) {
        detail::indexedTransfer<detail::Transfer::StoreValue, Forward, Avx512>(cursor, reg, stride, off);
    }
};

// imul r15, r14, stride ; vxorpd reg, reg, reg ; vmovsd xmm(reg), [rsi + r15*8 + 8*off]
template <bool Forward, bool Avx512>
struct LoadScalarValueDVALIndex {
    static void code(uint8_t*& cursor, int64_t reg, int64_t stride, int64_t off) {
        detail::indexedTransfer<detail::Transfer::LoadAdjoint, Forward, Avx512>(cursor, reg, stride, off);
    }
};

// imul r15, r14, stride ; lane sum into xmm1 ; vmovsd [rsi + r15*8 + 8*off], xmm1
template <bool Forward, bool Avx512>
struct SaveScalarValueDVALIndex {
    static void code(uint8_t*& cursor, int64_t reg, int64_t stride, int64_t off) {
        detail::indexedTransfer<detail::Transfer::StoreAdjoint, Forward, Avx512>(cursor, reg, stride, off);
    }
};

}  // namespace qivo::emit
