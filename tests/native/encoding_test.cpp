// The shared encoder: VEX/EVEX prefixes, displacement classes, index addressing and the
// writer contract (both directions, range rule), judged by golden bytes and objdump.
#include <gtest/gtest.h>

#include "core/emitters/encoding.h"
#include "support/bytes.h"
#include "support/disasm.h"

using namespace qivo::emit;
using namespace qivo::test;

namespace {

// VEX.256.66.0F.WIG 58 /r | EVEX.512.66.0F.W1 58 /r: the worked examples use vaddpd.
constexpr VecOp kVaddpd{Map::M0F, PP::P66, 0, 1, 0x58};

// Emits a single vaddpd dst, src1, src2 into an empty Seq and copies its n bytes. Avx512 selects
// the EVEX zmm form, otherwise the VEX ymm form is used.
template <bool Avx512>
Bytes addRR(int dst, int src1, int src2) {
    Seq<> s;
    vecRR<Avx512>(s, kVaddpd, dst, src1, src2);
    return Bytes(s.b, s.b + s.n);
}

// Runs any builder on an empty Seq and returns everything it appended, so one result can hold
// several instructions.
Bytes seqBytes(auto build) {
    Seq<> s;
    build(s);
    return Bytes(s.b, s.b + s.n);
}

}  // namespace

TEST(Encoding, VexKeepsOperandOrderAndPicksPrefixByRmBank) {
    EXPECT_EQ(toHex(addRR<false>(5, 3, 4)), "C5 E5 58 EC");
    // A bank 8-15 register in ModRM.rm needs B and therefore C4, even for a commutative op.
    EXPECT_EQ(toHex(addRR<false>(5, 3, 12)), "C4 C1 65 58 EC");
    // As destination or first source it keeps C5.
    EXPECT_EQ(addRR<false>(12, 3, 4).size(), 4u);
    // The two-byte form carries R for ModRM.reg and all four vvvv bits, so register 12 fits there.
    // Only X, B or a non-0F map force C4.
    EXPECT_EQ(addRR<false>(5, 12, 4).size(), 4u);
}

// Each row moves register 20 into one operand position, rm, reg or vvvv, in turn. This exercises
// one extended-register bit at a time against the all-low first row.
TEST(Encoding, EvexRegisterBits) {
    EXPECT_EQ(toHex(addRR<true>(5, 3, 4)), "62 F1 E5 48 58 EC");
    EXPECT_EQ(toHex(addRR<true>(5, 3, 20)), "62 B1 E5 48 58 EC");
    EXPECT_EQ(toHex(addRR<true>(20, 3, 4)), "62 E1 E5 48 58 E4");
    EXPECT_EQ(toHex(addRR<true>(5, 20, 4)), "62 F1 DD 40 58 EC");
}

TEST(Encoding, RegisterGridDecodes) {
    const int regs[] = {0, 3, 7, 8, 12, 15, 16, 20, 27, 31};
    std::vector<Bytes> items;
    std::vector<std::string> expect;
    for (int a : regs)
        for (int b : regs)
            for (int c : regs) {
                // VEX cannot name registers above 15, so those take EVEX. An odd sum also picks
                // EVEX, so low registers are checked in both encodings across the 1000
                // instructions.
                const bool avx512 = a > 15 || b > 15 || c > 15 || (a + b + c) % 2;
                items.push_back(avx512 ? addRR<true>(a, b, c) : addRR<false>(a, b, c));
                const char* k = avx512 ? "zmm" : "ymm";
                expect.push_back("vaddpd " + std::string(k) + std::to_string(a) + "," + k + std::to_string(b) + "," + k +
                                 std::to_string(c));
            }
    const auto got = disassembleMany(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_EQ(got[i].size(), 1u) << toHex(items[i]);
        EXPECT_EQ(got[i][0], expect[i]) << toHex(items[i]);
    }
}

