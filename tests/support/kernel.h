// Runs emitted sequences as complete kernel functions.
#pragma once

#include "core/emitters/frame.h"
#include "support/bytes.h"
#include "support/guarded.h"

namespace qivo::test {

// Prologue (array-input base from value slot 5) + body + epilogue + ret.
template <bool Avx512>
Bytes frameKernel(const Bytes& body) {
    Bytes pre = emitBoth<emit::LinuxPrefix, Avx512>(5);
    Bytes post = emitBoth<emit::LinuxPostfix, Avx512>(0);
    return concat({pre, body, post, Bytes{0xC3}});
}

// The four arrays of a kernel run, each ending against a guard page.
struct KernelArrays {
    KernelArrays(std::size_t values, std::size_t adjoints, std::size_t constants, std::size_t stack)
        : values(values), adjoints(adjoints), constants(constants), stack(stack) {}
    GuardedArray values, adjoints, constants, stack;
};

// mov [rdi + 8*entry], r: shows a general register of a test kernel in the values array.
inline Bytes storeGp(emit::Gp r, int64_t entry) {
    emit::Seq<16> s;
    emit::gpRM(s, 0x89, r, emit::Mem{emit::kValues, -1, 1, 8 * entry});
    return Bytes(s.b, s.b + s.n);
}

// Runs a complete KernelFunction (prologue, body, epilogue, ret) on the arrays.
inline void runCode(const Bytes& function, KernelArrays& a) {
    ExecBuffer code(function);
    code.as<emit::KernelFunction>()(a.values.data(), a.adjoints.data(), a.constants.data(), a.stack.data());
}

template <bool Avx512>
void runKernel(const Bytes& body, KernelArrays& a) {
    runCode(frameKernel<Avx512>(body), a);
}

}  // namespace qivo::test
