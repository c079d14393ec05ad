// Arithmetic, rounding, integer-lane, comparison and logic emitters run from executable
// memory: every lane is compared bit for bit with a plain C++ reference, over operand
// tuples that mix zeros of both signs, subnormals, infinities, NaNs with payloads, large
// and small magnitudes and the int64 extremes.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/emitters/arithmetic.h"
#include "core/emitters/comparisons.h"
#include "core/emitters/integer_lanes.h"
#include "core/emitters/logic.h"
#include "core/emitters/rounding.h"
#include "core/emitters/value_moves.h"
#include "core/emitters/zero_gates.h"
#include "support/bytes.h"
#include "support/cpu.h"
#include "support/kernel.h"
#include "support/reference.h"

using namespace qivo::emit;
using namespace qivo::test;

namespace {

using Bits = uint64_t;

double dbl(Bits b) { return std::bit_cast<double>(b); }
bool isNaN(Bits b) { return std::isnan(dbl(b)); }

constexpr Bits kAllOnes = ~Bits(0);
// x86 results of invalid operations (0/0, inf-inf, sqrt(-1)): the negative quiet NaN.
constexpr Bits kDefaultNaN = 0xFFF8000000000000ull;
constexpr Bits kQuietBit = 0x0008000000000000ull;

// x86 NaN rule: the first NaN operand in instruction operand order comes back quieted;
// without NaN operands, an invalid operation gives the default NaN.
Bits nanRule(std::initializer_list<Bits> operands, double result) {
    for (Bits o : operands)
        if (isNaN(o)) return o | kQuietBit;
    return std::isnan(result) ? kDefaultNaN : bits(result);
}

const std::vector<Bits> kDoubles = {
    bits(0.0), bits(-0.0), bits(DBL_TRUE_MIN), bits(-DBL_TRUE_MIN),
    0x000FFFFFFFFFFFFFull,  // largest subnormal
    bits(DBL_MIN), bits(-DBL_MIN), bits(1.0), bits(-1.0), bits(0.3), bits(-1.7), bits(2.5), bits(-2.5), bits(0.5),
    bits(1e-3), bits(3e9), bits(-2.7), bits(1e300), bits(-1e300), bits(DBL_MAX), bits(-DBL_MAX), bits(1e-300),
    bits(4503599627370497.0),  // 2^52 + 1
    bits(9223372036854775808.0), bits(-9223372036854775808.0), bits(INFINITY), bits(-INFINITY),
    0x7FF8000000000123ull,  // quiet NaN with payload
    0xFFF800000000ABCDull,  // negative quiet NaN with payload
    0x7FF0000000000789ull,  // signalling NaN with payload
    0xFFF4000000000001ull,  // negative signalling NaN
};

std::vector<Bits> withConversionEdges() {
    std::vector<Bits> v = kDoubles;
    for (double d : {2147483647.0, 2147483647.9, 2147483648.0, -2147483648.0, -2147483648.9, -2147483649.0,
                     9223372036854774784.0 /* largest double below 2^63 */, -9223372036854774784.0, 1e19, -0.9})
        v.push_back(bits(d));
    return v;
}
const std::vector<Bits> kConversionInputs = withConversionEdges();

const std::vector<Bits> kIntegers = {
    0, 1, Bits(-1), 2, 5, Bits(-7), (Bits(1) << 32) + 3, Bits(1) << 32, (Bits(1) << 32) - 1, Bits(INT32_MAX),
    Bits(int64_t(INT32_MIN)), Bits(1) << 31, Bits(int64_t(INT32_MIN) - 1), Bits(INT64_MAX), Bits(INT64_MIN),
    0x123456789ABCDEF0ull, Bits(-0x0FEDCBA987654321ll),
};

// Bool lanes and, for the bitwise operations, arbitrary bit patterns.
const std::vector<Bits> kMasks = {0, kAllOnes, 0x5555555555555555ull, 0xFFFFFFFF00000000ull};
const std::vector<Bits> kBoolLanes = {0, kAllOnes};

std::vector<Bits> patterns() {
    std::vector<Bits> v = kMasks;
    for (Bits b : {bits(-2.5), Bits(0x7FF8000000000123ull), Bits(INT64_MIN), Bits(0x123456789ABCDEF0ull)})
        v.push_back(b);
    return v;
}
const std::vector<Bits> kPatterns = patterns();

// One lane operation: `emit` gets the input registers r[0..inputs-1] and a result register
// r[inputs]; the kernel stores register r[result] afterwards.
struct LaneOp {
    std::string name;
    std::vector<const std::vector<Bits>*> domains;  // lane values per input
    int result;
    std::function<Bytes(bool avx512, const int64_t* r)> emit;
    std::function<Bits(const Bits* in, bool avx512)> ref;
};

template <template <bool, bool> class E, int N>
std::function<Bytes(bool, const int64_t*)> emitter(std::array<int, N> pick) {
    return [pick](bool avx512, const int64_t* r) {
        auto call = [&](auto w) {
            constexpr bool z = decltype(w)::value;
            if constexpr (N == 2) return emitForward<E, z>(r[pick[0]], r[pick[1]]);
            else if constexpr (N == 3) return emitForward<E, z>(r[pick[0]], r[pick[1]], r[pick[2]]);
            else if constexpr (N == 4) return emitForward<E, z>(r[pick[0]], r[pick[1]], r[pick[2]], r[pick[3]]);
            else return emitForward<E, z>(r[pick[0]], r[pick[1]], r[pick[2]], r[pick[3]], r[pick[4]]);
        };
        return avx512 ? call(std::true_type{}) : call(std::false_type{});
    };
}

// All operand tuples of the domains, packed lane by lane into vectors; each vector group
// takes fresh slots (inputs, then the result) and registers that rotate through the
// allocatable set, so that every register bank is exercised.
template <bool Avx512>
void checkLanes(const LaneOp& op) {
    constexpr int L = Width<Avx512>::lanes;
    const int n = int(op.domains.size());
    std::vector<std::vector<Bits>> tuples(1);
    for (const auto* dom : op.domains) {
        std::vector<std::vector<Bits>> next;
        for (const auto& t : tuples)
            for (Bits v : *dom) {
                next.push_back(t);
                next.back().push_back(v);
            }
        tuples.swap(next);
    }
    const std::size_t groups = (tuples.size() + L - 1) / L;
    const std::size_t perGroup = n + 1;
    // Slot 5 carries the array-input base that the prologue loads: start after it.
    const std::size_t first = 6;
    KernelArrays a((first + groups * perGroup) * L, L, 8 + L, L);
    // Constant memory: the vector of ones at entry 8, every other entry a NaN that would show.
    for (int i = 0; i < 8 + L; ++i) a.constants[i] = dbl(i >= 8 ? bits(1.0) : 0x7FF80000DEADBEEFull);

    std::vector<int64_t> pool;
    for (int64_t r = 3; r <= Width<Avx512>::maxReg; ++r) pool.push_back(r);
    Bytes body;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t base = first + g * perGroup;
        int64_t r[6] = {0, 0, 0, 0, 0, 0};
        for (int i = 0; i <= n; ++i) r[i] = pool[(g + 5 * i) % pool.size()];
        for (int i = 0; i < n; ++i) {
            for (int l = 0; l < L; ++l) {
                const std::size_t t = std::min(g * L + l, tuples.size() - 1);
                a.values.lane(base + i, l, L) = dbl(tuples[t][i]);
            }
            const Bytes load = emitForward<LoadValueVALY, Avx512>(r[i], base + i);
            body.insert(body.end(), load.begin(), load.end());
        }
        const Bytes opBytes = op.emit(Avx512, r);
        ASSERT_FALSE(opBytes.empty()) << op.name;
        body.insert(body.end(), opBytes.begin(), opBytes.end());
        const Bytes store = emitForward<SaveValueVAL, Avx512>(r[op.result], base + n);
        body.insert(body.end(), store.begin(), store.end());
    }
    runKernel<Avx512>(body, a);