TEST(Encoding, SlotDisplacementClasses) {
    struct Row {
        bool avx512;
        int64_t slot;
        const char* bytes;
    };
    // vmovupd ymm3/zmm3, [rsi + slot*S]
    const VecOp load{Map::M0F, PP::P66, 0, 1, 0x10};
    // The slot is scaled by the vector width, 32 or 64 bytes. For AVX2, 3×32 = 96 fits disp8 and
    // 4×32 = 128 does not. (1<<26)−1 is the last slot inside disp32, and 1<<26 gives 2^31, which
    // needs the longer sequence. For EVEX, compressed disp8 (×64) stretches to slot 127, and 1<<25
    // × 64 = 2^31.
    const Row rows[] = {
        {false, 0, "C5 FD 10 1E"},
        {false, 3, "C5 FD 10 5E 60"},
        {false, 4, "C5 FD 10 9E 80 00 00 00"},
        {false, (1 << 26) - 1, "C5 FD 10 9E E0 FF FF 7F"},
        {false, 1 << 26, "48 B8 00 00 00 80 00 00 00 00 C5 FD 10 1C 30"},
        {false, (int64_t(1) << 56) - 1, "48 B8 E0 FF FF FF FF FF FF 1F C5 FD 10 1C 30"},
        {true, 127, "62 F1 FD 48 10 5E 7F"},
        {true, 128, "62 F1 FD 48 10 9E 00 20 00 00"},
        {true, (1 << 25) - 1, "62 F1 FD 48 10 9E C0 FF FF 7F"},
        {true, 1 << 25, "48 B8 00 00 00 80 00 00 00 00 62 F1 FD 48 10 1C 30"},
    };
    for (const Row& r : rows) {
        Bytes b = seqBytes([&](auto& s) {
            Mem m;
            // An ASSERT inside the lambda returns only from the lambda, so the byte comparison
            // below still runs and fails as well.
            ASSERT_TRUE(r.avx512 ? slotMem<true>(s, rsi, r.slot, m) : slotMem<false>(s, rsi, r.slot, m));
            if (r.avx512) vecRM<true>(s, load, 3, 0, m);
            else vecRM<false>(s, load, 3, 0, m);
        });
        EXPECT_EQ(toHex(b), r.bytes) << "slot " << r.slot << (r.avx512 ? " avx512" : " avx2");
    }
    // Slot 1<<56 is rejected by both widths: slotMem returns false.
    Seq<> s;
    Mem m;
    EXPECT_FALSE(slotMem<false>(s, rsi, int64_t(1) << 56, m));
    EXPECT_FALSE(slotMem<true>(s, rsi, int64_t(1) << 56, m));
}

TEST(Encoding, EntryDisplacementClasses) {
    // vbroadcastsd ymm3, [rdx + 8*entry]
    const VecOp bcast{Map::M0F38, PP::P66, 0, 1, 0x19};
    // Entries are 8 bytes. AVX2 keeps disp8 up to entry 15 (120) and switches at 16 (128). The
    // EVEX path passes 8, and with compressed disp8 ×8 it holds up to 127 (1016). (1<<28) × 8 =
    // 2^31 is the first entry that needs the long form.
    auto emitEntry = [&](bool avx512, int64_t entry) {
        return seqBytes([&](auto& s) {
            Mem m;
            ASSERT_TRUE(entryMem(s, rdx, entry, m));
            if (avx512) vecRM<true>(s, bcast, 3, 0, m, 8);
            else vecRM<false>(s, bcast, 3, 0, m);
        });
    };
    EXPECT_EQ(toHex(emitEntry(false, 15)), "C4 E2 7D 19 5A 78");
    EXPECT_EQ(toHex(emitEntry(false, 16)), "C4 E2 7D 19 9A 80 00 00 00");
    EXPECT_EQ(toHex(emitEntry(true, 127)), "62 F2 FD 48 19 5A 7F");
    EXPECT_EQ(toHex(emitEntry(true, 128)), "62 F2 FD 48 19 9A 00 04 00 00");
    EXPECT_EQ(toHex(emitEntry(false, (1 << 28) - 1)), "C4 E2 7D 19 9A F8 FF FF 7F");
    EXPECT_EQ(toHex(emitEntry(false, 1 << 28)), "48 B8 00 00 00 80 00 00 00 00 C4 E2 7D 19 1C 10");
}

TEST(Encoding, IndexedAddressing) {
    const VecOp load{Map::M0F, PP::P66, 0, 1, 0x10};
    // vmovupd ymm3, [rdi + r15*8 + 0x40]
    EXPECT_EQ(toHex(seqBytes([&](auto& s) { vecRM<false>(s, load, 3, 0, Mem{rdi, r15, 8, 0x40}); })),
              "C4 A1 7D 10 5C FF 40");
    // imul r15, r14, k: imm8 up to 127 in magnitude, else imm32.
    EXPECT_EQ(toHex(seqBytes([&](auto& s) { imulImm(s, r15, r14, -128); })), "4D 6B FE 80");
    // 128 no longer fits imm8, so this form is 7 bytes against 4 for −128.
    EXPECT_EQ(toHex(seqBytes([&](auto& s) { imulImm(s, r15, r14, 128); })), "4D 69 FE 80 00 00 00");
    // The immediate is 32-bit and sign-extended into the 64-bit register.
    EXPECT_EQ(toHex(seqBytes([&](auto& s) { movImm32(s, rax, -5); })), "48 C7 C0 FB FF FF FF");
}

