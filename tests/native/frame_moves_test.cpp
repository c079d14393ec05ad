// Kernel prologue/epilogue and whole-vector moves: golden bytes in both directions,
// lengths by displacement class, decoding, and execution on guarded arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/emitters/frame.h"
#include "core/emitters/value_moves.h"
#include "support/bytes.h"
#include "support/cpu.h"
#include "support/disasm.h"
#include "support/kernel.h"

using namespace qivo::emit;
using namespace qivo::test;

namespace {

// One expected-encoding row: a printable label, one emitter call per vector width, and the hex
// each call must produce; the AVX2 and AVX-512 columns are checked independently of each other.
struct Golden {
    const char* what;
    std::function<Bytes()> emitAvx2, emitAvx512;
    const char* avx2;
    const char* avx512;  // nullptr: writes nothing
};

// Stringizes the emitter name and its arguments into the label, so a failing row prints as, for
// example, Assign(3, 12); both lambdas pass the same arguments and differ only in the AVX-512 flag
// given to emitBoth.
#define ROW(E, a2, a5, ...) \
    Golden{#E "(" #__VA_ARGS__ ")", [] { return emitBoth<E, false>(__VA_ARGS__); }, [] { return emitBoth<E, true>(__VA_ARGS__); }, a2, a5}

// Arguments follow the emitters' own order: register first, then slot or constant entry where both
// are given, as in the kernel body below where (3, 1) loads register 3 from value slot 1. Emitters
// repeat with different operands to pin each form: low and high registers, registers 16 to 31 that
// only AVX-512 accepts, and slots on both sides of each displacement class.
const Golden kGolden[] = {
    ROW(LinuxPrefix, "53 41 54 41 55 41 56 41 57 48 89 CB 4C 8B 9F A0 00 00 00",
        "53 41 54 41 55 41 56 41 57 48 89 CB 4C 8B 9F 40 01 00 00", 5),
    ROW(LinuxPostfix, "41 5F 41 5E 41 5D 41 5C 5B", "41 5F 41 5E 41 5D 41 5C 5B", 0),
    ROW(LoadValueVALY, "C5 FD 10 5F 40", "62 F1 FD 48 10 5F 02", 3, 2),
    ROW(SaveValueVAL, "C5 FD 11 5F 40", "62 F1 FD 48 11 5F 02", 3, 2),
    ROW(LoadValueDVAL, "C5 FD 10 5E 40", "62 F1 FD 48 10 5E 02", 3, 2),
    ROW(SaveValueDVAL, "C5 FD 11 5E 40", "62 F1 FD 48 11 5E 02", 3, 2),
    ROW(LoadValueStack, "C5 FD 10 5B 40", "62 F1 FD 48 10 5B 02", 3, 2),
    ROW(SaveValueStack, "C5 FD 11 5B 40", "62 F1 FD 48 11 5B 02", 3, 2),
    ROW(LoadArrayValueVAL, "C4 C1 7D 10 5B 40", "62 D1 FD 48 10 5B 02", 3, 2),
    ROW(AssignCMem, "C4 E2 7D 19 5A 10", "62 F2 FD 48 19 5A 02", 3, 2),
    ROW(Assign, "C5 FD 10 DC", "62 F1 FD 48 10 DC", 3, 4),
    ROW(AssignZero, "C5 E5 57 DB", "62 F1 E5 48 57 DB", 3),
    ROW(OpVarStackPush, "C4 C1 7D 11 18 49 83 C0 20", "62 D1 FD 48 11 18 49 83 C0 40", 3),
    ROW(OpVarStackPop, "49 83 E8 20 C4 C1 7D 10 18", "49 83 E8 40 62 D1 FD 48 10 18", 3),
    ROW(LoadValueDVAL, "C5 7D 10 A6 A0 00 00 00", "62 71 FD 48 10 66 05", 12, 5),
    ROW(LoadValueDVAL, "", "62 E1 FD 48 10 66 05", 20, 5),
    ROW(Assign, "C5 7D 11 E3", "62 D1 FD 48 10 DC", 3, 12),
    ROW(Assign, "C5 7D 10 E3", "62 71 FD 48 10 E3", 12, 3),
    ROW(Assign, "C4 41 7D 10 E5", "62 51 FD 48 10 E5", 12, 13),
    ROW(Assign, "", "62 B1 FD 48 10 DC", 3, 20),
    ROW(Assign, "C5 7D 11 F8", "62 D1 FD 48 10 C7", 0, 15),
    ROW(Assign, "C5 7D 10 F8", "62 71 FD 48 10 F8", 15, 0),
    ROW(AssignZero, "C4 41 1D 57 E4", "62 51 9D 48 57 E4", 12),
    ROW(AssignZero, "", "62 A1 DD 40 57 E4", 20),
    ROW(SaveValueStack, "C5 FD 11 1B", "62 F1 FD 48 11 1B", 3, 0),
    ROW(SaveValueStack, "C5 FD 11 5B 60", "62 F1 FD 48 11 5B 03", 3, 3),
    ROW(SaveValueStack, "C5 FD 11 9B 80 00 00 00", "62 F1 FD 48 11 5B 04", 3, 4),
    ROW(SaveValueStack, "48 B8 00 00 00 80 00 00 00 00 C5 FD 11 1C 18",
        "48 B8 00 00 00 00 01 00 00 00 62 F1 FD 48 11 1C 18", 3, int64_t(1) << 26),
    ROW(AssignCMem, "48 B8 00 00 00 80 00 00 00 00 C4 E2 7D 19 1C 10",
        "48 B8 00 00 00 80 00 00 00 00 62 F2 FD 48 19 1C 10", 3, int64_t(1) << 28),
    ROW(AssignCMem, "C4 E2 7D 19 9A F8 FF FF 7F", "62 F2 FD 48 19 9A F8 FF FF 7F", 3, (int64_t(1) << 28) - 1),
    ROW(LoadArrayValueVAL, "", "", 3, int64_t(1) << 26),
    ROW(LoadValueVALY, "48 B8 00 00 00 80 00 00 00 00 C5 FD 10 1C 38",
        "48 B8 00 00 00 00 01 00 00 00 62 F1 FD 48 10 1C 38", 3, int64_t(1) << 26),
};

}  // namespace

// Compares hex text rather than byte vectors so that a mismatch prints readable bytes; the label
// and the width name identify the failing row.
TEST(FrameMoves, GoldenBytesBothDirections) {
    for (const Golden& g : kGolden) {
        EXPECT_EQ(toHex(g.emitAvx2()), toHex(hex(g.avx2))) << g.what << " AVX2";
        EXPECT_EQ(toHex(g.emitAvx512()), toHex(hex(g.avx512))) << g.what << " AVX-512";
    }
}

// writesNothing is true when the emitter call produces no bytes. Register numbers stop at 15 for
// AVX2 and at 31 for AVX-512, and slots and entries are bounded per emitter; most limits are
// pinned from both sides, by the first rejected value and the last accepted one.
TEST(FrameMoves, RangeRuleWritesNothing) {
    EXPECT_TRUE((writesNothing<LoadValueVALY, false>(16, 0)));
    EXPECT_FALSE((writesNothing<LoadValueVALY, false>(15, 0)));
    EXPECT_TRUE((writesNothing<LoadValueVALY, true>(32, 0)));
    EXPECT_FALSE((writesNothing<LoadValueVALY, true>(31, 0)));
    const int64_t limit = int64_t(1) << 56;
    EXPECT_TRUE((writesNothing<SaveValueDVAL, false>(3, limit)));
    EXPECT_FALSE((writesNothing<SaveValueDVAL, false>(3, limit - 1)));
    EXPECT_TRUE((writesNothing<AssignCMem, true>(3, limit)));
    // On AVX-512, slot 2^25 is offset 2^25 * 64 = 2^31, the first offset past a signed 32-bit
    // displacement. Where other moves switch to an absolute address there, LoadArrayValueVAL
    // writes nothing; its lengths below have only three classes.
    EXPECT_TRUE((writesNothing<LoadArrayValueVAL, true>(3, int64_t(1) << 25)));
    EXPECT_FALSE((writesNothing<LoadArrayValueVAL, true>(3, (int64_t(1) << 25) - 1)));
    EXPECT_TRUE((writesNothing<LinuxPrefix, false>(128)));
    // Slots whose displacement lies below the signed 32-bit range, as for every slot
    // operand: nothing, never a truncated displacement.
    for (const int64_t slot : {INT64_MIN, -(int64_t(1) << 40), -(int64_t(1) << 26) - 1}) {
        EXPECT_TRUE((writesNothing<LinuxPrefix, false>(slot))) << slot;
        EXPECT_TRUE((writesNothing<LinuxPrefix, true>(slot))) << slot;
        EXPECT_TRUE((writesNothing<WinPrefix, false>(slot))) << slot;
        EXPECT_TRUE((writesNothing<WinPrefix, true>(slot))) << slot;
        EXPECT_TRUE((writesNothing<LoadValueVALY, false>(3, slot))) << slot;
    }
    // Register 16 is past the AVX2 bank for Assign and OpVarStackPush, and register 32 is past the
    // AVX-512 bank for AssignZero; both postfix calls with 16 also write nothing.
    EXPECT_TRUE((writesNothing<LinuxPostfix, true>(16)));
    EXPECT_TRUE((writesNothing<WinPostfix, false>(16)));
    EXPECT_TRUE((writesNothing<Assign, false>(3, 16)));
    EXPECT_TRUE((writesNothing<AssignZero, true>(32)));
    EXPECT_TRUE((writesNothing<OpVarStackPush, false>(16)));
}

TEST(FrameMoves, LengthsByDisplacementClass) {
    // no displacement / 8-bit / 32-bit / absolute
    const int64_t avx2Slots[] = {0, 1, 4, int64_t(1) << 26};
    // Each column reaches the next class at the same byte offset but with different slots. AVX2
    // slots are 32 bytes, so slot 4 is offset 128, one past the 127 a signed byte holds. AVX-512
    // scales its one-byte displacement by the 64-byte slot, so the byte form lasts to slot 127.
    // The last column is offset 2^31 for both widths (2^26 * 32 and 2^25 * 64).
    const int64_t avx512Slots[] = {0, 1, 128, int64_t(1) << 25};
    // Constant entries are 8-byte doubles. AVX2 entry 16 is offset 128, the first that needs four
    // displacement bytes; AVX-512 scales its byte by the 8-byte element, so entry 128 is the first
    // there. Entry 2^28 is offset 2^31 for both widths.
    const int64_t avx2Entries[] = {0, 1, 16, int64_t(1) << 28};
    const int64_t avx512Entries[] = {0, 1, 128, int64_t(1) << 28};
    // Rows are AVX2 then AVX-512, and columns are the four classes in order; every AVX-512 move is
    // two bytes longer than its AVX2 counterpart.
    const std::size_t moveLen[2][4] = {{4, 5, 8, 15}, {6, 7, 10, 17}};
    const std::size_t cmemLen[2][4] = {{5, 6, 9, 16}, {6, 7, 10, 17}};
    // Only three classes, because the absolute slot writes nothing for this emitter.
    const std::size_t arrayLen[2][3] = {{5, 6, 9}, {6, 7, 10}};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ((emitBoth<LoadValueStack, false>(3, avx2Slots[c]).size()), moveLen[0][c]);
        EXPECT_EQ((emitBoth<SaveValueVAL, true>(3, avx512Slots[c]).size()), moveLen[1][c]);
        EXPECT_EQ((emitBoth<AssignCMem, false>(3, avx2Entries[c]).size()), cmemLen[0][c]);
        EXPECT_EQ((emitBoth<AssignCMem, true>(3, avx512Entries[c]).size()), cmemLen[1][c]);
        if (c < 3) {
            EXPECT_EQ((emitBoth<LoadArrayValueVAL, false>(3, avx2Slots[c]).size()), arrayLen[0][c]);
            EXPECT_EQ((emitBoth<LoadArrayValueVAL, true>(3, avx512Slots[c]).size()), arrayLen[1][c]);
        }
    }
    // AVX2 slot 3 and AVX-512 slot 1 give the same length, as do slots 4 and 2. With 32- and
    // 64-byte slots these are offsets 96 and 64, both below 128, and then 128 for both.
    const std::size_t prefixLen[3] = {15, 16, 19};
    // In every class the Windows prefix is exactly 91 bytes longer than the Linux one, so its
    // slot-dependent part grows the same way.
    const std::size_t winLen[3] = {106, 107, 110};
    const int64_t avx2Prefix[3] = {0, 3, 4}, avx512Prefix[3] = {0, 1, 2};
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ((emitBoth<LinuxPrefix, false>(avx2Prefix[c]).size()), prefixLen[c]);
        EXPECT_EQ((emitBoth<LinuxPrefix, true>(avx512Prefix[c]).size()), prefixLen[c]);
        EXPECT_EQ((emitBoth<WinPrefix, false>(avx2Prefix[c]).size()), winLen[c]);
        EXPECT_EQ((emitBoth<WinPrefix, true>(avx512Prefix[c]).size()), winLen[c]);
    }
    // Slot 127 is still accepted by the AVX2 prefix (128 writes nothing in the range test) and
    // takes the four-byte class.
    EXPECT_EQ((emitBoth<LinuxPrefix, false>(127).size()), 19u);
    EXPECT_EQ((emitBoth<WinPostfix, false>(0).size()), 88u);
    // The Windows epilogue does not depend on vector width: both flags give identical bytes.
    EXPECT_EQ((emitBoth<WinPostfix, true>(0)), (emitBoth<WinPostfix, false>(0)));
    // A move grows by one byte only when both operands are registers 8 to 15: (2, 13) stays at 4
    // bytes while (12, 13) takes 5. AssignZero uses its register for every operand, so 7 takes 4
    // bytes and 8 takes 5.
    EXPECT_EQ((emitBoth<Assign, false>(12, 13).size()), 5u);
    EXPECT_EQ((emitBoth<Assign, false>(2, 13).size()), 4u);
    EXPECT_EQ((emitBoth<AssignZero, false>(7).size()), 4u);
    EXPECT_EQ((emitBoth<AssignZero, false>(8).size()), 5u);
}

