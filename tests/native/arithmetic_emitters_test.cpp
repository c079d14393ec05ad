// Arithmetic, rounding, integer-lane, comparison and logic emitters: golden bytes in both
// directions and widths, the range rule, lengths by register bank, and objdump decoding
// over a grid of register operands.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/emitters/arithmetic.h"
#include "core/emitters/comparisons.h"
#include "core/emitters/integer_lanes.h"
#include "core/emitters/logic.h"
#include "core/emitters/rounding.h"
#include "core/emitters/zero_gates.h"
#include "support/bytes.h"
#include "support/disasm.h"

using namespace qivo::emit;
using namespace qivo::test;

namespace {

using Lines = std::vector<std::string>;

// Adapts an emitter of N operands to one signature taking an array, so every row of kOps can hold
// its two emitters as plain function pointers; N counts the registers plus Cmp's predicate, and
// entries of r beyond N are ignored.
template <template <bool, bool> class E, bool Avx512, int N>
Bytes emitN(const int64_t* r) {
    // if constexpr forms only the call with N arguments, so no call of another arity is ever
    // instantiated for E.
    if constexpr (N == 1) return emitBoth<E, Avx512>(r[0]);
    else if constexpr (N == 2) return emitBoth<E, Avx512>(r[0], r[1]);
    else if constexpr (N == 3) return emitBoth<E, Avx512>(r[0], r[1], r[2]);
    else return emitBoth<E, Avx512>(r[0], r[1], r[2], r[3]);
}

// Register name as the disassembler prints it: zmm when z selects AVX-512, ymm otherwise; the
// number is not checked against either bank.
std::string vreg(bool z, int64_t r) { return (z ? "zmm" : "ymm") + std::to_string(r); }

// One emitter of the family with what binds about it: its register operands,
// its length by register bank and the instructions it must decode to.
struct Op {
    // Emitter name, printed in failure messages.
    const char* name;
    // Also the number of positions that LengthsByRegisterBank varies and RangeRuleWritesNothing
    // pushes past the top register.
    int regs;            // register operands (Cmp takes its predicate after them)
    bool predicate;      // a vcmppd predicate follows the registers
    int avx2Len;         // AVX2 length with every register in bank 0-7
    // Read as nibble p from the low end: Add's 0x010 says operand 1 costs one byte in bank 8-15,
    // so Add(3, 12, 5) is 4 + 1 = 5 bytes (C4 C1 65 58 EC); IntMult's 0x021 charges 1 for operand
    // 0 and 2 for operand 1.
    unsigned avx2Plus;   // hex digit p: the bytes a bank 8-15 register at operand position p adds (AVX2)
    // Expected for every combination of registers 16-31, with no per-bank part.
    int avx512Len;
    // Index 0 emits AVX2, index 1 AVX-512; both take the operands as an array of up to four.
    Bytes (*emit[2])(const int64_t*);
    // Expected disassembly, one string per instruction, for the same operands and width.
    Lines (*text)(bool z, const int64_t* r);
};

// Builds an Op from one row: the emitters get arity N + P, so Cmp's predicate reaches them as a
// fourth argument, and the trailing expression becomes a captureless lambda, hence convertible to
// the function pointer, with z, r, V(i) for operand i's register name and T for the temporary in
// scope; the void casts keep rows that use neither helper free of unused-variable warnings.
#define OP(E, N, P, L2, PLUS, L5, ...)                                           \
    Op {                                                                         \
        #E, N, P, L2, PLUS, L5, {&emitN<E, false, N + P>, &emitN<E, true, N + P>}, \
            [](bool z, const int64_t* r) -> Lines {                              \
                auto V = [&](int i) { return vreg(z, r[i]); };                   \
                const std::string T = vreg(z, kTmp);                             \
                (void)V;                                                         \
                (void)T;                                                         \
                return __VA_ARGS__;                                              \
            }                                                                    \
    }

// vcmppd predicate names as the disassembler spells them (Intel numbering 0..31).
const char* const kPredicateNames[32] = {
    "eq",    "lt",    "le",    "unord",   "neq",    "nlt",    "nle",    "ord",
    "eq_uq", "nge",   "ngt",   "false",   "neq_oq", "ge",     "gt",     "true",
    "eq_os", "lt_oq", "le_oq", "unord_s", "neq_us", "nlt_uq", "nle_uq", "ord_s",
    "eq_us", "nge_uq", "ngt_uq", "false_os", "neq_os", "ge_oq", "gt_oq", "true_us"};

// With AVX-512 the compare writes mask k1 and vpmovm2q turns it into all-ones or all-zero lanes in
// out; with AVX2 the compare writes out directly.
Lines compareLines(bool z, const std::string& insn, const std::string& out, const std::string& srcs) {
    if (z) return {insn + " k1," + srcs, "vpmovm2q " + out + ",k1"};
    return {insn + " " + out + "," + srcs};
}

// The memory operand OneOver loads its numerator from: the width word follows the bank, the
// displacement stays 0x40.
std::string mem(bool z) { return z ? "ZMMWORD PTR [rdx+0x40]" : "YMMWORD PTR [rdx+0x40]"; }
// 128-bit name for the AVX2 vcvtpd2dq result, which packs four 32-bit integers into the low half
// before vpmovsxdq widens them back to 64 bits.
std::string xreg(int64_t r) { return "xmm" + std::to_string(r); }

// d = x where g is not zero (the gate in ymm1 or k1), +0 elsewhere, followed by `then`.
Lines gatedLines(bool z, const std::string& x, const std::string& g, const std::string& d, Lines then) {
    const std::string t = vreg(z, kTmp);
    // The self-xor zeroes the temporary so it can serve as the 0.0 the gate is compared against.
    Lines l{"vxorpd " + t + "," + t + "," + t};
    // AVX-512: k1 is set where g differs from zero, and the {z} masked move writes x there and
    // zeros elsewhere.
    if (z) l.insert(l.end(), {"vcmpneqpd k1," + g + "," + t, "vmovupd " + d + "{k1}{z}," + x});
    else l.insert(l.end(), {"vcmpneqpd ymm1," + g + "," + t, "vandpd " + d + "," + x + ",ymm1"});
    // The rest of the sequence follows the gate; an empty then, as for ClearWhereZero, leaves only
    // the gating.
    l.insert(l.end(), then.begin(), then.end());
    return l;
}

// One row per emitter: OP(name, registers, predicate, AVX2 length, bank 8-15 costs, AVX-512
// length, expected text). A nonzero nibble marks an operand that lands in ModRM.rm of a
// two-byte-VEX instruction, which then needs the three-byte prefix: AddAssign(a, b) is vaddpd a,
// b, a with a in rm, hence 0x001, while SubAssign puts b there, hence 0x010.
const Op kOps[] = {
    OP(Add, 3, 0, 4, 0x010, 6, {"vaddpd " + V(2) + "," + V(0) + "," + V(1)}),
    OP(Sub, 3, 0, 4, 0x010, 6, {"vsubpd " + V(2) + "," + V(0) + "," + V(1)}),
    OP(Mult, 3, 0, 4, 0x010, 6, {"vmulpd " + V(2) + "," + V(0) + "," + V(1)}),
    OP(Div, 3, 0, 4, 0x010, 6, {"vdivpd " + V(2) + "," + V(0) + "," + V(1)}),
    OP(AddAssign, 2, 0, 4, 0x001, 6, {"vaddpd " + V(0) + "," + V(1) + "," + V(0)}),
    OP(SubAssign, 2, 0, 4, 0x010, 6, {"vsubpd " + V(0) + "," + V(0) + "," + V(1)}),
    OP(MultAddAssign231, 3, 0, 5, 0, 6, {"vfmadd231pd " + V(0) + "," + V(1) + "," + V(2)}),
    OP(NMultAddAssign231, 3, 0, 5, 0, 6, {"vfnmadd231pd " + V(0) + "," + V(1) + "," + V(2)}),
    OP(Minus, 2, 0, 8, 0x001, 12, {"vxorpd " + T + "," + T + "," + T, "vsubpd " + V(1) + "," + T + "," + V(0)}),
    OP(OneOver, 2, 0, 9, 0x001, 13, {"vmovupd " + T + "," + mem(z), "vdivpd " + V(1) + "," + T + "," + V(0)}),
    // (a, t, out): t is the second source of both products.
    OP(QuotientFactor, 3, 0, 8, 0x020, 12,
       {"vmulpd " + T + "," + V(0) + "," + V(1), "vmulpd " + V(2) + "," + T + "," + V(1)}),
    OP(Sqrt, 2, 0, 4, 0x001, 6, {"vsqrtpd " + V(1) + "," + V(0)}),
    OP(Floor, 2, 0, 6, 0, 7, {(z ? "vrndscalepd " : "vroundpd ") + V(1) + "," + V(0) + ",0x1"}),
    OP(Ceil, 2, 0, 6, 0, 7, {(z ? "vrndscalepd " : "vroundpd ") + V(1) + "," + V(0) + ",0x2"}),
    OP(Trunc, 2, 0, 6, 0, 7, {(z ? "vrndscalepd " : "vroundpd ") + V(1) + "," + V(0) + ",0x3"}),
    OP(Double2Int, 2, 0, 15, 0x010, 6,
       z ? Lines{"vcvtpd2qq " + V(1) + "," + V(0) + "{rz-sae}"}
         : Lines{"vroundpd " + V(1) + "," + V(0) + ",0x3", "vcvtpd2dq " + xreg(r[1]) + "," + V(1),
                 "vpmovsxdq " + V(1) + "," + xreg(r[1])}),
    OP(IntAdd, 3, 0, 4, 0x010, 6, {"vpaddq " + V(2) + "," + V(0) + "," + V(1)}),
    OP(IntSub, 3, 0, 4, 0x010, 6, {"vpsubq " + V(2) + "," + V(0) + "," + V(1)}),
    // The AVX2 product of 64-bit lanes from 32-bit halves, in the temporaries 1 and 2.
    OP(IntMult, 3, 0, 35, 0x021, 6,
       z ? Lines{"vpmullq " + V(2) + "," + V(0) + "," + V(1)}
         : Lines{"vpsrlq ymm1," + V(0) + ",0x20", "vpmuludq ymm1," + V(1) + ",ymm1", "vpsrlq " + T + "," + V(1) + ",0x20",
                 "vpmuludq " + T + "," + V(0) + "," + T, "vpaddq ymm1,ymm1," + T, "vpsllq ymm1,ymm1,0x20",
                 "vpmuludq " + V(2) + "," + V(0) + "," + V(1), "vpaddq " + V(2) + "," + V(2) + ",ymm1"}),
    OP(IntCmpGreater, 3, 0, 5, 0, 12, compareLines(z, "vpcmpgtq", V(2), V(0) + "," + V(1))),
    OP(IntCmpEqual, 3, 0, 5, 0, 12, compareLines(z, "vpcmpeqq", V(2), V(0) + "," + V(1))),
    OP(BoolAnd, 3, 0, 4, 0x010, 6, {"vandpd " + V(2) + "," + V(0) + "," + V(1)}),
    OP(BoolOr, 3, 0, 4, 0x010, 6, {"vorpd " + V(2) + "," + V(0) + "," + V(1)}),
    OP(BoolXor, 3, 0, 4, 0x010, 6, {"vxorpd " + V(2) + "," + V(0) + "," + V(1)}),
    OP(Cmp, 3, 1, 5, 0x010, 13,
       compareLines(z, std::string("vcmp") + kPredicateNames[r[3]] + "pd", V(2), V(0) + "," + V(1))),
    // The blend of b goes first only when out names mask or b.
    OP(IfCond, 4, 0, 12, 0x0110, 18,
       r[3] != r[0] && r[3] != r[2]
           ? Lines{"vandpd " + V(3) + "," + V(0) + "," + V(1), "vandnpd " + T + "," + V(0) + "," + V(2),
                   "vorpd " + V(3) + "," + V(3) + "," + T}
           : Lines{"vandnpd " + T + "," + V(0) + "," + V(2), "vandpd " + V(3) + "," + V(0) + "," + V(1),
                   "vorpd " + V(3) + "," + V(3) + "," + T}),
    // The factor gated by the adjoint in the temporaries (k1 with AVX-512), then the update.
    OP(GatedMultAddAssign231, 3, 0, 18, 0, 25, gatedLines(z, V(1), V(2), T, {"vfmadd231pd " + V(0) + "," + T + "," + V(2)})),
    OP(GatedNMultAddAssign231, 3, 0, 18, 0, 25,
       gatedLines(z, V(1), V(2), T, {"vfnmadd231pd " + V(0) + "," + T + "," + V(2)})),
    OP(ClearWhereZero, 2, 0, 13, 0, 19, gatedLines(z, V(0), V(1), V(0), {})),
    OP(IfAddAssign, 3, 0, 8, 0x100, 12, {"vandpd " + T + "," + V(0) + "," + V(2), "vaddpd " + V(1) + "," + V(1) + "," + T}),
    OP(IfNotAddAssign, 3, 0, 8, 0x100, 12,
       {"vandnpd " + T + "," + V(0) + "," + V(2), "vaddpd " + V(1) + "," + V(1) + "," + T}),
};

// One emitter call with fixed operands and the exact bytes both widths must produce.
struct Golden {
    const char* what;
    std::function<Bytes()> emitAvx2, emitAvx512;
    const char* avx2;
    const char* avx512;  // "" : writes nothing
};

// Stringizes the emitter and its operands into what, such as Add(3, 4, 5), and wraps the same call
// in one closure per width, so a row states its operands once.
#define ROW(E, a2, a5, ...)                                                                                       \
    Golden {                                                                                                      \
        #E "(" #__VA_ARGS__ ")", [] { return emitBoth<E, false>(__VA_ARGS__); },                                  \
            [] { return emitBoth<E, true>(__VA_ARGS__); }, a2, a5                                                  \
    }

// Operands 3, 4, 5 (and 6) unless a row says otherwise.
const Golden kGolden[] = {
    ROW(Add, "C5 E5 58 EC", "62 F1 E5 48 58 EC", 3, 4, 5),
    ROW(Sub, "C5 E5 5C EC", "62 F1 E5 48 5C EC", 3, 4, 5),
    ROW(Mult, "C5 E5 59 EC", "62 F1 E5 48 59 EC", 3, 4, 5),
    ROW(Div, "C5 E5 5E EC", "62 F1 E5 48 5E EC", 3, 4, 5),
    ROW(AddAssign, "C5 DD 58 DB", "62 F1 DD 48 58 DB", 3, 4),
    ROW(SubAssign, "C5 E5 5C DC", "62 F1 E5 48 5C DC", 3, 4),
    ROW(MultAddAssign231, "C4 E2 DD B8 DD", "62 F2 DD 48 B8 DD", 3, 4, 5),
    ROW(NMultAddAssign231, "C4 E2 DD BC DD", "62 F2 DD 48 BC DD", 3, 4, 5),
    ROW(Minus, "C5 ED 57 D2 C5 ED 5C E3", "62 F1 ED 48 57 D2 62 F1 ED 48 5C E3", 3, 4),
    // AVX-512 reads 64 bytes at [rdx+0x40]: compressed displacement 01.
    ROW(OneOver, "C5 FD 10 52 40 C5 ED 5E E3", "62 F1 FD 48 10 52 01 62 F1 ED 48 5E E3", 3, 4),
    ROW(QuotientFactor, "C5 E5 59 D4 C5 ED 59 EC", "62 F1 E5 48 59 D4 62 F1 ED 48 59 EC", 3, 4, 5),
    ROW(Sqrt, "C5 FD 51 E3", "62 F1 FD 48 51 E3", 3, 4),
    ROW(Floor, "C4 E3 7D 09 E3 01", "62 F3 FD 48 09 E3 01", 3, 4),
    ROW(Ceil, "C4 E3 7D 09 E3 02", "62 F3 FD 48 09 E3 02", 3, 4),
    ROW(Trunc, "C4 E3 7D 09 E3 03", "62 F3 FD 48 09 E3 03", 3, 4),
    ROW(Double2Int, "C4 E3 7D 09 E3 03 C5 FF E6 E4 C4 E2 7D 25 E4", "62 F1 FD 78 7B E3", 3, 4),
    ROW(IntAdd, "C5 E5 D4 EC", "62 F1 E5 48 D4 EC", 3, 4, 5),
    ROW(IntSub, "C5 E5 FB EC", "62 F1 E5 48 FB EC", 3, 4, 5),
    ROW(IntMult, "C5 F5 73 D3 20 C5 DD F4 C9 C5 ED 73 D4 20 C5 E5 F4 D2 C5 F5 D4 CA C5 F5 73 F1 20 C5 E5 F4 EC C5 D5 D4 E9",
        "62 F2 E5 48 40 EC", 3, 4, 5),
    // a in bank 8-15 costs one byte, in its shift, where it is ModRM.rm.
    ROW(IntMult, "C4 C1 75 73 D3 20 C5 DD F4 C9 C5 ED 73 D4 20 C5 A5 F4 D2 C5 F5 D4 CA C5 F5 73 F1 20 C5 A5 F4 EC C5 D5 D4 E9",
        "62 F2 A5 48 40 EC", 11, 4, 5),
    ROW(IntCmpGreater, "C4 E2 65 37 EC", "62 F2 E5 48 37 CC 62 F2 FE 48 38 E9", 3, 4, 5),
    ROW(IntCmpEqual, "C4 E2 65 29 EC", "62 F2 E5 48 29 CC 62 F2 FE 48 38 E9", 3, 4, 5),
    ROW(BoolAnd, "C5 E5 54 EC", "62 F1 E5 48 54 EC", 3, 4, 5),
    ROW(BoolOr, "C5 E5 56 EC", "62 F1 E5 48 56 EC", 3, 4, 5),
    ROW(BoolXor, "C5 E5 57 EC", "62 F1 E5 48 57 EC", 3, 4, 5),
    ROW(Cmp, "C5 E5 C2 EC 01", "62 F1 E5 48 C2 CC 01 62 F2 FE 48 38 E9", 3, 4, 5, 1),
    ROW(IfCond, "C5 E5 54 F4 C5 E5 55 D5 C5 CD 56 F2", "62 F1 E5 48 54 F4 62 F1 E5 48 55 D5 62 F1 CD 48 56 F2", 3, 4,
        5, 6),
    // vcmpneqpd ymm1, ymm5, ymm2; vandpd ymm2, ymm4, ymm1; vfmadd231pd ymm3, ymm2, ymm5.
    ROW(GatedMultAddAssign231, "C5 ED 57 D2 C5 D5 C2 CA 04 C5 DD 54 D1 C4 E2 ED B8 DD",
        "62 F1 ED 48 57 D2 62 F1 D5 48 C2 CA 04 62 F1 FD C9 10 D4 62 F2 ED 48 B8 DD", 3, 4, 5),
    ROW(GatedProductRule, "C5 ED 57 D2 C5 C5 C2 CA 04 C5 DD 54 D1 C4 E2 ED B8 DF C5 CD 54 D1 C4 E2 ED B8 EF",
        "62 F1 ED 48 57 D2 62 F1 C5 48 C2 CA 04 62 F1 FD C9 10 D4 62 F2 ED 48 B8 DF 62 F1 FD C9 10 D6 62 F2 ED 48 B8 EF",
        3, 4, 5, 6, 7),
    ROW(GatedQuotientRule,
        "C5 ED 57 D2 C5 C5 C2 CA 04 C5 CD 54 D1 C4 E2 ED B8 DF C5 D5 59 D6 C5 ED 59 F6 C5 CD 54 D1 C4 E2 ED BC E7",
        "62 F1 ED 48 57 D2 62 F1 C5 48 C2 CA 04 62 F1 FD C9 10 D6 62 F2 ED 48 B8 DF 62 F1 D5 48 59 D6 62 F1 ED 48 59 "
        "F6 62 F1 FD C9 10 D6 62 F2 ED 48 BC E7",
        3, 4, 5, 6, 7),
    ROW(ClearWhereZero, "C5 ED 57 D2 C5 E5 C2 CA 04 C5 DD 54 E1",
        "62 F1 ED 48 57 D2 62 F1 E5 48 C2 CA 04 62 F1 FD C9 10 E4", 4, 3),
    ROW(IfAddAssign, "C5 E5 54 D5 C5 DD 58 E2", "62 F1 E5 48 54 D5 62 F1 DD 48 58 E2", 3, 4, 5),
    ROW(IfNotAddAssign, "C5 E5 55 D5 C5 DD 58 E2", "62 F1 E5 48 55 D5 62 F1 DD 48 58 E2", 3, 4, 5),
    // A bank 8-15 second source costs AVX2 the three-byte prefix; as first source it does not.
    ROW(Add, "C4 C1 65 58 EC", "62 D1 E5 48 58 EC", 3, 12, 5),
    // vaddpd ymm5, ymm12, ymm3: ModRM EB (rm = 3).
    ROW(Add, "C5 9D 58 EB", "62 F1 9D 48 58 EB", 12, 3, 5),
    ROW(Cmp, "C5 E5 C2 EC 1F", "62 F1 E5 48 C2 CC 1F 62 F2 FE 48 38 E9", 3, 4, 5, 31),
    ROW(Cmp, "", "", 3, 4, 5, 32),
    // vcvtpd2dq with out in bank 8-15 needs C4 41.
    ROW(Double2Int, "C4 63 7D 09 E3 03 C4 41 7F E6 E4 C4 42 7D 25 E4", "62 71 FD 78 7B E3", 3, 12),
};

}  // namespace

