// Inline Exp2, Log2 and CDFNorm emitters: lengths by register bank in both directions and
// widths, the range rule, and objdump decoding of every sequence over a grid of register
// operands against the instruction listings below.
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/emitters/inline_math.h"
#include "support/bytes.h"
#include "support/disasm.h"

using namespace qivo::emit;
using namespace qivo::test;

namespace {

enum class Fn { Exp2, Log2, CDFNorm };

template <bool Avx512>
Bytes emitBothFn(Fn f, int64_t x, int64_t out, int64_t aux) {
    switch (f) {
        case Fn::Exp2: return emitBoth<Exp2, Avx512>(x, out);
        case Fn::Log2: return emitBoth<Log2, Avx512>(x, out);
        default: return emitBoth<CDFNorm, Avx512>(x, out, aux);
    }
}

Bytes emitFn(bool avx512, Fn f, int64_t x, int64_t out, int64_t aux) {
    return avx512 ? emitBothFn<true>(f, x, out, aux) : emitBothFn<false>(f, x, out, aux);
}

const char* name(Fn f) { return f == Fn::Exp2 ? "Exp2" : f == Fn::Log2 ? "Log2" : "CDFNorm"; }

// Lengths: AVX2 by the banks of x, out and aux (an operand of bank 8-15 in ModRM.rm
// costs the three-byte prefix), AVX-512 the same for every register.
//
// Exp2 (formerly 120, plus 2 for out in 8-15; 148 with AVX-512) grew by the clamps that
// keep NaN and the split 2^n1·2^n2 that carry it to +inf and into the subnormals. Log2 (formerly
// 192, plus 1 each for x and out in 8-15; 158 with AVX-512) by the scaling of subnormals,
// the handling of special lanes and the reduction to [√½, √2) with its extra-precise sum;
// CDFNorm (formerly 458, plus 3, 2 and 3; 573 with AVX-512) is the tail-accurate form.
struct Lengths {
    Fn fn;
    int avx2;
    int plusX, plusOut, plusAux;
    int avx512;
};
const Lengths kLengths[] = {
    {Fn::Exp2, 178, 1, 1, 0, 207},
    {Fn::Log2, 331, 0, 0, 0, 349},
    {Fn::CDFNorm, 593, 5, 2, 3, 692},
};

}  // namespace

TEST(InlineMathEmitters, LengthsByRegisterBankBothDirections) {
    for (const Lengths& l : kLengths) {
        const int operands = l.fn == Fn::CDFNorm ? 3 : 2;
        for (int digits = 0; digits < (1 << operands); ++digits) {
            const bool hx = digits & 1, ho = digits & 2, ha = digits & 4;
            // Bank 0-7 from 3 up, bank 8-15 from 15 down: always three different registers.
            const int64_t x = hx ? 15 : 3, out = ho ? 14 : 4, aux = ha ? 13 : 5;
            const int want = l.avx2 + hx * l.plusX + ho * l.plusOut + ha * l.plusAux;
            EXPECT_EQ(int(emitFn(false, l.fn, x, out, aux).size()), want)
                << name(l.fn) << " class digits " << hx << ho << ha;
        }
        for (const auto& r : {std::array<int64_t, 3>{3, 4, 5}, {31, 16, 20}, {8, 27, 15}, {20, 3, 31}})
            EXPECT_EQ(int(emitFn(true, l.fn, r[0], r[1], r[2]).size()), l.avx512)
                << name(l.fn) << " AVX-512 " << r[0] << "," << r[1] << "," << r[2];
    }
}

TEST(InlineMathEmitters, RangeRuleWritesNothing) {
    for (Fn f : {Fn::Exp2, Fn::Log2, Fn::CDFNorm}) {
        const int operands = f == Fn::CDFNorm ? 3 : 2;
        for (int z = 0; z < 2; ++z) {
            const int64_t max = z ? 31 : 15;
            for (int p = 0; p < operands; ++p) {
                int64_t r[3] = {3, 4, 5};
                r[p] = max;
                EXPECT_FALSE(emitFn(z, f, r[0], r[1], r[2]).empty()) << name(f) << " position " << p << " " << max;
                for (int64_t bad : {max + 1, int64_t(1) << 40}) {
                    r[p] = bad;
                    EXPECT_TRUE(emitFn(z, f, r[0], r[1], r[2]).empty()) << name(f) << " position " << p << " " << bad;
                }
            }
        }
    }
}