// Checks selected instructions of the decoded Windows prologue and epilogue rather than the whole
// listings.
TEST(FrameMoves, WindowsFormsDecode) {
    const auto pre = disassemble(emitBoth<WinPrefix, false>(0));
    ASSERT_EQ(pre.size(), 26u);
    // 0xa0 is 160 bytes, room for the ten 16-byte stores of xmm6 through xmm15 at entries 8 to 17;
    // the Windows x64 convention requires the callee to preserve those registers.
    EXPECT_EQ(pre[7], "sub rsp,0xa0");
    EXPECT_EQ(pre[8], "vmovupd XMMWORD PTR [rsp],xmm6");
    EXPECT_EQ(pre[17], "vmovupd XMMWORD PTR [rsp+0x90],xmm15");
    EXPECT_EQ(pre[18], "mov rbx,r9");
    EXPECT_EQ(pre[21], "mov rdx,r8");
    EXPECT_EQ(pre[24], "mov rbp,rsp");
    // Only the start of the last instruction is fixed.
    EXPECT_EQ(pre[25].substr(0, 8), "mov r11,");
    const auto post = disassemble(emitBoth<WinPostfix, false>(0));
    ASSERT_EQ(post.size(), 20u);
    EXPECT_EQ(post[0], "lea rsp,[rbp+0x40]");
    // The same 160-byte save area is released before the final pops, and rbx is the last register
    // restored.
    EXPECT_EQ(post[12], "add rsp,0xa0");
    EXPECT_EQ(post[19], "pop rbx");
}

