// Loop index updates: the instructions that set r14 (the number of the running iteration
// of a recorded loop) and r13 (the running sum of earlier iteration numbers), and advance
// r14. Every indexed access reads these registers and none writes them.
//
// The settings of r14 and r13 always take the 7-byte form, so that the code of successive
// iterations differs only in the immediate and compresses well; the advance of r14 by a
// loop's fixed step takes the 4-byte form for a step within [-128, 127]. A value outside
// [-2^24, 2^24) writes nothing: the register then keeps its earlier value, so callers must
// not emit index forms for such a loop value (they keep the plain slot forms instead).
#pragma once

#include "core/emitters/encoding.h"

namespace qivo::emit {

// ┌────────────────┬──────────────────────┬────────────────────────────────┐
// │ row            │ manual form          │ bytes                          │
// ├────────────────┼──────────────────────┼────────────────────────────────┤
// │ mov r14, imm32 │ REX.W C7 /0 id       │ 49 C7 C6 id                    │
// │ mov r13, imm32 │ REX.W C7 /0 id       │ 49 C7 C5 id                    │
// │ add r14, imm8  │ REX.W 83 /0 ib       │ 49 83 C6 ib                    │
// │ add r14, imm32 │ REX.W 81 /0 id       │ 49 81 C6 id                    │
// └────────────────┴──────────────────────┴────────────────────────────────┘
// The immediates are sign-extended to 64 bits; both widths write the same bytes.

namespace detail {

template <bool Forward>
inline void setLoopRegister(uint8_t*& cursor, Gp r, int64_t value) {
    if (!indexStrideOk(value)) return;
    Seq<8> s;
    movImm32(s, r, int32_t(value));
    s.template commit<Forward>(cursor);
}

}  // namespace detail

// mov r14, value: the loop index becomes the iteration number.
template <bool Forward, bool Avx512>
struct FirstPulse {
    static void code(uint8_t*& cursor, int64_t value) { detail::setLoopRegister<Forward>(cursor, kLoopIndex, value); }
};

// mov r13, value: the second loop index becomes the sum of earlier iteration numbers.
template <bool Forward, bool Avx512>
struct First2Pulse {
    static void code(uint8_t*& cursor, int64_t value) { detail::setLoopRegister<Forward>(cursor, kLoopIndex2, value); }
};

// add r14, step
template <bool Forward, bool Avx512>
struct LoopPulse {
    static void code(uint8_t*& cursor, int64_t step) {
        if (!indexStrideOk(step)) return;
        Seq<8> s;
        addImm(s, kLoopIndex, int32_t(step));
        s.template commit<Forward>(cursor);
    }
};

}  // namespace qivo::emit
