// Byte-level x86-64 encoding shared by every emitter family.
//
// An emitter builds one instruction sequence into a small `Seq` buffer and commits it
// to the code cursor only when every operand was in range, so an out-of-range operand
// writes nothing by construction. Forward writers store upward from the cursor; the
// adjoint writer fills its block from the end downward, placing the same bytes so that
// they end at the old cursor. The order of bytes inside one sequence never changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace qivo::emit {

// General-purpose registers by their hardware number.
enum Gp : uint8_t { rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15 };

// Roles of the general-purpose registers in generated code.
inline constexpr Gp kValues = rdi;     // values work array
inline constexpr Gp kAdjoints = rsi;   // adjoint array
inline constexpr Gp kConstants = rdx;  // constant memory
inline constexpr Gp kStack = rbx;      // stack area of values kept for the adjoint pass
inline constexpr Gp kArrayInputs = r11;
inline constexpr Gp kLoopIndex = r14;
inline constexpr Gp kLoopIndex2 = r13;
inline constexpr Gp kIndexProduct = r15;
inline constexpr Gp kIndexProduct2 = r12;

// Vector register 2: the temporary that single-operation sequences clobber. The register
// allocators never hand out 0 to 2, so no operand names it.
inline constexpr int kTmp = 2;

// Per-width constants: VEX/ymm with 4 lanes, EVEX/zmm with 8.
template <bool Avx512>
struct Width {
    static constexpr int64_t maxReg = Avx512 ? 31 : 15;
    static constexpr int64_t slotSize = Avx512 ? 64 : 32;
    static constexpr int lanes = Avx512 ? 8 : 4;
};

// Every slot or entry operand at or above this bound writes nothing.
inline constexpr int64_t kOperandLimit = int64_t(1) << 56;
// Every index stride at or above this bound writes nothing.
inline constexpr int64_t kStrideLimit = int64_t(1) << 24;
// A byte displacement must stay below this to be written as disp32.
inline constexpr int64_t kDisp32Limit = int64_t(1) << 31;

inline constexpr bool fitsInt8(int64_t v) { return v >= -128 && v <= 127; }
inline constexpr bool fitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Opcode maps of VEX m-mmmm / EVEX mm.
enum class Map : uint8_t { M0F = 1, M0F38 = 2, M0F3A = 3 };
// Implied legacy prefixes of VEX/EVEX pp.
enum class PP : uint8_t { None = 0, P66 = 1, PF3 = 2, PF2 = 3 };

// One row of an encoding table: the VEX.256 and EVEX.512 forms of one instruction.
// vexW / evexW are the W bits of the two forms (0 for WIG under VEX).
struct VecOp {
    Map map;
    PP pp;
    uint8_t vexW;
    uint8_t evexW;
    uint8_t opcode;
};

// A memory operand [base + index*scale + disp]. `vsibIndex` marks a vector index
// register (gathers), whose bit 4 travels in EVEX V'.
struct Mem {
    int base;
    int index = -1;
    int scale = 1;
    int64_t disp = 0;
    bool vsibIndex = false;
};

// Buffer of one sequence. Cap bounds the longest sequence of a family.
template <std::size_t Cap = 128>
struct Seq {
    uint8_t b[Cap];
    std::size_t n = 0;

    void u8(uint8_t v) { b[n++] = v; }
    void bytes(std::initializer_list<uint8_t> v) {
        for (uint8_t x : v) b[n++] = x;
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b[n++] = uint8_t(v >> (8 * i));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) b[n++] = uint8_t(v >> (8 * i));
    }
    template <std::size_t C>
    void append(const Seq<C>& o) {
        std::memcpy(b + n, o.b, o.n);
        n += o.n;
    }

    // Stores the sequence at the cursor in the writer's direction and moves the cursor.
    // Byte by byte: the bytes were just stored one at a time, and a wider load of them
    // (as memcpy makes) could not take them from the pending stores and would wait until
    // they reach the cache.
    template <bool Forward>
    void commit(uint8_t*& cursor) const {
        uint8_t* const d = Forward ? cursor : cursor - n + 1;
        const std::size_t count = n;
        for (std::size_t i = 0; i < count; ++i) d[i] = b[i];
        if constexpr (Forward) cursor += count;
        else cursor -= count;
    }
    // The same for a sequence built earlier, whose bytes are in memory by now.
    template <bool Forward>
    void place(uint8_t*& cursor) const {
        std::memcpy(Forward ? cursor : cursor - n + 1, b, n);
        if constexpr (Forward) cursor += n;
        else cursor -= n;
    }
};