    int failures = 0;
    for (std::size_t t = 0; t < tuples.size() && failures < 10; ++t) {
        const std::size_t g = t / L, l = t % L;
        const Bits got = bits(a.values.lane(first + g * perGroup + n, l, L));
        const Bits expect = op.ref(tuples[t].data(), Avx512);
        if (got == expect) continue;
        ++failures;
        std::string in;
        for (Bits v : tuples[t]) in += toHex(Bytes{uint8_t(v >> 56), uint8_t(v >> 48), uint8_t(v >> 40), uint8_t(v >> 32),
                                                   uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}) +
                                       " ";
        ADD_FAILURE() << op.name << (Avx512 ? " AVX-512" : " AVX2") << " inputs [" << in << "] got " << std::hex << got
                      << " expected " << expect;
    }
}

template <bool Avx512>
void checkAll(const std::vector<LaneOp>& ops) {
    for (const LaneOp& op : ops) checkLanes<Avx512>(op);
}

const std::vector<Bits>* D = &kDoubles;
const std::vector<Bits>* I = &kIntegers;

// ---------------------------------------------------------------------------------------
// Double arithmetic
// ---------------------------------------------------------------------------------------

const std::vector<LaneOp> kArithmetic = {
    {"Add", {D, D}, 2, emitter<Add, 3>({0, 1, 2}),
     [](const Bits* x, bool) { return nanRule({x[0], x[1]}, dbl(x[0]) + dbl(x[1])); }},
    {"Sub", {D, D}, 2, emitter<Sub, 3>({0, 1, 2}),
     [](const Bits* x, bool) { return nanRule({x[0], x[1]}, dbl(x[0]) - dbl(x[1])); }},
    {"Mult", {D, D}, 2, emitter<Mult, 3>({0, 1, 2}),
     [](const Bits* x, bool) { return nanRule({x[0], x[1]}, dbl(x[0]) * dbl(x[1])); }},
    {"Div", {D, D}, 2, emitter<Div, 3>({0, 1, 2}),
     [](const Bits* x, bool) { return nanRule({x[0], x[1]}, dbl(x[0]) / dbl(x[1])); }},
    // vaddpd acc, a, acc: a is the first source.
    {"AddAssign", {D, D}, 0, emitter<AddAssign, 2>({0, 1}),
     [](const Bits* x, bool) { return nanRule({x[1], x[0]}, dbl(x[1]) + dbl(x[0])); }},
    {"SubAssign", {D, D}, 0, emitter<SubAssign, 2>({0, 1}),
     [](const Bits* x, bool) { return nanRule({x[0], x[1]}, dbl(x[0]) - dbl(x[1])); }},
    {"Minus", {D}, 1, emitter<Minus, 2>({0, 1}),
     [](const Bits* x, bool) { return nanRule({bits(0.0), x[0]}, 0.0 - dbl(x[0])); }},
    {"OneOver", {D}, 1, emitter<OneOver, 2>({0, 1}),
     [](const Bits* x, bool) { return nanRule({bits(1.0), x[0]}, 1.0 / dbl(x[0])); }},
    {"Sqrt", {D}, 1, emitter<Sqrt, 2>({0, 1}), [](const Bits* x, bool) { return nanRule({x[0]}, std::sqrt(dbl(x[0]))); }},
};