// Builds every listed register, slot and register pair for both widths, decodes all items in one
// disassembler call, and compares each item's instructions, joined by |, with the text derived
// from its operands.
TEST(FrameMoves, MovesDecodeOverRegistersAndClasses) {
    const int regs[] = {0, 3, 7, 8, 12, 15, 16, 20, 27, 31};
    // Slots straddle each class edge of both widths: 3/4 and 2^26 - 1 / 2^26 for AVX2, and 127/128
    // and 2^25 - 1 / 2^25 for AVX-512.
    const int64_t slots[] = {0, 1, 3, 4, 127, 128, (1 << 25) - 1, 1 << 25, (1 << 26) - 1, 1 << 26};
    std::vector<Bytes> items;
    std::vector<std::string> expect;
    auto add = [&](Bytes b, std::string text) {
        items.push_back(std::move(b));
        expect.push_back(std::move(text));
    };
    char buf[160];
    for (int avx512 = 0; avx512 < 2; ++avx512)
        for (int r : regs) {
            if (!avx512 && r > 15) continue;
            const std::string v = (avx512 ? "zmm" : "ymm") + std::to_string(r);
            const std::string w = avx512 ? "ZMMWORD PTR " : "YMMWORD PTR ";
            // S is the slot size in bytes, so off is the byte offset the instruction must show.
            const int64_t S = avx512 ? 64 : 32;
            for (int64_t s : slots) {
                const int64_t off = s * S;
                std::string addr;
                // An offset of 2^31 or more does not fit a signed 32-bit displacement, so the move
                // first loads the offset into rax. For example, AVX2 slot 2^26 gives off = 2^26 *
                // 32 = 2^31, and the expected text is movabs rax,0x80000000|vmovupd YMMWORD PTR
                // [rax+rbx*1],ymmN.
                if (off >= (int64_t(1) << 31)) {
                    addr = "[rax+rbx*1]";
                } else {
                    // For offset zero the format has no conversion and ignores the argument, which
                    // gives plain [rbx].
                    std::snprintf(buf, sizeof buf, off ? "[rbx+0x%llx]" : "[rbx]", (unsigned long long)off);
                    addr = buf;
                }
                const bool abs = off >= (int64_t(1) << 31);
                std::snprintf(buf, sizeof buf, "movabs rax,0x%llx", (unsigned long long)off);
                const std::string mov = abs ? std::string(buf) + "|" : "";
                add(avx512 ? emitBoth<SaveValueStack, true>(r, s) : emitBoth<SaveValueStack, false>(r, s),
                    mov + "vmovupd " + w + addr + "," + v);
                std::string cm;
                // Constants take 8 bytes per entry, so the largest slot here, 2^26, is only offset
                // 2^29; the constant loads in this loop never take the absolute form.
                if (s * 8 >= (int64_t(1) << 31)) cm = "[rax+rdx*1]";
                else {
                    std::snprintf(buf, sizeof buf, s ? "[rdx+0x%llx]" : "[rdx]", (unsigned long long)(s * 8));
                    cm = buf;
                }
                add(avx512 ? emitBoth<AssignCMem, true>(r, s) : emitBoth<AssignCMem, false>(r, s),
                    "vbroadcastsd " + v + ",QWORD PTR " + cm);
            }
            // Every pair of listed registers is covered, including the register copied onto
            // itself.
            for (int src : regs) {
                if (!avx512 && src > 15) continue;
                const std::string sv = (avx512 ? "zmm" : "ymm") + std::to_string(src);
                add(avx512 ? emitBoth<Assign, true>(r, src) : emitBoth<Assign, false>(r, src), "vmovupd " + v + "," + sv);
            }
            add(avx512 ? emitBoth<AssignZero, true>(r) : emitBoth<AssignZero, false>(r),
                "vxorpd " + v + "," + v + "," + v);
        }
    // Decodes all items in one call, so got[i] holds the instruction lines of items[i].
    const auto got = disassembleMany(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string text;
        // Joins a multi-instruction item with | to match the movabs-prefixed expectations.
        for (const auto& l : got[i]) text += (text.empty() ? "" : "|") + l;
        // On failure, prints the raw bytes of the item.
        EXPECT_EQ(text, expect[i]) << toHex(items[i]);
    }
}

