// Whole-vector moves between registers and the kernel's arrays: value, adjoint and
// stack-area slots, array-input slots, broadcasts from constant memory, register copy
// and zeroing, and the push/pop through r8 (which nothing calls).
#pragma once

#include "core/emitters/encoding.h"

namespace qivo::emit {

// ┌──────────────────────┬────────────────────────────────────┬───────────────────────────────────┐
// │ row                  │ AVX2                               │ AVX-512                           │
// ├──────────────────────┼────────────────────────────────────┼───────────────────────────────────┤
// │ vmovupd load         │ VEX.256.66.0F.WIG 10 /r            │ EVEX.512.66.0F.W1 10 /r           │
// │ vmovupd store        │ VEX.256.66.0F.WIG 11 /r            │ EVEX.512.66.0F.W1 11 /r           │
// │ vbroadcastsd         │ VEX.256.66.0F38.W0 19 /r           │ EVEX.512.66.0F38.W1 19 /r         │
// │ vxorpd               │ VEX.256.66.0F.WIG 57 /r            │ EVEX.512.66.0F.W1 57 /r           │
// └──────────────────────┴────────────────────────────────────┴───────────────────────────────────┘
inline constexpr VecOp kVmovupdLoad{Map::M0F, PP::P66, 0, 1, 0x10};
inline constexpr VecOp kVmovupdStore{Map::M0F, PP::P66, 0, 1, 0x11};
inline constexpr VecOp kVbroadcastsd{Map::M0F38, PP::P66, 0, 1, 0x19};
inline constexpr VecOp kVxorpd{Map::M0F, PP::P66, 0, 1, 0x57};

namespace detail {

// vmovupd between register `reg` and vector slot `slot` of the array at `Base`, any
// operand. One function per row and base, every encoding step inlined, so that the
// constant row and base fold the prefix and ModRM choices away; a displacement is stored
// straight from registers, and only the absolute form takes the byte buffer.
template <bool Forward, bool Avx512, VecOp Op, Gp Base, bool AllowAbsolute>
[[gnu::noinline, gnu::flatten]] void anySlotMove(uint8_t*& cursor, int64_t reg, int64_t slot) {
    if (!regOk<Avx512>(reg)) return;
    constexpr int64_t size = Width<Avx512>::slotSize;
    if (slot < kDisp32Limit / size && slot >= INT32_MIN / size) [[likely]] {
        vecRMDisp<Forward, Avx512, Op, Base, size, 64>(cursor, int(reg), slot);
        return;
    }
    Seq<32> s;
    Mem m;
    if (!slotMem<Avx512>(s, Base, slot, m, AllowAbsolute)) return;
    vecRM<Avx512>(s, Op, int(reg), 0, m);
    s.template commit<Forward>(cursor);
}

// The same, the four-byte displacement class of all but the first slots written where the
// move is called, without a call; every other operand goes to anySlotMove.
template <bool Forward, bool Avx512, VecOp Op, Gp Base, bool AllowAbsolute = true>
[[gnu::always_inline]] inline void slotMove(uint8_t*& cursor, int64_t reg, int64_t slot) {
    constexpr int64_t size = Width<Avx512>::slotSize;
    if (!vecRMDisp32<Forward, Avx512, Op, Base, size, 64>(cursor, reg, slot)) [[unlikely]]
        anySlotMove<Forward, Avx512, Op, Base, AllowAbsolute>(cursor, reg, slot);
}

}  // namespace detail

template <bool Forward, bool Avx512>
struct LoadValueVALY {
    static void code(uint8_t*& cursor, int64_t reg, int64_t slot) {
        detail::slotMove<Forward, Avx512, kVmovupdLoad, kValues>(cursor, reg, slot);
    }
};

template <bool Forward, bool Avx512>
struct SaveValueVAL {
    static void code(uint8_t*& cursor, int64_t reg, int64_t slot) {
        detail::slotMove<Forward, Avx512, kVmovupdStore, kValues>(cursor, reg, slot);
    }
};

template <bool Forward, bool Avx512>
struct LoadValueDVAL {
    static void code(uint8_t*& cursor, int64_t reg, int64_t slot) {
        detail::slotMove<Forward, Avx512, kVmovupdLoad, kAdjoints>(cursor, reg, slot);
    }
};

template <bool Forward, bool Avx512>
struct SaveValueDVAL {
    static void code(uint8_t*& cursor, int64_t reg, int64_t slot) {
        detail::slotMove<Forward, Avx512, kVmovupdStore, kAdjoints>(cursor, reg, slot);
    }
};

template <bool Forward, bool Avx512>
struct LoadValueStack {
    static void code(uint8_t*& cursor, int64_t reg, int64_t slot) {
        detail::slotMove<Forward, Avx512, kVmovupdLoad, kStack>(cursor, reg, slot);
    }
};

template <bool Forward, bool Avx512>
struct SaveValueStack {
    static void code(uint8_t*& cursor, int64_t reg, int64_t slot) {
        detail::slotMove<Forward, Avx512, kVmovupdStore, kStack>(cursor, reg, slot);
    }
};

// Array-input slots have no absolute form: the 32-bit class is their limit.
template <bool Forward, bool Avx512>
struct LoadArrayValueVAL {
    static void code(uint8_t*& cursor, int64_t reg, int64_t slot) {
        detail::slotMove<Forward, Avx512, kVmovupdLoad, kArrayInputs, false>(cursor, reg, slot);
    }
};

namespace detail {

// vbroadcastsd reg, [rdx + 8*entry], any operand; a displacement is stored straight from
// registers.
template <bool Forward, bool Avx512>
[[gnu::noinline, gnu::flatten]] void anyConstantLoad(uint8_t*& cursor, int64_t reg, int64_t entry) {
    if (!regOk<Avx512>(reg)) return;
    if (entry < kDisp32Limit / 8 && entry >= INT32_MIN / 8) [[likely]] {
        vecRMDisp<Forward, Avx512, kVbroadcastsd, kConstants, 8, 8>(cursor, int(reg), entry);
        return;
    }
    Seq<32> s;
    Mem m;
    if (!entryMem(s, kConstants, entry, m)) return;
    vecRM<Avx512>(s, kVbroadcastsd, int(reg), 0, m, 8);
    s.template commit<Forward>(cursor);
}

}  // namespace detail

// The same with the four-byte displacement class written where it is called, as the
// slot moves do.
template <bool Forward, bool Avx512>
struct AssignCMem {
    [[gnu::always_inline]] static void code(uint8_t*& cursor, int64_t reg, int64_t entry) {
        if (!vecRMDisp32<Forward, Avx512, kVbroadcastsd, kConstants, 8, 8>(cursor, reg, entry)) [[unlikely]]
            detail::anyConstantLoad<Forward, Avx512>(cursor, reg, entry);
    }
};

namespace detail {

// vmovupd dst, src. With AVX2 the store form is taken when only the source lies in
// bank 8-15, so that it sits in ModRM.reg and the two-byte prefix suffices.
template <bool Avx512>
constexpr bool moveByStore(int64_t dst, int64_t src) {
    return !Avx512 && src >= 8 && dst < 8;
}
template <bool Avx512, std::size_t C>
inline void regMove(Seq<C>& s, int dst, int src) {
    if (moveByStore<Avx512>(dst, src)) vexRR(s, kVmovupdStore, src, 0, dst);
    else vecRR<Avx512>(s, kVmovupdLoad, dst, 0, src);
}

}  // namespace detail

template <bool Forward, bool Avx512>
struct Assign {
    static void code(uint8_t*& cursor, int64_t dst, int64_t src) {
        if (detail::moveByStore<Avx512>(dst, src)) singleRR<Forward, Avx512, kVmovupdStore>(cursor, src, 0, dst);
        else singleRR<Forward, Avx512, kVmovupdLoad>(cursor, dst, 0, src);
    }
};

// vxorpd reg, reg, reg
template <bool Forward, bool Avx512>
struct AssignZero {
    static void code(uint8_t*& cursor, int64_t reg) { singleRR<Forward, Avx512, kVxorpd>(cursor, reg, reg, reg); }
};

// vmovupd [r8], reg; add r8, S
template <bool Forward, bool Avx512>
struct OpVarStackPush {
    static void code(uint8_t*& cursor, int64_t reg) {
        if (!regOk<Avx512>(reg)) return;
        Seq<16> s;
        vecRM<Avx512>(s, kVmovupdStore, int(reg), 0, Mem{r8});
        addImm(s, r8, int32_t(Width<Avx512>::slotSize));
        s.template commit<Forward>(cursor);
    }
};

// sub r8, S; vmovupd reg, [r8]
template <bool Forward, bool Avx512>
struct OpVarStackPop {
    static void code(uint8_t*& cursor, int64_t reg) {
        if (!regOk<Avx512>(reg)) return;
        Seq<16> s;
        subImm(s, r8, int32_t(Width<Avx512>::slotSize));
        vecRM<Avx512>(s, kVmovupdLoad, int(reg), 0, Mem{r8});
        s.template commit<Forward>(cursor);
    }
};

}  // namespace qivo::emit
