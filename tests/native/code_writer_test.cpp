// Code writer mechanics: blocks and cursors in both directions, op offsets, the op
// history and its patch window, paired block switches, extraction as a callable
// function, and the statistics counter names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/codegen/writer_operations.h"
#include "qivo.h"
#include "support/bytes.h"
#include "support/cpu.h"
#include "support/disasm.h"
#include "support/writer.h"

using namespace qivo;
using namespace qivo::test;

namespace {

// Prologue (19 bytes), epilogue (9) and ret.
constexpr std::size_t kFrameBytes = 29;
const char* kPrologue4 = "53 41 54 41 55 41 56 41 57 48 89 CB 4C 8B 9F A0 00 00 00";
const char* kEpilogueRet = "41 5F 41 5E 41 5D 41 5C 5B C3";

template <class T>
class BothDirections : public ::testing::Test {};
struct Fwd { static constexpr bool value = true; };
struct Bwd { static constexpr bool value = false; };
using Directions = ::testing::Types<Fwd, Bwd>;
TYPED_TEST_SUITE(BothDirections, Directions);

// A writer as makeWriter sets it up, in a recording that compresses: the only kind whose
// blocks keep op offsets. Nothing here switches blocks, so nothing is compressed.
template <bool Forward>
std::unique_ptr<Processor<Forward>> makeCompressingWriter(int32_t blockSize = kTestBlockSize) {
    auto w = std::make_unique<Processor<Forward>>();
    w->configure(kWriteAllOps, 4, blockSize, CompressionSettings{true});
    return w;
}

}  // namespace