// ---------------------------------------------------------------------------------------
// ModRM / SIB / displacement
// ---------------------------------------------------------------------------------------

// Writes ModRM (+SIB) (+disp) for a memory operand. `n` is the EVEX disp8 scale
// (1 for VEX and general-purpose instructions). The shortest displacement is chosen.
template <std::size_t C>
inline void modrmMem(Seq<C>& s, int reg, const Mem& m, int n = 1) {
    const bool needSib = m.index >= 0 || (m.base & 7) == rsp;
    int64_t d8 = 0;
    uint8_t mod;
    if (m.disp == 0 && (m.base & 7) != rbp) {
        mod = 0;
    } else if (m.disp % n == 0 && fitsInt8(d8 = m.disp / n)) {
        mod = 1;
    } else {
        mod = 2;
    }
    const uint8_t rm = needSib ? 4 : uint8_t(m.base & 7);
    s.u8(uint8_t(mod << 6 | (reg & 7) << 3 | rm));  // [mod|reg|rm]
    if (needSib) {
        const uint8_t ss = m.scale == 8 ? 3 : m.scale == 4 ? 2 : m.scale == 2 ? 1 : 0;
        const uint8_t idx = m.index >= 0 ? uint8_t(m.index & 7) : 4;  // 100 = no index
        s.u8(uint8_t(ss << 6 | idx << 3 | (m.base & 7)));               // [ss|index|base]
    }
    if (mod == 1) s.u8(uint8_t(int8_t(d8)));
    if (mod == 2) s.u32(uint32_t(int32_t(m.disp)));
}

template <std::size_t C>
inline void modrmReg(Seq<C>& s, int reg, int rm) {
    s.u8(uint8_t(0xC0 | (reg & 7) << 3 | (rm & 7)));
}

// ---------------------------------------------------------------------------------------
// VEX (AVX2, 256-bit)
// ---------------------------------------------------------------------------------------

// Whether an instruction takes the two-byte VEX prefix: map 0F, W 0, and neither X nor B
// (the extension bits, 0 or 1) needed.
constexpr bool vexTwoByte(const VecOp& op, uint64_t x, uint64_t b) {
    return op.map == Map::M0F && op.vexW == 0 && !x && !b;
}

// The VEX prefix as one integer, lowest byte first: C5 [R vvvv L pp] when `twoByte`, else
// C4 [R X B mmmmm] [W vvvv L pp]. Bits R, X, B and vvvv are stored inverted: they are set
// in the constant part and flipped by the register bits. x and b are the extension bits
// (0 or 1).
[[gnu::always_inline]] constexpr uint64_t vexPrefixBits(const VecOp& op, bool twoByte, uint64_t reg, uint64_t vvvv,
                                                        uint64_t x, uint64_t b, uint64_t l = 1) {
    const uint64_t tail = 15 << 3 | l << 2 | uint64_t(op.pp);         // [vvvv|L|pp]
    const uint64_t r = (reg & 8) << 4, v = (vvvv & 15) << 3;          // R and vvvv at their places
    if (twoByte) return (0xC5 | (1 << 7 | tail) << 8) ^ (r | v) << 8;
    const uint64_t b1 = 7 << 5 | uint64_t(op.map);                    // [R|X|B|mmmmm]
    return (0xC4 | b1 << 8 | (uint64_t(op.vexW) << 7 | tail) << 16) ^ (r | x << 6 | b << 5) << 8 ^ v << 16;
}

template <std::size_t C>
inline void vexPrefix(Seq<C>& s, const VecOp& op, int reg, int vvvv, int x, int b, int l = 1) {
    const uint64_t X = (x >> 3) & 1, B = (b >> 3) & 1;
    const bool twoByte = vexTwoByte(op, X, B);
    const uint64_t v = vexPrefixBits(op, twoByte, uint64_t(reg), uint64_t(vvvv), X, B, uint64_t(l));
    s.u8(uint8_t(v));
    s.u8(uint8_t(v >> 8));
    if (!twoByte) s.u8(uint8_t(v >> 16));
}