namespace {

// The bytes of E at (x, out) written forward, and those of the same steps built afresh.
template <template <bool, bool> class E, bool Avx512>
Bytes emitted(int64_t x, int64_t out) {
    uint8_t buffer[1024];
    uint8_t* c = buffer;
    E<true, Avx512>::code(c, x, out);
    return Bytes(buffer, c);
}
template <class Steps, bool Avx512>
Bytes builtAfresh(int64_t x, int64_t out) {
    uint8_t buffer[1024];
    uint8_t* c = buffer;
    detail::emitMath<true, Avx512, 512>(c, [](auto& a, int x, int out) { Steps::build(a, x, out); }, x, out);
    return Bytes(buffer, c);
}

// Every register pair of one width from several threads at once, each in its own order.
template <bool Avx512>
void expectSharedSequencesFromThreads() {
    constexpr int64_t regs = Width<Avx512>::maxReg + 1;
    constexpr int threads = 4;
    std::vector<std::vector<Bytes>> exp2(threads), log2(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([t, &exp2, &log2] {
            for (int64_t k = 0; k < regs * regs; ++k) {
                const int64_t i = (k * (2 * t + 1)) % (regs * regs);  // odd steps visit every pair
                exp2[t].push_back(emitted<Exp2, Avx512>(i / regs, i % regs));
                log2[t].push_back(emitted<Log2, Avx512>(i / regs, i % regs));
            }
        });
    for (std::thread& r : running) r.join();
    for (int t = 0; t < threads; ++t)
        for (int64_t k = 0; k < regs * regs; ++k) {
            const int64_t i = (k * (2 * t + 1)) % (regs * regs);
            ASSERT_EQ(exp2[t][k], (builtAfresh<detail::Exp2Build, Avx512>(i / regs, i % regs))) << "Exp2 " << i;
            ASSERT_EQ(log2[t][k], (builtAfresh<detail::Log2Build, Avx512>(i / regs, i % regs))) << "Log2 " << i;
        }
}

}  // namespace

// Exp2 and Log2 copy each register pair's bytes once built: every copy, whichever thread
// first needed it, is the sequence the steps build.
TEST(InlineMathEmitters, SharedSequencesMatchAFreshBuildFromEveryThread) {
    expectSharedSequencesFromThreads<false>();
    expectSharedSequencesFromThreads<true>();
}

namespace {

// Instruction listings in the disassembler's Intel syntax. {0} to {2} are the temporaries,
// {x}, {o} and {a} the operands, [off] a constant operand (the 32-byte group with AVX2,
// the entry broadcast {1to8} with AVX-512), "LOAD r,off" vmovupd or vbroadcastsd. Lines
// starting with "2 " exist only with AVX2, "5 " only with AVX-512.
const char* const kExp2Listing = R"(
LOAD {1},0x180
vminpd {1},{1},{x}
LOAD {0},0x820
vmaxpd {1},{0},{1}
2 vroundpd {0},{1},0x8
5 mov r10,0xff
5 kmovq k1,r10
5 vrndscalepd {0}{k1},{1},0x8
vsubpd {1},{1},{0}
vmulpd {2},{1},{1}
LOAD {0},0x140
vfmadd213pd {0},{2},[0x160]
vfmadd213pd {0},{2},[0x180]
vaddpd {o},{2},[0x100]
vfmadd213pd {o},{2},[0x120]
vmulpd {2},{0},{1}
vminpd {0},{x},[0x180]
vmaxpd {0},{0},[0x820]
vsubpd {0},{0},{1}
2 vcvtpd2dq xmm0,{0}
2 vpsrad {1},{0},0x1
2 vpsubd {0},{0},{1}
2 vpmovsxdq {1},xmm1
2 vpmovsxdq {0},xmm0
5 vcvtpd2qq {0},{0}
5 vpsraq {1},{0},0x1
5 vpsubq {0},{0},{1}
vpaddq {1},{1},[0x1c0]
vpsllq {1},{1},0x34
vpaddq {0},{0},[0x1c0]
vpsllq {0},{0},0x34
vsubpd {o},{o},{2}
vdivpd {2},{2},{o}
vaddpd {2},{2},{2}
vmulpd {2},{1},{2}
vaddpd {o},{1},{2}
vmulpd {o},{o},{0}
)";

const char* const kLog2Listing = R"(
vorpd {0},{x},[0x40]
vsubpd {0},{0},[0x40]
vaddpd {0},{0},{0}
2 vcmple_oqpd {1},{x},[0x1e0]
2 vblendvpd {2},{x},{0},{1}
5 vcmple_oqpd k1,{x},[0x1e0]
5 vblendmpd {2}{k1},{x},{0}
vpaddq {0},{2},[0x220]
vpsrlq {o},{0},0x34
vpsubq {o},{o},[0x1c0]
2 vpand {1},{1},[0x1c0]
2 vpsubq {o},{o},{1}
2 vpand {0},{0},[0x1e0]
5 vpsubq {o}{k1},{o},[0x1c0]
5 vpandq {0},{0},[0x1e0]
vpaddq {0},{0},[0x200]
2 LOAD {1},0x400
2 vpermd {1},{1},{o}
2 vcvtdq2pd {o},xmm1
5 vcvtqq2pd {o},{o}
vsubpd {0},{0},[0x40]
vaddpd {1},{0},[0x6c0]
vdivpd {1},{0},{1}
vaddpd {2},{1},{1}
vsubpd {2},{0},{2}
vfnmadd231pd {2},{1},{0}
vfnmadd231pd {2},{1},{2}
vmulpd {0},{1},[0x300]
vfmadd213pd {0},{1},[0x2e0]
vmulpd {0},{0},{1}
vfmadd213pd {0},{1},[0x2c0]
vmulpd {0},{0},{1}
vfmadd213pd {0},{1},[0x2a0]
vmulpd {0},{0},{1}
vfmadd213pd {0},{1},[0x280]
vmulpd {0},{0},{1}
vfmadd213pd {0},{1},[0x260]
vmulpd {0},{0},{1}
vfmadd213pd {0},{1},[0x240]
vmulpd {0},{0},{1}
vmulpd {0},{0},{1}
vfmadd231pd {2},{0},{1}
vmulpd {2},{2},[0x360]
vfmadd231pd {2},{1},[0x340]
vmulpd {0},{1},[0x320]
vfmsub132pd {1},{0},[0x320]
vaddpd {2},{2},{1}
vaddpd {1},{o},{0}
vsubpd {o},{o},{1}
vaddpd {o},{o},{0}
vaddpd {o},{o},{2}
vaddpd {o},{o},{1}
2 vpcmpeqd {1},{1},{1}
2 vblendvpd {o},{o},{1},{x}
2 vpxor {1},{1},[0x1e0]
2 vcmpeqpd {2},{x},[0xd0]
2 vblendvpd {o},{o},{1},{2}
5 vpternlogq {1},{1},{1},0xff
5 vpmovq2m k1,{x}
5 vmovapd {o}{k1},{1}
5 vpxorq {1},{1},[0x1e0]
5 vcmpeqpd k1,{x},[0xd0]
5 vmovapd {o}{k1},{1}
vmulpd {1},{1},{1}
2 vcmpnlt_uqpd {2},{x},{1}
2 vblendvpd {o},{o},{x},{2}
5 vcmpnlt_uqpd k1,{x},{1}
5 vmovapd {o}{k1},{x}
)";