TEST(OpStatNames, AllCountersInOrderThenEndMarker) {
    const char* expected[] = {
        "QIVO_STAT_ARRAY_VAL_LOAD", "QIVO_STAT_LOOP_PULSE", "QIVO_STAT_FIRST_PULSE", "QIVO_STAT_LOAD_VAL_INDEX",
        "QIVO_STAT_LOAD_DVAL_INDEX", "QIVO_STAT_LOAD_VAL", "QIVO_STAT_LOAD_DVAL", "QIVO_STAT_LOAD_SCALAR_VAL_INDEX",
        "QIVO_STAT_LOAD_SCALAR_DVAL_INDEX", "QIVO_STAT_LOAD_SCALAR_VAL", "QIVO_STAT_LOAD_SCALAR_DVAL", "QIVO_STAT_ADD",
        "QIVO_STAT_SUB", "QIVO_STAT_ONE_OVER", "QIVO_STAT_MULT", "QIVO_STAT_DIV", "QIVO_STAT_MINUS", "QIVO_STAT_SQRT",
        "QIVO_STAT_EXP2", "QIVO_STAT_LOG2", "QIVO_STAT_CDF", "QIVO_STAT_UNARY_FUNC", "QIVO_STAT_BINARY_FUNC",
        "QIVO_STAT_EXT_FUNC", "QIVO_STAT_ASSIGN_REG", "QIVO_STAT_ASSIGN_ZERO", "QIVO_STAT_ASSIGN_INDEX",
        "QIVO_STAT_LOAD_CONST", "QIVO_STAT_ASSIGN_INT", "QIVO_STAT_SAVE_STACK_INDEX", "QIVO_STAT_SAVE_STACK",
        "QIVO_STAT_LOAD_STACK_INDEX", "QIVO_STAT_LOAD_STACK", "QIVO_STAT_SAVE_DVAL_INDEX", "QIVO_STAT_SAVE_VAL_INDEX",
        "QIVO_STAT_SAVE_VAL", "QIVO_STAT_SAVE_DVAL", "QIVO_STAT_SAVE_SCALAR_VAL", "QIVO_STAT_SAVE_SCALAR_DVAL",
        "QIVO_STAT_SAVE_SCALAR_DVAL_INDEX", "QIVO_STAT_SAVE_SCALAR_VAL_INDEX", "QIVO_STAT_ADD_ASSIGN",
        "QIVO_STAT_MULTADD_ASSIGN231", "QIVO_STAT_NMULTADD_ASSIGN231", "QIVO_STAT_SUB_ASSIGN", "QIVO_STAT_AND",
        "QIVO_STAT_OR", "QIVO_STAT_INT_ADD", "QIVO_STAT_INT_SUB", "QIVO_STAT_INT_MULT", "QIVO_STAT_DOUBLE2INT",
        "QIVO_STAT_INT2DOUBLE", "QIVO_STAT_XOR", "QIVO_STAT_CMP_GREATER", "QIVO_STAT_CMP_EQUAL", "QIVO_STAT_CMP",
        "QIVO_STAT_IF_COND", "QIVO_STAT_IF_ADD_ASSIGN", "QIVO_STAT_IF_NOT_ADD_ASSIGN", "QIVO_STAT_LOOKUP_INDEX",
        "QIVO_STAT_LOOKUP_INDEX_FROM_CMEM", "QIVO_STAT_ADD_ASSIGN_INDEX", "QIVO_STAT_LOWER_BOUND",
        "QIVO_STAT_UNARY_MATH", "QIVO_STAT_BINARY_MATH", "QIVO_STAT_CEIL", "QIVO_STAT_FLOOR", "QIVO_STAT_TRUNC",
        "QIVO_STAT_MATH_exp", "QIVO_STAT_MATH_sin", "QIVO_STAT_MATH_cos", "QIVO_STAT_MATH_acos",
        "QIVO_STAT_MATH_acosh", "QIVO_STAT_MATH_asin", "QIVO_STAT_MATH_asinh", "QIVO_STAT_MATH_atan",
        "QIVO_STAT_MATH_atanh", "QIVO_STAT_MATH_cbrt", "QIVO_STAT_MATH_cosh", "QIVO_STAT_MATH_erf",
        "QIVO_STAT_MATH_erfc", "QIVO_STAT_MATH_expm1", "QIVO_STAT_MATH_log", "QIVO_STAT_MATH_log10",
        "QIVO_STAT_MATH_log1p", "QIVO_STAT_MATH_nearbyint", "QIVO_STAT_MATH_rint", "QIVO_STAT_MATH_round",
        "QIVO_STAT_MATH_sinh", "QIVO_STAT_MATH_tan", "QIVO_STAT_MATH_tanh", "QIVO_STAT_MATH_pow",
        "QIVO_STAT_MATH_atan2", "QIVO_STAT_MATH_fmod", "QIVO_STAT_SMAT_VEC_PROD", "QIVO_STAT_SMAT_VEC_PROD_ADJ",
        "QIVO_STAT_ERROR_CHECKS", "QIVO_STAT_ERROR_CHECK_STRINGS", "QIVO_LAST_OP"};
    static_assert(std::size(expected) == kNumOpStats + 1);
    for (std::size_t k = 0; k <= kNumOpStats; ++k) EXPECT_STREQ(kOpStatNames[k], expected[k]) << "position " << k;
    // Positions other parts of the system rely on.
    EXPECT_EQ(QIVO_STAT_ADD, 11);
    EXPECT_EQ(QIVO_STAT_UNARY_MATH, 63);
    EXPECT_EQ(QIVO_STAT_BINARY_MATH, 64);
    EXPECT_EQ(QIVO_STAT_MATH_exp, 68);
    EXPECT_EQ(QIVO_STAT_MATH_fmod, 93);
    EXPECT_EQ(QIVO_STAT_ERROR_CHECK_STRINGS, 97);
}

TYPED_TEST(BothDirections, NoBlockBeforeSetUp) {
    Processor<TypeParam::value> w;
    EXPECT_EQ(w.numCodeBlocks(), 0u);
    EXPECT_EQ(w.blockSize(), 10485760);
    EXPECT_EQ(w.bytesLeft(), 0u);
    EXPECT_THROW(w.assign(3, 4), std::length_error);
}

TYPED_TEST(BothDirections, SetUpOpensBlockZero) {
    constexpr bool F = TypeParam::value;
    auto w = makeWriter<F>();
    EXPECT_EQ(w->numCodeBlocks(), 1u);
    EXPECT_EQ(w->bytesLeft(), std::size_t(kTestBlockSize));
    EXPECT_EQ(w->codeBinStart(0), w->codeBinEnd(0));
    EXPECT_EQ(w->opCounter(), 0u);
    EXPECT_EQ(w->isForwardDirection(), F);
    EXPECT_EQ(w->numRealRegisters(), 16);
    EXPECT_EQ(w->numTempRegisters(), 3);
    auto w8 = makeWriter<F>(8);
    EXPECT_TRUE(w8->avx512());
    EXPECT_EQ(w8->numRealRegisters(), 32);
}

