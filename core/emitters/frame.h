// Kernel frame: prologue and epilogue of every compiled code block.
//
// A KernelFunction is void(double* values, double* adjoints, const double* constants,
// double* stack) in the System V convention. The prologue keeps the stack array in rbx
// and the base address of the array inputs (lane 0 of value slot `slot`) in r11; the
// callee-saved registers that generated code uses are pushed and popped around it.
// The Windows forms map the Windows arguments onto the same roles; nothing calls them.
#pragma once

#include "core/emitters/encoding.h"
#include "kernel_function.h"

namespace qivo::emit {

using qivo::KernelFunction;

namespace detail {

// mov r11, [rdi + slot*S]: REX.W 8B /r, never compressed; slots of 128 or more, and
// those below the displacement range, are refused as by every slot operand.
template <bool Avx512, std::size_t C>
inline bool loadArrayBase(Seq<C>& s, int64_t slot) {
    Mem m{kValues};
    if (slot >= 128 || !slotMem<Avx512>(s, kValues, slot, m, false)) return false;
    gpRM(s, 0x8B, r11, m);
    return true;
}

//  Windows x64 spill area for the callee-saved xmm6..xmm15 (low 128 bits).
//  VEX.128.66.0F.WIG 11 /r   vmovupd m128, xmm
//  VEX.128.66.0F.WIG 10 /r   vmovupd xmm, m128
inline constexpr VecOp kMovupdStore128{Map::M0F, PP::P66, 0, 0, 0x11};
inline constexpr VecOp kMovupdLoad128{Map::M0F, PP::P66, 0, 0, 0x10};

}  // namespace detail

template <bool Forward, bool Avx512>
struct LinuxPrefix {
    // push rbx; push r12; push r13; push r14; push r15; mov rbx, rcx; mov r11, [rdi + slot*S]
    static void code(uint8_t*& cursor, int64_t slot) {
        Seq<32> s;
        for (Gp r : {rbx, r12, r13, r14, r15}) push(s, r);
        gpRR(s, 0x89, rcx, rbx);
        if (!detail::loadArrayBase<Avx512>(s, slot)) return;
        s.template commit<Forward>(cursor);
    }
};

template <bool Forward, bool Avx512>
struct LinuxPostfix {
    // pop r15; pop r14; pop r13; pop r12; pop rbx. The operand only takes part in the range rule.
    static void code(uint8_t*& cursor, int64_t x) {
        if (x > 15) return;
        Seq<16> s;
        for (Gp r : {r15, r14, r13, r12, rbx}) pop(s, r);
        s.template commit<Forward>(cursor);
    }
};

template <bool Forward, bool Avx512>
struct WinPrefix {
    static void code(uint8_t*& cursor, int64_t slot) {
        Seq<128> s;
        for (Gp r : {rbx, rdi, rsi, r12, r13, r14, r15}) push(s, r);
        subImm(s, rsp, 0xa0);
        for (int x = 6; x <= 15; ++x) vexRM(s, detail::kMovupdStore128, x, 0, Mem{rsp, -1, 1, (x - 6) * 16}, 0);
        gpRR(s, 0x89, r9, rbx);   // mov rbx, r9
        gpRR(s, 0x89, rcx, rdi);  // mov rdi, rcx
        gpRR(s, 0x89, rdx, rsi);  // mov rsi, rdx
        gpRR(s, 0x89, r8, rdx);   // mov rdx, r8
        push(s, rbp);
        subImm(s, rsp, 0x40);
        gpRR(s, 0x89, rsp, rbp);  // mov rbp, rsp
        if (!detail::loadArrayBase<Avx512>(s, slot)) return;
        s.template commit<Forward>(cursor);
    }
};

template <bool Forward, bool Avx512>
struct WinPostfix {
    static void code(uint8_t*& cursor, int64_t x) {
        if (x > 15) return;
        Seq<128> s;
        gpRM(s, 0x8D, rsp, Mem{rbp, -1, 1, 0x40});  // lea rsp, [rbp+0x40]
        pop(s, rbp);
        for (int v = 6; v <= 15; ++v) vexRM(s, detail::kMovupdLoad128, v, 0, Mem{rsp, -1, 1, (v - 6) * 16}, 0);
        addImm(s, rsp, 0xa0);
        for (Gp r : {r15, r14, r13, r12, rsi, rdi, rbx}) pop(s, r);
        s.template commit<Forward>(cursor);
    }
};

}  // namespace qivo::emit
