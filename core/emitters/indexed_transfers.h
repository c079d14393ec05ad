// Transfers through the loop index: constant loads at entry stride × r14 + index (and
// stride1 × r14 + stride2 × r13 + index), and whole-vector moves of values, adjoints and
// stack slots at slot stride × r14 + slot. Inside a recorded loop the code writers take
// these forms for accesses that advance by a fixed step per iteration, so the bytes of
// every iteration are the same and only the loop index differs.
//
// r15 (and r12 for the second product) and rax are scratch of each sequence; r14 and r13
// are only read. An operand outside its range (register, stride in [-2^24, 2^24), index
// or slot in [-2^56, 2^56)) writes nothing.
#pragma once

#include "core/emitters/encoding.h"
#include "core/emitters/value_moves.h"

namespace qivo::emit {

// ┌──────────────────────────┬──────────────────────────────────┬─────────────────────────────────┐
// │ row                      │ AVX2                             │ AVX-512                         │
// ├──────────────────────────┼──────────────────────────────────┼─────────────────────────────────┤
// │ imul r15, r14, imm8/32   │ REX.W 6B /r ib | REX.W 69 /r id  │ same                            │
// │ imul r12, r13, imm8/32   │ REX.W 6B /r ib | REX.W 69 /r id  │ same                            │
// │ add r15, r12 / rax       │ REX.W 01 /r                      │ same                            │
// │ mov rax, imm32 | imm64   │ REX.W C7 /0 id | REX.W B8+r io   │ same                            │
// │ vmovupd load             │ VEX.256.66.0F.WIG 10 /r          │ EVEX.512.66.0F.W1 10 /r         │
// │ vmovupd store            │ VEX.256.66.0F.WIG 11 /r          │ EVEX.512.66.0F.W1 11 /r         │
// │ vbroadcastsd             │ VEX.256.66.0F38.W0 19 /r         │ EVEX.512.66.0F38.W1 19 /r       │
// └──────────────────────────┴──────────────────────────────────┴─────────────────────────────────┘
// The memory operand is always [base + r15*8 (+disp8 | +disp32)], so the VEX forms take
// the three-byte prefix (X selects r15). The multipliers count 8-byte units: the stride
// itself for constant entries, 4 × or 8 × the stride for 32- or 64-byte slots.

namespace detail {

template <bool Avx512>
inline constexpr bool indexRegOk(int64_t reg) {
    return reg >= 0 && regOk<Avx512>(reg);
}

// vmovupd between `reg` and slot stride × r14 + slot of the array at `base`.
template <bool Forward, bool Avx512>
inline void indexedSlotMove(uint8_t*& cursor, const VecOp& op, int64_t reg, Gp base, int64_t stride, int64_t slot) {
    if (!indexRegOk<Avx512>(reg) || !indexStrideOk(stride) || !indexOffsetOk(slot)) return;
    constexpr int64_t S = Width<Avx512>::slotSize;
    Seq<32> s;
    indexProduct(s, kIndexProduct, kLoopIndex, stride, S);
    const Mem m = indexOffsetMem(s, base, slot, S);
    vecRM<Avx512>(s, op, int(reg), 0, m, int(S));
    s.template commit<Forward>(cursor);
}

// vbroadcastsd reg, [rdx + 8 × (stride1 × r14 [+ stride2 × r13] + index)]
template <bool Forward, bool Avx512, bool TwoIndex>
inline void indexedBroadcast(uint8_t*& cursor, int64_t reg, int64_t stride1, int64_t stride2, int64_t index) {
    if (!indexRegOk<Avx512>(reg) || !indexStrideOk(stride1) || !indexStrideOk(stride2) || !indexOffsetOk(index))
        return;
    Seq<40> s;
    indexProduct(s, kIndexProduct, kLoopIndex, stride1, 8);
    if constexpr (TwoIndex) {
        indexProduct(s, kIndexProduct2, kLoopIndex2, stride2, 8);
        gpRR(s, 0x01, kIndexProduct2, kIndexProduct);  // add r15, r12
    }
    const Mem m = indexOffsetMem(s, kConstants, index, 8);
    vecRM<Avx512>(s, kVbroadcastsd, int(reg), 0, m, 8);
    s.template commit<Forward>(cursor);
}

}  // namespace detail

// Constant entry stride × r14 + index, broadcast into every lane of reg.
template <bool Forward, bool Avx512>
struct AssignCMemIndex {
    static void code(uint8_t*& cursor, int64_t reg, int64_t stride, int64_t index) {
        detail::indexedBroadcast<Forward, Avx512, false>(cursor, reg, stride, 0, index);
    }
};

// Constant entry stride1 × r14 + stride2 × r13 + index, broadcast into every lane of reg.
template <bool Forward, bool Avx512>
struct AssignCMemIndex2 {
    static void code(uint8_t*& cursor, int64_t reg, int64_t stride1, int64_t stride2, int64_t index) {
        detail::indexedBroadcast<Forward, Avx512, true>(cursor, reg, stride1, stride2, index);
    }
};

template <bool Forward, bool Avx512>
struct LoadValueVALIndex {
    static void code(uint8_t*& cursor, int64_t reg, int64_t stride, int64_t slot) {
        detail::indexedSlotMove<Forward, Avx512>(cursor, kVmovupdLoad, reg, kValues, stride, slot);
    }
};

template <bool Forward, bool Avx512>
struct SaveValueVALIndex {
    static void code(uint8_t*& cursor, int64_t reg, int64_t stride, int64_t slot) {
        detail::indexedSlotMove<Forward, Avx512>(cursor, kVmovupdStore, reg, kValues, stride, slot);
    }
};

template <bool Forward, bool Avx512>
struct LoadValueDVALIndex {
    static void code(uint8_t*& cursor, int64_t reg, int64_t stride, int64_t slot) {
        detail::indexedSlotMove<Forward, Avx512>(cursor, kVmovupdLoad, reg, kAdjoints, stride, slot);
    }
};

// Overwrites the adjoint slot; accumulation happens in registers, never here.
template <bool Forward, bool Avx512>
struct SaveValueDVALIndex {
    static void code(uint8_t*& cursor, int64_t reg, int64_t stride, int64_t slot) {
        detail::indexedSlotMove<Forward, Avx512>(cursor, kVmovupdStore, reg, kAdjoints, stride, slot);
    }
};

template <bool Forward, bool Avx512>
struct LoadValueStackIndex {
    static void code(uint8_t*& cursor, int64_t reg, int64_t stride, int64_t slot) {
        detail::indexedSlotMove<Forward, Avx512>(cursor, kVmovupdLoad, reg, kStack, stride, slot);
    }
};

template <bool Forward, bool Avx512>
struct SaveValueStackIndex {
    static void code(uint8_t*& cursor, int64_t reg, int64_t stride, int64_t slot) {
        detail::indexedSlotMove<Forward, Avx512>(cursor, kVmovupdStore, reg, kStack, stride, slot);
    }
};

}  // namespace qivo::emit