// Φ(−z) = 2^t·H/(1 + √2·z) with the low part of t applied as a factor; the exponential
// is the plain 2^t sequence (t ≤ 0 never needs the overflow handling of Exp2) whose cut
// keeps NaN.
const char* const kCdfListing = R"(
vxorpd {0},{0},{0}
vsubpd {0},{0},{x}
vmaxpd {0},{0},{x}
LOAD {1},0x440
vminpd {0},{1},{0}
vmulpd {1},{0},{0}
vmulpd {1},{1},[0x700]
vxorpd {o},{o},{o}
vsubpd {o},{o},{1}
2 vcmpgt_oqpd {2},{0},[0x460]
2 vandpd {2},{2},[0x480]
2 vaddpd {o},{o},{2}
2 vroundpd {0},{o},0x8
5 vcmpgt_oqpd k1,{0},[0x460]
5 vaddpd {o}{k1},{o},[0x480]
5 mov r10,0xff
5 kmovq k1,r10
5 vrndscalepd {0}{k1},{o},0x8
vsubpd {1},{o},{0}
vmulpd {2},{1},{1}
LOAD {0},0x140
vfmadd213pd {0},{2},[0x160]
vfmadd213pd {0},{2},[0x180]
vaddpd {a},{2},[0x100]
vfmadd213pd {a},{2},[0x120]
vmulpd {2},{0},{1}
vsubpd {0},{o},{1}
2 vcvtpd2dq xmm0,{0}
2 vpmovsxdq {0},xmm0
5 vcvtpd2qq {0},{0}
vpaddq {0},{0},[0x1c0]
vpsllq {0},{0},0x34
vsubpd {a},{a},{2}
vdivpd {2},{2},{a}
vaddpd {2},{2},{2}
vmulpd {2},{0},{2}
vaddpd {a},{0},{2}
2 vcmpnlt_uqpd {0},{o},[0x1a0]
2 vandpd {a},{0},{a}
5 vcmplt_oqpd k2,{o},[0x1a0]
5 vxorpd {0},{0},{0}
5 vmovapd {a}{k2},{0}
vxorpd {0},{0},{0}
vsubpd {0},{0},{x}
vmaxpd {0},{0},{x}
LOAD {1},0x440
vminpd {0},{1},{0}
vmulpd {o},{0},{0}
vmulpd {1},{o},[0x700]
vfmsub231pd {1},{o},[0x700]
vfmadd231pd {1},{o},[0x420]
vfmsub231pd {o},{0},{0}
vfmadd231pd {1},{o},[0x700]
vmulpd {1},{1},[0x380]
vfnmadd231pd {a},{a},{1}
vaddpd {1},{0},[0x3a0]
vaddpd {o},{0},{0}
vdivpd {1},{o},{1}
vsubpd {2},{1},[0x40]
LOAD {o},0x800
vfmadd213pd {o},{2},[0x7e0]
vfmadd213pd {o},{2},[0x7c0]
vfmadd213pd {o},{2},[0x7a0]
vfmadd213pd {o},{2},[0x780]
vfmadd213pd {o},{2},[0x760]
vfmadd213pd {o},{2},[0x740]
vfmadd213pd {o},{2},[0x720]
vfmadd213pd {o},{2},[0x6e0]
vfmadd213pd {o},{2},[0x6a0]
vfmadd213pd {o},{2},[0x660]
vfmadd213pd {o},{2},[0x640]
vfmadd213pd {o},{2},[0x620]
vfmadd213pd {o},{2},[0x600]
vfmadd213pd {o},{2},[0x5e0]
vfmadd213pd {o},{2},[0x5c0]
vfmadd213pd {o},{2},[0x5a0]
vfmadd213pd {o},{2},[0x580]
vfmadd213pd {o},{2},[0x560]
vfmadd213pd {o},{2},[0x540]
vfmadd213pd {o},{2},[0x520]
vfmadd213pd {o},{2},[0x500]
vfmadd213pd {o},{2},[0x4e0]
vfmadd213pd {o},{1},[0x4c0]
LOAD {2},0x3c0
vfmadd213pd {2},{0},[0x40]
vmulpd {o},{o},{a}
vdivpd {o},{o},{2}
vmulpd {a},{a},[0x3e0]
2 vcmpgt_oqpd {2},{0},[0x460]
2 vmulpd {1},{o},[0x4a0]
2 vblendvpd {o},{o},{1},{2}
2 vmulpd {1},{a},[0x4a0]
2 vblendvpd {a},{a},{1},{2}
5 vcmpgt_oqpd k1,{0},[0x460]
5 vmulpd {o}{k1},{o},[0x4a0]
5 vmulpd {a}{k1},{a},[0x4a0]
LOAD {0},0x40
vsubpd {0},{0},{o}
vxorpd {1},{1},{1}
2 vcmpltpd {1},{1},{x}
2 vblendvpd {o},{o},{0},{1}
5 vcmpltpd k1,{1},{x}
5 vmovapd {o}{k1},{0}
)";

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
}