// Comparing toHex of both sides prints a mismatch as readable bytes; the Cmp row with predicate 32
// expects no bytes in either width.
TEST(ArithmeticEmitters, GoldenBytesBothDirections) {
    for (const Golden& g : kGolden) {
        EXPECT_EQ(toHex(g.emitAvx2()), toHex(hex(g.avx2))) << g.what << " AVX2";
        EXPECT_EQ(toHex(g.emitAvx512()), toHex(hex(g.avx512))) << g.what << " AVX-512";
    }
}

// The product and quotient rules of five registers: one gate, then both masked updates,
// for registers of every bank, an accumulator or factor shared, and the range rule.
TEST(ArithmeticEmitters, GatedProductAndQuotientRulesDecode) {
    // Sets cover bank 0-7 only, a mix with bank 8-15, registers shared between positions (10 and
    // 11 each appear twice), bank 8-15 only, and bank 16-31 for AVX-512.
    const int64_t sets[][5] = {{3, 4, 5, 6, 7}, {8, 15, 3, 12, 9}, {10, 11, 10, 11, 4}, {15, 14, 13, 12, 11},
                               {16, 31, 20, 27, 3}};
    std::vector<Bytes> items;
    std::vector<std::string> expect;
    for (int z = 0; z < 2; ++z)
        for (const auto& r : sets) {
            // AVX2 reaches only registers 0-15, so the set starting at 16 runs with AVX-512 alone.
            if (!z && r[0] >= 16) continue;
            auto V = [&](int i) { return vreg(z, r[i]); };
            const std::string T = vreg(z, kTmp);
            // Product rule: operand 0 gets operand 1, gated by operand 4, times operand 4; then
            // operand 2 gets operand 3 the same way.
            Lines l = gatedLines(z, V(1), V(4), T, {"vfmadd231pd " + V(0) + "," + T + "," + V(4)});
            const Lines second = gatedLines(z, V(3), V(4), T, {"vfmadd231pd " + V(2) + "," + T + "," + V(4)});
            // The second update reuses the first gate: dropping its self-xor and compare leaves
            // the masked move or and plus the multiply-add, so one gate serves both updates.
            l.insert(l.end(), second.begin() + 2, second.end());
            std::string text;
            // Instructions are joined with | so a whole sequence compares, and prints, as one
            // string.
            for (const std::string& line : l) text += (text.empty() ? "" : "|") + line;
            expect.push_back(text);
            items.push_back(z ? emitBoth<GatedProductRule, true>(r[0], r[1], r[2], r[3], r[4])
                              : emitBoth<GatedProductRule, false>(r[0], r[1], r[2], r[3], r[4]));
            // (accA, accB, a, t, g)
            Lines q = gatedLines(z, V(3), V(4), T, {"vfmadd231pd " + V(0) + "," + T + "," + V(4),
                                                    "vmulpd " + T + "," + V(2) + "," + V(3),
                                                    "vmulpd " + V(3) + "," + T + "," + V(3)});
            // After operand 0's update, operand 3 is overwritten with operand 2 times operand 3
            // squared (T = a·t, then t = T·t); that new value, gated again under the same gate, is
            // subtracted times g from operand 1 by vfnmadd231pd.
            const Lines last = gatedLines(z, V(3), V(4), T, {"vfnmadd231pd " + V(1) + "," + T + "," + V(4)});
            q.insert(q.end(), last.begin() + 2, last.end());
            text.clear();
            for (const std::string& line : q) text += (text.empty() ? "" : "|") + line;
            expect.push_back(text);
            items.push_back(z ? emitBoth<GatedQuotientRule, true>(r[0], r[1], r[2], r[3], r[4])
                              : emitBoth<GatedQuotientRule, false>(r[0], r[1], r[2], r[3], r[4]));
        }
    // got[i] holds the lines decoded from items[i], matched by index with expect[i].
    const auto got = disassembleMany(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string text;
        for (const auto& l : got[i]) text += (text.empty() ? "" : "|") + l;
        EXPECT_EQ(text, expect[i]) << toHex(items[i]);
    }
    // One register past the bank, 16 for AVX2 or 32 for AVX-512, in any single position makes the
    // whole rule emit nothing, not only the update that uses it.
    EXPECT_TRUE((writesNothing<GatedProductRule, false>(3, 4, 5, 6, 16)));
    EXPECT_TRUE((writesNothing<GatedProductRule, true>(32, 4, 5, 6, 7)));
    EXPECT_TRUE((writesNothing<GatedQuotientRule, false>(3, 4, 16, 6, 7)));
    EXPECT_TRUE((writesNothing<GatedQuotientRule, true>(3, 4, 5, 32, 7)));
}

