// Vector-function call sequences: golden bytes in both directions, lengths and the
// range rule, decoding over operand classes, and execution: the callee sees an aligned
// stack and its arguments, the caller gets its registers back and the result in `out`.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>

#include "core/emitters/value_moves.h"
#include "core/emitters/vector_calls.h"
#include "qivo.h"
#include "support/bytes.h"
#include "support/call_thunk.h"
#include "support/cpu.h"
#include "support/disasm.h"
#include "support/kernel.h"
#include "support/reference.h"

using namespace qivo::emit;
using namespace qivo::test;

namespace {

// The frame around the argument moves, address load, call and result move.
const std::string kOpen =
    "57 56 52 53 41 51 41 53 41 54 41 55 41 56 41 57 "  // push rdi .. r15
    "49 89 E7 49 81 E7 FF 00 00 00 49 81 EF 00 01 00 00 4C 01 FC "
    "41 57 41 57 48 83 EC 30 ";
const std::string kCall = " FF D0 ";
const std::string kClose =
    " 48 83 C4 30 41 5F 41 5F 4C 29 FC "
    "41 5F 41 5E 41 5D 41 5C 41 5B 41 59 5B 5A 5E 5F";

// Builds one expected sequence as hex text: the shared opening, the argument moves, the address
// load, the call, the result move and the shared closing.
std::string seq(const std::string& moves, const std::string& load, const std::string& result) {
    return kOpen + moves + " " + load + kCall + result + kClose;
}

// One golden case: a label for failures, an emitter thunk, and the expected hex text.
struct Golden {
    const char* what;
    std::function<Bytes()> emit;
    std::string bytes;  // empty: writes nothing
};

// Both macros stringify the width flag and operands into the label and forward the same operands
// to emitBoth; A5 selects the AVX-512 form.
#define UNARY(A5, expect, ...) \
    Golden{"UnaryDFunc<" #A5 ">(" #__VA_ARGS__ ")", [] { return emitBoth<UnaryDFunc, A5>(__VA_ARGS__); }, expect}
#define BINARY(A5, expect, ...) \
    Golden{"BinaryDFunc<" #A5 ">(" #__VA_ARGS__ ")", [] { return emitBoth<BinaryDFunc, A5>(__VA_ARGS__); }, expect}

// k31 is the largest value that fits a signed 32-bit immediate and k32 the first that does not;
// the table shows the emitters refuse addresses at or above k56.
constexpr int64_t k31 = (int64_t(1) << 31) - 1;
constexpr int64_t k32 = int64_t(1) << 31;
constexpr int64_t k56 = int64_t(1) << 56;

const Golden kGolden[] = {
    // The template of the 4-lane unary form with x = 3, out = 5 (address bytes F0 F1 F2 73).
    UNARY(false, seq("C5 FD 10 C3", "48 C7 C0 F0 F1 F2 73", "C5 FD 10 E8"), 0x73F2F1F0, 3, 5),
    // Address classes: the largest imm32, the smallest movabs, the first refused.
    UNARY(false, seq("C5 FD 10 C3", "48 C7 C0 FF FF FF 7F", "C5 FD 10 E8"), k31, 3, 5),
    UNARY(false, seq("C5 FD 10 C3", "48 B8 00 00 00 80 00 00 00 00", "C5 FD 10 E8"), k32, 3, 5),
    UNARY(false, seq("C5 FD 10 C3", "48 B8 FF FF FF FF FF FF FF 00", "C5 FD 10 E8"), k56 - 1, 3, 5),
    UNARY(false, "", k56, 3, 5),
    UNARY(true, "", k56, 3, 5),
    // Bank 8-15 operands stay in ModRM.reg, so the two-byte prefix suffices.
    UNARY(false, seq("C5 7D 11 D8", "48 C7 C0 10 00 00 00", "C5 7D 10 E8"), 16, 11, 13),
    BINARY(false, seq("C5 FD 10 C3 C5 7D 11 E1", "48 C7 C0 10 00 00 00", "C5 FD 10 E8"), 16, 3, 12, 5),
    BINARY(false, seq("C5 7D 11 D8 C5 FD 10 CC", "48 B8 00 00 00 80 00 00 00 00", "C5 7D 10 E8"), k32, 11, 4, 13),
    // AVX-512: bits 3 and 4 of every register in P0.
    UNARY(true, seq("62 B1 FD 48 10 C3", "48 C7 C0 10 00 00 00", "62 E1 FD 48 10 E8"), 16, 19, 21),
    UNARY(true, seq("62 91 FD 48 10 C3", "48 B8 00 00 00 80 00 00 00 00", "62 61 FD 48 10 E8"), k32, 27, 29),
    UNARY(true, seq("62 F1 FD 48 10 C3", "48 C7 C0 F0 F1 F2 73", "62 F1 FD 48 10 E8"), 0x73F2F1F0, 3, 5),
    BINARY(true, seq("62 B1 FD 48 10 C3 62 91 FD 48 10 CC", "48 C7 C0 10 00 00 00", "62 61 FD 48 10 E8"), 16, 19,
           28, 29),
    // Out of range registers.
    UNARY(false, "", 16, 16, 5),
    UNARY(false, "", 16, 3, 16),
    BINARY(false, "", 16, 3, 16, 5),
    UNARY(true, "", 16, 32, 5),
    UNARY(true, "", 16, 3, 32),
    BINARY(true, "", 16, 3, 32, 5),
    BINARY(true, "", k56, 3, 4, 5),
};

}  // namespace

// Hex strings are compared rather than byte vectors, so a mismatch prints readable bytes, with the
// case label attached.
TEST(VectorCalls, GoldenBytesBothDirections) {
    for (const Golden& g : kGolden) EXPECT_EQ(toHex(g.emit()), toHex(hex(g.bytes))) << g.what;
}

TEST(VectorCalls, LengthsByAddressClassAndWidth) {
    // Operands span both register banks: lengths depend only on the address class.
    struct Row {
        int64_t fn;
        std::size_t unary2, binary2, unary5, binary5;
    };
    // Each row gives the byte count for unary and binary at both widths; addresses at or above k32
    // cost 3 more bytes (88 to 91). Every AVX-512 move is 2 bytes longer, so unary grows by 4 (two
    // moves) and binary by 6 (three).
    const Row rows[] = {{0, 88, 92, 92, 98}, {k31, 88, 92, 92, 98}, {k32, 91, 95, 95, 101}, {k56 - 1, 91, 95, 95, 101}};
    for (const Row& r : rows)
        for (int reg : {0, 7, 8, 15}) {
            EXPECT_EQ((emitBoth<UnaryDFunc, false>(r.fn, reg, 15 - reg).size()), r.unary2);
            EXPECT_EQ((emitBoth<BinaryDFunc, false>(r.fn, reg, 15 - reg, reg).size()), r.binary2);
            EXPECT_EQ((emitBoth<UnaryDFunc, true>(r.fn, reg + 16, reg).size()), r.unary5);
            EXPECT_EQ((emitBoth<BinaryDFunc, true>(r.fn, reg, reg + 16, 31 - reg).size()), r.binary5);
        }
}

namespace {

// Returns the register name objdump prints for the given width.
std::string regName(bool avx512, int64_t r) { return (avx512 ? "zmm" : "ymm") + std::to_string(r); }

// objdump's rendering of one call sequence.
std::vector<std::string> expectedText(bool avx512, int64_t fn, std::vector<int64_t> args, int64_t out) {
    std::vector<std::string> t;
    for (const char* r : {"rdi", "rsi", "rdx", "rbx", "r9", "r11", "r12", "r13", "r14", "r15"})
        t.push_back(std::string("push ") + r);
    for (const char* l : {"mov r15,rsp", "and r15,0xff", "sub r15,0x100", "add rsp,r15", "push r15", "push r15",
                          "sub rsp,0x30"})
        t.push_back(l);
    for (std::size_t i = 0; i < args.size(); ++i)
        t.push_back("vmovupd " + regName(avx512, int64_t(i)) + "," + regName(avx512, args[i]));
    char buf[64];
    std::snprintf(buf, sizeof buf, fn < k32 ? "mov rax,0x%llx" : "movabs rax,0x%llx", (unsigned long long)fn);
    t.push_back(buf);
    t.push_back("call rax");
    t.push_back("vmovupd " + regName(avx512, out) + "," + regName(avx512, 0));
    for (const char* l : {"add rsp,0x30", "pop r15", "pop r15", "sub rsp,r15"}) t.push_back(l);
    for (const char* r : {"r15", "r14", "r13", "r12", "r11", "r9", "rbx", "rdx", "rsi", "rdi"})
        t.push_back(std::string("pop ") + r);
    return t;
}

}  // namespace

TEST(VectorCalls, DecodeOverOperandClasses) {
    // The register list includes values just past each width's limit, 16 for AVX2 and 32 for
    // AVX-512, and the address list includes the refused k56.
    const int64_t regs[] = {0, 3, 7, 8, 12, 15, 16, 20, 27, 31, 32};
    const int64_t fns[] = {0, 0x1000, k31, k32, k56 - 1, k56};
    std::vector<Bytes> items;
    std::vector<std::vector<std::string>> expect;
    std::vector<std::string> what;
    // Any operand out of range, or an address at or above k56, must produce no bytes; every other
    // sequence is queued with its label and expected text.
    auto add = [&](bool avx512, Bytes b, int64_t fn, std::vector<int64_t> args, int64_t out) {
        const bool inRange = fn < k56 && out <= (avx512 ? 31 : 15) &&
                             std::all_of(args.begin(), args.end(), [&](int64_t a) { return a <= (avx512 ? 31 : 15); });
        if (!inRange) {
            EXPECT_TRUE(b.empty()) << "out-of-range operands wrote " << toHex(b);
            return;
        }
        std::string w = std::string(avx512 ? "AVX-512" : "AVX2") + " fn=" + std::to_string(fn);
        for (int64_t a : args) w += " " + std::to_string(a);
        what.push_back(w + " -> " + std::to_string(out));
        expect.push_back(expectedText(avx512, fn, args, out));
        items.push_back(std::move(b));
    };
    for (int64_t fn : fns)
        for (int64_t x : regs)
            for (int64_t out : regs) {
                add(false, emitBoth<UnaryDFunc, false>(fn, x, out), fn, {x}, out);
                add(true, emitBoth<UnaryDFunc, true>(fn, x, out), fn, {x}, out);
            }
    for (int64_t fn : {int64_t(0x1000), k32})
        for (int64_t x : regs)
            for (int64_t y : regs)
                for (int64_t out : {int64_t(0), int64_t(8), int64_t(15), int64_t(20), int64_t(31), int64_t(32)}) {
                    add(false, emitBoth<BinaryDFunc, false>(fn, x, y, out), fn, {x, y}, out);
                    add(true, emitBoth<BinaryDFunc, true>(fn, x, y, out), fn, {x, y}, out);
                }
    // All queued sequences are disassembled in one batch, and at most ten mismatches are reported
    // to keep the output readable.
    const auto got = disassembleMany(items);
    int failures = 0;
    for (std::size_t i = 0; i < items.size() && failures < 10; ++i)
        if (got[i] != expect[i]) {
            ++failures;
            std::string g, e;
            for (const auto& l : got[i]) g += l + "; ";
            for (const auto& l : expect[i]) e += l + "; ";
            ADD_FAILURE() << what[i] << "\n got: " << g << "\nwant: " << e;
        }
}

namespace {

// These overloads turn function pointers into the integer addresses the emitters take.
uint64_t address(void (*f)()) { return reinterpret_cast<uint64_t>(f); }
template <class F>
uint64_t address(F* f) {
    return reinterpret_cast<uint64_t>(f);
}

// A jump to `target` placed below 2^31, so that a call sequence can reach it through the
// short address load.
class LowTrampoline {
public:
    // Probes fixed hints from 0x10000000 upward in 16 MiB steps; MAP_FIXED_NOREPLACE fails rather
    // than replacing an existing mapping, and the loop stops at the first page it gets.
    explicit LowTrampoline(uint64_t target) {
        for (uint64_t hint = 0x10000000; hint < 0x7fff0000 && !mem_; hint += 0x01000000) {
            void* p = mmap(reinterpret_cast<void*>(hint), 4096, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p != MAP_FAILED) mem_ = p;
        }
        // If no hint succeeded, mem_ stays null and address() returns 0, which the caller asserts
        // against.
        if (!mem_) return;
        // The code is laid out with eight zero bytes, then the target is copied into them at
        // offset 2, and only then is the page made executable and read-only.
        const Bytes code = concat({hex("48 B8"), Bytes(8), hex("FF E0")});  // movabs rax, target; jmp rax
        std::memcpy(mem_, code.data(), code.size());
        std::memcpy(static_cast<uint8_t*>(mem_) + 2, &target, 8);
        mprotect(mem_, 4096, PROT_READ | PROT_EXEC);
    }
    ~LowTrampoline() {
        if (mem_) munmap(mem_, 4096);
    }
    uint64_t address() const { return reinterpret_cast<uint64_t>(mem_); }

private:
    void* mem_ = nullptr;
};

struct CallCase {
    // A negative y selects the unary form.
    int64_t x, y, out;  // y < 0: unary
};

// Runs one case through both address classes, the low trampoline (short load) and the probe itself
// (long load), each entered with rsp at both remainders mod 16.
template <bool Avx512>
void runCallSequences(const CallCase& c) {
    constexpr int L = Width<Avx512>::lanes;
    const bool binary = c.y >= 0;
    const uint64_t probe = Avx512 ? address(qivo_test_probe_avx512) : address(qivo_test_probe_avx2);
    LowTrampoline low(probe);
    ASSERT_NE(low.address(), 0u) << "no free page below 2^31";
    ASSERT_LT(low.address(), uint64_t(k32));
    ASSERT_GE(probe, uint64_t(k32)) << "the probe should need the long address load";

    for (uint64_t fn : {low.address(), probe})
        for (uint64_t remainder : {0u, 8u}) {
            SCOPED_TRACE(testing::Message() << "fn=" << std::hex << fn << std::dec << " entered with rsp mod 16 = "
                                            << remainder << " x=" << c.x << " y=" << c.y << " out=" << c.out);
            Bytes body = binary ? emitBoth<BinaryDFunc, Avx512>(fn, c.x, c.y, c.out)
                                : emitBoth<UnaryDFunc, Avx512>(fn, c.x, c.out);
            ASSERT_FALSE(body.empty());
            ExecBuffer code(concat({body, Bytes{0xC3}}));

            CallState st{};
            // Every general register gets a distinct value with the high bit set, so a clobbered
            // or swapped register is detected.
            for (int r = 0; r < 16; ++r) st.gpIn[r] = 0x0101010101010101ull * uint64_t(r + 1) ^ 0x8000000000000000ull;
            // Lane values are sums of powers of two, so each is exact, and exact comparison can
            // tell any two registers or lanes apart.
            for (int r = 0; r < 32; ++r)
                for (int l = 0; l < 8; ++l) st.vecIn[r][l] = 0.25 + 0.125 * r + 0.015625 * l;
            st.code = reinterpret_cast<uint64_t>(code.as<void*>());
            st.entryRemainder = remainder;
            qivo_test_probe_record = ProbeRecord{};
            // target names the library vector function whose results the checks below compare with
            // ::pow or ::sin.
            qivo_test_probe_record.target =
                binary ? address(&CQIV_mm256_pow_pd) : address(&CQIV_mm256_sin_pd);
            if constexpr (Avx512) qivo_test_run_call_avx512(&st);
            else qivo_test_run_call_avx2(&st);
            const ProbeRecord& p = qivo_test_probe_record;

            EXPECT_EQ(p.calls, 1u);
            EXPECT_EQ(st.rspBeforeCall % 16, (remainder + 8) % 16) << "thunk set-up";
            EXPECT_EQ(p.rspAtEntry % 16, 8u) << "stack not aligned at the call";
            // The 168 bytes include the ten 8-byte pushes (80), the two pushes of r15 (16) and the
            // 0x30 reservation (48) listed in expectedText.
            EXPECT_LE(p.rspAtEntry, st.rspBeforeCall - 8 - 80 - 8 - 16 - 48 - 8);
            // rsp must come back to its pre-call value, so the sequence leaves the stack balanced.
            EXPECT_EQ(st.rspAfterCall, st.rspBeforeCall);
            for (int l = 0; l < L; ++l) {
                EXPECT_EQ(p.arg0[l], st.vecIn[c.x][l]) << "lane " << l;
                if (binary) {
                    EXPECT_EQ(p.arg1[l], st.vecIn[c.y][l]) << "lane " << l;
                }
            }
            for (Gp r : {rdi, rsi, rdx, rbx, rbp, r9, r11, r12, r13, r14, r15})
                EXPECT_EQ(st.gpOut[r], st.gpIn[r]) << "general register " << int(r) << " not preserved";
            // Results are compared bit for bit, so NaN and signed zero must match exactly, on four
            // lanes against the scalar library function.
            for (int l = 0; l < 4; ++l) {
                const double a = st.vecIn[c.x][l];
                const double want = binary ? opaque(&::pow)(a, st.vecIn[c.y][l]) : opaque(&::sin)(a);
                EXPECT_EQ(bits(st.vecOut[c.out][l]), bits(want)) << "result lane " << l;
            }
        }
}

}  // namespace

TEST(VectorCalls, RunPreservesRegistersAlignsStackAndReturnsResultAvx2) {
    QIVO_REQUIRE_CPU(false);
    // The cases cover both banks, out 0, which is also the register the result leaves in, and out
    // equal to x.
    for (const CallCase& c : {CallCase{3, -1, 5}, CallCase{11, -1, 13}, CallCase{12, -1, 0}, CallCase{3, 12, 5},
                              CallCase{11, 4, 15}, CallCase{3, 4, 3}})
        runCallSequences<false>(c);
}

TEST(VectorCalls, RunPreservesRegistersAlignsStackAndReturnsResultAvx512) {
    QIVO_REQUIRE_CPU(true);
    // These cases reach the upper bank, 16 to 31, in every operand position, including out equal
    // to x.
    for (const CallCase& c : {CallCase{3, -1, 5}, CallCase{19, -1, 21}, CallCase{27, -1, 29}, CallCase{3, 12, 5},
                              CallCase{19, 27, 31}, CallCase{31, 30, 31}})
        runCallSequences<true>(c);
}

namespace {

// Returns a unless a is NaN or greater than b, so one NaN operand yields the other operand and two
// NaNs yield b.
double minLane(double a, double b) { return !std::isnan(a) && !(a > b) ? a : b; }

// Every exported vector function with its per-lane reference.
struct MathFn {
    const char* name;
    uint64_t fn;
    double (*unary)(double);
    double (*binary)(double, double);
};

// Each macro pairs an export with the same-named libm function, as the unary or the binary
// reference.
#define LIB1(f) MathFn{#f, address(&CQIV_mm256_##f##_pd), &::f, nullptr}
#define LIB2(f) MathFn{#f, address(&CQIV_mm256_##f##_pd), nullptr, &::f}

const MathFn kMathFns[] = {
    LIB1(cos),   LIB1(sin),   LIB1(tan),   LIB1(acos),  LIB1(asin),      LIB1(atan),  LIB1(cosh),  LIB1(sinh),
    LIB1(tanh),  LIB1(acosh), LIB1(asinh), LIB1(atanh), LIB1(exp),       LIB1(exp2),  LIB1(expm1), LIB1(log),
    LIB1(log10), LIB1(log2),  LIB1(log1p), LIB1(erf),   LIB1(erfc),      LIB1(cbrt),  LIB2(atan2), LIB2(pow),
    LIB2(fmod),  LIB1(trunc), LIB1(floor), LIB1(ceil),  LIB1(nearbyint), LIB1(rint),  LIB1(round),
    MathFn{"min", address(&CQIV_mm256_min_pd), nullptr, &minLane},
};

}  // namespace

// One kernel calls every function through the emitted sequence, the argument and result
// registers alternating between the banks; each lane must be the library's value.
TEST(VectorCalls, KernelReachesEveryVectorMathFunction) {
    QIVO_REQUIRE_CPU(false);
    constexpr int L = 4;
    constexpr int n = int(std::size(kMathFns));
    // Row 0 holds the first arguments, row 1 the second, and row 2 + i receives function i's
    // result, four lanes per row.
    KernelArrays a((2 + n) * L, L, L, L);
    const double as[L] = {0.3, -1.7, 2.5, 1e-3}, bs[L] = {1.25, 0.5, -3.0, 2.0};
    for (int l = 0; l < L; ++l) {
        a.values.lane(0, l, L) = as[l];
        a.values.lane(1, l, L) = bs[l];
    }
    Bytes body;
    for (int i = 0; i < n; ++i) {
        const MathFn& f = kMathFns[i];
        // For i = 0 this gives x = 9, y = 4 and out = 14, and for i = 2, x = 9, y = 12 and out =
        // 6, so arguments and result switch between registers below 8 and from 8 up as i changes.
        const int64_t x = i % 2 ? 3 : 9, y = i % 3 ? 12 : 4, out = i % 4 < 2 ? 14 : 6;
        // Row 1 is loaded into y even for unary functions, so every step emits the same four
        // parts.
        body = concat({body, emitBoth<LoadValueVALY, false>(x, 0), emitBoth<LoadValueVALY, false>(y, 1),
                       f.unary ? emitBoth<UnaryDFunc, false>(f.fn, x, out) : emitBoth<BinaryDFunc, false>(f.fn, x, y, out),
                       emitBoth<SaveValueVAL, false>(out, 2 + i)});
    }
    runKernel<false>(body, a);
    for (int i = 0; i < n; ++i) {
        const MathFn& f = kMathFns[i];
        for (int l = 0; l < L; ++l) {
            const double want = f.unary ? opaque(f.unary)(as[l]) : opaque(f.binary)(as[l], bs[l]);
            EXPECT_EQ(bits(a.values.lane(2 + i, l, L)), bits(want)) << f.name << " lane " << l;
        }
    }
}