// Expands a listing for one width and operand tuple.
std::vector<std::string> expand(const char* listing, bool z, int64_t x, int64_t out, int64_t aux) {
    const std::string v = z ? "zmm" : "ymm";
    std::vector<std::string> lines;
    std::istringstream in(listing);
    for (std::string l; std::getline(in, l);) {
        if (l.empty()) continue;
        if (l.rfind("2 ", 0) == 0 || l.rfind("5 ", 0) == 0) {
            if ((l[0] == '5') != z) continue;
            l = l.substr(2);
        }
        if (l.rfind("LOAD ", 0) == 0) {
            const std::size_t comma = l.find(',');
            l = (z ? "vbroadcastsd " : "vmovupd ") + l.substr(5, comma - 5) +
                (z ? ",QWORD PTR [rdx+" : ",YMMWORD PTR [rdx+") + l.substr(comma + 1) + "]";
        } else {
            const std::size_t open = l.find('[');
            if (open != std::string::npos) l.replace(open, 1, z ? "QWORD BCST [rdx+" : "YMMWORD PTR [rdx+");
        }
        for (int t = 0; t < 3; ++t) replaceAll(l, "{" + std::to_string(t) + "}", v + std::to_string(t));
        replaceAll(l, "{x}", v + std::to_string(x));
        replaceAll(l, "{o}", v + std::to_string(out));
        replaceAll(l, "{a}", v + std::to_string(aux));
        lines.push_back(l);
    }
    return lines;
}