TYPED_TEST(BothDirections, BlockSizeFloorAndWidthCheck) {
    Processor<TypeParam::value> w;
    // A block smaller than the recorders' reserve would be overrun by the first operation.
    w.configure(kWriteAllOps, 4, 100);
    EXPECT_EQ(w.blockSize(), CodeWriter<TypeParam::value>::kMinBlockSize);
    EXPECT_EQ(w.bytesLeft(), std::size_t(CodeWriter<TypeParam::value>::kMinBlockSize));
    w.configure(kWriteAllOps, 4, -5);
    EXPECT_EQ(w.blockSize(), CodeWriter<TypeParam::value>::kMinBlockSize);
    w.configure(kWriteAllOps, 4, 1 << 20);
    EXPECT_EQ(w.blockSize(), 1 << 20);
    EXPECT_THROW(w.configure(kWriteAllOps, 5, 1 << 20), std::invalid_argument);
}

TYPED_TEST(BothDirections, OpOffsetsOneEntryPerWrittenStart) {
    constexpr bool F = TypeParam::value;
    auto w = makeCompressingWriter<F>();
    const uint32_t first = F ? 0 : kTestBlockSize - 1;
    w->_saveValueVAL(16, 2);  // register out of range: writes nothing
    w->_saveValueVAL(3, 2);   // 5 bytes
    EXPECT_EQ(w->opOffsets(0), std::vector<uint32_t>{first});
    w->_saveValueVAL(4, 3);  // 5 bytes
    const uint32_t second = F ? first + 5 : first - 5;
    EXPECT_EQ(w->opOffsets(0), (std::vector<uint32_t>{first, second}));

    // A finished block keeps its code but gives its offsets up for reuse.
    const Bytes code = blockBytes(*w);
    w->finishCodeBlock(0);
    EXPECT_EQ(blockBytes(*w), code);
    EXPECT_TRUE(w->opOffsets(0).empty());
}

TYPED_TEST(BothDirections, NoOpOffsetsWithoutCompression) {
    auto w = makeWriter<TypeParam::value>();
    w->_saveValueVAL(3, 2);
    w->nop();
    EXPECT_TRUE(w->opOffsets(0).empty());
}

// Offsets of many operations of different lengths, read in the middle and at the end.
TYPED_TEST(BothDirections, OpOffsetsOfManyOperations) {
    constexpr bool F = TypeParam::value;
    auto w = makeCompressingWriter<F>();
    std::vector<uint32_t> expected;
    uint32_t at = F ? 0 : kTestBlockSize - 1;
    for (int k = 0; k < 300; ++k) {
        expected.push_back(at);
        // No displacement, an 8-bit one and a 32-bit one.
        const uint32_t length = k % 3 == 0 ? 4 : k % 3 == 1 ? 5 : 8;
        w->_saveValueVAL(3, k % 3 == 0 ? 0 : k % 3 == 1 ? 2 : 100);
        if (k % 7 == 0) w->_saveValueVAL(16, 1);  // writes nothing: its offset is the next one
        at = F ? at + length : at - length;
        if (k == 150) {
            EXPECT_EQ(w->opOffsets(0), expected);
        }
    }
    EXPECT_EQ(w->opOffsets(0), expected);
}

// One-byte operations until the block is full: an offset per byte, read part-way and at
// the end, and the room check stops at the same cursor whatever was read before, with
// offsets kept or not.
TYPED_TEST(BothDirections, OpOffsetsOfOneByteOperationsUpToAFullBlock) {
    constexpr bool F = TypeParam::value;
    constexpr std::size_t size = CodeWriter<F>::kMinBlockSize;
    for (const bool compressing : {true, false}) {
        SCOPED_TRACE(compressing);
        auto w = compressing ? makeCompressingWriter<F>(int32_t(size)) : makeWriter<F>(4, kWriteAllOps, int32_t(size));
        std::vector<uint32_t> expected;
        const std::size_t fitting = size - CodeWriter<F>::kEmissionRoom + 1;
        for (std::size_t k = 0; k < fitting; ++k) {
            if (compressing) expected.push_back(uint32_t(F ? k : size - 1 - k));
            w->nop();
            if (k == 5000 || k == 5001 || k == 9999) {
                EXPECT_EQ(w->opOffsets(0), expected);
            }
        }
        EXPECT_THROW(w->nop(), std::length_error);
        EXPECT_EQ(w->bytesLeft(), size - fitting);
        EXPECT_EQ(w->opOffsets(0), expected);
        EXPECT_EQ(blockBytes(*w), Bytes(fitting, 0x90));
    }
}