// vop reg, vvvv, rm (register form). vvvv = 0 when the instruction has no NDS operand.
template <std::size_t C>
inline void vexRR(Seq<C>& s, const VecOp& op, int reg, int vvvv, int rm, int l = 1) {
    vexPrefix(s, op, reg, vvvv, 0, rm, l);
    s.u8(op.opcode);
    modrmReg(s, reg, rm);
}

template <std::size_t C>
inline void vexRM(Seq<C>& s, const VecOp& op, int reg, int vvvv, const Mem& m, int l = 1) {
    vexPrefix(s, op, reg, vvvv, m.index >= 0 ? m.index : 0, m.base, l);
    s.u8(op.opcode);
    modrmMem(s, reg, m);
}

// ---------------------------------------------------------------------------------------
// EVEX (AVX-512, 512-bit)
// ---------------------------------------------------------------------------------------

// Fields of P2 beyond the register bits.
struct EvexExtra {
    uint8_t aaa = 0;  // write mask k0..k7
    uint8_t b = 0;    // broadcast (memory) or embedded rounding (register)
    uint8_t ll = 2;   // vector length: 10 = 512 bits (11 with b on registers: {rz-sae})
    uint8_t z = 0;    // zeroing instead of merging
};

// The EVEX prefix as one integer, lowest byte first: 62 [R X B R' 0 0 mm] [W vvvv 1 pp]
// [z L'L b V' aaa]; register bits stored inverted, set in the constant part and flipped by
// the register bits; x, b and vPrime are the extension bits (0 or 1).
[[gnu::always_inline]] constexpr uint64_t evexPrefixBits(const VecOp& op, uint64_t reg, uint64_t vvvv, uint64_t x,
                                                         uint64_t b, uint64_t vPrime, const EvexExtra& e = {}) {
    const uint64_t p0 = 0xF0 | uint64_t(op.map);
    const uint64_t p1 = uint64_t(op.evexW) << 7 | 15 << 3 | 1 << 2 | uint64_t(op.pp);
    const uint64_t p2 =
        uint64_t(e.z) << 7 | uint64_t(e.ll & 3) << 5 | uint64_t(e.b & 1) << 4 | 1 << 3 | uint64_t(e.aaa & 7);
    const uint64_t flip0 = (reg & 8) << 4 | x << 6 | b << 5 | (reg & 16);  // R X B R'
    return (0x62 | p0 << 8 | p1 << 16 | p2 << 24) ^ (flip0 << 8 | (vvvv & 15) << 19 | vPrime << 27);
}

template <std::size_t C>
inline void evexPrefix(Seq<C>& s, const VecOp& op, int reg, int vvvv, int xBits, int bBits,
                       int vPrime, const EvexExtra& e) {
    const uint64_t v = evexPrefixBits(op, uint64_t(reg), uint64_t(vvvv), uint64_t(xBits & 1), uint64_t(bBits & 1),
                                      uint64_t(vPrime & 1), e);
    s.u32(uint32_t(v));
}

// Register form: rm bit 3 -> B, bit 4 -> X.
template <std::size_t C>
inline void evexRR(Seq<C>& s, const VecOp& op, int reg, int vvvv, int rm, EvexExtra e = {}) {
    evexPrefix(s, op, reg, vvvv, (rm >> 4) & 1, (rm >> 3) & 1, (vvvv >> 4) & 1, e);
    s.u8(op.opcode);
    modrmReg(s, reg, rm);
}

// Memory form: base bit 3 -> B, index bit 3 -> X; a vector index gives bit 4 to V'.
// `n` is the disp8 compression factor (64 for full vectors, 8 for 8-byte operands).
template <std::size_t C>
inline void evexRM(Seq<C>& s, const VecOp& op, int reg, int vvvv, const Mem& m, int n,
                   EvexExtra e = {}) {
    const int idx = m.index >= 0 ? m.index : 0;
    const int vPrime = m.vsibIndex ? (idx >> 4) & 1 : (vvvv >> 4) & 1;
    evexPrefix(s, op, reg, vvvv, (idx >> 3) & 1, (m.base >> 3) & 1, vPrime, e);
    s.u8(op.opcode);
    modrmMem(s, reg, m, n);
}