// acc = a*b + acc and acc = acc - a*b with a single rounding. NaN operands are taken in
// the order of the product and then the addend (a, b, acc), and come back quieted but with
// their sign, also from the negated form.
const std::vector<LaneOp> kFused = {
    {"MultAddAssign231", {D, D, D}, 0, emitter<MultAddAssign231, 3>({0, 1, 2}),
     [](const Bits* x, bool) { return nanRule({x[1], x[2], x[0]}, std::fma(dbl(x[1]), dbl(x[2]), dbl(x[0]))); }},
    {"NMultAddAssign231", {D, D, D}, 0, emitter<NMultAddAssign231, 3>({0, 1, 2}),
     [](const Bits* x, bool) { return nanRule({x[1], x[2], x[0]}, std::fma(-dbl(x[1]), dbl(x[2]), dbl(x[0]))); }},
};

// The gated forms take the factor as +0 where the adjoint g is ±0 (a NaN g keeps it),
// so such a lane adds a zero product whatever the factor; every other lane is the plain
// update bit for bit.
Bits gatedFactor(Bits f, Bits g) { return dbl(g) == 0.0 ? bits(0.0) : f; }
Bits gatedFma(Bits acc, Bits f, Bits g, double sign) {
    const Bits h = gatedFactor(f, g);
    return nanRule({h, g, acc}, std::fma(sign * dbl(h), dbl(g), dbl(acc)));
}