// For every op, width and register position, the top register (15 or 31) must emit and the one
// above it must leave the output empty, with the other operands at valid small registers.
TEST(ArithmeticEmitters, RangeRuleWritesNothing) {
    for (const Op& op : kOps) {
        for (int z = 0; z < 2; ++z) {
            const int64_t max = z ? 31 : 15;
            for (int p = 0; p < op.regs; ++p) {
                int64_t r[4] = {3, 4, 5, 6};
                // Cmp's fourth entry is its predicate, set to a valid 7 so only register positions
                // are pushed out of range.
                if (op.predicate) r[3] = 7;
                r[p] = max;
                EXPECT_FALSE(op.emit[z](r).empty()) << op.name << " position " << p << " register " << max;
                r[p] = max + 1;
                EXPECT_TRUE(op.emit[z](r).empty()) << op.name << " position " << p << " register " << max + 1;
            }
        }
    }
    // Predicates outside 0-31, including negative ones and ones wider than 32 bits, emit nothing
    // in either width.
    for (int64_t pred : {int64_t(32), int64_t(255), int64_t(-1), int64_t(1) << 40}) {
        EXPECT_TRUE((writesNothing<Cmp, false>(3, 4, 5, pred))) << pred;
        EXPECT_TRUE((writesNothing<Cmp, true>(3, 4, 5, pred))) << pred;
    }
}