TYPED_TEST(BothDirections, OpHistoryWindow) {
    auto w = makeWriter<TypeParam::value>();
    EXPECT_FALSE(w->isCodeAccessible(kNoOp));
    for (int k = 0; k < 300; ++k) w->assignZero(3 + k % 13);
    EXPECT_EQ(w->opCounter(), 300u);
    EXPECT_TRUE(w->isCodeAccessible(45));
    EXPECT_FALSE(w->isCodeAccessible(44));
    EXPECT_TRUE(w->isCodeAccessible(299));
    w->closeOpWindow();
    EXPECT_EQ(w->opCounter(), 812u);
    EXPECT_FALSE(w->isCodeAccessible(299));
}

TYPED_TEST(BothDirections, HistoryEntryBracketsExactlyTheOperation) {
    constexpr bool F = TypeParam::value;
    auto w = makeWriter<F>();
    w->nop();
    w->saveValue(3, IVar{10, 3});
    w->nop();
    const auto& e = w->opHistoryEntry(0);
    EXPECT_EQ(toHex(Bytes(e.start, e.end)), "C5 FD 11 9F 40 01 00 00");
    EXPECT_EQ(e.opReg, 3);
    // The entry sits between the two nops in address order.
    EXPECT_EQ(e.start, w->codeBinStart(0) + 1);
    EXPECT_EQ(e.end, w->codeBinEnd(0) - 1);
}

TYPED_TEST(BothDirections, ExtractionFramesTheBlock) {
    constexpr bool F = TypeParam::value;
    for (int width : {4, 8}) {
        auto w = makeWriter<F>(width);
        w->_saveValueVAL(3, 2);
        w->loadArrayValueVAL(3, 2);
        w->assign(3, 4);
        const Bytes code = blockBytes(*w);
        EXPECT_EQ(extractedCodeSize(*w, 0), code.size() + kFrameBytes);
        const Bytes fn = extractBlock(*w);
        ASSERT_EQ(fn.size(), code.size() + kFrameBytes);
        EXPECT_EQ(Bytes(fn.begin() + 19, fn.end() - 10), code);
        EXPECT_EQ(toHex(Bytes(fn.end() - 10, fn.end())), kEpilogueRet);
        if (width == 4) {
            EXPECT_EQ(toHex(Bytes(fn.begin(), fn.begin() + 19)), kPrologue4);
        }
    }
    // An empty block still extracts as a function that does nothing.
    auto w = makeWriter<F>();
    EXPECT_EQ(extractBlock(*w).size(), kFrameBytes);
}

TEST(AdjointWriter, LaterOperationsComeFirstInAddressOrder) {
    auto w = makeWriter<false>();
    w->_saveValueVAL(3, 2);      // 5 bytes, written first
    w->loadArrayValueVAL(3, 2);  // 6 bytes
    w->assign(3, 4);             // 4 bytes, written last
    EXPECT_EQ(w->bytesLeft(), std::size_t(kTestBlockSize - 15));
    const Bytes fn = extractBlock(*w);
    EXPECT_EQ(disassembleText(Bytes(fn.begin() + 19, fn.end() - 10)),
              "vmovupd ymm3,ymm4; vmovupd ymm3,YMMWORD PTR [r11+0x40]; vmovupd YMMWORD PTR [rdi+0x40],ymm3");
}