// Accumulators and factors where the full domain would give too many tuples: zeros of
// both signs, an ordinary value, an infinity and a NaN.
const std::vector<Bits> kSmall = {bits(0.0), bits(-0.0), bits(-2.5), bits(INFINITY), 0x7FF8000000000123ull};

// a·t², as vmulpd tmp, a, t; vmulpd t, tmp, t compute it: (a·t)·t.
Bits quotientFactor(Bits a, Bits t) {
    const Bits at = nanRule({a, t}, dbl(a) * dbl(t));
    return nanRule({at, t}, dbl(at) * dbl(t));
}

const std::vector<LaneOp> kGated = {
    {"GatedMultAddAssign231", {D, D, D}, 0, emitter<GatedMultAddAssign231, 3>({0, 1, 2}),
     [](const Bits* x, bool) { return gatedFma(x[0], x[1], x[2], 1.0); }},
    {"GatedNMultAddAssign231", {D, D, D}, 0, emitter<GatedNMultAddAssign231, 3>({0, 1, 2}),
     [](const Bits* x, bool) { return gatedFma(x[0], x[1], x[2], -1.0); }},
    {"ClearWhereZero", {D, D}, 0, emitter<ClearWhereZero, 2>({0, 1}),
     [](const Bits* x, bool) { return gatedFactor(x[0], x[1]); }},
    // A product's rule for both operands under one gate (accA, fA, accB, fB, g): each
    // accumulator as the result, with accA and accB also one register.
    {"GatedProductRule accA", {&kSmall, D, &kSmall, &kSmall, D}, 0, emitter<GatedProductRule, 5>({0, 1, 2, 3, 4}),
     [](const Bits* x, bool) { return gatedFma(x[0], x[1], x[4], 1.0); }},
    {"GatedProductRule accB", {&kSmall, &kSmall, &kSmall, D, D}, 2, emitter<GatedProductRule, 5>({0, 1, 2, 3, 4}),
     [](const Bits* x, bool) { return gatedFma(x[2], x[3], x[4], 1.0); }},
    {"GatedProductRule accA=accB", {&kSmall, D, D, D}, 0, emitter<GatedProductRule, 5>({0, 1, 0, 2, 3}),
     [](const Bits* x, bool) { return gatedFma(gatedFma(x[0], x[1], x[3], 1.0), x[2], x[3], 1.0); }},
    // The divisor's factor of a quotient alone (a, t, out), also in place in t.
    {"QuotientFactor", {D, D}, 2, emitter<QuotientFactor, 3>({0, 1, 2}),
     [](const Bits* x, bool) { return quotientFactor(x[0], x[1]); }},
    {"QuotientFactor out=t", {D, D}, 1, emitter<QuotientFactor, 3>({0, 1, 1}),
     [](const Bits* x, bool) { return quotientFactor(x[0], x[1]); }},
    // A quotient's rule after t = 1/b (accA, accB, a, t, g): accA += t·g, then accB -=
    // (a·t²)·g, under one gate; the result in each accumulator and in t.
    {"GatedQuotientRule accA", {&kSmall, &kSmall, &kSmall, D, D}, 0, emitter<GatedQuotientRule, 5>({0, 1, 2, 3, 4}),
     [](const Bits* x, bool) { return gatedFma(x[0], x[3], x[4], 1.0); }},
    {"GatedQuotientRule accB", {&kSmall, &kSmall, &kSmall, D, D}, 1, emitter<GatedQuotientRule, 5>({0, 1, 2, 3, 4}),
     [](const Bits* x, bool) { return gatedFma(x[1], quotientFactor(x[2], x[3]), x[4], -1.0); }},
    {"GatedQuotientRule t", {&kSmall, &kSmall, D, D, &kSmall}, 3, emitter<GatedQuotientRule, 5>({0, 1, 2, 3, 4}),
     [](const Bits* x, bool) { return quotientFactor(x[2], x[3]); }},
    // a / a: one accumulator takes both updates.
    {"GatedQuotientRule accA=accB", {&kSmall, &kSmall, D, D}, 0, emitter<GatedQuotientRule, 5>({0, 0, 1, 2, 3}),
     [](const Bits* x, bool) { return gatedFma(gatedFma(x[0], x[2], x[3], 1.0), quotientFactor(x[1], x[2]), x[3], -1.0); }},
    // The adjoint may share the accumulator's or the factor's register.
    {"GatedMultAddAssign231 g=acc", {D, D}, 0, emitter<GatedMultAddAssign231, 3>({0, 1, 0}),
     [](const Bits* x, bool) { return gatedFma(x[0], x[1], x[0], 1.0); }},
    {"GatedNMultAddAssign231 g=f", {D, D}, 0, emitter<GatedNMultAddAssign231, 3>({0, 1, 1}),
     [](const Bits* x, bool) { return gatedFma(x[0], x[1], x[1], -1.0); }},
};

