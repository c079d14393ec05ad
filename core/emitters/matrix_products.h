// Matrix-vector products as one loop nest of generated code: `ScalarMatAvxVecProd` writes
// result = M · v and `OpScalarMatAvxVecProdAdj` its adjoint, for a matrix of scalar
// variables (one double for all lanes) and vectors of vector variables (one double per
// lane). The loops run over row groups and columns at run time, so the code does not
// grow with the matrix.
//
// Operands (code(cursor, a0, a1, a2, a3, n, rows)):
//   a0   double position of the first matrix entry (values and adjoint array alike)
//   a1   constant-memory entry of the first vector offset table entry; entry a1 + k holds
//        the byte offset of vector element k's slot
//   a2   columns (vector elements): the inner loop count
//   a3   vector slot of the first result row
//   n    row groups: the outer loop count
//   rows rows per group, 1 to 4
// Group g holds rows 4g .. 4g + rows − 1; the entry of row 4g + i and column k is the
// double at a0 + 4·a2·g + 4k + i, and row 4g + i is written to slot a3 + 4g + i. Every
// column access reads the four doubles of the column block, also in a group of fewer
// rows: the recorder keeps the whole block inside the work array.
//
// Run-time registers: rax matrix pointer (a0·8), r10 table pointer (a1·8), rcx column
// counter, r9 result pointer (a3·32), r12 group counter, r15 element offset; vector
// registers 0 to 4 and 10 to 15. All of them are clobbered, so no live value may sit in
// a vector register across the sequence (the recorder flushes both allocators first).
//
// The forward column loop multiplies four different matrix rows with four different
// lanes per FMA: the element is rotated through the lanes (vpermpd) instead of being
// broadcast, and accumulator m ends holding in lane i the sum of row i for batch lane
// (i + m) mod 4; a fixed handful of shuffles transposes that into the result rows. The
// adjoint transposes the row adjoints the other way once per group and runs the same
// rotation backwards.
//
// Groups of fewer than four rows: the lanes of the matrix column beyond `rows` belong to
// no row of the product, so they are replaced by zero before use (also in the adjoint,
// where a non-finite neighbour times the zero row adjoint would otherwise poison every
// element adjoint), and the adjoint writes those lanes of the matrix adjoints back as it
// read them.
//
// Only 4-lane forms exist: an 8-lane writer writes nothing, and the recorder of an 8-lane
// recording computes the product element by element instead.
#pragma once

#include "core/emitters/arithmetic.h"
#include "core/emitters/encoding.h"
#include "core/emitters/scalar_transfers.h"
#include "core/emitters/value_moves.h"

namespace qivo::emit {

// ┌──────────────────┬──────────────────────────────────┬──────────┐
// │ row              │ AVX2                             │ AVX-512  │
// ├──────────────────┼──────────────────────────────────┼──────────┤
// │ vunpcklpd        │ VEX.256.66.0F.WIG 14 /r          │ —        │
// │ vunpckhpd        │ VEX.256.66.0F.WIG 15 /r          │ —        │
// │ vshufpd          │ VEX.256.66.0F.WIG C6 /r ib       │ —        │
// │ vblendpd         │ VEX.256.66.0F3A.WIG 0D /r ib     │ —        │
// │ vperm2f128       │ VEX.256.66.0F3A.W0 06 /r ib      │ —        │
// │ mov r64, r/m64   │ REX.W 8B /r                      │          │
// │ dec r/m64        │ REX.W FF /1                      │          │
// │ loop rel8        │ E2 cb                            │          │
// │ jne rel32        │ 0F 85 cd                         │          │
// └──────────────────┴──────────────────────────────────┴──────────┘
// (vmovupd and vxorpd are rows of value_moves.h, vfmadd231pd of arithmetic.h, vpermpd of
// scalar_transfers.h.)
inline constexpr VecOp kVunpcklpd{Map::M0F, PP::P66, 0, 1, 0x14};
inline constexpr VecOp kVunpckhpd{Map::M0F, PP::P66, 0, 1, 0x15};
inline constexpr VecOp kVshufpd{Map::M0F, PP::P66, 0, 1, 0xC6};
inline constexpr VecOp kVblendpd{Map::M0F3A, PP::P66, 0, 0, 0x0D};
inline constexpr VecOp kVperm2f128{Map::M0F3A, PP::P66, 0, 0, 0x06};

namespace detail {

// vpermpd immediates: lane i takes lane (i + 1) mod 4 (down) or (i − 1) mod 4 (up).
inline constexpr uint8_t kRotateDown = 0x39;
inline constexpr uint8_t kRotateUp = 0x93;
// vblendpd immediate that takes lanes rows..3 from the second source, by rows 1 to 3.
inline constexpr uint8_t kLanesBeyondRows[4] = {0, 0x0E, 0x0C, 0x08};

// Operands that no form encodes write nothing: any of a0 to a3 at 2^56 or beyond, rows
// outside 1..4, and negative operands (they would address before the arrays). Both loops
// are closed by a test at their end, so a column or group count of 0 (or one the 32-bit
// forms cannot hold) would run them 2^64 times: refused as well.
inline bool matVecOperandsOk(int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t n, int64_t rows) {
    auto inRange = [](int64_t v) { return v >= 0 && v < kOperandLimit; };
    return inRange(a0) && inRange(a1) && inRange(a2) && inRange(a3) && a2 >= 1 && n >= 1 && n <= INT32_MAX &&
           rows >= 1 && rows <= 4;
}

// One sequence written like assembly. Everything here is VEX.256.
struct MatVecAsm {
    Seq<320> s;