TEST(ArithmeticEmitters, LengthsByRegisterBank) {
    const int64_t regs[] = {0, 3, 7, 8, 12, 15};
    for (const Op& op : kOps) {
        const int n = op.regs;
        // r[3] starts at 7, a valid Cmp predicate; IfCond, with four registers, overwrites it in
        // the loop.
        int64_t r[4] = {0, 0, 0, 7};
        // Four choices per operand give 4^n combinations: 64 for a three-register op, 256 for
        // IfCond.
        for (int combo = 0; combo < (1 << (2 * n)); ++combo) {
            // Two bits per operand pick one of 0, 7 (bank 0-7), 8, 15 (bank 8-15).
            int extra = 0;
            for (int p = 0; p < n; ++p) {
                const int pick = (combo >> (2 * p)) & 3;
                // pick 0, 1, 2, 3 selects registers 0, 7, 8, 15, both ends of each AVX2 bank.
                r[p] = regs[pick == 0 ? 0 : pick == 1 ? 2 : pick == 2 ? 3 : 5];
                // Worked: Add with r = {0, 8, 7} has operand 1 in bank 8-15, nibble (0x010 >> 4) &
                // 0xF = 1, so 4 + 1 = 5 bytes are expected.
                if (r[p] >= 8) extra += int(op.avx2Plus >> (4 * p) & 0xF);
            }
            EXPECT_EQ(int(op.emit[0](r).size()), op.avx2Len + extra) << op.name << " AVX2 combo " << combo;
            // AVX-512 repeats the combination 16 registers higher, in bank 16-31, keeping a
            // predicate as it is.
            int64_t z[4] = {r[0] + 16, r[1] + 16, r[2] + 16, op.predicate ? r[3] : r[3] + 16};
            EXPECT_EQ(int(op.emit[1](z).size()), op.avx512Len) << op.name << " AVX-512 combo " << combo;
        }
    }
}