TYPED_TEST(BothDirections, NewBlockReusesTheReleasedBuffer) {
    constexpr bool F = TypeParam::value;
    auto w = makeWriter<F>();
    w->_saveValueVAL(3, 2);
    const Bytes old = blockBytes(*w);
    const uint8_t* const buffer = F ? w->codeBinStart(0) : w->codeBinEnd(0) - kTestBlockSize;
    w->nextCodeBlock();
    ASSERT_EQ(w->numCodeBlocks(), 2u);
    // Block 0 is placed as a function of its own; block 1 writes into block 0's former
    // buffer, whose earlier bytes stay beyond the fresh cursor.
    EXPECT_EQ(blockBytes(*w, 0), old);
    EXPECT_NE(w->codeBinStart(0), buffer);
    EXPECT_EQ(w->bytesLeft(), std::size_t(kTestBlockSize));
    if (F) {
        EXPECT_EQ(w->codeBinStart(1), buffer);
        EXPECT_EQ(Bytes(buffer, buffer + 5), old);
    } else {
        EXPECT_EQ(w->codeBinEnd(1), buffer + kTestBlockSize);
        EXPECT_EQ(Bytes(buffer + kTestBlockSize - 5, buffer + kTestBlockSize), old);
    }
    // Every later switch keeps cycling through one buffer.
    for (int k = 0; k < 5; ++k) w->nextCodeBlock();
    EXPECT_EQ(F ? w->codeBinStart(6) : w->codeBinEnd(6) - kTestBlockSize, buffer);
}

// A compressing writer keeps the plain code of a block at least half full where it was
// written.
TYPED_TEST(BothDirections, BlockAtLeastHalfFullKeepsItsCodeInPlace) {
    constexpr bool F = TypeParam::value;
    auto w = makeCompressingWriter<F>();
    while (w->bytesLeft() > std::size_t(kTestBlockSize) / 2) w->_saveValueVAL(3, 2);
    const Bytes code = blockBytes(*w);
    const uint8_t* const start = w->codeBinStart(0);
    w->nextCodeBlock();
    EXPECT_EQ(w->codeBinStart(0), start);
    EXPECT_EQ(blockBytes(*w, 0), code);
    // The next block writes elsewhere, into a buffer of its own.
    w->_saveValueVAL(4, 3);
    EXPECT_EQ(blockBytes(*w, 0), code);
}

// A writer that does not compress places a finished block as the function extraction
// writes, in whole pages of its own, zeros after it; taking the placement leaves the
// block without code. Blocks of any fill, the last one finished as finalisation does.
TYPED_TEST(BothDirections, FinishedBlockIsPlacedAsItsFunction) {
    constexpr bool F = TypeParam::value;
    const std::size_t page = CQIV_OSUtilsGetMemInfo()->pageSize;
    for (const std::size_t operations : {0, 1, 700, 9000}) {
        SCOPED_TRACE(operations);
        auto w = makeWriter<F>();
        for (std::size_t k = 0; k < operations; ++k) w->_saveValueVAL(int(3 + k % 5), 2);
        const Bytes code = blockBytes(*w);
        const Bytes fn = extractBlock(*w);
        w->finishCodeBlock(0);
        EXPECT_EQ(blockBytes(*w), code);
        EXPECT_EQ(extractBlock(*w), fn);
        PlacedCode placed = w->takePlacedCode(0);
        ASSERT_TRUE(placed);
        EXPECT_EQ(placed.bytes(), (fn.size() + page - 1) / page * page);
        EXPECT_EQ(Bytes(placed.memory(), placed.memory() + fn.size()), fn);
        EXPECT_EQ(Bytes(placed.memory() + fn.size(), placed.memory() + placed.bytes()), Bytes(placed.bytes() - fn.size(), 0));
        EXPECT_TRUE(blockBytes(*w).empty());
        EXPECT_FALSE(w->takePlacedCode(0));
    }
}

// Memory kept from replaced kernels is placed into again: its old bytes beyond the new
// function are cleared. What the next keep finds unused is released.
TYPED_TEST(BothDirections, KeptCodeMemoryIsPlacedIntoAgain) {
    constexpr bool F = TypeParam::value;
    uint64_t bytes = CQIV_OSUtilsGetMemInfo()->pageSize;
    void* memory = CQIV_AllocMem(bytes);
    ASSERT_NE(memory, nullptr);
    std::memset(memory, 0xCC, bytes);
    CQIV_KeepCodeMemory(&memory, &bytes, 1);
    auto w = makeWriter<F>();
    w->_saveValueVAL(3, 2);
    const Bytes fn = extractBlock(*w);
    w->nextCodeBlock();
    PlacedCode placed = w->takePlacedCode(0);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed.memory(), memory);
    Bytes expected = fn;
    expected.resize(bytes, 0);
    EXPECT_EQ(Bytes(placed.memory(), placed.memory() + bytes), expected);
    CQIV_KeepCodeMemory(nullptr, nullptr, 0);
}

