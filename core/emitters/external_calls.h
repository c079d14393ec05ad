// Calls from a kernel into a native callback(object, values, adjoints): the object's and
// the callback's addresses are read from two entries of constant memory at run time.
//
// The sequence saves every general register that generated code keeps state in (rdi,
// rsi, rdx, rbx, r9, r11-r15), so the callback may change any of them; it keeps no
// vector register, since the register allocators flush theirs before a call. The stack
// pointer is lowered to a multiple of 16 for the call whatever it was before, and the
// adjustment is kept on the stack, so nothing above the pushed registers is touched.
// The instruction-set flag does not change the bytes.
#pragma once

#include "core/emitters/encoding.h"

namespace qivo::emit {

namespace detail {

enum class CallConv { SystemV, Windows };

// mov r9, 8 * entry: the 32-bit sign-extended form up to entry 2^28 - 1, else imm64.
template <std::size_t C>
inline void entryOffsetToR9(Seq<C>& s, int64_t entry) {
    const int64_t bytes = entry * 8;
    if (fitsInt32(bytes)) movImm32(s, r9, int32_t(bytes));
    else movabs(s, r9, uint64_t(bytes));
}

template <CallConv Conv, bool Forward>
inline void externalCall(uint8_t*& cursor, int64_t obj, int64_t fn) {
    // Entries count from the start of constant memory; a negative one is an unsigned
    // entry of 2^63 or more, out of range like any other beyond 2^56 - 1.
    if (uint64_t(obj) >= uint64_t(kOperandLimit) || uint64_t(fn) >= uint64_t(kOperandLimit)) return;
    constexpr bool win = Conv == CallConv::Windows;
    // Argument registers of the two conventions.
    constexpr Gp argObject = win ? rcx : rdi;
    constexpr Gp argValues = win ? rdx : rsi;
    constexpr Gp argAdjoints = win ? r8 : rdx;

    Seq<112> s;
    for (Gp r : {rdi, rsi, rdx, rbx, r9, r11, r12, r13, r14, r15}) push(s, r);
    gpRR(s, 0x89, rdx, r14);         // mov r14, rdx: constant memory
    gpRR(s, 0x89, rsi, argAdjoints);  // adjoint array
    gpRR(s, 0x89, rdi, argValues);    // values work array
    entryOffsetToR9(s, obj);
    gpRM(s, 0x8B, argObject, Mem{r9, r14});  // mov arg, [r9 + r14]: the object
    entryOffsetToR9(s, fn);
    gpRM(s, 0x8B, rax, Mem{r9, r14});        // mov rax, [r9 + r14]: the callback
    gpRR(s, 0x89, rsp, r15);         // mov r15, rsp
    aluImm(s, 4, r15, 0x0F);         // and r15, 15: rsp mod 16
    gpRR(s, 0x29, r15, rsp);         // sub rsp, r15
    push(s, r15);                    // keep the adjustment; two pushes keep the alignment
    push(s, r15);
    if constexpr (win) subImm(s, rsp, 0x30);  // register home area and padding
    s.bytes({0xFF, 0xD0});           // call rax
    if constexpr (win) addImm(s, rsp, 0x30);
    pop(s, r15);
    pop(s, r15);
    gpRR(s, 0x01, r15, rsp);         // add rsp, r15
    for (Gp r : {r15, r14, r13, r12, r11, r9, rbx, rdx, rsi, rdi}) pop(s, r);
    s.template commit<Forward>(cursor);
}

}  // namespace detail

// callback(object, values, adjoints) in the System V convention; object and callback are
// the 64-bit values at constant-memory entries `obj` and `fn`.
template <bool Forward, bool Avx512>
struct ExtFuncLinux {
    static void code(uint8_t*& cursor, int64_t obj, int64_t fn) {
        detail::externalCall<detail::CallConv::SystemV, Forward>(cursor, obj, fn);
    }
};

// The same call in the Windows x64 convention (rcx, rdx, r8, 32-byte home area).
template <bool Forward, bool Avx512>
struct ExtFuncWin {
    static void code(uint8_t*& cursor, int64_t obj, int64_t fn) {
        detail::externalCall<detail::CallConv::Windows, Forward>(cursor, obj, fn);
    }
};

}  // namespace qivo::emit