// ---------------------------------------------------------------------------------------
// Rounding and conversion
// ---------------------------------------------------------------------------------------

Bits double2Int(const Bits* x, bool avx512) {
    const double d = dbl(x[0]);
    if (avx512) {
        // Exact to int64; NaN and |d| >= 2^63 give the int64 indefinite value.
        if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return Bits(INT64_MIN);
        return Bits(int64_t(std::trunc(d)));
    }
    // Truncated to int32 and sign-extended; outside int32 (and NaN) the int32 indefinite value.
    const double t = std::trunc(d);
    if (std::isnan(t) || t > 2147483647.0 || t < -2147483648.0) return Bits(int64_t(INT32_MIN));
    return Bits(int64_t(t));
}

const std::vector<LaneOp> kRounding = {
    {"Floor", {D}, 1, emitter<Floor, 2>({0, 1}), [](const Bits* x, bool) { return nanRule({x[0]}, std::floor(dbl(x[0]))); }},
    {"Ceil", {D}, 1, emitter<Ceil, 2>({0, 1}), [](const Bits* x, bool) { return nanRule({x[0]}, std::ceil(dbl(x[0]))); }},
    {"Trunc", {D}, 1, emitter<Trunc, 2>({0, 1}), [](const Bits* x, bool) { return nanRule({x[0]}, std::trunc(dbl(x[0]))); }},
    {"Double2Int", {&kConversionInputs}, 1, emitter<Double2Int, 2>({0, 1}), double2Int},
};

// ---------------------------------------------------------------------------------------
// Integer lanes, comparisons, logic and selects
// ---------------------------------------------------------------------------------------

Bits boolLane(bool b) { return b ? kAllOnes : 0; }