// Width-dispatched vector instruction: VEX for AVX2, EVEX for AVX-512.
template <bool Avx512, std::size_t C>
inline void vecRR(Seq<C>& s, const VecOp& op, int reg, int vvvv, int rm) {
    if constexpr (Avx512) evexRR(s, op, reg, vvvv, rm);
    else vexRR(s, op, reg, vvvv, rm);
}

// `n512` is the EVEX disp8 factor of the memory operand (ignored for VEX).
template <bool Avx512, std::size_t C>
inline void vecRM(Seq<C>& s, const VecOp& op, int reg, int vvvv, const Mem& m, int n512 = 64) {
    if constexpr (Avx512) evexRM(s, op, reg, vvvv, m, n512);
    else vexRM(s, op, reg, vvvv, m);
}

// ---------------------------------------------------------------------------------------
// General-purpose instructions
// ---------------------------------------------------------------------------------------

// REX [0100 W R X B], omitted when all four bits are clear.
template <std::size_t C>
inline void rex(Seq<C>& s, int w, int reg, int index, int base) {
    const uint8_t v = uint8_t(w << 3 | ((reg >> 3) & 1) << 2 | ((index >> 3) & 1) << 1 | ((base >> 3) & 1));
    if (v) s.u8(uint8_t(0x40 | v));
}

// opcode r/m64-register form with REX.W: e.g. mov rbx, rcx is 48 89 CB (opcode 89, reg rcx, rm rbx).
template <std::size_t C>
inline void gpRR(Seq<C>& s, uint8_t opcode, int reg, int rm) {
    rex(s, 1, reg, 0, rm);
    s.u8(opcode);
    modrmReg(s, reg, rm);
}

template <std::size_t C>
inline void gpRM(Seq<C>& s, uint8_t opcode, int reg, const Mem& m) {
    rex(s, 1, reg, m.index >= 0 ? m.index : 0, m.base);
    s.u8(opcode);
    modrmMem(s, reg, m);
}

template <std::size_t C>
inline void push(Seq<C>& s, Gp r) {
    rex(s, 0, 0, 0, r);
    s.u8(uint8_t(0x50 | (r & 7)));
}

template <std::size_t C>
inline void pop(Seq<C>& s, Gp r) {
    rex(s, 0, 0, 0, r);
    s.u8(uint8_t(0x58 | (r & 7)));
}

// call r: [REX.B] FF /2
template <std::size_t C>
inline void callReg(Seq<C>& s, Gp r) {
    rex(s, 0, 0, 0, r);
    s.u8(0xFF);
    modrmReg(s, 2, r);
}

// movabs r, imm64: REX.W B8+r io
template <std::size_t C>
inline void movabs(Seq<C>& s, Gp r, uint64_t imm) {
    rex(s, 1, 0, 0, r);
    s.u8(uint8_t(0xB8 | (r & 7)));
    s.u64(imm);
}

// mov r, imm32 sign-extended: REX.W C7 /0 id
template <std::size_t C>
inline void movImm32(Seq<C>& s, Gp r, int32_t imm) {
    rex(s, 1, 0, 0, r);
    s.u8(0xC7);
    modrmReg(s, 0, r);
    s.u32(uint32_t(imm));
}

// Group-1 arithmetic with an immediate (add /0, and /4, sub /5): 83 ib when it fits, else 81 id.
template <std::size_t C>
inline void aluImm(Seq<C>& s, int ext, Gp r, int32_t imm) {
    rex(s, 1, 0, 0, r);
    if (fitsInt8(imm)) {
        s.u8(0x83);
        modrmReg(s, ext, r);
        s.u8(uint8_t(int8_t(imm)));
    } else {
        s.u8(0x81);
        modrmReg(s, ext, r);
        s.u32(uint32_t(imm));
    }
}
template <std::size_t C>
inline void addImm(Seq<C>& s, Gp r, int32_t imm) { aluImm(s, 0, r, imm); }
template <std::size_t C>
inline void subImm(Seq<C>& s, Gp r, int32_t imm) { aluImm(s, 5, r, imm); }
template <std::size_t C>
inline void andImm(Seq<C>& s, Gp r, int32_t imm) { aluImm(s, 4, r, imm); }

