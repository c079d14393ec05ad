// Loop index updates: golden bytes in both directions and both widths, the range rule,
// decoding, and the register values a kernel actually holds afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/emitters/loop_index.h"
#include "support/bytes.h"
#include "support/cpu.h"
#include "support/disasm.h"
#include "support/kernel.h"

using namespace qivo::emit;
using namespace qivo::test;

namespace {

// kLimit is 2^24. The rows below accept values from -kLimit to kLimit - 1 and emit nothing for
// kLimit, -kLimit - 1 or INT64_MIN.
constexpr int64_t kLimit = int64_t(1) << 24;

struct Golden {
    const char* what;
    std::function<Bytes()> avx2, avx512;
    const char* bytes;  // "" : writes nothing
};

// Builds a label from the emitter and value, such as "LoopPulse(127)", and wraps the emitter in
// two lambdas, one with the AVX-512 flag false and one with it true.
#define ROW(E, b, v) \
    Golden{#E "(" #v ")", [] { return emitBoth<E, false>(v); }, [] { return emitBoth<E, true>(v); }, b}

// FirstPulse moves into r14 (49 C7 C6) and First2Pulse into r13 (49 C7 C5), each with a 4-byte
// immediate. LoopPulse adds to r14, using the 1-byte form 49 83 C6 for -128..127 and the 4-byte
// form 49 81 C6 otherwise. For example, 128 becomes "80 00 00 00", while -128 fits as "80".
const Golden kGolden[] = {
    ROW(FirstPulse, "49 C7 C6 05 00 00 00", 5),
    ROW(FirstPulse, "49 C7 C6 FF FF FF FF", -1),
    ROW(FirstPulse, "49 C7 C6 00 00 00 00", 0),
    ROW(FirstPulse, "49 C7 C6 FF FF FF 00", kLimit - 1),
    ROW(FirstPulse, "49 C7 C6 00 00 00 FF", -kLimit),
    ROW(FirstPulse, "", kLimit),
    ROW(FirstPulse, "", -kLimit - 1),
    ROW(FirstPulse, "", INT64_MIN),
    ROW(First2Pulse, "49 C7 C5 FF FF FF 00", 16777215),
    ROW(First2Pulse, "49 C7 C5 00 00 00 00", 0),
    ROW(First2Pulse, "49 C7 C5 00 00 00 FF", -kLimit),
    ROW(First2Pulse, "", kLimit),
    ROW(First2Pulse, "", -kLimit - 1),
    ROW(LoopPulse, "49 83 C6 7F", 127),
    ROW(LoopPulse, "49 81 C6 80 00 00 00", 128),
    ROW(LoopPulse, "49 81 C6 7F FF FF FF", -129),
    ROW(LoopPulse, "49 83 C6 80", -128),
    ROW(LoopPulse, "49 83 C6 01", 1),
    ROW(LoopPulse, "49 83 C6 00", 0),
    ROW(LoopPulse, "49 81 C6 FF FF FF 00", kLimit - 1),
    ROW(LoopPulse, "49 81 C6 00 00 00 FF", -kLimit),
    ROW(LoopPulse, "", kLimit),
    ROW(LoopPulse, "", -kLimit - 1),
};

}  // namespace

TEST(LoopIndex, GoldenBytesBothDirectionsBothWidths) {
    for (const Golden& g : kGolden) {
        // Both widths must give the same bytes. Comparing hex text makes a mismatch readable in
        // the failure message.
        EXPECT_EQ(toHex(g.avx2()), toHex(hex(g.bytes))) << g.what << " AVX2";
        EXPECT_EQ(toHex(g.avx512()), toHex(hex(g.bytes))) << g.what << " AVX-512";
    }
}

TEST(LoopIndex, DecodesToTheIntendedInstruction) {
    // The values cover both ends of the accepted range and both sides of the one-byte boundary:
    // -129/-128 and 127/128.
    const int64_t values[] = {-kLimit, -kLimit + 1, -129, -128, -1, 0, 1, 2, 127, 128, 255, 65536, kLimit - 1};
    std::vector<Bytes> items;
    std::vector<std::string> expect;
    char buf[64];
    for (int64_t v : values) {
        // The expected operand is the value printed as unsigned 64-bit hex, so a negative value
        // shows its two's-complement bits.
        std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
        items.push_back(emitBoth<FirstPulse, false>(v));
        expect.push_back(std::string("mov r14,") + buf);
        items.push_back(emitBoth<First2Pulse, true>(v));
        expect.push_back(std::string("mov r13,") + buf);
        items.push_back(emitBoth<LoopPulse, false>(v));
        expect.push_back(std::string("add r14,") + buf);
        // Only the LoopPulse encoding changes length: 4 bytes inside -128..127 and 7 bytes outside
        // it.
        EXPECT_EQ(items.back().size(), v >= -128 && v <= 127 ? 4u : 7u) << v;
    }
    // All items are decoded in one call. Each must yield exactly one instruction, matching the
    // expected text at the same index.
    const auto got = disassembleMany(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_EQ(got[i].size(), 1u) << toHex(items[i]);
        EXPECT_EQ(got[i][0], expect[i]) << toHex(items[i]);
    }
}

namespace {

// Copies the raw bits of a values entry into an int64, so the stored register content is compared
// exactly, with no numeric conversion.
int64_t entryBits(KernelArrays& a, std::size_t i) {
    int64_t v;
    std::memcpy(&v, &a.values[i], sizeof v);
    return v;
}

// Sets and advances the loop registers, storing r14 and r13 after each step; values
// outside the range must leave the register as it was.
template <bool Avx512>
void runPulses() {
    struct Step {
        Bytes code;
        Gp shown;
        int64_t expect;
    };
    // The steps run in order in one kernel, so each expectation builds on the ones before it: 5 +
    // 127 = 132, then 132 - 129 = 3. Rejected values keep the previous result.
    const Step steps[] = {
        {emitBoth<FirstPulse, Avx512>(5), r14, 5},
        {emitBoth<LoopPulse, Avx512>(127), r14, 132},
        {emitBoth<LoopPulse, Avx512>(-129), r14, 3},
        {emitBoth<FirstPulse, Avx512>(kLimit - 1), r14, kLimit - 1},
        {emitBoth<LoopPulse, Avx512>(kLimit - 1), r14, 2 * (kLimit - 1)},
        {emitBoth<FirstPulse, Avx512>(kLimit), r14, 2 * (kLimit - 1)},  // writes nothing
        {emitBoth<LoopPulse, Avx512>(kLimit), r14, 2 * (kLimit - 1)},   // writes nothing
        {emitBoth<FirstPulse, Avx512>(-kLimit), r14, -kLimit},
        {emitBoth<LoopPulse, Avx512>(-kLimit), r14, -2 * kLimit},
        {emitBoth<FirstPulse, Avx512>(-kLimit - 1), r14, -2 * kLimit},  // writes nothing
        {emitBoth<FirstPulse, Avx512>(0), r14, 0},
        {emitBoth<LoopPulse, Avx512>(-1), r14, -1},
        {emitBoth<First2Pulse, Avx512>(kLimit - 1), r13, kLimit - 1},
        {emitBoth<First2Pulse, Avx512>(kLimit), r13, kLimit - 1},  // writes nothing
        {emitBoth<First2Pulse, Avx512>(-7), r13, -7},
        {Bytes{}, r14, -1},  // r14 unaffected by the r13 updates
    };
    KernelArrays a(64, 8, 8, 8);
    Bytes body;
    // Each step's code is followed by a store of its register into values entry i. Entry i
    // therefore holds that register as it stood after step i.
    for (std::size_t i = 0; i < std::size(steps); ++i) body = concat({body, steps[i].code, storeGp(steps[i].shown, int64_t(i))});
    runKernel<Avx512>(body, a);
    // A failure message names the step index, which maps directly to a row of steps.
    for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(entryBits(a, i), steps[i].expect) << "step " << i;
}

}  // namespace

TEST(LoopIndex, KernelRegistersHoldTheWrittenValuesAvx2) {
    QIVO_REQUIRE_CPU(false);
    runPulses<false>();
}

TEST(LoopIndex, KernelRegistersHoldTheWrittenValuesAvx512) {
    QIVO_REQUIRE_CPU(true);
    runPulses<true>();
}
