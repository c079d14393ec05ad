// Matrix-vector product loops: the byte templates (both directions), the operand classes
// and their jump displacements, the range rule, objdump decoding of every form, and the
// loops run on guarded arrays against a plain C++ reference lane by lane, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/emitters/matrix_products.h"
#include "support/bytes.h"
#include "support/cpu.h"
#include "support/disasm.h"
#include "support/kernel.h"

using namespace qivo::emit;
using namespace qivo::test;

namespace {

constexpr int64_t P26 = int64_t(1) << 26;
constexpr int64_t P28 = int64_t(1) << 28;
constexpr int64_t P31 = int64_t(1) << 31;
constexpr int64_t P56 = int64_t(1) << 56;

std::string le32(int64_t v) {
    std::string out;
    const auto u = uint32_t(v);
    static const char* digits = "0123456789ABCDEF";
    for (int i = 0; i < 4; ++i) {
        const unsigned b = (u >> (8 * i)) & 0xFF;
        out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The forward template with four rows and every operand in class 0, from the table of
// the byte layout; fewer rows differ by the blend, the left-out stores and the loop byte.
Bytes forwardTemplate(int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t n, int rows) {
    static const char* blend[4] = {"", "C4 63 2D 0D D0 0E", "C4 63 2D 0D D0 0C", "C4 63 2D 0D D0 08"};
    std::string t = "49 C7 C4" + le32(n) + " 48 C7 C0" + le32(a0 * 8) + " 49 C7 C1" + le32(a3 * 32) +
                    " C5 FD 57 C0 C5 F5 57 C9 C5 ED 57 D2 C5 E5 57 DB C5 DD 57 E4"
                    " 48 C7 C1" + le32(a2) + " 49 C7 C2" + le32(a1 * 8) + " C5 7D 10 14 38 ";
    if (rows < 4) t += blend[rows];
    t += " 4D 8B 3C 12 C4 41 7D 10 1C 3F C4 C2 AD B8 CB C4 43 FD 01 DB 39 C4 C2 AD B8 D3"
         " C4 43 FD 01 DB 39 C4 C2 AD B8 DB C4 43 FD 01 DB 39 C4 C2 AD B8 E3 48 83 C0 20 49 83 C2 08";
    t += rows == 4 ? " E2 C1" : " E2 BB";
    t += " C5 75 14 E2 C5 65 14 EC C4 43 1D 06 F5 20 C4 41 7D 11 34 39";
    if (rows >= 3) t += " C4 43 1D 06 FD 13 C4 41 7D 11 7C 39 40";
    t += " C5 5D 15 E1 C5 6D 15 EB C4 43 15 06 ED 01 C4 43 1D 06 F5 30";
    if (rows >= 2) t += " C4 41 7D 11 74 39 20";
    if (rows == 4) t += " C4 43 1D 06 FD 12 C4 41 7D 11 7C 39 60";
    t += " 49 81 C1 80 00 00 00 49 FF CC 0F 85";
    Bytes b = hex(t);
    const int64_t size = int64_t(b.size()) + 4;
    const Bytes rel = hex(le32(21 - size));
    b.insert(b.end(), rel.begin(), rel.end());
    return b;
}

// The adjoint template with four rows and every operand in class 0. With fewer rows each
// row load beyond rows is a zeroing, the matrix column is blended with zero after its
// load, and the lanes beyond rows of the matrix adjoints are blended back from memory
// before the store (13 bytes more than the bare template: its neighbours stay unchanged).
Bytes adjointTemplate(int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t n, int rows) {
    static const char* loads[4] = {"C4 41 7D 10 14 31", "C4 41 7D 10 5C 31 20", "C4 41 7D 10 64 31 40",
                                   "C4 41 7D 10 6C 31 60"};
    static const char* zeros[4] = {"", "C4 41 25 57 DB", "C4 41 1D 57 E4", "C4 41 15 57 ED"};
    static const char* imm[4] = {"", "0E", "0C", "08"};
    std::string t = "49 C7 C4" + le32(n) + " 48 C7 C0" + le32(a0 * 8) + " 49 C7 C1" + le32(a3 * 32) +
                    " C5 FD 57 C0 48 C7 C1" + le32(a2) + " 49 C7 C2" + le32(a1 * 8);
    for (int i = 0; i < 4; ++i) t += std::string(" ") + (i < rows ? loads[i] : zeros[i]);
    t += " C4 41 2D C6 F3 02 C4 41 1D C6 FD 08 C4 C3 0D 06 CF 30 C4 41 2D C6 F3 08 C4 41 1D C6 FD 02"
         " C4 C3 0D 06 DF 21 C4 41 2D C6 F4 09 C4 43 25 06 FD 21 C4 C1 0D C6 D7 04 C4 43 2D 06 F4 21"
         " C4 41 25 C6 FD 00 C4 C1 0D C6 E7 0D";
    const std::size_t column = hex(t).size();
    t += " 4D 8B 3C 12 C5 7D 10 14 38";
    if (rows < 4) t += std::string(" C4 63 2D 0D D0 ") + imm[rows];
    t += " C4 41 7D 10 1C 3F C5 7D 10 24 30 C4 41 7D 10 2C 37"
         " C4 43 FD 01 DB 93 C4 42 DD B8 E3 C4 43 FD 01 ED 93 C4 42 DD B8 EA"
         " C4 43 FD 01 DB 93 C4 42 E5 B8 E3 C4 43 FD 01 ED 93 C4 42 E5 B8 EA"
         " C4 43 FD 01 DB 93 C4 42 ED B8 E3 C4 43 FD 01 ED 93 C4 42 ED B8 EA"
         " C4 43 FD 01 DB 93 C4 42 F5 B8 E3 C4 43 FD 01 ED 93 C4 42 F5 B8 EA";
    if (rows < 4) t += std::string(" C4 63 1D 0D 24 30 ") + imm[rows];
    t += " C5 7D 11 24 30 C4 41 7D 11 2C 37 48 83 C0 20 49 83 C2 08 48 FF C9 0F 85";
    const int64_t columnEnd = int64_t(hex(t).size()) + 4;
    t += le32(int64_t(column) - columnEnd);
    t += " 49 81 C1 80 00 00 00 49 FF CC 0F 85";
    const int64_t end = int64_t(hex(t).size()) + 4;
    t += le32(25 - end);
    return hex(t);
}

TEST(MatrixProductBytes, ForwardTemplatesAsTheLayoutTablesGiveThem) {
    const Bytes four = emitBoth<ScalarMatAvxVecProd, false>(1, 2, 3, 4, 5, 4);
    EXPECT_EQ(toHex(four), toHex(forwardTemplate(1, 2, 3, 4, 5, 4)));
    ASSERT_EQ(four.size(), 207u);
    EXPECT_EQ(toHex(Bytes(four.begin(), four.begin() + 21)),
              "49 C7 C4 05 00 00 00 48 C7 C0 08 00 00 00 49 C7 C1 80 00 00 00");
    EXPECT_EQ(toHex(Bytes(four.end() - 6, four.end())), "0F 85 46 FF FF FF");
    const std::size_t sizes[5] = {0, 180, 187, 200, 207};
    for (int rows = 1; rows <= 4; ++rows) {
        const Bytes b = emitBoth<ScalarMatAvxVecProd, false>(1, 2, 3, 4, 5, rows);
        EXPECT_EQ(toHex(b), toHex(forwardTemplate(1, 2, 3, 4, 5, rows))) << rows << " rows";
        EXPECT_EQ(b.size(), sizes[rows]) << rows << " rows";
    }
    // One row: the blend immediate 0x0E and the single store, to [r9 + rdi].
    const Bytes one = emitBoth<ScalarMatAvxVecProd, false>(1, 2, 3, 4, 5, 1);
    EXPECT_EQ(toHex(Bytes(one.begin() + 60, one.begin() + 66)), "C4 63 2D 0D D0 0E");
    EXPECT_NE(disassembleText(one).find("vmovupd YMMWORD PTR [r9+rdi*1],ymm14"), std::string::npos);
    EXPECT_EQ(disassembleText(one).find("[r9+rdi*1+0x"), std::string::npos);
}

TEST(MatrixProductBytes, AdjointTemplatesAsTheLayoutTablesGiveThem) {
    const Bytes four = emitBoth<OpScalarMatAvxVecProdAdj, false>(1, 2, 3, 4, 5, 4);
    ASSERT_EQ(four.size(), 296u);
    EXPECT_EQ(toHex(four), toHex(adjointTemplate(1, 2, 3, 4, 5, 4)));
    EXPECT_EQ(toHex(Bytes(four.begin() + 267, four.begin() + 280)), "49 83 C2 08 48 FF C9 0F 85 72 FF FF FF");
    EXPECT_EQ(toHex(Bytes(four.end() - 6, four.end())), "0F 85 F1 FE FF FF");
    // The bare sizes 290, 292 and 294 grow by the two blends that keep the lanes beyond
    // rows out of the products.
    const std::size_t sizes[5] = {0, 303, 305, 307, 296};
    for (int rows = 1; rows <= 4; ++rows) {
        const Bytes b = emitBoth<OpScalarMatAvxVecProdAdj, false>(1, 2, 3, 4, 5, rows);
        EXPECT_EQ(toHex(b), toHex(adjointTemplate(1, 2, 3, 4, 5, rows))) << rows << " rows";
        EXPECT_EQ(b.size(), sizes[rows]) << rows << " rows";
    }
}

// The move of each operand switches to movabs (3 bytes more) at its class bound; the
// moves of a1 and a2 sit inside the group loop, so they lengthen its jump as well.
TEST(MatrixProductBytes, OperandClassesAndTheirBounds) {
    struct Case {
        int64_t a0, a1, a2, a3;
        const char* move;  // the move expected in the bytes
        int extra;         // bytes beyond the class-0 form
    };
    const Case cases[] = {
        {P28 - 1, 2, 3, 4, "48 C7 C0 F8 FF FF 7F", 0},
        {P28, 2, 3, 4, "48 B8 00 00 00 80 00 00 00 00", 3},
        {1, P28 - 1, 3, 4, "49 C7 C2 F8 FF FF 7F", 0},
        {1, P28, 3, 4, "49 BA 00 00 00 80 00 00 00 00", 3},
        {1, 2, P31 - 1, 4, "48 C7 C1 FF FF FF 7F", 0},
        {1, 2, P31, 4, "48 B9 00 00 00 80 00 00 00 00", 3},
        {1, 2, 3, P26 - 1, "49 C7 C1 E0 FF FF 7F", 0},
        {1, 2, 3, P26, "49 B9 00 00 00 80 00 00 00 00", 3},
        {P56 - 1, P56 - 1, P56 - 1, P56 - 1, "48 B9 FF FF FF FF FF FF FF 00", 12},
    };
    for (const Case& c : cases) {
        for (int rows = 1; rows <= 4; ++rows) {
            const Bytes fwd = emitBoth<ScalarMatAvxVecProd, false>(c.a0, c.a1, c.a2, c.a3, 5, rows);
            const Bytes adj = emitBoth<OpScalarMatAvxVecProdAdj, false>(c.a0, c.a1, c.a2, c.a3, 5, rows);
            const std::size_t fwd0 = forwardTemplate(1, 2, 3, 4, 5, rows).size();
            const std::size_t adj0 = adjointTemplate(1, 2, 3, 4, 5, rows).size();
            EXPECT_EQ(fwd.size(), fwd0 + c.extra) << c.move;
            EXPECT_EQ(adj.size(), adj0 + c.extra) << c.move;
            EXPECT_NE(toHex(fwd).find(c.move), std::string::npos) << c.move;
            EXPECT_NE(toHex(adj).find(c.move), std::string::npos) << c.move;
        }
    }
}

TEST(MatrixProductBytes, OperandsOutOfRangeWriteNothing) {
    struct Case {
        int64_t a0, a1, a2, a3, n, rows;
    };
    const Case cases[] = {
        {P56, 2, 3, 4, 5, 4}, {1, P56, 3, 4, 5, 4}, {1, 2, P56, 4, 5, 4}, {1, 2, 3, P56, 5, 4},
        {1, 2, 3, 4, P56, 4}, {1, 2, 3, 4, 5, 5},   {1, 2, 3, 4, 5, 0},   {1, 2, 3, 4, 5, -1},
        // Loop counts of zero would run the loops 2^64 times; counts the form cannot hold.
        {1, 2, 0, 4, 5, 4}, {1, 2, 3, 4, 0, 4}, {1, 2, 3, 4, P31, 4}, {1, 2, 3, 4, -1, 4},
        // Negative positions would address before the arrays.
        {-1, 2, 3, 4, 5, 4}, {1, -2, 3, 4, 5, 4}, {1, 2, -3, 4, 5, 4}, {1, 2, 3, -4, 5, 4},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE((writesNothing<ScalarMatAvxVecProd, false>(c.a0, c.a1, c.a2, c.a3, c.n, c.rows)));
        EXPECT_TRUE((writesNothing<OpScalarMatAvxVecProdAdj, false>(c.a0, c.a1, c.a2, c.a3, c.n, c.rows)));
    }
    // No 8-lane forms: the recorder computes such products element by element.
    EXPECT_TRUE((writesNothing<ScalarMatAvxVecProd, true>(1, 2, 3, 4, 5, 4)));
    EXPECT_TRUE((writesNothing<OpScalarMatAvxVecProdAdj, true>(1, 2, 3, 4, 5, 1)));
    EXPECT_FALSE((writesNothing<ScalarMatAvxVecProd, false>(0, 0, 1, 0, INT32_MAX, 1)));
}

// Decoded by objdump: the four-row templates read as the instruction columns of the byte
// layout tables.
TEST(MatrixProductDecoding, FourRowTemplatesReadAsTheTables) {
    const std::vector<std::string> forward = {
        "mov r12,0x5", "mov rax,0x8", "mov r9,0x80", "vxorpd ymm0,ymm0,ymm0", "vxorpd ymm1,ymm1,ymm1",
        "vxorpd ymm2,ymm2,ymm2", "vxorpd ymm3,ymm3,ymm3", "vxorpd ymm4,ymm4,ymm4", "mov rcx,0x3", "mov r10,0x10",
        "vmovupd ymm10,YMMWORD PTR [rax+rdi*1]", "mov r15,QWORD PTR [r10+rdx*1]",
        "vmovupd ymm11,YMMWORD PTR [r15+rdi*1]", "vfmadd231pd ymm1,ymm10,ymm11", "vpermpd ymm11,ymm11,0x39",
        "vfmadd231pd ymm2,ymm10,ymm11", "vpermpd ymm11,ymm11,0x39", "vfmadd231pd ymm3,ymm10,ymm11",
        "vpermpd ymm11,ymm11,0x39", "vfmadd231pd ymm4,ymm10,ymm11", "add rax,0x20", "add r10,0x8", "loop 0x37",
        "vunpcklpd ymm12,ymm1,ymm2", "vunpcklpd ymm13,ymm3,ymm4", "vperm2f128 ymm14,ymm12,ymm13,0x20",
        "vmovupd YMMWORD PTR [r9+rdi*1],ymm14", "vperm2f128 ymm15,ymm12,ymm13,0x13",
        "vmovupd YMMWORD PTR [r9+rdi*1+0x40],ymm15", "vunpckhpd ymm12,ymm4,ymm1", "vunpckhpd ymm13,ymm2,ymm3",
        "vperm2f128 ymm13,ymm13,ymm13,0x1", "vperm2f128 ymm14,ymm12,ymm13,0x30",
        "vmovupd YMMWORD PTR [r9+rdi*1+0x20],ymm14", "vperm2f128 ymm15,ymm12,ymm13,0x12",
        "vmovupd YMMWORD PTR [r9+rdi*1+0x60],ymm15", "add r9,0x80", "dec r12", "jne 0x15"};
    const std::vector<std::string> adjoint = {
        "mov r12,0x5", "mov rax,0x8", "mov r9,0x80", "vxorpd ymm0,ymm0,ymm0", "mov rcx,0x3", "mov r10,0x10",
        "vmovupd ymm10,YMMWORD PTR [r9+rsi*1]", "vmovupd ymm11,YMMWORD PTR [r9+rsi*1+0x20]",
        "vmovupd ymm12,YMMWORD PTR [r9+rsi*1+0x40]", "vmovupd ymm13,YMMWORD PTR [r9+rsi*1+0x60]",
        "vshufpd ymm14,ymm10,ymm11,0x2", "vshufpd ymm15,ymm12,ymm13,0x8", "vperm2f128 ymm1,ymm14,ymm15,0x30",
        "vshufpd ymm14,ymm10,ymm11,0x8", "vshufpd ymm15,ymm12,ymm13,0x2", "vperm2f128 ymm3,ymm14,ymm15,0x21",
        "vshufpd ymm14,ymm10,ymm12,0x9", "vperm2f128 ymm15,ymm11,ymm13,0x21", "vshufpd ymm2,ymm14,ymm15,0x4",
        "vperm2f128 ymm14,ymm10,ymm12,0x21", "vshufpd ymm15,ymm11,ymm13,0x0", "vshufpd ymm4,ymm14,ymm15,0xd",
        "mov r15,QWORD PTR [r10+rdx*1]", "vmovupd ymm10,YMMWORD PTR [rax+rdi*1]",
        "vmovupd ymm11,YMMWORD PTR [r15+rdi*1]", "vmovupd ymm12,YMMWORD PTR [rax+rsi*1]",
        "vmovupd ymm13,YMMWORD PTR [r15+rsi*1]", "vpermpd ymm11,ymm11,0x93", "vfmadd231pd ymm12,ymm4,ymm11",
        "vpermpd ymm13,ymm13,0x93", "vfmadd231pd ymm13,ymm4,ymm10", "vpermpd ymm11,ymm11,0x93",
        "vfmadd231pd ymm12,ymm3,ymm11", "vpermpd ymm13,ymm13,0x93", "vfmadd231pd ymm13,ymm3,ymm10",
        "vpermpd ymm11,ymm11,0x93", "vfmadd231pd ymm12,ymm2,ymm11", "vpermpd ymm13,ymm13,0x93",
        "vfmadd231pd ymm13,ymm2,ymm10", "vpermpd ymm11,ymm11,0x93", "vfmadd231pd ymm12,ymm1,ymm11",
        "vpermpd ymm13,ymm13,0x93", "vfmadd231pd ymm13,ymm1,ymm10", "vmovupd YMMWORD PTR [rax+rsi*1],ymm12",
        "vmovupd YMMWORD PTR [r15+rsi*1],ymm13", "add rax,0x20", "add r10,0x8", "dec rcx", "jne 0x8a",
        "add r9,0x80", "dec r12", "jne 0x19"};
    EXPECT_EQ(disassemble(emitBoth<ScalarMatAvxVecProd, false>(1, 2, 3, 4, 5, 4)), forward);
    EXPECT_EQ(disassemble(emitBoth<OpScalarMatAvxVecProdAdj, false>(1, 2, 3, 4, 5, 4)), adjoint);
}

// Every form (rows 1 to 4, each of a0 to a3 in either class) decodes in full, and both
// loops jump back to their first instruction wherever the classes put it.
TEST(MatrixProductDecoding, EveryFormDecodesAndItsJumpsReachTheLoopStarts) {
    std::vector<Bytes> items;
    struct Form {
        bool adjoint;
        int rows;
        int64_t group, column;  // byte offsets of the loop starts
    };
    std::vector<Form> forms;
    for (int classes = 0; classes < 16; ++classes) {
        const int64_t a0 = classes & 1 ? P28 + 3 : 3, a1 = classes & 2 ? P28 + 5 : 5;
        const int64_t a2 = classes & 4 ? P31 + 7 : 7, a3 = classes & 8 ? P26 + 9 : 9;
        const int64_t setUp = 7 + (classes & 1 ? 10 : 7) + (classes & 8 ? 10 : 7);
        const int64_t loopMoves = (classes & 2 ? 10 : 7) + (classes & 4 ? 10 : 7);
        for (int rows = 1; rows <= 4; ++rows) {
            items.push_back(emitBoth<ScalarMatAvxVecProd, false>(a0, a1, a2, a3, 11, rows));
            forms.push_back({false, rows, setUp, setUp + 20 + loopMoves});
            items.push_back(emitBoth<OpScalarMatAvxVecProdAdj, false>(a0, a1, a2, a3, 11, rows));
            // Row loads 6 + 7 + 7 + 7 bytes (a zeroing is 5), then 12 shuffles of 6.
            forms.push_back({true, rows, setUp + 4, setUp + 4 + loopMoves + 27 - 2 * (4 - rows) + 72});
        }
    }
    const auto got = disassembleMany(items);
    // The items are decoded as one file: jump targets count from its start.
    std::vector<int64_t> base(items.size(), 0);
    for (std::size_t i = 1; i < items.size(); ++i) base[i] = base[i - 1] + int64_t(items[i - 1].size());
    auto hexOf = [](int64_t v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
        return std::string(buf);
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Form& f = forms[i];
        std::string text;
        for (const std::string& line : got[i]) text += line + "; ";
        EXPECT_EQ(text.find("bad"), std::string::npos) << text;
        EXPECT_EQ(text.find("crosses"), std::string::npos) << text;
        const std::string& last = got[i].back();
        EXPECT_EQ(last, "jne " + hexOf(base[i] + f.group)) << text;
        const std::string target = hexOf(base[i] + f.column);
        const std::string inner = (f.adjoint ? "jne " : "loop ") + target;
        EXPECT_NE(text.find(inner + ";"), std::string::npos) << text;
        // Instructions by rows: the forward forms leave out stores, the adjoint forms add
        // their two blends below four rows.
        const std::size_t forwardCount[5] = {0, 35, 36, 38, 39}, adjointCount[5] = {0, 54, 54, 54, 52};
        EXPECT_EQ(got[i].size(), (f.adjoint ? adjointCount : forwardCount)[f.rows]) << text;
    }
}

// ---------------------------------------------------------------------------------------
// Execution against a plain reference
// ---------------------------------------------------------------------------------------

// A product of R rows as the recorder writes it: n = R / 4 groups of four at a0, then one
// group of the remaining rows, over vector elements in scattered slots.
struct Problem {
    int rows, cols;
    int64_t a0, table, a3;            // matrix position, table entry, first result slot
    std::vector<int64_t> elementSlot;  // per column
    std::size_t valueCount, constantCount;

    Problem(int rows, int cols, std::mt19937& rng) : rows(rows), cols(cols) {
        // Elements in slots 6 .. 6 + cols − 1 (the kernel prologue reads slot 5),
        // shuffled; results after them; the matrix (its last block padded to four rows)
        // ends the values array, against its guard page.
        elementSlot.resize(std::size_t(cols));
        std::iota(elementSlot.begin(), elementSlot.end(), 6);
        std::shuffle(elementSlot.begin(), elementSlot.end(), rng);
        a3 = 6 + cols;
        a0 = 4 * (a3 + rows) + 1;  // deliberately not on a slot boundary
        const int blocks = (rows + 3) / 4;
        valueCount = std::size_t(a0 + 4 * blocks * cols);
        table = 230;
        constantCount = std::size_t(table + cols);
    }
    int64_t position(int j, int k) const { return a0 + 4 * (j / 4) * cols + 4 * k + j % 4; }
    Bytes body(bool adjoint) const {
        const int groups = rows / 4, rest = rows % 4;
        Bytes out;
        auto add = [&](int64_t entry, int64_t slot, int n, int r) {
            const Bytes b = adjoint ? emitForward<OpScalarMatAvxVecProdAdj, false>(entry, table, cols, slot, n, r)
                                    : emitForward<ScalarMatAvxVecProd, false>(entry, table, cols, slot, n, r);
            out.insert(out.end(), b.begin(), b.end());
        };
        // The adjoint kernel runs the remainder's adjoint first (it is written last).
        if (adjoint && rest) add(a0 + 4 * groups * cols, a3 + 4 * groups, 1, rest);
        if (groups) add(a0, a3, groups, 4);
        if (!adjoint && rest) add(a0 + 4 * groups * cols, a3 + 4 * groups, 1, rest);
        return out;
    }
};

double lane(std::mt19937& rng) { return std::uniform_real_distribution<double>(-3.0, 3.0)(rng); }

// The forward product replayed with the loops' order of operations: one fused step per
// column from zero.
void referenceForward(const Problem& p, KernelArrays& a, std::vector<double>& out) {
    out.assign(std::size_t(p.rows * 4), 0.0);
    for (int j = 0; j < p.rows; ++j)
        for (int s = 0; s < 4; ++s) {
            double r = 0.0;
            for (int k = 0; k < p.cols; ++k)
                r = std::fma(a.values[std::size_t(p.position(j, k))], a.values.lane(std::size_t(p.elementSlot[k]), s, 4), r);
            out[std::size_t(j * 4 + s)] = r;
        }
}

// The adjoint replayed in the loops' order: per group and column, lane s of an element's
// adjoint takes rows s+1, s+2, s+3, s (mod 4) of the group; row i's matrix adjoint takes
// lanes i−1, i−2, i−3, i. Rows beyond the group's contribute exact zeros.
void referenceAdjoint(const Problem& p, const std::vector<double>& values, std::vector<double>& adj) {
    auto runGroup = [&](int firstRow, int rowsInGroup, int64_t block) {
        for (int k = 0; k < p.cols; ++k) {
            const std::size_t x = std::size_t(p.elementSlot[k] * 4);
            for (int d = 3; d >= 0; --d) {
                for (int i = 0; i < 4; ++i) {
                    const bool live = i < rowsInGroup;
                    const int s = (i + d) % 4;
                    const double radj = live ? adj[std::size_t((p.a3 + firstRow + i) * 4 + s)] : 0.0;
                    const std::size_t m = std::size_t(block + 4 * k + i);
                    const double mval = live ? values[m] : 0.0;
                    if (live) adj[m] = std::fma(radj, values[x + std::size_t(s)], adj[m]);
                    adj[x + std::size_t(s)] = std::fma(radj, mval, adj[x + std::size_t(s)]);
                }
            }
        }
    };
    const int groups = p.rows / 4, rest = p.rows % 4;
    if (rest) runGroup(4 * groups, rest, p.a0 + 4 * groups * p.cols);
    for (int g = 0; g < groups; ++g) runGroup(4 * g, 4, p.a0 + 4 * g * p.cols);
}

void fill(const Problem& p, KernelArrays& a, std::mt19937& rng) {
    for (std::size_t i = 0; i < p.valueCount; ++i) {
        a.values[i] = lane(rng);
        a.adjoints[i] = lane(rng);
    }
    for (int k = 0; k < p.cols; ++k)
        a.constants[std::size_t(p.table + k)] = std::bit_cast<double>(uint64_t(p.elementSlot[k] * 32));
    // Matrix doubles of the last block that belong to no row: non-finite, and their
    // adjoints awkward, so that any use of them shows.
    const int rest = p.rows % 4;
    if (rest)
        for (int k = 0; k < p.cols; ++k)
            for (int i = rest; i < 4; ++i) {
                const std::size_t m = std::size_t(p.position(p.rows - rest, k) + i);
                a.values[m] = i % 2 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
                a.adjoints[m] = i == 3 ? -0.0 : std::numeric_limits<double>::infinity();
            }
}

bool sameBits(double x, double y) { return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); }

TEST(MatrixProductRuns, ForwardAndAdjointLanesBitForBitForRows1To9AndCols1To7) {
    QIVO_REQUIRE_CPU(false);
    std::mt19937 rng(1234);
    for (int rows = 1; rows <= 9; ++rows) {
        for (int cols = 1; cols <= 7; ++cols) {
            const Problem p(rows, cols, rng);
            KernelArrays a(p.valueCount, p.valueCount, p.constantCount, 8);
            fill(p, a, rng);
            const std::vector<double> valuesBefore(a.values.data(), a.values.data() + p.valueCount);
            std::vector<double> expected;
            referenceForward(p, a, expected);
            runKernel<false>(p.body(false), a);
            for (std::size_t i = 0; i < p.valueCount; ++i) {
                const int64_t slot = int64_t(i / 4);
                const bool result = slot >= p.a3 && slot < p.a3 + rows;
                const double want = result ? expected[std::size_t((slot - p.a3) * 4) + i % 4] : valuesBefore[i];
                ASSERT_TRUE(sameBits(a.values[i], want))
                    << rows << "x" << cols << " value " << i << ": " << a.values[i] << " vs " << want;
            }

            std::vector<double> adj(a.adjoints.data(), a.adjoints.data() + p.valueCount);
            const std::vector<double> values(a.values.data(), a.values.data() + p.valueCount);
            referenceAdjoint(p, values, adj);
            runKernel<false>(p.body(true), a);
            for (std::size_t i = 0; i < p.valueCount; ++i) {
                ASSERT_TRUE(sameBits(a.adjoints[i], adj[i]))
                    << rows << "x" << cols << " adjoint " << i << ": " << a.adjoints[i] << " vs " << adj[i];
                ASSERT_TRUE(sameBits(a.values[i], values[i])) << "the adjoint wrote value " << i;
            }
        }
    }
}

// The closed forms: adj x += Mᵀ·adj r per lane, adj M[j][k] += Σ_s adj r_j[s]·x_k[s]. With
// small integers every sum is exact, whatever the order of the additions.
TEST(MatrixProductRuns, AdjointsAreTheClosedFormsAndNeighboursStayUnchanged) {
    QIVO_REQUIRE_CPU(false);
    std::mt19937 rng(99);
    for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{{1, 1}, {3, 5}, {6, 2}, {13, 9}}) {
        const Problem p(rows, cols, rng);
        KernelArrays a(p.valueCount, p.valueCount, p.constantCount, 8);
        fill(p, a, rng);
        auto small = [&] { return double(int(rng() % 9) - 4); };
        std::vector<double> M(std::size_t(rows * cols)), X(std::size_t(cols * 4)), R(std::size_t(rows * 4));
        for (int j = 0; j < rows; ++j)
            for (int k = 0; k < cols; ++k) a.values[std::size_t(p.position(j, k))] = M[std::size_t(j * cols + k)] = small();
        for (int k = 0; k < cols; ++k)
            for (int s = 0; s < 4; ++s) a.values.lane(std::size_t(p.elementSlot[k]), s, 4) = X[std::size_t(k * 4 + s)] = small();
        for (int j = 0; j < rows; ++j)
            for (int s = 0; s < 4; ++s) a.adjoints.lane(std::size_t(p.a3 + j), s, 4) = R[std::size_t(j * 4 + s)] = small();
        for (int k = 0; k < cols; ++k)
            for (int s = 0; s < 4; ++s) a.adjoints.lane(std::size_t(p.elementSlot[k]), s, 4) = 0.0;
        for (int j = 0; j < rows; ++j)
            for (int k = 0; k < cols; ++k) a.adjoints[std::size_t(p.position(j, k))] = 0.5;
        const std::vector<double> before(a.adjoints.data(), a.adjoints.data() + p.valueCount);

        runKernel<false>(p.body(false), a);
        for (int j = 0; j < rows; ++j)
            for (int s = 0; s < 4; ++s) {
                double want = 0;
                for (int k = 0; k < cols; ++k) want += M[std::size_t(j * cols + k)] * X[std::size_t(k * 4 + s)];
                EXPECT_EQ(a.values.lane(std::size_t(p.a3 + j), s, 4), want) << rows << "x" << cols;
            }
        runKernel<false>(p.body(true), a);
        std::vector<bool> checked(p.valueCount);
        for (int k = 0; k < cols; ++k)
            for (int s = 0; s < 4; ++s) {
                double want = 0;
                for (int j = 0; j < rows; ++j) want += M[std::size_t(j * cols + k)] * R[std::size_t(j * 4 + s)];
                const std::size_t i = std::size_t(p.elementSlot[k] * 4 + s);
                EXPECT_EQ(a.adjoints[i], want) << "adj x" << k << " lane " << s;
                checked[i] = true;
            }
        for (int j = 0; j < rows; ++j)
            for (int k = 0; k < cols; ++k) {
                double want = 0.5;
                for (int s = 0; s < 4; ++s) want += R[std::size_t(j * 4 + s)] * X[std::size_t(k * 4 + s)];
                const std::size_t i = std::size_t(p.position(j, k));
                EXPECT_EQ(a.adjoints[i], want) << "adj M" << j << "," << k;
                checked[i] = true;
            }
        // Everything else, the non-finite neighbours of a last short group included,
        // keeps its bits.
        for (std::size_t i = 0; i < p.valueCount; ++i)
            if (!checked[i]) {
                EXPECT_TRUE(sameBits(a.adjoints[i], before[i])) << "adjoint " << i << " changed";
            }
    }
}

}  // namespace