// imul dst, src, imm: REX.W 6B /r ib or REX.W 69 /r id.
template <std::size_t C>
inline void imulImm(Seq<C>& s, Gp dst, Gp src, int32_t imm) {
    rex(s, 1, dst, 0, src);
    if (fitsInt8(imm)) {
        s.u8(0x6B);
        modrmReg(s, dst, src);
        s.u8(uint8_t(int8_t(imm)));
    } else {
        s.u8(0x69);
        modrmReg(s, dst, src);
        s.u32(uint32_t(imm));
    }
}

// ---------------------------------------------------------------------------------------
// Slot and entry addressing (displacement classes)
// ---------------------------------------------------------------------------------------

// Addresses byte offset `off` from `base`: a displacement while it stays below 2^31, else
// the absolute form movabs rax, off followed by [rax + base]. Returns false when the
// operand is out of range (nothing useful was written to `s` then; callers drop `s`).
template <std::size_t C>
inline bool offsetMem(Seq<C>& s, int base, int64_t operand, int64_t scale, Mem& out,
                      bool allowAbsolute = true) {
    // Callers never pass negative slots; a displacement below the signed 32-bit range is
    // refused before the product could overflow.
    if (operand >= kOperandLimit || operand < INT32_MIN / scale) return false;
    const int64_t off = operand * scale;
    if (off < kDisp32Limit) {
        out = Mem{base, -1, 1, off};
        return true;
    }
    if (!allowAbsolute) return false;
    movabs(s, rax, uint64_t(off));
    out = Mem{rax, base, 1, 0};
    return true;
}

// Vector slot s of an array at `base`: byte offset s times the slot size.
template <bool Avx512, std::size_t C>
inline bool slotMem(Seq<C>& s, int base, int64_t slot, Mem& out, bool allowAbsolute = true) {
    return offsetMem(s, base, slot, Width<Avx512>::slotSize, out, allowAbsolute);
}

// 8-byte entry j of an array at `base`: byte offset 8j.
template <std::size_t C>
inline bool entryMem(Seq<C>& s, int base, int64_t entry, Mem& out, bool allowAbsolute = true) {
    return offsetMem(s, base, entry, 8, out, allowAbsolute);
}

// ---------------------------------------------------------------------------------------
// Addressing through the loop index register (index forms)
// ---------------------------------------------------------------------------------------
// Element `stride × r14 + offset` of an array of `elemBytes`-byte elements at `base`:
// r15 = (stride × elemBytes/8) × r14, then [base + r15*8 + elemBytes × offset]. An offset
// whose byte displacement leaves the signed 32-bit range (its magnitude reaching 2^31)
// goes into r15 through rax instead, counted in 8-byte units like r15 itself. The bytes
// of the access then depend only on stride and offset, never on the loop value.

// Strides of index forms, and the loop values and steps written to r14/r13, lie in
// [-2^24, 2^24): they travel as 32-bit immediates, multiplied by at most 8.
inline constexpr bool indexStrideOk(int64_t v) { return v >= -kStrideLimit && v < kStrideLimit; }
// Offsets of index forms lie in [-2^56, 2^56).
inline constexpr bool indexOffsetOk(int64_t v) { return v >= -kOperandLimit && v < kOperandLimit; }

// imul dst, src, stride × elemBytes/8 (imm8 while the product fits a signed byte).
// The caller has checked indexStrideOk(stride).
template <std::size_t C>
inline void indexProduct(Seq<C>& s, Gp dst, Gp src, int64_t stride, int64_t elemBytes) {
    imulImm(s, dst, src, int32_t(stride * (elemBytes / 8)));
}

