// Calls of compiled vector functions through their absolute address: out = f(x) and
// out = f(x, y), with the function taking its arguments in vector registers 0 and 1 and
// returning in vector register 0 (the System V convention for __m256d).
//
// The sequence keeps every general register that generated code relies on across the
// call and aligns the stack for the callee, whether it is entered with rsp a multiple of
// 16 (straight-line kernel code) or 8 more than one (inside an outlined procedure):
//
//   push rdi, rsi, rdx, rbx, r9, r11, r12, r13, r14, r15
//   mov r15, rsp; and r15, 0xff; sub r15, 0x100   r15 = (rsp mod 256) - 256
//   add rsp, r15                                   down by 8..256 bytes, to a multiple of 16
//   push r15; push r15; sub rsp, 0x30              keeps the alignment
//   vmovupd v0, x  [; vmovupd v1, y]
//   mov rax, fn (imm32, sign-extended) | movabs rax, fn
//   call rax
//   vmovupd out, v0
//   add rsp, 0x30; pop r15; pop r15; sub rsp, r15
//   pop r15, r14, r13, r12, r11, r9, rbx, rdx, rsi, rdi
//
// Afterwards rax, rcx, r8, r10, the flags, every vector register but out and (AVX-512)
// every mask register hold whatever the callee left. Lengths: 88/91 (unary) and 92/95
// (binary) bytes with AVX2, 92/95 and 98/101 with AVX-512, by the form of the address load.
#pragma once

#include <iterator>

#include "core/emitters/encoding.h"
#include "core/emitters/value_moves.h"

namespace qivo::emit {

namespace detail {

// The general registers the call sequence saves, in push order.
inline constexpr Gp kCallSaved[] = {rdi, rsi, rdx, rbx, r9, r11, r12, r13, r14, r15};

// Emits the whole sequence for the argument registers args[0..N).
template <bool Forward, bool Avx512, std::size_t N>
inline void vectorCall(uint8_t*& cursor, int64_t fn, const int64_t (&args)[N], int64_t out) {
    // Addresses from 2^56 on are refused; below INT32_MIN the sign-extended imm32 form
    // would jump elsewhere, and no user-space address is negative.
    if (fn >= kOperandLimit || fn < INT32_MIN || !regOk<Avx512>(out)) return;
    for (int64_t a : args)
        if (!regOk<Avx512>(a)) return;

    Seq<112> s;
    for (Gp r : kCallSaved) push(s, r);
    gpRR(s, 0x89, rsp, r15);  // mov r15, rsp
    andImm(s, r15, 0xff);
    subImm(s, r15, 0x100);
    gpRR(s, 0x01, r15, rsp);  // add rsp, r15
    push(s, r15);
    push(s, r15);
    subImm(s, rsp, 0x30);
    for (std::size_t i = 0; i < N; ++i) regMove<Avx512>(s, int(i), int(args[i]));
    if (fitsInt32(fn)) movImm32(s, rax, int32_t(fn));
    else movabs(s, rax, uint64_t(fn));
    callReg(s, rax);
    regMove<Avx512>(s, int(out), 0);
    addImm(s, rsp, 0x30);
    pop(s, r15);
    pop(s, r15);
    gpRR(s, 0x29, r15, rsp);  // sub rsp, r15
    for (std::size_t i = std::size(kCallSaved); i-- > 0;) pop(s, kCallSaved[i]);
    s.template commit<Forward>(cursor);
}

}  // namespace detail

// out = fn(x)
template <bool Forward, bool Avx512>
struct UnaryDFunc {
    static void code(uint8_t*& cursor, int64_t fn, int64_t x, int64_t out) {
        detail::vectorCall<Forward, Avx512>(cursor, fn, {x}, out);
    }
};

// out = fn(x, y)
template <bool Forward, bool Avx512>
struct BinaryDFunc {
    static void code(uint8_t*& cursor, int64_t fn, int64_t x, int64_t y, int64_t out) {
        detail::vectorCall<Forward, Avx512>(cursor, fn, {x, y}, out);
    }
};

}  // namespace qivo::emit