TEST(ArithmeticEmitters, RegisterGridDecodes) {
    const int64_t regs[] = {0, 3, 7, 8, 12, 15, 16, 20, 27, 31};
    std::vector<Bytes> items;
    std::vector<std::string> expect;
    std::vector<std::string> what;
    for (const Op& op : kOps)
        for (int z = 0; z < 2; ++z) {
            std::vector<int64_t> set;
            for (int64_t r : regs)
                if (r <= (z ? 31 : 15)) set.push_back(r);
            const std::size_t k = set.size();
            // Every combination of the first three register operands; a fourth register
            // or the predicate cycles with the combination number.
            const int free = op.regs < 3 ? op.regs : 3;
            std::size_t count = 1;
            // count = k^free: 6^3 = 216 encodings for a three-register AVX2 op, 10^3 = 1000 with
            // AVX-512.
            for (int p = 0; p < free; ++p) count *= k;
            for (std::size_t c = 0; c < count; ++c) {
                int64_t r[4] = {0, 0, 0, 0};
                std::size_t rest = c;
                // Reads c as a number in base k, one digit per operand: with k = 6, c = 13 gives r
                // = {set[1], set[2], set[0]} = {3, 7, 0}.
                for (int p = 0; p < free; ++p) {
                    r[p] = set[rest % k];
                    rest /= k;
                }
                // IfCond's fourth register is set[(7c) mod k], so it changes with c without
                // widening the grid.
                if (op.regs == 4) r[3] = set[(c * 7) % k];
                // Cmp's predicate runs through 0-31 as c grows.
                if (op.predicate) r[3] = int64_t(c % 32);
                items.push_back(op.emit[z](r));
                std::string text;
                for (const std::string& l : op.text(z, r)) text += (text.empty() ? "" : "|") + l;
                expect.push_back(text);
                // Label with op, width and all four operands for the failure message.
                what.push_back(std::string(op.name) + (z ? " AVX-512 " : " AVX2 ") + std::to_string(r[0]) + "," +
                               std::to_string(r[1]) + "," + std::to_string(r[2]) + "," + std::to_string(r[3]));
            }
        }
    const auto got = disassembleMany(items);
    int failures = 0;
    // The loop stops once 20 mismatches have been reported, so a broken emitter does not flood the
    // log.
    for (std::size_t i = 0; i < items.size() && failures < 20; ++i) {
        std::string text;
        for (const auto& l : got[i]) text += (text.empty() ? "" : "|") + l;
        if (text != expect[i]) ++failures;
        EXPECT_EQ(text, expect[i]) << what[i] << ": " << toHex(items[i]);
    }
}