// The memory operand of element `offset` once r15 holds the product; writes
// mov rax, v / movabs rax, v and add r15, rax first when the displacement does not fit.
// The caller has checked indexOffsetOk(offset). The ModRM encoder then picks no
// displacement for 0 and the one-byte form where it reaches.
template <std::size_t C>
inline Mem indexOffsetMem(Seq<C>& s, Gp base, int64_t offset, int64_t elemBytes) {
    const int64_t disp = offset * elemBytes;
    if (disp > INT32_MIN && disp <= INT32_MAX) return Mem{base, kIndexProduct, 8, disp};
    const int64_t units = offset * (elemBytes / 8);
    if (fitsInt32(units)) movImm32(s, rax, int32_t(units));
    else movabs(s, rax, uint64_t(units));
    gpRR(s, 0x01, rax, kIndexProduct);  // add r15, rax
    return Mem{base, kIndexProduct, 8, 0};
}

// Register numbers outside 0..maxReg have no encoding.
template <bool Avx512>
inline constexpr bool regOk(int64_t r) {
    return r >= 0 && r <= Width<Avx512>::maxReg;
}

template <bool Avx512, class... R>
inline constexpr bool regsOk(R... r) {
    return (regOk<Avx512>(r) && ...);
}

// Stores the N bytes of one emission, the first eight in `lo` (lowest byte first) and
// the rest in `hi`, at the cursor in the writer's direction, and moves the cursor. The
// bytes come straight from registers: no buffer is written and read back.
template <bool Forward, std::size_t N>
[[gnu::always_inline]] inline void put(uint8_t*& cursor, uint64_t lo, uint64_t hi = 0) {
    static_assert(N >= 1 && N <= 16);
    // The cursor moves from the value read before the stores, which may alias it.
    uint8_t* const c = cursor;
    uint8_t* const d = Forward ? c : c - N + 1;
    if constexpr (N <= 8) {
        std::memcpy(d, &lo, N);
    } else {
        std::memcpy(d, &lo, 8);
        std::memcpy(d + 8, &hi, N - 8);
    }
    cursor = Forward ? c + N : c - N;
}

// Prefix, opcode and ModRM of `Op reg, [Base + disp32]` without NDS register or index,
// lowest byte first, for every register: a table per row and base, so that an emission
// reads its head instead of assembling the register bits. ModRM.mod is 10, the class of
// all but the first few slots.
template <bool Avx512, VecOp Op, Gp Base>
struct DispHead {
    static_assert((Base & 7) != rsp && (Base & 7) != rbp, "such a base needs a SIB byte or a displacement");
    static constexpr uint64_t B = (Base >> 3) & 1;
    static constexpr bool vex2 = vexTwoByte(Op, 0, B);
    static constexpr std::size_t size = Avx512 ? 6 : vex2 ? 4 : 5;
    static constexpr int modrmShift = 8 * (size - 1);
    static constexpr std::array<uint64_t, Width<Avx512>::maxReg + 1> bits = [] {
        std::array<uint64_t, Width<Avx512>::maxReg + 1> t{};
        for (uint64_t reg = 0; reg < t.size(); ++reg) {
            t[reg] = (Avx512 ? evexPrefixBits(Op, reg, 0, 0, B, 0) : vexPrefixBits(Op, vex2, reg, 0, 0, B)) |
                     uint64_t(Op.opcode) << (modrmShift - 8) | (2 << 6 | (reg & 7) << 3 | (Base & 7)) << modrmShift;
        }
        return t;
    }();
};

// Head v (`head` bytes) and the four-byte displacement disp of one instruction.
template <bool Forward, std::size_t head>
[[gnu::always_inline]] inline void putDisp32(uint8_t*& cursor, uint64_t v, int64_t disp) {
    const uint64_t d32 = uint32_t(int32_t(disp));
    if constexpr (head + 4 <= 8) put<Forward, head + 4>(cursor, v | d32 << 8 * head);
    else put<Forward, head + 4>(cursor, v | d32 << 8 * head, d32 >> (64 - 8 * head));
}