TYPED_TEST(BothDirections, FullBlockThrowsInsteadOfOverrunning) {
    constexpr bool F = TypeParam::value;
    constexpr int32_t size = CodeWriter<F>::kMinBlockSize;
    for (const bool compressing : {true, false}) {
        SCOPED_TRACE(compressing);
        auto w = compressing ? makeCompressingWriter<F>(size) : makeWriter<F>(4, kWriteAllOps, size);
        const int64_t absoluteSlot = int64_t(1) << 26;  // 15-byte store
        std::size_t written = 0;
        EXPECT_THROW(
            for (;;) {
                w->_saveValueVAL(3, absoluteSlot);
                written += 15;
            },
            std::length_error);
        EXPECT_EQ(w->bytesLeft(), std::size_t(size) - written);
        EXPECT_LT(w->bytesLeft(), CodeWriter<F>::kEmissionRoom);
    }
}

TYPED_TEST(BothDirections, FinishedLastBlockTakesNoMoreCode) {
    constexpr bool F = TypeParam::value;
    for (const bool compressing : {true, false}) {
        SCOPED_TRACE(compressing);
        auto w = compressing ? makeCompressingWriter<F>() : makeWriter<F>();
        w->assign(3, 4);
        w->nop();
        w->_saveValueVAL(16, 1);  // writes nothing: the block's last offset is its cursor
        const Bytes code = blockBytes(*w);
        // What finalisation does with the last block.
        w->finishCodeBlock(0);
        EXPECT_EQ(blockBytes(*w), code);
        EXPECT_EQ(w->bytesLeft(), 0u);
        EXPECT_THROW(w->nop(), std::length_error);
        EXPECT_EQ(blockBytes(*w), code);
        w->releasePreAllocatedCodeBlocks();
        EXPECT_EQ(extractBlock(*w).size(), code.size() + kFrameBytes);
    }
}

// Block switch as the recording does it: both op counters jump by 512, both writers open
// a new block, and block i of the adjoint kernel mirrors block i of the forward kernel.
TEST(PairedBlocks, SwitchKeepsBlocksPairedAndRunsInMirrorOrder) {
    auto fwd = makeWriter<true>();
    auto rev = makeWriter<false>();
    // Block 0: v8 = v6 forward; adj6 = adj8 backward.
    fwd->loadValue(3, IVar{6, 0});
    fwd->saveValue(3, IVar{8, 3});
    rev->saveValue(4, IVar{6, 1});
    rev->loadValue(4, IVar{8, 1});
    const uint64_t fwdOps = fwd->opCounter(), revOps = rev->opCounter();

    fwd->closeOpWindow();
    rev->closeOpWindow();
    fwd->nextCodeBlock();
    rev->nextCodeBlock();
    EXPECT_EQ(fwd->numCodeBlocks(), 2u);
    EXPECT_EQ(rev->numCodeBlocks(), fwd->numCodeBlocks());
    EXPECT_EQ(fwd->opCounter(), fwdOps + 512);
    EXPECT_EQ(rev->opCounter(), revOps + 512);
    for (uint64_t op = 0; op < fwdOps; ++op) EXPECT_FALSE(fwd->isCodeAccessible(op));
    for (uint64_t op = 0; op < revOps; ++op) EXPECT_FALSE(rev->isCodeAccessible(op));

    // Block 1: v9 = v8 forward; adj8 = adj9 backward.
    fwd->loadValue(5, IVar{8, 0});
    fwd->saveValue(5, IVar{9, 3});
    rev->saveValue(6, IVar{8, 1});
    rev->loadValue(6, IVar{9, 1});

    QIVO_REQUIRE_CPU(false);
    KernelArrays a(40, 40, 4, 4);
    const double x[4] = {0.3, -1.7, 2.5, 1e-3}, seed[4] = {1.5, -2.0, 0.25, 8.0};
    for (int l = 0; l < 4; ++l) {
        a.values.lane(6, l, 4) = x[l];
        a.adjoints.lane(9, l, 4) = seed[l];
    }
    runBlock(*fwd, 0, a);
    runBlock(*fwd, 1, a);
    runBlock(*rev, 1, a);
    runBlock(*rev, 0, a);
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(a.values.lane(9, l, 4), x[l]) << "lane " << l;
        EXPECT_EQ(a.adjoints.lane(6, l, 4), seed[l]) << "lane " << l;
    }
}