const std::vector<LaneOp> kIntegerLanes = {
    {"IntAdd", {I, I}, 2, emitter<IntAdd, 3>({0, 1, 2}), [](const Bits* x, bool) { return x[0] + x[1]; }},
    {"IntSub", {I, I}, 2, emitter<IntSub, 3>({0, 1, 2}), [](const Bits* x, bool) { return x[0] - x[1]; }},
    // The low 64 bits of the product, whatever the operands' range.
    {"IntMult", {I, I}, 2, emitter<IntMult, 3>({0, 1, 2}), [](const Bits* x, bool) { return x[0] * x[1]; }},
    {"IntCmpGreater", {I, I}, 2, emitter<IntCmpGreater, 3>({0, 1, 2}),
     [](const Bits* x, bool) { return boolLane(int64_t(x[0]) > int64_t(x[1])); }},
    {"IntCmpEqual", {I, I}, 2, emitter<IntCmpEqual, 3>({0, 1, 2}), [](const Bits* x, bool) { return boolLane(x[0] == x[1]); }},
};

const std::vector<LaneOp> kLogic = {
    {"BoolAnd", {&kPatterns, &kPatterns}, 2, emitter<BoolAnd, 3>({0, 1, 2}), [](const Bits* x, bool) { return x[0] & x[1]; }},
    {"BoolOr", {&kPatterns, &kPatterns}, 2, emitter<BoolOr, 3>({0, 1, 2}), [](const Bits* x, bool) { return x[0] | x[1]; }},
    {"BoolXor", {&kPatterns, &kPatterns}, 2, emitter<BoolXor, 3>({0, 1, 2}), [](const Bits* x, bool) { return x[0] ^ x[1]; }},
    // A bitwise blend: NaN payloads and signed zeros pass through unchanged.
    {"IfCond", {&kMasks, D, D}, 3, emitter<IfCond, 4>({0, 1, 2, 3}),
     [](const Bits* x, bool) { return (x[0] & x[1]) | (~x[0] & x[2]); }},
    {"IfAddAssign", {&kBoolLanes, D, D}, 1, emitter<IfAddAssign, 3>({0, 1, 2}),
     [](const Bits* x, bool) { return nanRule({x[1], x[0] & x[2]}, dbl(x[1]) + dbl(x[0] & x[2])); }},
    {"IfNotAddAssign", {&kBoolLanes, D, D}, 1, emitter<IfNotAddAssign, 3>({0, 1, 2}),
     [](const Bits* x, bool) { return nanRule({x[1], ~x[0] & x[2]}, dbl(x[1]) + dbl(~x[0] & x[2])); }},
};

// Operand sharing that the emitters accept: a select may write over a, and with the
// blend of b first also over mask or b; the masked accumulations go through the
// temporary register, so any sharing works; single instructions, and the integer product
// from its halves, read every operand before they write.
const std::vector<LaneOp> kAliasing = {
    {"IfCond out=a", {&kMasks, D, D}, 1, emitter<IfCond, 4>({0, 1, 2, 1}),
     [](const Bits* x, bool) { return (x[0] & x[1]) | (~x[0] & x[2]); }},
    {"IfCond out=mask", {&kMasks, D, D}, 0, emitter<IfCond, 4>({0, 1, 2, 0}),
     [](const Bits* x, bool) { return (x[0] & x[1]) | (~x[0] & x[2]); }},
    {"IfCond out=b", {&kMasks, D, D}, 2, emitter<IfCond, 4>({0, 1, 2, 2}),
     [](const Bits* x, bool) { return (x[0] & x[1]) | (~x[0] & x[2]); }},
    {"IfAddAssign v=acc", {&kBoolLanes, D}, 1, emitter<IfAddAssign, 3>({0, 1, 1}),
     [](const Bits* x, bool) { return nanRule({x[1], x[0] & x[1]}, dbl(x[1]) + dbl(x[0] & x[1])); }},
    {"IfNotAddAssign mask=acc", {&kBoolLanes, D}, 0, emitter<IfNotAddAssign, 3>({0, 0, 1}),
     [](const Bits* x, bool) { return nanRule({x[0], ~x[0] & x[1]}, dbl(x[0]) + dbl(~x[0] & x[1])); }},
    {"IntMult out=a", {I, I}, 0, emitter<IntMult, 3>({0, 1, 0}), [](const Bits* x, bool) { return x[0] * x[1]; }},
    {"IntMult out=b", {I, I}, 1, emitter<IntMult, 3>({0, 1, 1}), [](const Bits* x, bool) { return x[0] * x[1]; }},
    {"IntMult out=a=b", {I}, 0, emitter<IntMult, 3>({0, 0, 0}), [](const Bits* x, bool) { return x[0] * x[0]; }},
    {"Add out=a=b", {D}, 0, emitter<Add, 3>({0, 0, 0}),
     [](const Bits* x, bool) { return nanRule({x[0], x[0]}, dbl(x[0]) + dbl(x[0])); }},
    {"MultAddAssign231 a=acc", {D, D}, 0, emitter<MultAddAssign231, 3>({0, 0, 1}),
     [](const Bits* x, bool) { return nanRule({x[0], x[1], x[0]}, std::fma(dbl(x[0]), dbl(x[1]), dbl(x[0]))); }},
};

