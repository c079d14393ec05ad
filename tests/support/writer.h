// Code writers driven by hand: construction, the bytes of a block, extraction into a
// callable function and its run on kernel arrays.
#pragma once

#include <memory>

#include "core/codegen/writer_operations.h"
#include "support/bytes.h"
#include "support/kernel.h"

namespace qivo::test {

inline constexpr int32_t kTestBlockSize = 65536;

// A writer set up as a recording would set it up (options word 16 unless given).
template <bool Forward>
std::unique_ptr<Processor<Forward>> makeWriter(int vectorWidth = 4, int optionsWord = kWriteAllOps,
                                               int32_t blockSize = kTestBlockSize) {
    auto w = std::make_unique<Processor<Forward>>();
    w->configure(optionsWord, vectorWidth, blockSize);
    return w;
}

// The written code of block i, in address order.
template <bool Forward>
Bytes blockBytes(const CodeWriter<Forward>& w, uint64_t i = 0) {
    return Bytes(w.codeBinStart(i), w.codeBinEnd(i));
}

// Block i as a complete KernelFunction.
template <bool Forward>
Bytes extractBlock(CodeWriter<Forward>& w, uint64_t i = 0) {
    Bytes out(extractedCodeSize(w, i));
    EXPECT_EQ(extractCode(out.data(), w, i), out.size());
    return out;
}

template <bool Forward>
void runBlock(CodeWriter<Forward>& w, uint64_t i, KernelArrays& a) {
    runCode(extractBlock(w, i), a);
}

}  // namespace qivo::test