std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += (s.empty() ? "" : "\n") + l;
    return s;
}

}  // namespace

// Every tuple of different registers from the grid, both widths: the AVX2 class-digit
// variants and every EVEX register bit write the same instruction sequence.
TEST(InlineMathEmitters, RegisterGridDecodes) {
    const std::vector<int64_t> avx2 = {3, 7, 8, 12, 15}, avx512 = {3, 8, 15, 16, 20, 27, 31};
    std::vector<Bytes> items;
    std::vector<std::string> expect, what;
    for (Fn f : {Fn::Exp2, Fn::Log2, Fn::CDFNorm}) {
        const char* listing = f == Fn::Exp2 ? kExp2Listing : f == Fn::Log2 ? kLog2Listing : kCdfListing;
        for (int z = 0; z < 2; ++z) {
            const auto& regs = z ? avx512 : avx2;
            // Exp2 and Log2 take no aux: one value of it suffices.
            const std::vector<int64_t> auxes = f == Fn::CDFNorm ? regs : std::vector<int64_t>{0};
            for (int64_t x : regs)
                for (int64_t out : regs)
                    for (int64_t aux : auxes) {
                        if (x == out || (f == Fn::CDFNorm && (aux == x || aux == out))) continue;
                        items.push_back(emitFn(z, f, x, out, aux));
                        expect.push_back(join(expand(listing, z, x, out, aux)));
                        what.push_back(std::string(name(f)) + (z ? " AVX-512 " : " AVX2 ") + std::to_string(x) + "," +
                                       std::to_string(out) + (f == Fn::CDFNorm ? "," + std::to_string(aux) : ""));
                    }
        }
    }
    const auto got = disassembleMany(items);
    int failures = 0;
    for (std::size_t i = 0; i < items.size() && failures < 5; ++i) {
        const std::string text = join(got[i]);
        if (text == expect[i]) continue;
        ++failures;
        std::istringstream a(text), b(expect[i]);
        std::string la, lb;
        int line = 1;
        while (std::getline(a, la) && std::getline(b, lb) && la == lb) ++line;
        ADD_FAILURE() << what[i] << ": instruction " << line << " decodes as \"" << la << "\", expected \"" << lb
                      << "\" (" << got[i].size() << " instructions decoded)";
    }
}