// vcmppd predicates in Intel numbering: the outcome for a > b, a < b, a == b, unordered.
// Predicates 16 to 31 repeat 0 to 15 with the other signalling behaviour, which only
// decides whether the invalid flag is raised.
struct Truth {
    bool gt, lt, eq, un;
};
constexpr Truth kPredicates[16] = {
    {0, 0, 1, 0},  // EQ_OQ
    {0, 1, 0, 0},  // LT_OS
    {0, 1, 1, 0},  // LE_OS
    {0, 0, 0, 1},  // UNORD_Q
    {1, 1, 0, 1},  // NEQ_UQ
    {1, 0, 1, 1},  // NLT_US
    {1, 0, 0, 1},  // NLE_US
    {1, 1, 1, 0},  // ORD_Q
    {0, 0, 1, 1},  // EQ_UQ
    {0, 1, 0, 1},  // NGE_US
    {0, 1, 1, 1},  // NGT_US
    {0, 0, 0, 0},  // FALSE_OQ
    {1, 1, 0, 0},  // NEQ_OQ
    {1, 0, 1, 0},  // GE_OS
    {1, 0, 0, 0},  // GT_OS
    {1, 1, 1, 1},  // TRUE_UQ
};

bool comparePredicate(int pred, double a, double b) {
    const Truth& t = kPredicates[pred & 15];
    if (std::isnan(a) || std::isnan(b)) return t.un;
    if (a > b) return t.gt;
    if (a < b) return t.lt;
    return t.eq;
}

std::vector<LaneOp> comparisons() {
    std::vector<LaneOp> ops;
    for (int pred = 0; pred < 32; ++pred)
        ops.push_back({"Cmp predicate " + std::to_string(pred),
                       {D, D},
                       2,
                       [pred](bool avx512, const int64_t* r) {
                           return avx512 ? emitForward<Cmp, true>(r[0], r[1], r[2], pred)
                                         : emitForward<Cmp, false>(r[0], r[1], r[2], pred);
                       },
                       [pred](const Bits* x, bool) { return boolLane(comparePredicate(pred, dbl(x[0]), dbl(x[1]))); }});
    return ops;
}

}  // namespace

#define LANE_TESTS(Name, ops)            \
    TEST(ArithmeticLanes, Name##Avx2) {  \
        QIVO_REQUIRE_CPU(false);         \
        checkAll<false>(ops);            \
    }                                    \
    TEST(ArithmeticLanes, Name##Avx512) { \
        QIVO_REQUIRE_CPU(true);          \
        checkAll<true>(ops);             \
    }