// `Op reg, [Base + Scale * index]` without NDS register or index register, for a
// displacement in the signed 32-bit range and a register in range: the bytes of vecRM
// (N512 the EVEX disp8 factor), built in one integer per displacement class so that the
// emission is a few stores. The classes are told apart by the index itself.
template <bool Forward, bool Avx512, VecOp Op, Gp Base, int64_t Scale, int N512>
[[gnu::always_inline]] inline void vecRMDisp(uint8_t*& cursor, int reg, int64_t index) {
    using H = DispHead<Avx512, Op, Base>;
    constexpr std::size_t head = H::size;
    constexpr int modrmShift = H::modrmShift;
    // Units of disp8 per index step: a displacement always divides by the disp8 factor.
    constexpr int64_t unit = Scale / (Avx512 ? N512 : 1);
    static_assert(unit > 0 && unit * (Avx512 ? N512 : 1) == Scale && 128 % unit == 0);
    const uint64_t v = H::bits[std::size_t(reg)];
    // The four-byte class first: beyond the first few slots it is the common one. The
    // others turn ModRM.mod from 10 into 00 or 01.
    if (index < -128 / unit || index > 127 / unit) {
        putDisp32<Forward, head>(cursor, v, index * Scale);
    } else if (index == 0) {
        put<Forward, head>(cursor, v ^ uint64_t(2) << (modrmShift + 6));
    } else {
        const uint64_t d8 = uint8_t(index * unit);
        put<Forward, head + 1>(cursor, (v ^ uint64_t(3) << (modrmShift + 6)) | d8 << 8 * head);
    }
}

// The common case of vecRMDisp, small enough to be written where it is called: a register
// in range and an index from the first of the four-byte class up to the end of the signed
// 32-bit range, told apart by one comparison. Any other operand writes nothing and gives
// false; the caller then takes its general form.
template <bool Forward, bool Avx512, VecOp Op, Gp Base, int64_t Scale, int N512>
[[gnu::always_inline]] inline bool vecRMDisp32(uint8_t*& cursor, int64_t reg, int64_t index) {
    using H = DispHead<Avx512, Op, Base>;
    constexpr int64_t first = 127 / (Scale / (Avx512 ? N512 : 1)) + 1;
    constexpr int64_t end = kDisp32Limit / Scale;
    if (!regOk<Avx512>(reg) || uint64_t(index) - uint64_t(first) >= uint64_t(end - first)) return false;
    putDisp32<Forward, H::size>(cursor, H::bits[std::size_t(reg)], index * Scale);
    return true;
}

// One register-form vector instruction `Op reg, vvvv, rm` as its bytes, lowest first, and
// their count; `e` holds the EVEX fields beyond the registers (AVX-512 only). With a
// constant row the prefix choice folds away.
struct Insn {
    uint64_t bytes;
    std::size_t n;
};

// The VEX register form `Op reg, 0, 0` for every reg (its bits 0 to 3, which are all
// that VEX encodes), lowest byte first, in the two-byte and the three-byte prefix: a
// table per row, so that an emission reads the bits of reg instead of assembling them;
// vvvv and rm are added by flipping and setting their bits.
template <VecOp Op>
struct VexRRHead {
    static constexpr uint64_t opcodeModrm(uint64_t reg) { return uint64_t(Op.opcode) | (0xC0 | (reg & 7) << 3) << 8; }
    static constexpr std::array<uint64_t, 16> two = [] {
        std::array<uint64_t, 16> t{};
        for (uint64_t reg = 0; reg < 16; ++reg) t[reg] = vexPrefixBits(Op, true, reg, 0, 0, 0) | opcodeModrm(reg) << 16;
        return t;
    }();
    static constexpr std::array<uint64_t, 16> three = [] {
        std::array<uint64_t, 16> t{};
        for (uint64_t reg = 0; reg < 16; ++reg) t[reg] = vexPrefixBits(Op, false, reg, 0, 0, 0) | opcodeModrm(reg) << 24;
        return t;
    }();
};