TEST(Encoding, MemoryFormsDecode) {
    // Every base of generated code, with and without an index, in each displacement class.
    const VecOp load{Map::M0F, PP::P66, 0, 1, 0x10};
    // rsp as a base needs a SIB byte, and rbp and r13 need a displacement even when it is zero, so
    // these bases cover the special ModRM cases.
    const int bases[] = {rdi, rsi, rdx, rbx, r11, r8, rax, rsp, rbp, r12, r13};
    const char* names[] = {"rdi", "rsi", "rdx", "rbx", "r11", "r8", "rax", "rsp", "rbp", "r12", "r13"};
    const int64_t disps[] = {0, 8, 64, -64, 0x40, 0x2000, -0x2000, 0x7fffffe0};
    std::vector<Bytes> items;
    std::vector<std::string> expect;
    for (int avx512 = 0; avx512 < 2; ++avx512)
        for (std::size_t bi = 0; bi < std::size(bases); ++bi)
            for (int64_t d : disps)
                for (int withIndex = 0; withIndex < 2; ++withIndex) {
                    // Register 21 can only be named by EVEX. Register 9 needs the VEX
                    // high-register bit.
                    const int reg = avx512 ? 21 : 9;
                    // An index of −1 means no index register, with scale 1. The fields are base,
                    // index, scale and displacement.
                    Mem m{bases[bi], withIndex ? r15 : -1, withIndex ? 8 : 1, d};
                    items.push_back(seqBytes([&](auto& s) {
                        if (avx512) vecRM<true>(s, load, reg, 0, m);
                        else vecRM<false>(s, load, reg, 0, m);
                    }));
                    std::string addr = std::string(names[bi]) + (withIndex ? "+r15*8" : "");
                    // Builds the text the way the disassembler prints it: a positive value as
                    // +0x…, a negative one as −0x and its magnitude, and zero omitted.
                    if (d > 0) {
                        char buf[32];
                        std::snprintf(buf, sizeof buf, "+0x%llx", (unsigned long long)d);
                        addr += buf;
                    } else if (d == 0 && (bases[bi] & 7) == rbp) {
                        addr += "+0x0";  // rbp/r13 bases always carry a displacement
                    } else if (d < 0) {
                        char buf[32];
                        std::snprintf(buf, sizeof buf, "-0x%llx", (unsigned long long)-d);
                        addr += buf;
                    }
                    expect.push_back(std::string("vmovupd ") + (avx512 ? "zmm21,ZMMWORD" : "ymm9,YMMWORD") + " PTR [" + addr + "]");
                }
    const auto got = disassembleMany(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_EQ(got[i].size(), 1u) << toHex(items[i]);
        EXPECT_EQ(got[i][0], expect[i]) << toHex(items[i]);
    }
}

// Opcode 89 is mov r/m, reg, so gpRR's third argument goes to ModRM.reg and its fourth to rm. 8B
// reverses the direction for the memory load.
TEST(Encoding, GeneralPurposeForms) {
    const std::vector<std::pair<Bytes, std::string>> rows = {
        {seqBytes([](auto& s) { push(s, rbx); }), "push rbx"},
        {seqBytes([](auto& s) { push(s, r15); }), "push r15"},
        {seqBytes([](auto& s) { pop(s, r12); }), "pop r12"},
        {seqBytes([](auto& s) { movabs(s, rax, 0x123456789abcdefull); }), "movabs rax,0x123456789abcdef"},
        {seqBytes([](auto& s) { addImm(s, r8, 32); }), "add r8,0x20"},
        {seqBytes([](auto& s) { subImm(s, rsp, 0xa0); }), "sub rsp,0xa0"},
        {seqBytes([](auto& s) { imulImm(s, r12, r13, 1000); }), "imul r12,r13,0x3e8"},
        {seqBytes([](auto& s) { gpRR(s, 0x89, rcx, rbx); }), "mov rbx,rcx"},
        {seqBytes([](auto& s) { gpRM(s, 0x8B, r11, Mem{rdi, -1, 1, 0xa0}); }), "mov r11,QWORD PTR [rdi+0xa0]"},
    };
    std::vector<Bytes> items;
    for (const auto& r : rows) items.push_back(r.first);
    const auto got = disassembleMany(items);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(got[i].size(), 1u) << toHex(items[i]);
        EXPECT_EQ(got[i][0], rows[i].second);
    }
}

// The backward commit places the bytes so the last one lands at the cursor: with the cursor at
// buf+6, bytes 1, 2, 3 go to buf[4..6] and the cursor moves to buf+3. The forward commit writes
// from the cursor, buf[0..2], and then advances it to buf+3.
TEST(Encoding, BackwardCommitEndsAtCursor) {
    Seq<> s;
    s.bytes({1, 2, 3});
    uint8_t buf[8] = {};
    uint8_t* c = buf + 6;
    s.commit<false>(c);
    EXPECT_EQ(c, buf + 3);
    EXPECT_EQ(buf[4], 1);
    EXPECT_EQ(buf[6], 3);
    c = buf;
    s.commit<true>(c);
    EXPECT_EQ(c, buf + 3);
    EXPECT_EQ(buf[0], 1);
}