    std::size_t here() const { return s.n; }
    // op dst, src1, src2[, imm]
    void rr(const VecOp& op, int dst, int src1, int src2) { vexRR(s, op, dst, src1, src2); }
    void rri(const VecOp& op, int dst, int src1, int src2, uint8_t imm) {
        vexRR(s, op, dst, src1, src2);
        s.u8(imm);
    }
    void zero(int r) { rr(kVxorpd, r, r, r); }
    // vmovupd r, [base + index + disp] and back.
    void load(int r, Gp base, Gp index, int64_t disp = 0) { vexRM(s, kVmovupdLoad, r, 0, Mem{base, index, 1, disp}); }
    void store(int r, Gp base, Gp index, int64_t disp = 0) {
        vexRM(s, kVmovupdStore, r, 0, Mem{base, index, 1, disp});
    }
    void fma(int acc, int a, int b) { rr(kVfmadd231pd, acc, a, b); }
    void rotate(int r, uint8_t imm) { rri(kVpermpdImm, r, 0, r, imm); }
    // mov r, v·scale: a sign-extended 32-bit immediate while v·scale stays below 2^31,
    // else movabs.
    void setUp(Gp r, int64_t v, int64_t scale) {
        const int64_t x = v * scale;
        if (x < kDisp32Limit) movImm32(s, r, int32_t(x));
        else movabs(s, r, uint64_t(x));
    }
    void dec(Gp r) {
        rex(s, 1, 0, 0, r);
        s.u8(0xFF);
        modrmReg(s, 1, r);
    }
    // loop / jne back to `target`; the displacement counts from the end of the jump.
    void loopTo(std::size_t target) {
        s.u8(0xE2);
        s.u8(uint8_t(int8_t(int64_t(target) - int64_t(s.n + 1))));
    }
    void jneTo(std::size_t target) {
        s.bytes({0x0F, 0x85});
        s.u32(uint32_t(int32_t(int64_t(target) - int64_t(s.n + 4))));
    }
};

// Forward: rows of the group in ymm1..ymm4 (accumulators), matrix column in ymm10,
// rotated element in ymm11, ymm12..ymm15 for the transposition.
inline void matVecForward(MatVecAsm& a, int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t n, int rows) {
    a.setUp(r12, n, 1);
    a.setUp(rax, a0, 8);
    a.setUp(r9, a3, 32);
    const std::size_t group = a.here();
    for (int r = 0; r <= 4; ++r) a.zero(r);  // ymm0: the zero of the blend
    a.setUp(rcx, a2, 1);
    a.setUp(r10, a1, 8);
    const std::size_t column = a.here();
    a.load(10, rax, kValues);
    if (rows < 4) a.rri(kVblendpd, 10, 10, 0, kLanesBeyondRows[rows]);
    gpRM(a.s, 0x8B, r15, Mem{r10, kConstants});  // mov r15, [r10 + rdx]
    a.load(11, r15, kValues);
    for (int m = 0; m < 4; ++m) {
        if (m) a.rotate(11, kRotateDown);
        a.fma(1 + m, 10, 11);
    }
    addImm(a.s, rax, 32);
    addImm(a.s, r10, 8);
    a.loopTo(column);
    // Lane s of row i is lane i of accumulator (s − i) mod 4.
    a.rr(kVunpcklpd, 12, 1, 2);
    a.rr(kVunpcklpd, 13, 3, 4);
    a.rri(kVperm2f128, 14, 12, 13, 0x20);
    a.store(14, r9, kValues);  // row 0
    if (rows >= 3) {
        a.rri(kVperm2f128, 15, 12, 13, 0x13);
        a.store(15, r9, kValues, 0x40);  // row 2
    }
    a.rr(kVunpckhpd, 12, 4, 1);
    a.rr(kVunpckhpd, 13, 2, 3);
    a.rri(kVperm2f128, 13, 13, 13, 0x01);
    a.rri(kVperm2f128, 14, 12, 13, 0x30);
    if (rows >= 2) a.store(14, r9, kValues, 0x20);  // row 1
    if (rows == 4) {
        a.rri(kVperm2f128, 15, 12, 13, 0x12);
        a.store(15, r9, kValues, 0x60);  // row 3
    }
    addImm(a.s, r9, 128);
    a.dec(r12);
    a.jneTo(group);
}

// Adjoint: row adjoints of the group transposed into D0..D3 = ymm1..ymm4 (lane i of D_m
// is the adjoint of row i in batch lane (i + m) mod 4); per column the matrix values in
// ymm10, element values in ymm11, matrix adjoints in ymm12, element adjoints in ymm13.
inline void matVecAdjoint(MatVecAsm& a, int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t n, int rows) {
    a.setUp(r12, n, 1);
    a.setUp(rax, a0, 8);
    a.setUp(r9, a3, 32);
    a.zero(0);
    const std::size_t group = a.here();
    a.setUp(rcx, a2, 1);
    a.setUp(r10, a1, 8);
    a.load(10, r9, kAdjoints);  // row 0
    for (int i = 1; i < 4; ++i) {
        if (i < rows) a.load(10 + i, r9, kAdjoints, 0x20 * i);
        else a.zero(10 + i);  // a row beyond the group's contributes nothing
    }
    a.rri(kVshufpd, 14, 10, 11, 0x02);
    a.rri(kVshufpd, 15, 12, 13, 0x08);
    a.rri(kVperm2f128, 1, 14, 15, 0x30);
    a.rri(kVshufpd, 14, 10, 11, 0x08);
    a.rri(kVshufpd, 15, 12, 13, 0x02);
    a.rri(kVperm2f128, 3, 14, 15, 0x21);
    a.rri(kVshufpd, 14, 10, 12, 0x09);
    a.rri(kVperm2f128, 15, 11, 13, 0x21);
    a.rri(kVshufpd, 2, 14, 15, 0x04);
    a.rri(kVperm2f128, 14, 10, 12, 0x21);
    a.rri(kVshufpd, 15, 11, 13, 0x00);
    a.rri(kVshufpd, 4, 14, 15, 0x0D);
    const std::size_t column = a.here();
    gpRM(a.s, 0x8B, r15, Mem{r10, kConstants});  // mov r15, [r10 + rdx]
    a.load(10, rax, kValues);
    if (rows < 4) a.rri(kVblendpd, 10, 10, 0, kLanesBeyondRows[rows]);
    a.load(11, r15, kValues);
    a.load(12, rax, kAdjoints);
    a.load(13, r15, kAdjoints);
    for (int d = 4; d >= 1; --d) {
        a.rotate(11, kRotateUp);
        a.fma(12, d, 11);
        a.rotate(13, kRotateUp);
        a.fma(13, d, 10);
    }
    if (rows < 4) {
        // vblendpd ymm12, ymm12, [rax + rsi]: the lanes beyond rows as they were read.
        vexRM(a.s, kVblendpd, 12, 12, Mem{rax, kAdjoints});
        a.s.u8(kLanesBeyondRows[rows]);
    }
    a.store(12, rax, kAdjoints);
    a.store(13, r15, kAdjoints);
    addImm(a.s, rax, 32);
    addImm(a.s, r10, 8);
    a.dec(rcx);
    a.jneTo(column);
    addImm(a.s, r9, 128);
    a.dec(r12);
    a.jneTo(group);
}

template <bool Forward, bool Avx512, bool Adjoint>
inline void matVecProduct(uint8_t*& cursor, int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t n,
                          int64_t rows) {
    if (Avx512 || !matVecOperandsOk(a0, a1, a2, a3, n, rows)) return;
    MatVecAsm a;
    if constexpr (Adjoint) matVecAdjoint(a, a0, a1, a2, a3, n, int(rows));
    else matVecForward(a, a0, a1, a2, a3, n, int(rows));
    a.s.template commit<Forward>(cursor);
}

}  // namespace detail

// result rows = M · v over every group (see the top of this file).
template <bool Forward, bool Avx512>
struct ScalarMatAvxVecProd {
    static void code(uint8_t*& cursor, int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t n, int64_t rows) {
        detail::matVecProduct<Forward, Avx512, false>(cursor, a0, a1, a2, a3, n, rows);
    }
};

// adj v_k += Mᵀ·adj r lane by lane; adj M[r][k] += Σ over lanes of adj r · v_k.
template <bool Forward, bool Avx512>
struct OpScalarMatAvxVecProdAdj {
    static void code(uint8_t*& cursor, int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t n, int64_t rows) {
        detail::matVecProduct<Forward, Avx512, true>(cursor, a0, a1, a2, a3, n, rows);
    }
};

}  // namespace qivo::emit
