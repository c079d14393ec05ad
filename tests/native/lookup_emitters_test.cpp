// Table look-ups, scatter-add, index clamping and lower-bound search: golden bytes in both
// directions and widths, lengths by operand class, the range rule, objdump decoding of
// register grids, and kernels run lane by lane on guarded arrays against plain C++.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/emitters/lookups.h"
#include "core/emitters/value_moves.h"
#include "support/bytes.h"
#include "support/cpu.h"
#include "support/disasm.h"
#include "support/kernel.h"

using namespace qivo::emit;
using namespace qivo::test;

namespace {

// Checks the lookup emitters three ways. A golden table pairs each emitter call with its expected
// hex; the calls are built by the A2 and A5 macros over emitBoth, and an empty string means the
// call is refused. A length test then fixes byte counts for each operand class. A decoding test
// builds expected assembly text over register and offset grids and compares it with one batched
// disassembly. Execution tests fill KernelArrays, chain load, emitter and save sequences from
// emitForward, run them with runKernel and compare each lane with plain C++, including
// std::lower_bound for the search.
constexpr int64_t P28 = int64_t(1) << 28;
// Byte offsets below 2^31 get the short mov form and offsets from 2^31 on get movabs (see movRax).
// ClampIndex accepts a count of exactly P31 and refuses P31 + 1.
constexpr int64_t P31 = int64_t(1) << 31;
// Bases and offsets of P56 or more are refused, while P56 - 1 is still accepted (see the length
// test and the offset grid).
constexpr int64_t P56 = int64_t(1) << 56;
// Every comparison with NaN is false, so the search should put a NaN lane at position 0, and
// reference returns 0 to match.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One golden case: a label for failure messages, a deferred call that produces the bytes, and the
// expected hex text.
struct Golden {
    const char* what;
    std::function<Bytes()> emit;
    std::string bytes;  // "": writes nothing
};

// A2 and A5 stringify the emitter and its arguments into the label. The lambda captures nothing,
// so the arguments must be literals or namespace-scope constants such as P28.
#define A2(E, b, ...) Golden{#E " AVX2 (" #__VA_ARGS__ ")", [] { return emitBoth<E, false>(__VA_ARGS__); }, b}
#define A5(E, b, ...) Golden{#E " AVX-512 (" #__VA_ARGS__ ")", [] { return emitBoth<E, true>(__VA_ARGS__); }, b}

// Pieces of the documented sequences.
const std::string kBase5 = "48 C7 C0 28 00 00 00 48 01 D0 ";
// (2^28 - 1) × 8 = 2^31 - 8, which still fits the short mov form.
const std::string kBaseLast32 = "48 C7 C0 F8 FF FF 7F 48 01 D0 ";              // base 2^28 - 1
// 2^28 × 8 = 2^31 no longer fits, so the base takes the movabs form, which is three bytes longer
// (20 against 23 bytes in the length test).
const std::string kBaseFirst64 = "48 B8 00 00 00 80 00 00 00 00 48 01 D0 ";    // base 2^28
// Arms all eight bits of k1 through r10. A gather clears its mask bits as lanes complete, so later
// gathers re-arm with kRearmK1, which repeats only the kmovq because r10 still holds the mask.
const std::string kK1 = "49 C7 C2 FF 00 00 00 C4 C1 FB 92 CA ";
const std::string kRearmK1 = "C4 C1 FB 92 CA ";
const std::string kLaneAdjointsAvx2 =
    "66 48 0F 7E D0 48 6B C0 08 48 01 F0 C5 F9 13 00 ";  // one lane written back
// Moves both the summed values and the index vector down by one lane (vpermq with 0xf9), so lane 0
// holds the next lane to store.
const std::string kRotate = "C4 E3 FD 00 C0 F9 C4 E3 FD 00 D2 F9 ";
// AVX2 has no scatter instruction, so the four lanes are stored one at a time with a rotation
// between stores: four lane stores and three rotations.
const std::string kScatterAvx2 = kLaneAdjointsAvx2 + kRotate + kLaneAdjointsAvx2 + kRotate + kLaneAdjointsAvx2 +
                                 kRotate + kLaneAdjointsAvx2;

// The refused cases mark the range rule. Bases must lie in [0, 2^56) and registers in 0..15 for
// AVX2 or 0..31 for AVX-512. Search steps must lie in 1..255, and a clamp count in [1, 2^31].
const Golden kGolden[] = {
    // Constant-list look-ups.
    A2(LookUpByIndxFromCMem, kBase5 + "C5 ED 76 D2 C4 E2 ED 93 2C D8", 5, 3, 5),
    A2(LookUpByIndxFromCMem, kBase5 + "C5 ED 76 D2 C4 62 ED 93 2C D8", 5, 3, 13),
    A2(LookUpByIndxFromCMem, kBase5 + "C5 ED 76 D2 C4 A2 ED 93 2C D8", 5, 11, 5),
    A2(LookUpByIndxFromCMem, kBaseLast32 + "C5 ED 76 D2 C4 E2 ED 93 2C D8", P28 - 1, 3, 5),
    A2(LookUpByIndxFromCMem, kBaseFirst64 + "C5 ED 76 D2 C4 E2 ED 93 2C D8", P28, 3, 5),
    A2(LookUpByIndxFromCMem, "", P56, 3, 5),
    A2(LookUpByIndxFromCMem, "", -1, 3, 5),
    A2(LookUpByIndxFromCMem, "", 5, 16, 5),
    A2(LookUpByIndxFromCMem, "", 5, 3, 16),
    A5(LookUpByIndxFromCMem, kBase5 + kK1 + "62 F2 FD 49 93 2C D8", 5, 3, 5),
    A5(LookUpByIndxFromCMem, kBase5 + kK1 + "62 F2 FD 41 93 2C D8", 5, 19, 5),
    A5(LookUpByIndxFromCMem, kBase5 + kK1 + "62 E2 FD 49 93 2C D8", 5, 3, 21),
    A5(LookUpByIndxFromCMem, kBase5 + kK1 + "62 32 FD 41 93 3C F8", 5, 31, 31 - 16),
    A5(LookUpByIndxFromCMem, kBaseFirst64 + kK1 + "62 F2 FD 49 93 2C D8", P28, 3, 5),
    A5(LookUpByIndxFromCMem, "", P56, 3, 5),
    A5(LookUpByIndxFromCMem, "", 5, 32, 5),

    // Active-list look-ups.
    A2(LookUpByIndx,
       kBase5 + "C5 ED 76 D2 C4 E2 ED 91 0C D8 C5 FE 6F 12 C5 F5 D4 D2 C5 F5 76 C9 C4 E2 F5 93 2C D7", 5, 3, 5),
    A2(LookUpByIndx,
       kBase5 + "C5 ED 76 D2 C4 A2 ED 91 0C D8 C5 FE 6F 12 C5 F5 D4 D2 C5 F5 76 C9 C4 62 F5 93 3C D7", 5, 11, 15),
    A2(LookUpByIndx,
       kBaseFirst64 + "C5 ED 76 D2 C4 E2 ED 91 0C D8 C5 FE 6F 12 C5 F5 D4 D2 C5 F5 76 C9 C4 E2 F5 93 2C D7", P28, 3,
       5),
    A2(LookUpByIndx, "", P56, 3, 5),
    A2(LookUpByIndx, "", 5, 3, 16),
    A5(LookUpByIndx,
       kBase5 + kK1 +
           "62 F2 FD 49 91 0C D8 62 F1 7C 48 10 12 62 F1 F5 48 D4 D2 " + kRearmK1 + "62 F2 FD 49 93 2C D7",
       5, 3, 5),
    A5(LookUpByIndx,
       kBase5 + kK1 +
           "62 B2 FD 41 91 0C D8 62 F1 7C 48 10 12 62 F1 F5 48 D4 D2 " + kRearmK1 + "62 62 FD 49 93 2C D7",
       5, 27, 29),
    A5(LookUpByIndx, "", 5, 3, 32),

    // Scatter-add of adjoints.
    A2(AddAssignByIndx,
       kBase5 + "C5 ED 76 D2 C4 E2 ED 91 0C D8 C5 FE 6F 12 C5 F5 D4 D2 C5 F5 76 C9 C4 E2 F5 93 04 D6 C5 D5 58 C0 " +
           kScatterAvx2,
       5, 3, 5),
    A2(AddAssignByIndx,
       kBase5 + "C5 ED 76 D2 C4 E2 ED 91 0C D8 C5 FE 6F 12 C5 F5 D4 D2 C5 F5 76 C9 C4 E2 F5 93 04 D6 C5 85 58 C0 " +
           kScatterAvx2,
       5, 3, 15),
    A2(AddAssignByIndx, "", 5, 3, 16),
    A5(AddAssignByIndx,
       kBase5 + kK1 + "62 F2 FD 49 91 0C D8 62 F1 FD 48 10 12 62 F1 F5 48 D4 D2 " + kRearmK1 +
           "62 F2 FD 49 93 04 D6 62 F1 D5 48 58 C0 " + kRearmK1 + "62 F2 FD 49 A3 04 D6",
       5, 3, 5),
    A5(AddAssignByIndx,
       kBase5 + kK1 + "62 F2 FD 49 91 0C D8 62 F1 FD 48 10 12 62 F1 F5 48 D4 D2 " + kRearmK1 +
           "62 F2 FD 49 93 04 D6 62 F1 D5 40 58 C0 " + kRearmK1 + "62 F2 FD 49 A3 04 D6",
       5, 3, 21),
    A5(AddAssignByIndx, "", P56, 3, 5),

    // Lower-bound search: the documented template, and the AVX-512 operand examples.
    A2(LowerBound,
       "48 C7 C0 00 10 00 00 48 01 D0 C4 E2 7D 19 08 C5 FD 10 C1 48 83 C0 08 C4 E2 7D 19 10 48 C7 C1 05 00 00 00 "
       "C5 FD 10 E1 C5 F5 D4 C2 C5 FD 73 D0 01 C5 D5 76 ED C4 E2 D5 93 34 C2 C5 CD C2 EB 01 C5 D5 DB F8 "
       "C5 55 DF C1 C4 C1 45 EB C8 C5 D5 DB FA C5 55 DF C0 C4 C1 45 EB D0 E2 CC C5 ED FB E4",
       0x1000, 5, 3, 4, 5, 6, 7, 8),
    A5(LowerBound,
       "48 C7 C0 00 10 00 00 48 01 D0 62 F2 FD 48 19 08 62 F1 FD 48 10 C1 48 83 C0 08 62 F2 FD 48 19 10 "
       "48 C7 C1 05 00 00 00 62 F1 FD 48 10 E1 62 F1 F5 48 D4 C2 62 F1 FD 48 73 D0 01 " +
           kK1 +
           "62 F2 FD 49 93 34 C2 62 F1 CD 48 C2 CB 01 62 F2 F5 49 64 C8 62 F2 FD 49 64 D2 E2 CB "
           "62 F1 ED 48 FB E4",
       0x1000, 5, 3, 4, 5, 6, 7, 8),
    A5(LowerBound,
       "48 C7 C0 00 10 00 00 48 01 D0 62 F2 FD 48 19 08 62 F1 FD 48 10 C1 48 83 C0 08 62 F2 FD 48 19 10 "
       "48 C7 C1 05 00 00 00 62 61 FD 48 10 E1 62 F1 F5 48 D4 C2 62 F1 FD 48 73 D0 01 " +
           kK1 +
           "62 62 FD 49 93 34 C2 62 91 8D 40 C2 CB 01 62 F2 F5 49 64 C8 62 F2 FD 49 64 D2 E2 CB "
           "62 01 ED 48 FB E4",
       0x1000, 5, 27, 28, 5, 30, 7, 8),
    A2(LowerBound, "", 0x1000, 256, 3, 4, 5, 6, 7, 8),
    A2(LowerBound, "", 0x1000, 0, 3, 4, 5, 6, 7, 8),
    A2(LowerBound, "", 0x1000, 5, 16, 4, 5, 6, 7, 8),
    A2(LowerBound, "", P56, 5, 3, 4, 5, 6, 7, 8),
    A5(LowerBound, "", 0x1000, 256, 3, 4, 5, 6, 7, 8),
    A5(LowerBound, "", 0x1000, 5, 3, 4, 5, 32, 7, 8),

    // Index clamping.
    A2(ClampIndex,
       "48 C7 C0 09 00 00 00 C4 E1 F9 6E C8 C4 E2 7D 59 C9 C4 E2 65 37 D1 C4 E3 65 4B C1 20 C5 F5 EF C9 "
       "C4 E2 75 37 D0 C4 E3 7D 4B C1 20",
       10, 3),
    A5(ClampIndex,
       "48 C7 C0 09 00 00 00 62 F2 FD 48 7C C8 62 F2 E5 48 39 C1 62 F1 F5 48 EF C9 62 F2 FD 48 3D C1", 10, 3),
    A5(ClampIndex,
       "48 C7 C0 FF FF FF 7F 62 F2 FD 48 7C C8 62 F2 95 40 39 C1 62 F1 F5 48 EF C9 62 F2 FD 48 3D C1", P31, 29),
    A2(ClampIndex, "", 0, 3),
    A2(ClampIndex, "", P31 + 1, 3),
    A2(ClampIndex, "", 10, 16),
    A5(ClampIndex, "", 10, 32),
};

// The bytes are compared as hex text, so a mismatch prints readable bytes; an expected "" requires
// the emitter to write nothing.
TEST(LookupEmitters, GoldenBytesInBothDirections) {
    for (const Golden& g : kGolden) EXPECT_EQ(toHex(g.emit()), toHex(hex(g.bytes))) << g.what;
}

// Lengths by operand class, as the sequences document them.
TEST(LookupEmitters, LengthsByOperandClass) {
    // Moving the base from 5 to 2^28 adds three bytes through the movabs form.
    EXPECT_EQ((emitBoth<LookUpByIndxFromCMem, false>(5, 3, 5).size()), 20u);
    EXPECT_EQ((emitBoth<LookUpByIndxFromCMem, false>(P28, 3, 5).size()), 23u);
    EXPECT_EQ((emitBoth<LookUpByIndxFromCMem, true>(5, 3, 5).size()), 29u);
    // The largest base together with registers 31 costs three bytes more than the base-5,
    // low-register case (29 against 32).
    EXPECT_EQ((emitBoth<LookUpByIndxFromCMem, true>(P56 - 1, 31, 31).size()), 32u);
    EXPECT_EQ((emitBoth<LookUpByIndx, false>(5, 3, 5).size()), 38u);
    EXPECT_EQ((emitBoth<LookUpByIndx, false>(P28, 15, 15).size()), 41u);
    EXPECT_EQ((emitBoth<LookUpByIndx, true>(5, 3, 5).size()), 53u);
    EXPECT_EQ((emitBoth<LookUpByIndx, true>(P28, 3, 5).size()), 56u);
    // The AVX2 scatter-add is twice the AVX-512 length because of the lane-by-lane write-back.
    EXPECT_EQ((emitBoth<AddAssignByIndx, false>(5, 3, 5).size()), 142u);
    EXPECT_EQ((emitBoth<AddAssignByIndx, false>(P28, 15, 15).size()), 145u);
    EXPECT_EQ((emitBoth<AddAssignByIndx, true>(5, 3, 5).size()), 71u);
    EXPECT_EQ((emitBoth<AddAssignByIndx, true>(P28, 3, 31).size()), 74u);
    EXPECT_EQ((emitBoth<LowerBound, true>(0, 1, 3, 4, 5, 6, 7, 8).size()), 104u);
    EXPECT_EQ((emitBoth<LowerBound, true>(P31, 255, 31, 30, 29, 28, 27, 26).size()), 107u);
    // AVX2: 93 bytes, one more for each of x, out and t0 in 8-15, two for t3, three for off
    // from 2^31 on.
    struct Case {
        // A search operand set together with the AVX2 length it should give.
        int64_t off, x, out, t0, t1, t2, t3;
        std::size_t size;
    };
    // Example: the last case uses x = 15, out = 14, t0 = 13 and t3 = 10 with off = 2^56 - 1,
    // giving 93 + 1 + 1 + 1 + 2 + 3 = 101 bytes. The second case shows that t1 and t2 in 8-15 add
    // nothing.
    const Case cases[] = {
        {0, 3, 4, 5, 6, 7, 3, 93},        {P31 - 1, 3, 4, 5, 15, 14, 6, 93}, {P31, 3, 4, 5, 6, 7, 3, 96},
        {0, 8, 4, 5, 6, 7, 3, 94},        {0, 3, 9, 5, 6, 7, 3, 94},         {0, 3, 4, 10, 6, 7, 3, 94},
        {0, 3, 4, 5, 6, 7, 11, 95},       {P56 - 1, 15, 14, 13, 12, 11, 10, 101},
    };
    // The step count 4 is fixed because steps does not change the length.
    for (const Case& c : cases)
        EXPECT_EQ((emitBoth<LowerBound, false>(c.off, 4, c.x, c.out, c.t0, c.t1, c.t2, c.t3).size()), c.size)
            << c.off << " " << c.x << " " << c.out << " " << c.t0 << " " << c.t3;
}

// ---- Decoding ---------------------------------------------------------------------------

std::string reg(bool avx512, int64_t r) { return (avx512 ? "zmm" : "ymm") + std::to_string(r); }
// Prints lowercase hex with a 0x prefix, the form the disassembly uses for immediates.
std::string hexImm(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}
// Example: base 2^28 gives byte offset 2^31, which is not below P31, so the text is "movabs
// rax,0x80000000".
std::string movRax(int64_t byteOffset, int64_t limit) {
    return (byteOffset < limit ? "mov rax," : "movabs rax,") + hexImm(uint64_t(byteOffset));
}

// The expected text of both look-ups. rax becomes the constant-memory address rdx + base × 8. With
// fromCMem, one gather reads the table entry each lane selects straight into dst. Otherwise the
// gathered entries are offsets that are added to the lane indices at [rdx] and used for a second
// gather from [rdi].
std::vector<std::string> expectLookUp(bool avx512, bool fromCMem, int64_t base, int64_t idx, int64_t dst) {
    std::vector<std::string> e{movRax(base * 8, P31), "add rax,rdx"};
    const std::string k1 = avx512 ? "{k1}" : "";
    const std::string mask2 = avx512 ? "" : ",ymm2";
    // AVX-512 masks with k1 set from r10; AVX2 sets an all-ones ymm2 to serve as the gather mask.
    if (avx512) {
        e.push_back("mov r10,0xff");
        e.push_back("kmovq k1,r10");
    } else {
        e.push_back("vpcmpeqd ymm2,ymm2,ymm2");
    }
    if (fromCMem) {
        e.push_back("vgatherqpd " + reg(avx512, dst) + k1 + ",QWORD PTR [rax+" + reg(avx512, idx) + "*8]" + mask2);
        return e;
    }
    // Registers 1 and 2 are overwritten here, which is why the operand grids never use 0 to 2.
    e.push_back("vpgatherqq " + reg(avx512, 1) + k1 + ",QWORD PTR [rax+" + reg(avx512, idx) + "*8]" + mask2);
    // Constant memory starts with the lane indices, so adding them makes each lane read its own
    // position slot × L + lane.
    e.push_back(avx512 ? "vmovups zmm2,ZMMWORD PTR [rdx]" : "vmovdqu ymm2,YMMWORD PTR [rdx]");
    e.push_back("vpaddq " + reg(avx512, 2) + "," + reg(avx512, 1) + "," + reg(avx512, 2));
    // The first gather cleared the mask, so it is set again before the second gather.
    e.push_back(avx512 ? "kmovq k1,r10" : "vpcmpeqd ymm1,ymm1,ymm1");
    e.push_back("vgatherqpd " + reg(avx512, dst) + k1 + ",QWORD PTR [rdi+" + reg(avx512, 2) + "*8]" +
                (avx512 ? "" : ",ymm1"));
    return e;
}

// Expected text of the scatter-add: the same index build as the active-list look-up, a gather of
// the current adjoints from [rsi], and an add of val. Then AVX-512 writes back with one masked
// scatter and AVX2 writes back lane by lane. Each lane targets its own position, so no two lanes
// of one vector share an address.
std::vector<std::string> expectScatter(bool avx512, int64_t base, int64_t idx, int64_t val) {
    std::vector<std::string> e{movRax(base * 8, P31), "add rax,rdx"};
    if (avx512) {
        e.insert(e.end(), {"mov r10,0xff", "kmovq k1,r10", "vpgatherqq zmm1{k1},QWORD PTR [rax+" + reg(true, idx) + "*8]",
                           "vmovupd zmm2,ZMMWORD PTR [rdx]", "vpaddq zmm2,zmm1,zmm2", "kmovq k1,r10",
                           "vgatherqpd zmm0{k1},QWORD PTR [rsi+zmm2*8]", "vaddpd zmm0," + reg(true, val) + ",zmm0",
                           "kmovq k1,r10", "vscatterqpd QWORD PTR [rsi+zmm2*8]{k1},zmm0"});
        return e;
    }
    e.insert(e.end(), {"vpcmpeqd ymm2,ymm2,ymm2", "vpgatherqq ymm1,QWORD PTR [rax+" + reg(false, idx) + "*8],ymm2",
                       "vmovdqu ymm2,YMMWORD PTR [rdx]", "vpaddq ymm2,ymm1,ymm2", "vpcmpeqd ymm1,ymm1,ymm1",
                       "vgatherqpd ymm0,QWORD PTR [rsi+ymm2*8],ymm1", "vaddpd ymm0," + reg(false, val) + ",ymm0"});
    // Each AVX2 lane stores xmm0's low double at rsi + index × 8 and then rotates the next lane
    // down.
    for (int lane = 0; lane < 4; ++lane) {
        if (lane > 0) e.insert(e.end(), {"vpermq ymm0,ymm0,0xf9", "vpermq ymm2,ymm2,0xf9"});
        e.insert(e.end(), {"movq rax,xmm2", "imul rax,rax,0x8", "add rax,rsi", "vmovlpd QWORD PTR [rax],xmm0"});
    }
    return e;
}

// The loop line's target is an absolute address in the decoded file; its displacement is
// checked by running the search.
std::vector<std::string> expectSearch(bool avx512, int64_t off, int64_t steps, int64_t x, int64_t out, int64_t t0,
                                      int64_t t1, int64_t t2, int64_t t3) {
    // Expected text of the lower-bound search. rax points at a pair of 64-bit positions, first and
    // end, which are broadcast into registers 1 (low) and 2 (high). out keeps the low start, rcx
    // holds the step count, and register 0 takes the midpoint (low + high) >> 1 on each step.
    auto R = [&](int64_t r) { return reg(avx512, r); };
    std::vector<std::string> e{movRax(off, P31),
                               "add rax,rdx",
                               "vbroadcastsd " + R(1) + ",QWORD PTR [rax]",
                               "vmovupd " + R(0) + "," + R(1),
                               "add rax,0x8",
                               "vbroadcastsd " + R(2) + ",QWORD PTR [rax]",
                               "mov rcx," + hexImm(uint64_t(steps)),
                               "vmovupd " + R(out) + "," + R(1),
                               "vpaddq " + R(0) + "," + R(1) + "," + R(2),
                               "vpsrlq " + R(0) + "," + R(0) + ",0x1"};
    // Where table[mid] < x, low takes mid; elsewhere high takes mid.
    if (avx512) {
        e.insert(e.end(), {"mov r10,0xff", "kmovq k1,r10", "vgatherqpd " + R(t1) + "{k1},QWORD PTR [rdx+zmm0*8]",
                           "vcmpltpd k1," + R(t1) + "," + R(x), "vpblendmq zmm1{k1},zmm1,zmm0",
                           "vpblendmq zmm2{k1},zmm0,zmm2"});
    } else {
        // AVX2 has no blend by mask register, so each update is built from and, and-not and or
        // with the compare result in t0.
        e.insert(e.end(), {"vpcmpeqd " + R(t0) + "," + R(t0) + "," + R(t0),
                           "vgatherqpd " + R(t1) + ",QWORD PTR [rdx+ymm0*8]," + R(t0),
                           "vcmpltpd " + R(t0) + "," + R(t1) + "," + R(x), "vpand " + R(t2) + "," + R(t0) + ",ymm0",
                           "vpandn " + R(t3) + "," + R(t0) + ",ymm1", "vpor ymm1," + R(t2) + "," + R(t3),
                           "vpand " + R(t2) + "," + R(t0) + ",ymm2", "vpandn " + R(t3) + "," + R(t0) + ",ymm0",
                           "vpor ymm2," + R(t2) + "," + R(t3)});
    }
    // The loop target is an absolute address in the listing, so only the mnemonic is compared (see
    // the normalisation below).
    e.push_back("loop");
    // The result is high minus the first position, a position relative to the table.
    e.push_back("vpsubq " + R(out) + "," + R(2) + "," + R(out));
    return e;
}

// The clamp loads count - 1 and takes a signed min with it, then a signed max with zero. AVX2
// lacks vpminsq and vpmaxsq, so it compares with vpcmpgtq and blends. Example: count 10, lane 12
// gives 9 and lane -4 gives 0. The result lands in register 0.
std::vector<std::string> expectClamp(bool avx512, int64_t count, int64_t idx) {
    std::vector<std::string> e{"mov rax," + hexImm(uint64_t(count - 1))};
    if (avx512) {
        e.insert(e.end(), {"vpbroadcastq zmm1,rax", "vpminsq zmm0," + reg(true, idx) + ",zmm1", "vpxorq zmm1,zmm1,zmm1",
                           "vpmaxsq zmm0,zmm0,zmm1"});
    } else {
        e.insert(e.end(), {"vmovq xmm1,rax", "vpbroadcastq ymm1,xmm1", "vpcmpgtq ymm2," + reg(false, idx) + ",ymm1",
                           "vblendvpd ymm0," + reg(false, idx) + ",ymm1,ymm2", "vpxor ymm1,ymm1,ymm1",
                           "vpcmpgtq ymm2,ymm1,ymm0", "vblendvpd ymm0,ymm0,ymm1,ymm2"});
    }
    return e;
}

// Every expected listing is collected first so one disassembly call covers them all.
TEST(LookupEmitters, DecodesOverRegisterAndClassGrids) {
    // Registers 0 to 2 are the sequences' own temporaries, never operands; a gather's
    // destination, index and mask must differ.
    const int64_t regs[] = {3, 7, 8, 12, 15, 16, 20, 27, 31};
    // Bases are chosen on both sides of the 2^28 switch to movabs and at the largest accepted
    // value.
    const int64_t bases[] = {0, 1, 127, 128, P28 - 1, P28, P56 - 1};
    // Offsets are chosen on both sides of 2^31 and just below 2^56.
    const int64_t offs[] = {0, 8, P31 - 8, P31, P56 - 8};
    std::vector<Bytes> items;
    std::vector<std::vector<std::string>> expect;
    std::vector<std::string> what;
    auto add = [&](Bytes b, std::vector<std::string> e, std::string w) {
        items.push_back(std::move(b));
        expect.push_back(std::move(e));
        what.push_back(std::move(w));
    };
    for (bool avx512 : {false, true}) {
        const int64_t maxReg = avx512 ? 31 : 15;
        // The grid covers low registers, 8-15 and, for AVX-512 only, 16-31.
        for (int64_t a : regs) {
            if (a > maxReg) continue;
            for (int64_t b : regs) {
                // A gather's destination and index must differ, so equal pairs are skipped.
                if (b > maxReg || a == b) continue;
                // The base index (a + b) mod 7 spreads the bases over the pairs instead of
                // crossing every base with every pair.
                const int64_t base = bases[std::size_t(a + b) % std::size(bases)];
                const std::string w = std::to_string(avx512) + ":" + std::to_string(a) + "," + std::to_string(b);
                if (avx512) {
                    add(emitBoth<LookUpByIndxFromCMem, true>(base, a, b), expectLookUp(true, true, base, a, b), "cmem " + w);
                    add(emitBoth<LookUpByIndx, true>(base, a, b), expectLookUp(true, false, base, a, b), "list " + w);
                    add(emitBoth<AddAssignByIndx, true>(base, a, b), expectScatter(true, base, a, b), "scatter " + w);
                    // With a at least 3, the count a + 1 is at least 4 and well below 2^31.
                    add(emitBoth<ClampIndex, true>(a + 1, b), expectClamp(true, a + 1, b), "clamp " + w);
                } else {
                    add(emitBoth<LookUpByIndxFromCMem, false>(base, a, b), expectLookUp(false, true, base, a, b), "cmem " + w);
                    add(emitBoth<LookUpByIndx, false>(base, a, b), expectLookUp(false, false, base, a, b), "list " + w);
                    add(emitBoth<AddAssignByIndx, false>(base, a, b), expectScatter(false, base, a, b), "scatter " + w);
                    add(emitBoth<ClampIndex, false>(a + 1, b), expectClamp(false, a + 1, b), "clamp " + w);
                }
            }
        }
        // Search: rotate the grid through the six register operands.
        for (std::size_t k = 0; k < std::size(regs); ++k) {
            int64_t r[6];
            // Six distinct registers in 3..maxReg. Example: k = 1 for AVX2 uses mod 13 and gives
            // 8, 10, 12, 14, 3 and 5.
            for (int j = 0; j < 6; ++j) r[j] = 3 + (int64_t(k) * 5 + j * 2) % (maxReg - 2);
            // Steps run from 1 to 201 across k, inside the accepted range 1..255.
            const int64_t off = offs[k % std::size(offs)], steps = int64_t(k * 25 + 1);
            const std::string w = "search " + std::to_string(avx512) + ":" + std::to_string(k);
            if (avx512)
                add(emitBoth<LowerBound, true>(off, steps, r[0], r[1], r[2], r[3], r[4], r[5]),
                    expectSearch(true, off, steps, r[0], r[1], r[2], r[3], r[4], r[5]), w);
            else
                add(emitBoth<LowerBound, false>(off, steps, r[0], r[1], r[2], r[3], r[4], r[5]),
                    expectSearch(false, off, steps, r[0], r[1], r[2], r[3], r[4], r[5]), w);
        }
    }
    // Returns one list of instruction lines for each item, in order.
    const auto got = disassembleMany(items);
    int failures = 0;
    // Reporting stops after ten mismatches so one fault does not flood the output.
    for (std::size_t i = 0; i < items.size() && failures < 10; ++i) {
        std::vector<std::string> lines = got[i];
        for (std::string& l : lines)
            if (l.rfind("loop ", 0) == 0) l = "loop";
        if (lines != expect[i]) {
            ++failures;
            std::string g, e;
            for (const auto& l : lines) g += l + " | ";
            for (const auto& l : expect[i]) e += l + " | ";
            ADD_FAILURE() << what[i] << "\n got:      " << g << "\n expected: " << e << "\n bytes: " << toHex(items[i]);
        }
    }
}

// ---- Execution ---------------------------------------------------------------------------

// Kernels read the index lanes from value slot kIdx and a second operand from kVal, and
// store their result to kOut. The constant memory starts with the lane indices 0..7.
constexpr int64_t kIdx = 6, kVal = 7, kOut = 8, kSlots = 9;

// Lanes per vector: 4 doubles in a ymm register, 8 in a zmm register.
template <bool Avx512>
constexpr std::size_t lanesOf = Avx512 ? 8 : 4;

template <bool Avx512>
void setIndexLanes(KernelArrays& a, const std::vector<int64_t>& idx) {
    for (std::size_t l = 0; l < lanesOf<Avx512>; ++l)
        a.values.lane(kIdx, l, lanesOf<Avx512>) = std::bit_cast<double>(idx[l]);
}

// Constant memory of `entries` entries whose lane-index block is filled.
void fillLaneIndices(GuardedArray& c) {
    // All eight indices are written whatever the width, because AVX2 reads only the first four.
    // Tables therefore start at position 8.
    for (int64_t l = 0; l < 8; ++l) c[std::size_t(l)] = std::bit_cast<double>(l);
}

template <bool Avx512>
void lookUpFromConstants() {
    // Example: lane 0 selects index 4, so it should read constants[8 + 4] = 14.5.
    constexpr std::size_t L = lanesOf<Avx512>;
    // The table ends against the guard page: any read beyond its last entry faults.
    const std::size_t n = 5, base = 8;
    KernelArrays a(kSlots * L, kSlots * L, base + n, 4 * L);
    fillLaneIndices(a.constants);
    for (std::size_t j = 0; j < n; ++j) a.constants[base + j] = 10.5 + double(j);
    // Eight entries cover AVX-512; AVX2 uses the first four.
    const std::vector<int64_t> idx{4, 0, 2, 2, 1, 3, 4, 0};
    setIndexLanes<Avx512>(a, idx);
    // Register 3 holds the indices and register 4 the result, which keeps both clear of the
    // temporaries 0 to 2.
    const Bytes body = concat({emitForward<LoadValueVALY, Avx512>(3, kIdx),
                               emitForward<LookUpByIndxFromCMem, Avx512>(base, 3, 4),
                               emitForward<SaveValueVAL, Avx512>(4, kOut)});
    runKernel<Avx512>(body, a);
    for (std::size_t l = 0; l < L; ++l) EXPECT_EQ(a.values.lane(kOut, l, L), 10.5 + double(idx[l])) << l;
}

template <bool Avx512>
void lookUpFromValues() {
    // Example: lane 0 has index 3, which selects slot 5, so it should read 100 × 5 + 0 = 500.
    constexpr std::size_t L = lanesOf<Avx512>;
    // Elements at slots 0, 2, 1 and 5 of the values array (work-array positions slot × L).
    const int64_t slots[] = {0, 2, 1, 5};
    const std::size_t base = 8;
    KernelArrays a(kSlots * L, kSlots * L, base + 4, 4 * L);
    fillLaneIndices(a.constants);
    // Each table entry holds a position slot × L, to which the emitted code adds the lane index.
    for (std::size_t j = 0; j < 4; ++j) a.constants[base + j] = std::bit_cast<double>(slots[j] * int64_t(L));
    for (int64_t s : {0, 1, 2, 5})
        for (std::size_t l = 0; l < L; ++l) a.values.lane(std::size_t(s), l, L) = double(100 * s + int64_t(l));
    const std::vector<int64_t> idx{3, 0, 2, 1, 1, 3, 3, 0};
    setIndexLanes<Avx512>(a, idx);
    const Bytes body = concat({emitForward<LoadValueVALY, Avx512>(3, kIdx),
                               emitForward<LookUpByIndx, Avx512>(base, 3, 4),
                               emitForward<SaveValueVAL, Avx512>(4, kOut)});
    runKernel<Avx512>(body, a);
    for (std::size_t l = 0; l < L; ++l)
        EXPECT_EQ(a.values.lane(kOut, l, L), double(100 * slots[idx[l]] + int64_t(l))) << l;
}

// Lanes that select the same element each add into their own lane of its adjoint.
template <bool Avx512>
void scatterAddsEachLane() {
    // Two index patterns are tried: every lane on one element, and a mixed pattern.
    constexpr std::size_t L = lanesOf<Avx512>;
    const int64_t slots[] = {0, 2, 1};
    const std::size_t base = 8;
    for (const std::vector<int64_t>& idx :
         {std::vector<int64_t>{1, 1, 1, 1, 1, 1, 1, 1}, std::vector<int64_t>{2, 0, 1, 2, 0, 0, 1, 2}}) {
        KernelArrays a(kSlots * L, kSlots * L, base + 3, 4 * L);
        fillLaneIndices(a.constants);
        for (std::size_t j = 0; j < 3; ++j) a.constants[base + j] = std::bit_cast<double>(slots[j] * int64_t(L));
        std::vector<double> expected(kSlots * L);
        // Every adjoint is preset to a distinct value, so any write to a position other than the
        // intended ones shows up.
        for (std::size_t i = 0; i < kSlots * L; ++i) expected[i] = a.adjoints[i] = 0.25 * double(i);
        setIndexLanes<Avx512>(a, idx);
        for (std::size_t l = 0; l < L; ++l) {
            const double v = 1.5 + double(l) * 3.0;
            a.values.lane(kVal, l, L) = v;
            // Lane l adds 1.5 + 3l at position slot × L + l. Example: with all indices 1, lane 2
            // adds 7.5 at 2L + 2.
            expected[std::size_t(slots[idx[l]]) * L + l] += v;
        }
        const Bytes body = concat({emitForward<LoadValueVALY, Avx512>(3, kIdx),
                                   emitForward<LoadValueVALY, Avx512>(4, kVal),
                                   emitForward<AddAssignByIndx, Avx512>(base, 3, 4)});
        runKernel<Avx512>(body, a);
        for (std::size_t i = 0; i < kSlots * L; ++i) EXPECT_EQ(a.adjoints[i], expected[i]) << i;
    }
}

// Index lanes outside [0, n) become 0 or n − 1; the tables end against guard pages, so an
// unclamped read or write beyond them would fault.
template <bool Avx512>
void clampedIndicesStayInTheTable() {
    // The table has three elements, so each index should end up in 0..2.
    constexpr std::size_t L = lanesOf<Avx512>;
    const std::size_t n = 3, base = 8;
    // Extremes include the 64-bit minimum and maximum and values far outside the 32-bit range, so
    // the clamp must compare all 64 bits.
    const std::vector<int64_t> idx{-1, 3, 2, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                   0, 1 << 30, -(int64_t(1) << 40)};
    // Example: -1 gives 0, 3 gives 2, and the 64-bit maximum gives 2.
    auto clamp = [&](int64_t i) { return std::clamp<int64_t>(i, 0, int64_t(n) - 1); };
    {
        KernelArrays a(kSlots * L, kSlots * L, base + n, 4 * L);
        fillLaneIndices(a.constants);
        for (std::size_t j = 0; j < n; ++j) a.constants[base + j] = -7.0 * double(j + 1);
        setIndexLanes<Avx512>(a, idx);
        // ClampIndex writes the clamped indices to register 0, which the look-up then takes as its
        // index register, while register 3 is saved to kVal to check that it is unchanged.
        runKernel<Avx512>(concat({emitForward<LoadValueVALY, Avx512>(3, kIdx), emitForward<ClampIndex, Avx512>(n, 3),
                                  emitForward<LookUpByIndxFromCMem, Avx512>(base, 0, 4),
                                  emitForward<SaveValueVAL, Avx512>(4, kOut), emitForward<SaveValueVAL, Avx512>(3, kVal)}),
                          a);
        for (std::size_t l = 0; l < L; ++l) {
            EXPECT_EQ(a.values.lane(kOut, l, L), -7.0 * double(clamp(idx[l]) + 1)) << l;
            // The index register itself is left as it was.
            EXPECT_EQ(std::bit_cast<int64_t>(a.values.lane(kVal, l, L)), idx[l]) << l;
        }
    }
    {
        // The elements are the last three slots of the values and adjoint arrays.
        KernelArrays a((kSlots + n) * L, (kSlots + n) * L, base + n, 4 * L);
        fillLaneIndices(a.constants);
        // The element entries point at slots 9, 10 and 11, past the kernel's own slots.
        for (std::size_t j = 0; j < n; ++j) a.constants[base + j] = std::bit_cast<double>(int64_t((kSlots + j) * L));
        for (std::size_t i = 0; i < (kSlots + n) * L; ++i) a.values[i] = double(i);
        setIndexLanes<Avx512>(a, idx);
        for (std::size_t l = 0; l < L; ++l) a.values.lane(kVal, l, L) = 1.0;
        // The second ClampIndex derives register 0 from register 3 again just before the
        // scatter-add.
        runKernel<Avx512>(concat({emitForward<LoadValueVALY, Avx512>(3, kIdx), emitForward<LoadValueVALY, Avx512>(5, kVal),
                                  emitForward<ClampIndex, Avx512>(n, 3), emitForward<LookUpByIndx, Avx512>(base, 0, 4),
                                  emitForward<SaveValueVAL, Avx512>(4, kOut), emitForward<ClampIndex, Avx512>(n, 3),
                                  emitForward<AddAssignByIndx, Avx512>(base, 0, 5)}),
                          a);
        for (std::size_t l = 0; l < L; ++l) {
            // Every values entry equals its position, so the look-up should return slot × L + l.
            const std::size_t slot = kSlots + std::size_t(clamp(idx[l]));
            EXPECT_EQ(a.values.lane(kOut, l, L), double(slot * L + l)) << l;
            EXPECT_EQ(a.adjoints.lane(slot, l, L), 1.0) << l;
        }
    }
}

// Lower bound of every lane of x in a sorted table of n values (with the extra entry
// after it and the pair first, last behind that), with `steps` halvings.
template <bool Avx512>
std::vector<int64_t> searchLanes(const std::vector<double>& table, const std::vector<double>& x, int64_t steps) {
    // The constants hold the lane indices, then the table at position 8, then one entry greater
    // than the last, then the first and end positions. These are the pair that rax points at.
    constexpr std::size_t L = lanesOf<Avx512>;
    const std::size_t first = 8, n = table.size();
    KernelArrays a(kSlots * L, kSlots * L, first + n + 3, 4 * L);
    for (std::size_t j = 0; j < n; ++j) a.constants[first + j] = table[j];
    // When low and high both reach the end position, the midpoint reads this entry, which stays
    // inside the array even for an empty table.
    a.constants[first + n] = (n ? table.back() : 0.0) + 1.0;
    a.constants[first + n + 1] = std::bit_cast<double>(int64_t(first));
    a.constants[first + n + 2] = std::bit_cast<double>(int64_t(first + n));
    for (std::size_t l = 0; l < L; ++l) a.values.lane(kVal, l, L) = x[l];
    // 8 × (first + n + 1) is the byte offset of the pair. x is in register 3, the result in 4, and
    // registers 5 to 8 are t0 to t3.
    runKernel<Avx512>(concat({emitForward<LoadValueVALY, Avx512>(3, kVal),
                              emitForward<LowerBound, Avx512>(int64_t(8 * (first + n + 1)), steps, 3, 4, 5, 6, 7, 8),
                              emitForward<SaveValueVAL, Avx512>(4, kOut)}),
                      a);
    std::vector<int64_t> out(L);
    for (std::size_t l = 0; l < L; ++l) out[l] = std::bit_cast<int64_t>(a.values.lane(kOut, l, L));
    return out;
}

// The number of halvings the code writer passes for a table of n values.
int64_t stepsFor(std::size_t n) { return std::bit_width(n) + 1; }

int64_t reference(const std::vector<double>& t, double x) {
    // The kernel yields 0 for NaN because no table entry compares below it.
    if (std::isnan(x)) return 0;
    return std::lower_bound(t.begin(), t.end(), x) - t.begin();
}

template <bool Avx512>
void searchFindsTheLowerBound() {
    // Trace of x = 2.5 over (1, 2, 2, 3). low 0, high 4: mid 2 and 2 < 2.5, so low becomes 2. Next
    // mid 3 and 3 is not below 2.5, so high becomes 3. The remaining two steps keep mid at 2, and
    // the result is 3.
    constexpr std::size_t L = lanesOf<Avx512>;
    // The documented cases: (1, 2, 2, 3) with 4 steps.
    const std::vector<double> t{1, 2, 2, 3};
    const std::vector<double> xs{0.5, 2, 2.5, 3, 10, kNaN, 1, -0.0};
    const std::vector<int64_t> want{0, 1, 3, 3, 4, 0, 0, 0};
    const auto got = searchLanes<Avx512>(t, xs, 4);
    for (std::size_t l = 0; l < L; ++l) EXPECT_EQ(got[l], want[l]) << xs[l];
    // An empty table gives 0 in every lane.
    for (int64_t p : searchLanes<Avx512>({}, {-1e300, 0, 1e300, kNaN, 5, -5, 0.5, 7}, 1)) EXPECT_EQ(p, 0);

    // A fixed seed keeps the random tables the same on every run.
    std::mt19937_64 rng(42);
    // Every size from 0 to 40 is tried, then every 37th size up to 1000.
    for (std::size_t n = 0; n <= 1000; n += (n < 40 ? 1 : 37)) {
        std::vector<double> table(n);
        std::uniform_int_distribution<int> pick(0, int(n / 2 + 1));
        // Values are multiples of 0.5 in 0..(n/2 + 1)/2, so runs of equal entries are common.
        for (double& v : table) v = 0.5 * pick(rng);  // many duplicates
        std::sort(table.begin(), table.end());
        // The range reaches slightly beyond both ends of the table, so positions 0 and n are both
        // hit.
        std::uniform_real_distribution<double> u(-1.0, 0.5 * double(n / 2 + 2));
        std::vector<double> xs(L);
        for (int round = 0; round < 4; ++round) {
            for (std::size_t l = 0; l < L; ++l) {
                const int kind = int(rng() % 5);
                // Kind 0 takes an existing entry, but for an empty table it falls through to a
                // uniform value. Kind 1 gives NaN and the other kinds give uniform values.
                xs[l] = kind == 0 && n ? table[rng() % n] : kind == 1 ? kNaN : u(rng);
            }
            const auto got = searchLanes<Avx512>(table, xs, stepsFor(n));
            // ASSERT stops at the first wrong lane, so one bad table does not repeat its failure
            // across the remaining sizes.
            for (std::size_t l = 0; l < L; ++l) ASSERT_EQ(got[l], reference(table, xs[l])) << "n " << n << " x " << xs[l];
        }
    }
}

// Each kernel check becomes one AVX2 and one AVX-512 test, each behind QIVO_REQUIRE_CPU with that
// width's flag.
#define BOTH_WIDTHS(name, fn)          \
    TEST(LookupKernels, name##Avx2) {  \
        QIVO_REQUIRE_CPU(false);       \
        fn<false>();                   \
    }                                  \
    TEST(LookupKernels, name##Avx512) { \
        QIVO_REQUIRE_CPU(true);        \
        fn<true>();                    \
    }

// Five kernel checks, ten tests in all.
BOTH_WIDTHS(LookUpFromConstants, lookUpFromConstants)
BOTH_WIDTHS(LookUpFromValues, lookUpFromValues)
BOTH_WIDTHS(ScatterAddsEachLane, scatterAddsEachLane)
BOTH_WIDTHS(ClampedIndicesStayInTheTable, clampedIndicesStayInTheTable)
BOTH_WIDTHS(SearchFindsTheLowerBound, searchFindsTheLowerBound)

}  // namespace