// Runs a short body of moves on filled arrays and checks every lane of each destination, plus one
// slot that no move writes. Where possible, destinations are the last element of their array: slot
// 7 of 8, constant 231 of 232, and vector 3 of the 4 array-input vectors.
template <bool Avx512>
void runMovesKernel() {
    constexpr int L = Width<Avx512>::lanes;
    KernelArrays a(8 * L, 8 * L, 232, 8 * L);
    // Element i is slot i / L, lane i % L, so value slot s, lane l holds 1.5 * (s*L + l) - 7.25;
    // the expectations below use this.
    for (int i = 0; i < 8 * L; ++i) a.values[i] = 1.5 * i - 7.25;
    for (int i = 0; i < 8 * L; ++i) a.adjoints[i] = -0.5 * i;
    for (int i = 0; i < 232; ++i) a.constants[i] = 1000.0 + i;
    // Array-input block: its base address travels in lane 0 of value slot 5.
    GuardedArray arrayInputs(4 * L);
    for (int i = 0; i < 4 * L; ++i) arrayInputs[i] = 100.0 + i;
    const double* base = arrayInputs.data();
    // Copies the pointer's bytes into the double at lane 0 of value slot 5, keeping its bit
    // pattern instead of converting the address to a number.
    std::memcpy(&a.values.lane(5, 0, L), &base, sizeof base);

    Bytes body = concat({
        emitBoth<LoadValueVALY, Avx512>(3, 1),       // r3 = values[1]
        emitBoth<SaveValueStack, Avx512>(3, 7),      // stack[7] = r3 (last slot, against the guard)
        emitBoth<LoadValueDVAL, Avx512>(12, 2),      // r12 = adjoints[2]
        emitBoth<Assign, Avx512>(4, 12),             // r4 = r12
        emitBoth<SaveValueVAL, Avx512>(4, 0),        // values[0] = r4
        emitBoth<AssignCMem, Avx512>(13, 231),       // r13 = broadcast constants[231]
        emitBoth<SaveValueDVAL, Avx512>(13, 7),      // adjoints[7] = r13
        emitBoth<LoadArrayValueVAL, Avx512>(5, 3),   // r5 = arrayInputs[3]
        emitBoth<SaveValueVAL, Avx512>(5, 7),        // values[7] = r5
        emitBoth<LoadValueStack, Avx512>(6, 7),      // r6 = stack[7]
        emitBoth<AssignZero, Avx512>(7),             // r7 = 0
        emitBoth<SaveValueDVAL, Avx512>(6, 3),       // adjoints[3] = r6
        emitBoth<SaveValueStack, Avx512>(7, 0),      // stack[0] = 0
    });
    // Preset to 42 so that the final store of zero into stack slot 0 is visible.
    for (int i = 0; i < L; ++i) a.stack.lane(0, i, L) = 42.0;
    runKernel<Avx512>(body, a);
    for (int l = 0; l < L; ++l) {
        // v1 is value slot 1, lane l. It reaches stack[7] directly and adjoints[3] through r6,
        // which is loaded only after the store to stack[7]; the order of the body matters.
        const double v1 = 1.5 * (L + l) - 7.25;
        EXPECT_EQ(a.stack.lane(7, l, L), v1);
        // Adjoint slot 2, lane l, copied register to register and then stored into value slot 0.
        EXPECT_EQ(a.values.lane(0, l, L), -0.5 * (2 * L + l));
        // Every lane gets constants[231] = 1000 + 231, because the entry is broadcast.
        EXPECT_EQ(a.adjoints.lane(7, l, L), 1231.0);
        // The fourth L-wide vector of arrayInputs, its elements 3L through 4L - 1.
        EXPECT_EQ(a.values.lane(7, l, L), 100.0 + 3 * L + l);
        EXPECT_EQ(a.adjoints.lane(3, l, L), v1);
        EXPECT_EQ(a.stack.lane(0, l, L), 0.0);
        EXPECT_EQ(a.values.lane(6, l, L), 1.5 * (6 * L + l) - 7.25) << "untouched slot changed";
    }
}

TEST(FrameMoves, KernelMovesLanesAvx2) {
    QIVO_REQUIRE_CPU(false);
    runMovesKernel<false>();
}

TEST(FrameMoves, KernelMovesLanesAvx512) {
    QIVO_REQUIRE_CPU(true);
    runMovesKernel<true>();
}