LANE_TESTS(DoubleArithmetic, kArithmetic)
LANE_TESTS(FusedMultiplyAdd, kFused)
LANE_TESTS(ZeroGatedUpdates, kGated)
LANE_TESTS(Rounding, kRounding)
LANE_TESTS(IntegerLanes, kIntegerLanes)
LANE_TESTS(LogicAndSelects, kLogic)
LANE_TESTS(Aliasing, kAliasing)
LANE_TESTS(ComparisonsAllPredicates, comparisons())

// The documented edge cases as literal values, independent of the references above.
template <bool Avx512>
void documentedEdgeCases() {
    auto one = [](const LaneOp& op, std::vector<Bits> in) {
        constexpr int L = Width<Avx512>::lanes;
        KernelArrays a(16 * L, L, 8 + L, L);
        for (int i = 0; i < 8 + L; ++i) a.constants[i] = i >= 8 ? 1.0 : NAN;
        int64_t r[5] = {7, 12, 9, Width<Avx512>::maxReg, 0};
        Bytes body;
        for (std::size_t i = 0; i < in.size(); ++i) {
            for (int l = 0; l < L; ++l) a.values.lane(6 + i, l, L) = dbl(in[i]);
            const Bytes b = emitForward<LoadValueVALY, Avx512>(r[i], 6 + i);
            body.insert(body.end(), b.begin(), b.end());
        }
        const Bytes b = op.emit(Avx512, r);
        body.insert(body.end(), b.begin(), b.end());
        const Bytes s = emitForward<SaveValueVAL, Avx512>(r[op.result], 15);
        body.insert(body.end(), s.begin(), s.end());
        runKernel<Avx512>(body, a);
        return bits(a.values.lane(15, L - 1, L));
    };
    const LaneOp d2i{"Double2Int", {}, 1, emitter<Double2Int, 2>({0, 1}), nullptr};
    EXPECT_EQ(int64_t(one(d2i, {bits(3e9)})), Avx512 ? int64_t(3000000000) : int64_t(INT32_MIN));
    EXPECT_EQ(int64_t(one(d2i, {bits(-2.7)})), -2);
    const LaneOp mult{"IntMult", {}, 2, emitter<IntMult, 3>({0, 1, 2}), nullptr};
    EXPECT_EQ(one(mult, {(Bits(1) << 32) + 3, 5}), (Bits(5) << 32) + 15);
    EXPECT_EQ(one(mult, {Bits(1) << 32, 2}), Bits(1) << 33);
    EXPECT_EQ(one(mult, {Bits(INT64_MIN), Bits(-1)}), Bits(INT64_MIN));
    const LaneOp minus{"Minus", {}, 1, emitter<Minus, 2>({0, 1}), nullptr};
    EXPECT_EQ(one(minus, {bits(0.0)}), bits(0.0));
    EXPECT_EQ(one(minus, {bits(-0.0)}), bits(0.0));
    const LaneOp sel{"IfCond", {}, 3, emitter<IfCond, 4>({0, 1, 2, 3}), nullptr};
    EXPECT_EQ(one(sel, {kAllOnes, 0x7FF8000000000123ull, bits(-0.0)}), 0x7FF8000000000123ull);
    EXPECT_EQ(one(sel, {0, 0x7FF8000000000123ull, 0xFFF4000000000001ull}), 0xFFF4000000000001ull);
    const LaneOp cmp{"Cmp", {}, 2, [](bool z, const int64_t* r) {
                         return z ? emitForward<Cmp, true>(r[0], r[1], r[2], 31) : emitForward<Cmp, false>(r[0], r[1], r[2], 31);
                     },
                     nullptr};
    EXPECT_EQ(one(cmp, {0x7FF8000000000123ull, bits(1.0)}), kAllOnes);  // TRUE_US holds even for NaN
}

TEST(ArithmeticLanes, DocumentedEdgeCasesAvx2) {
    QIVO_REQUIRE_CPU(false);
    documentedEdgeCases<false>();
}

TEST(ArithmeticLanes, DocumentedEdgeCasesAvx512) {
    QIVO_REQUIRE_CPU(true);
    documentedEdgeCases<true>();
}