// The bits each register operand of the EVEX register form flips in the prefix and ModRM,
// one table per operand place shared by every row: an emission reads three words instead
// of assembling some twenty fields. The places' bits are disjoint, and disjoint from the
// zero ModRM fields of the constant part, so that they combine by xor.
template <class F>
constexpr std::array<uint64_t, 32> evexFlipTable(F flips) {
    std::array<uint64_t, 32> t{};
    for (uint64_t r = 0; r < 32; ++r) t[r] = flips(r);
    return t;
}
struct EvexRRFlips {
    // R and R' in P0, reg in ModRM.
    static constexpr std::array<uint64_t, 32> reg =
        evexFlipTable([](uint64_t r) { return ((r & 8) << 4 | (r & 16)) << 8 | (r & 7) << 43; });
    // vvvv in P1, V' in P2.
    static constexpr std::array<uint64_t, 32> vvvv =
        evexFlipTable([](uint64_t r) { return (r & 15) << 19 | (r >> 4 & 1) << 27; });
    // X and B in P0, rm in ModRM.
    static constexpr std::array<uint64_t, 32> rm =
        evexFlipTable([](uint64_t r) { return ((r >> 4 & 1) << 6 | (r >> 3 & 1) << 5) << 8 | (r & 7) << 40; });
};

template <bool Avx512, VecOp Op>
[[gnu::always_inline]] inline Insn rrInsn(uint64_t reg, uint64_t vvvv, uint64_t rm, const EvexExtra& e = {}) {
    if constexpr (Avx512) {
        const uint64_t head = evexPrefixBits(Op, 0, 0, 0, 0, 0, e) | (uint64_t(Op.opcode) | 0xC0 << 8) << 32;
        return {head ^ EvexRRFlips::reg[reg & 31] ^ EvexRRFlips::vvvv[vvvv & 31] ^ EvexRRFlips::rm[rm & 31], 6};
    } else {
        // vvvv inverted in the byte after C5 or in the third byte; rm in ModRM, its bit 3
        // as the inverted B.
        const uint64_t v = vvvv & 15, b = (rm >> 3) & 1;
        const uint64_t three = (VexRRHead<Op>::three[reg & 15] ^ v << 19 ^ b << 13) | (rm & 7) << 32;
        if constexpr (vexTwoByte(Op, 0, 0)) {
            // Which form rm's bank asks for is as good as random in recorded code: both
            // are built and one is selected by a mask, as a mispredicted branch costs more.
            const uint64_t two = (VexRRHead<Op>::two[reg & 15] ^ v << 11) | (rm & 7) << 24;
            const uint64_t useThree = 0 - b;
            return {(three & useThree) | (two & ~useThree), 4 + b};
        } else {
            return {three, 5};
        }
    }
}
// The same followed by an immediate byte.
template <bool Avx512, VecOp Op>
[[gnu::always_inline]] inline Insn rrInsnImm(uint64_t reg, uint64_t vvvv, uint64_t rm, uint8_t imm) {
    const Insn i = rrInsn<Avx512, Op>(reg, vvvv, rm);
    return {i.bytes | uint64_t(imm) << 8 * i.n, i.n + 1};
}

// Stores the instructions of one emission in run order at the cursor in the writer's
// direction and moves the cursor. Each goes out as two four-byte stores, which overlap
// unless it has eight bytes, so that no byte beside the emission is touched.
template <bool Forward, class... I>
[[gnu::always_inline]] inline void putInsns(uint8_t*& cursor, const I&... insns) {
    const std::size_t total = (insns.n + ...);
    uint8_t* const c = cursor;
    uint8_t* d = Forward ? c : c - total + 1;
    const auto store = [&d](const Insn& i) {
        const uint32_t head = uint32_t(i.bytes), last = uint32_t(i.bytes >> 8 * (i.n - 4));
        std::memcpy(d, &head, 4);
        std::memcpy(d + i.n - 4, &last, 4);
        d += i.n;
    };
    (store(insns), ...);
    cursor = Forward ? c + total : c - total;
}

// One register-form vector instruction `Op reg, vvvv, rm` as a whole emission: nothing is
// written unless all three registers are in range. vvvv = 0 when there is no NDS operand.
// One function per row, its bytes stored straight from registers.
template <bool Forward, bool Avx512, VecOp Op>
[[gnu::flatten]] inline void singleRR(uint8_t*& cursor, int64_t reg, int64_t vvvv, int64_t rm) {
    if (!regsOk<Avx512>(reg, vvvv, rm)) return;
    // Stored by length without a branch, for the reason rrInsn selects without one.
    putInsns<Forward>(cursor, rrInsn<Avx512, Op>(uint64_t(reg), uint64_t(vvvv), uint64_t(rm)));
}

}  // namespace qivo::emit
