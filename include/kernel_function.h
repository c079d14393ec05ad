// The calling convention of every compiled code block.
#pragma once

namespace qivo {

// One code block of a forward or adjoint kernel, System V convention: the value array,
// the adjoint array, the constant memory and the stack area of one run.
using KernelFunction = void (*)(double* values, double* adjoints, const double* constants, double* stack);

// Runs one code block. Generated code returns with the upper halves of the vector
// registers dirty (it ends without vzeroupper); in that state every SSE instruction of
// the caller pays a penalty on Intel cores, which made small kernels' batches several
// times slower. No vector register is live across the call, so clearing them is free.
inline void runCodeBlock(KernelFunction block, double* values, double* adjoints, const double* constants,
                         double* stack) {
    block(values, adjoints, constants, stack);
    asm volatile("vzeroupper" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                 "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

}  // namespace qivo
