// Recording of the elementary functions: the functions of one argument with their
// derivative rules, exp and log, the powers, atan2, fmod and the absolute value.
//
// Square root, log2 and exp2 (and exp, from 2^(x·log2 e) and a correction) are computed
// inline in the forward kernel; every other function calls the vector function of its
// name. The rules are written in emission order, the reverse of their run order, which
// each rule's comment gives. Every rule's factor can be infinite or NaN somewhere (at a
// pole, outside the domain, for a NaN operand), so each accumulates through a gated
// update: a lane whose incoming adjoint is zero, as in the lanes a recorded branch
// excludes, adds zero.
#include <bit>
#include <cmath>

#include "core/recording/adjoint_code.h"
#include "core/recording/constants.h"
#include "core/recording/flat_api_guard.h"
#include "core/recording/recorder_steps.h"
#include "core/recording/unary_recorder.h"
#include "qivo.h"

namespace qivo {
namespace {

using P = Processor<false>;
using F = Processor<true>;

// A rule as a function of the writer and the operands (x, z, t0, t1).
#define QIVO_RULE(body)                                                                \
    [](AdjointCode& code, VarInfo& x, VarInfo& z, VarInfo& t0, VarInfo& t1) {         \
        (void)x, (void)z, (void)t0, (void)t1;                                          \
        body;                                                                          \
    }

// t0 = constant-memory `entry`; t0 = t0 `op` v; adj x += t0·adj z
void constantOpRule(AdjointCode& code, uint64_t entry, AdjointCode::Op2 op, Use<VarV> v, VarInfo& x, VarInfo& z,
                    VarInfo& t0) {
    code.gated(&P::gatedMultAddAssign231, adj(x), adj(t0), adj(z));
    code.binary(op, adj(t0), v, adj(t0));
    code.load(adj(t0), entry);
}
// t0 = `derivative` x, a vector function; adj x ±= adj z·t0 (`accumulate`)
void calledDerivativeRule(AdjointCode& code, AdjointCode::Op2 accumulate, AdjointCode::Op1 derivative, VarInfo& x,
                          VarInfo& z, VarInfo& t0) {
    code.gated(accumulate, adj(x), adj(t0), adj(z));
    code.call(derivative, val(x), adj(t0));
}

// t0 = 0.5; t0 = t0/z; adj x += t0·adj z
const UnaryFunction kSqrt{::sqrt, &F::sqrt, false, true,
                          QIVO_RULE(constantOpRule(code, CIndex::const_half, &P::div, val(z), x, z, t0))};
// t0 = log2 e; t0 = t0/x; adj x += t0·adj z
const UnaryFunction kLog2{::log2, &F::log2, false, false,
                          QIVO_RULE(constantOpRule(code, CIndex::const_log2, &P::div, val(x), x, z, t0))};
// t0 = ln 2; t0 = t0·z; adj x += t0·adj z
const UnaryFunction kExp2{::exp2, &F::exp2, false, true,
                          QIVO_RULE(constantOpRule(code, CIndex::const_exp2, &P::mult, val(z), x, z, t0))};

// vcmppd predicate EQ_OQ: equal and neither is NaN.
constexpr int kEqualOrdered = 0;
const double kLog2e = 1.4426950408889634;
// log2 e − kLog2e: the part of log2 e that kLog2e cannot hold.
const double kLog2eLow = 2.0355273740931033e-17;
// ln 2. Its address also serves as an active value's: the first logarithm of a recording
// binds a passive variable to it, and later ones find that variable.
const double kLn2 = 0.6931471805599453;
// e^x as 2^h·(1 + c): h = x·log2 e rounded, and c = ln 2·(x·log2 e − h), whose leading
// part a fused multiply-add gives exactly, corrects what the rounding of h loses (up to
// |x|·0.64 ulp of e^x otherwise). Where E = 2^h is infinite or 0 (x = ±inf) the correction
// is NaN and E stands as it is. The value registers of t0 and t1 are forward temporaries.
//   t0 = log2 e; t1 = x·t0 (h); z = t1; z −= x·t0; t0 = low part; z −= x·t0 (z = −(x·log2 e − h));
//   t0 = ln 2; t0 = z·t0 (−c); z = 2^t1 (E); t1 = z; t1 −= z·t0 (E + E·c);
//   t0 = (t1 == t1); z = t0 ? t1 : z
// Rule: t0 = 1; t0 = t0·z; adj x += t0·adj z.
const UnaryFunction kExp{
    ::exp, nullptr, false, true, QIVO_RULE(constantOpRule(code, CIndex::const_exp, &P::mult, val(z), x, z, t0)),
    [](IForwardCalc& f, VarInfo& x, VarInfo& z, VarInfo& t0, VarInfo& t1) {
        f.assignConst<double>(f.reg<VarV, false, true>(t0, t0, t0), &kLog2e);
        const BinaryRegs m = forwardRegs(f, t0, x, t1);
        const int rt0 = m.a, rx = m.b, rt1 = m.out;
        const int rz = f.reg<VarV, false, true>(z, x, t1);
        f.writer.mult(rt0, rx, rt1);
        f.writer.assign(rz, rt1);
        f.writer.nMultAddAssign231(rz, rx, rt0);
        f.assignConst<double>(rt0, &kLog2eLow);
        f.writer.nMultAddAssign231(rz, rx, rt0);
        f.assignConst<double>(rt0, &kLn2);
        f.writer.mult(rz, rt0, rt0);
        f.writer.exp2(rt1, rz);
        f.writer.assign(rt1, rz);
        f.writer.nMultAddAssign231(rt1, rz, rt0);
        f.writer.cmp(rt1, rt1, rt0, kEqualOrdered);
        f.writer.ifCond(rt0, rt1, rz, rz);
        f.destruct<VarV>(t0);
        f.destruct<VarV>(t1);
    }};
// t1 = log10 e; t0 = 1/x; t0 = t0·t1; adj x += t0·adj z
const UnaryFunction kLog10{::log10, &F::log10, true, false, QIVO_RULE({
    code.gated(&P::gatedMultAddAssign231, adj(x), adj(t0), adj(z));
    code.binary(&P::mult, adj(t0), adj(t1), adj(t0));
    code.unary(&P::oneover, val(x), adj(t0));
    code.load(adj(t1), CIndex::const_log10);
})};
// t0 = cos x; adj x += adj z·t0
const UnaryFunction kSin{::sin, &F::sin, true, false,
                         QIVO_RULE(calledDerivativeRule(code, &P::gatedMultAddAssign231, &P::cos, x, z, t0))};
// t0 = sin x; adj x -= adj z·t0
const UnaryFunction kCos{::cos, &F::cos, true, false,
                         QIVO_RULE(calledDerivativeRule(code, &P::gatedNMultAddAssign231, &P::sin, x, z, t0))};
// t0 = cos x; t0 = 1/t0; t0 = t0·t0; adj x += adj z·t0
const UnaryFunction kTan{::tan, &F::tan, true, false, QIVO_RULE({
    code.gated(&P::gatedMultAddAssign231, adj(x), adj(t0), adj(z));
    code.binary(&P::mult, adj(t0), adj(t0), adj(t0));
    code.unary(&P::oneover, adj(t0), adj(t0));
    code.call(&P::cos, val(x), adj(t0));
})};
// t1 = 1; t0 = x·x; t1 = t1 - t0; t1 = √t1; t1 = adj z/t1, 0 where adj z is; then `last`
// on adj x and t1.
void inverseSineRule(AdjointCode& code, AdjointCode::Op1 last, VarInfo& x, VarInfo& z, VarInfo& t0, VarInfo& t1) {
    code.update(last, adj(x), adj(t1));
    code.clearWhereZero(adj(t1), adj(z));
    code.binary(&P::div, adj(z), adj(t1), adj(t1));
    code.call(&P::sqrt, adj(t1), adj(t1));
    code.update(&P::subAssign, adj(t1), adj(t0));
    code.binary(&P::mult, val(x), val(x), adj(t0));
    code.load(adj(t1), CIndex::const_one);
}
// ... adj x += t1
const UnaryFunction kAsin{::asin, &F::asin, true, false,
                          QIVO_RULE(inverseSineRule(code, &P::addAssign, x, z, t0, t1))};
// ... adj x -= t1
const UnaryFunction kAcos{::acos, &F::acos, true, false,
                          QIVO_RULE(inverseSineRule(code, &P::subAssign, x, z, t0, t1))};
// t1 = 1; t0 = x·x; t1 = t1 + t0; t1 = adj z/t1, 0 where adj z is; adj x += t1
const UnaryFunction kAtan{::atan, &F::atan, true, false, QIVO_RULE({
    code.update(&P::addAssign, adj(x), adj(t1));
    code.clearWhereZero(adj(t1), adj(z));
    code.binary(&P::div, adj(z), adj(t1), adj(t1));
    code.update(&P::addAssign, adj(t1), adj(t0));
    code.binary(&P::mult, val(x), val(x), adj(t0));
    code.load(adj(t1), CIndex::const_one);
})};
// t0 = cosh x; adj x += adj z·t0
const UnaryFunction kSinh{::sinh, &F::sinh, true, false,
                          QIVO_RULE(calledDerivativeRule(code, &P::gatedMultAddAssign231, &P::cosh, x, z, t0))};
// t0 = sinh x; adj x += adj z·t0
const UnaryFunction kCosh{::cosh, &F::cosh, true, false,
                          QIVO_RULE(calledDerivativeRule(code, &P::gatedMultAddAssign231, &P::sinh, x, z, t0))};
// t0 = 1; t1 = z·z; t0 = t0 - t1; adj x += t0·adj z
const UnaryFunction kTanh{::tanh, &F::tanh, true, true, QIVO_RULE({
    code.gated(&P::gatedMultAddAssign231, adj(x), adj(t0), adj(z));
    code.update(&P::subAssign, adj(t0), adj(t1));
    code.binary(&P::mult, val(z), val(z), adj(t1));
    code.load(adj(t0), CIndex::const_one);
})};
// t1 = 1; t0 = x·x; t0 = t0 ± t1 (`combine`); t0 = √t0; t0 = 1/t0; adj x += t0·adj z
void inverseHyperbolicRule(AdjointCode& code, AdjointCode::Op1 combine, VarInfo& x, VarInfo& z, VarInfo& t0,
                           VarInfo& t1) {
    code.gated(&P::gatedMultAddAssign231, adj(x), adj(t0), adj(z));
    code.unary(&P::oneover, adj(t0), adj(t0));
    code.call(&P::sqrt, adj(t0), adj(t0));
    code.update(combine, adj(t0), adj(t1));
    code.binary(&P::mult, val(x), val(x), adj(t0));
    code.load(adj(t1), CIndex::const_one);
}
const UnaryFunction kAsinh{::asinh, &F::asinh, true, false,
                           QIVO_RULE(inverseHyperbolicRule(code, &P::addAssign, x, z, t0, t1))};
const UnaryFunction kAcosh{::acosh, &F::acosh, true, false,
                           QIVO_RULE(inverseHyperbolicRule(code, &P::subAssign, x, z, t0, t1))};
// t1 = 1; t0 = x·x; t1 = t1 - t0; t1 = 1/t1; adj x += t1·adj z
const UnaryFunction kAtanh{::atanh, &F::atanh, true, false, QIVO_RULE({
    code.gated(&P::gatedMultAddAssign231, adj(x), adj(t1), adj(z));
    code.unary(&P::oneover, adj(t1), adj(t1));
    code.update(&P::subAssign, adj(t1), adj(t0));
    code.binary(&P::mult, val(x), val(x), adj(t0));
    code.load(adj(t1), CIndex::const_one);
})};
// t1 = ±2/√π (`factor`); t0 = x·x; t0 = -t0; t0 = e^t0; t0 = t0·t1; adj x += t0·adj z
void errorFunctionRule(AdjointCode& code, uint64_t factor, VarInfo& x, VarInfo& z, VarInfo& t0, VarInfo& t1) {
    code.gated(&P::gatedMultAddAssign231, adj(x), adj(t0), adj(z));
    code.binary(&P::mult, adj(t0), adj(t1), adj(t0));
    code.call(&P::exp, adj(t0), adj(t0));
    code.unary(&P::minus, adj(t0), adj(t0));
    code.binary(&P::mult, val(x), val(x), adj(t0));
    code.load(adj(t1), factor);
}
const UnaryFunction kErf{::erf, &F::erf, true, false,
                         QIVO_RULE(errorFunctionRule(code, CIndex::const_erf, x, z, t0, t1))};
const UnaryFunction kErfc{::erfc, &F::erfc, true, false,
                          QIVO_RULE(errorFunctionRule(code, CIndex::const_erfc, x, z, t0, t1))};
// t1 = 1/3; t0 = z·z; t0 = t1/t0; adj x += t0·adj z
const UnaryFunction kCbrt{::cbrt, &F::cbrt, true, true, QIVO_RULE({
    code.gated(&P::gatedMultAddAssign231, adj(x), adj(t0), adj(z));
    code.binary(&P::div, adj(t1), adj(t0), adj(t0));
    code.binary(&P::mult, val(z), val(z), adj(t0));
    code.load(adj(t1), CIndex::const_cbrt);
})};
// t0 = 1; t0 = t0 + z; adj x += t0·adj z
const UnaryFunction kExpm1{::expm1, &F::expm1, true, true, QIVO_RULE({
    code.gated(&P::gatedMultAddAssign231, adj(x), adj(t0), adj(z));
    code.update(&P::addAssign, adj(t0), val(z));
    code.load(adj(t0), CIndex::const_one);
})};
// t0 = 1; t1 = t0 + x; t1 = t0/t1; adj x += t1·adj z
const UnaryFunction kLog1p{::log1p, &F::log1p, true, false, QIVO_RULE({
    code.gated(&P::gatedMultAddAssign231, adj(x), adj(t1), adj(z));
    code.binary(&P::div, adj(t0), adj(t1), adj(t1));
    code.binary(&P::add, adj(t0), val(x), adj(t1));
    code.load(adj(t0), CIndex::const_one);
})};

// ---- Absolute value --------------------------------------------------------------------------

const long kMagnitudeMask = 0x7fffffffffffffff;
const double kSignBit = -0.0;
// |x| by clearing the sign bit, as fabs does (also for -0 and NaN): t0 = magnitude mask;
// z = x & t0. Its derivative is the sign of x: adj z with x's sign bit added. Rule:
// t1 = -0.0; t1 = x & t1; t0 = adj z ^ t1; adj x += t0.
const UnaryFunction kAbs{::fabs, nullptr, false, false,
                         QIVO_RULE({
                             code.update(&P::addAssign, adj(x), adj(t0));
                             code.binary(&P::boolXor, adj(z), adj(t1), adj(t0));
                             code.binary(&P::boolAnd, val(x), adj(t1), adj(t1));
                             code.load(adj(t1), &kSignBit);
                         }),
                         [](IForwardCalc& f, VarInfo& x, VarInfo& z, VarInfo& t0, VarInfo&) {
                             f.assignConst<long>(f.reg<VarV, false, true>(t0, t0, t0), &kMagnitudeMask);
                             const BinaryRegs r = forwardRegs(f, x, t0, z);
                             f.writer.boolAnd(r.a, r.b, r.out);
                             f.destruct<VarV>(t0);
                         }};

#undef QIVO_RULE

// ---- Logarithm ----------------------------------------------------------------------------

// A recorder called by a composite may have failed the recording, which then records
// nothing more: the composite stops there.
bool stillRecording() { return recordingContext() != nullptr; }

// ln x as log2 x · ln 2, the constant a passive variable.
uint64_t recordLog(uint64_t ix) {
    RecordingContext* c = recordingContext();
    if (!c) return 0;
    c->checkCodeBlocks();
    const uint64_t u = CQIV_aVarLog2(ix);
    if (!stillRecording()) return 0;
    const uint64_t z = CQIV_aVarMult(u, operandIndex(*c, &kLn2), false, false);
    CQIV_aVarDestructor(u);
    return z;
}

// ---- Powers --------------------------------------------------------------------------------
//
// Kernel powers take the platform pow's values wherever it has one. A passive exponent
// without an adjoint is known while recording: 1, 2 and 3 record a copy and products,
// another integer up to kLongestChain in magnitude a product chain, and 0.5 a square
// root. Every other power is computed lane by lane from |x|, as 2^(y·log2|x|) followed by
// the platform pow's special cases, where a known exponent leaves out the tests it
// decides (and 0 loads 1).

const double kOne = 1.0;
const double kHalfPower = 0.5;
// A product chain's worst error grows with its exponent n (about |n| ulps), while the
// logarithm's route stays within a bound set by the result's binary exponent: chains are
// kept to the exponents where they are clearly the more accurate.
constexpr double kLongestChain = 64;

// What is known of an exponent while recording: its value when it is passive.
struct Exponent {
    bool known;
    double c;

    bool is(double v) const { return known && c == v; }
    // Powers that need no logarithm: 1 and the square root.
    bool direct() const { return is(0) || is(0.5); }
    // An integer, ±inf included (pow treats it as an even one).
    bool integral() const { return known && std::trunc(c) == c; }
    bool odd() const { return integral() && std::fabs(c) < 0x1p53 && std::fmod(c, 2.0) != 0; }
};

// The forward registers of an inline power: x, a = |x|, l = log2|x| and three temporaries.
struct PowerLanes {
    IForwardCalc& f;
    int x, a, l, t1, t2, t3;

    // r = |x| with x's sign bit cleared, and l = log2 r when `logarithm`.
    void magnitude(bool logarithm) {
        f.assignConst<long>(t1, &kMagnitudeMask);
        f.writer.boolAnd(x, t1, a);
        if (logarithm) f.writer.log2(a, l);
    }

    // r = x^e lane by lane, e the exponent's register and k what is known of it.
    void power(int e, const Exponent& k, int r) {
        F& w = f.writer;
        if (k.is(0)) {
            f.assignConst<double>(r, &kOne);
            return;
        }
        if (k.is(0.5)) {
            w.sqrt(a, r);
        } else {
            w.mult(l, e, t1);
            w.exp2(t1, r);
            // 1 where |x| = 1 (x = 1 for every exponent, x = -1 for ±inf and the integers):
            // log2 1 need not be exactly 0
            f.assignConst<double>(t1, &kOne);
            w.cmp(a, t1, t2, CmpEqualQuiet);
            w.ifCond(t2, t1, r, r);
        }
        // t1 = the lanes where e is an integer (not NaN), t3 where it is odd
        if (!k.known) {
            w.trunc(e, t1);
            w.cmp(t1, e, t1, CmpEqualQuiet);
            f.assignConst<double>(t2, &kHalfPower);
            w.mult(e, t2, t2);
            w.trunc(t2, t3);
            w.cmp(t3, t2, t3, CmpNotEqual);
            w.boolAnd(t3, t1, t3);
        }
        // x's sign where e is odd: negative x, -0 and -inf alike
        if (!k.known || k.odd()) {
            f.assignConst<double>(t2, &kSignBit);
            w.boolAnd(x, t2, t2);
            if (!k.known) w.boolAnd(t2, t3, t2);
            w.boolXor(r, t2, r);
        }
        // NaN (all ones) where x is negative and finite and e no integer; -0 and -inf
        // keep the power of |x|
        if (!k.integral()) {
            w.sub(a, a, t2);
            w.cmp(t2, t2, t2, CmpEqualQuiet);
            w.cmp(x, a, t3, CmpLess);
            w.boolAnd(t2, t3, t2);
            if (!k.known) {
                w.boolAnd(t2, t1, t3);
                w.boolXor(t2, t3, t2);
            }
            w.boolOr(r, t2, r);
        }
        // 1 where e = 0, NaN x included
        if (!k.known) {
            w.boolXor(t2, t2, t2);
            w.cmp(e, t2, t2, CmpEqualQuiet);
            f.assignConst<double>(t3, &kOne);
            w.ifCond(t2, t3, r, r);
        }
    }
};

// x^0.5 as a square root of |x|, NaN where x is negative and finite: +0 at -0 and +inf
// at -inf, as pow gives. Rule, as the square root's: t0 = 0.5; t0 = t0/z;
// adj x += t0·adj z.
const UnaryFunction kHalfPowerOf{
    [](double x) { return std::pow(x, 0.5); }, nullptr, false, true,
    [](AdjointCode& code, VarInfo& x, VarInfo& z, VarInfo& t0, VarInfo&) {
        constantOpRule(code, CIndex::const_half, &P::div, val(z), x, z, t0);
    },
    [](IForwardCalc& f, VarInfo& x, VarInfo& z, VarInfo& t0, VarInfo& t1) {
        const int rx = f.reg<VarV, true, false>(x, x, z);
        const int rz = f.reg<VarV, false, true>(z, x, x);
        const int a = f.reg<VarV, false, false>(t0, x, z);
        const int t = f.reg<VarV, false, false>(t1, x, z);
        // Two temporaries suffice for the square root's special cases: the last one
        // overwrites |x| after its last read.
        PowerLanes lanes{f, rx, a, -1, t, t, a};
        lanes.magnitude(false);
        lanes.power(0, Exponent{true, 0.5}, rz);
        f.destruct<VarV>(t0);
        f.destruct<VarV>(t1);
    }};

// r = r where c is not 0 (NaN included), else 0; t is a temporary.
void keepWhereNonZero(IForwardCalc& f, int c, int r, int t) {
    f.writer.boolXor(t, t, t);
    f.writer.cmp(c, t, t, CmpNotEqual);
    f.writer.boolAnd(r, t, r);
}

// The forward kernel of z = x^y and of the derivative factors dx = y·x^(y-1) and
// dy = x^y·ln x (each when given), with the scratch records 0 to 5 as temporaries. All
// registers are bound before the first instruction, so none of them moves in between.
void forwardPower(IForwardCalc& f, QIVOState& s, VarInfo& x, VarInfo& y, VarInfo& z, VarInfo* dx, VarInfo* dy) {
    const int rx = f.reg<VarV, true, false>(x, y, z);
    const int ry = f.reg<VarV, true, false>(y, x, z);
    const int rz = f.reg<VarV, false, true>(z, x, y);
    const int rdx = dx ? f.reg<VarV, false, true>(*dx, x, y) : 0;
    const int rdy = dy ? f.reg<VarV, false, true>(*dy, x, y) : 0;
    int t[6];
    for (uint64_t k = 0; k < 6; ++k) t[k] = f.reg<VarV, false, false>(s.vars[k], x, y);
    PowerLanes lanes{f, rx, t[0], t[1], t[2], t[3], t[4]};
    const Exponent e{!y.isRandom, y.value}, e1{e.known, e.c - 1};
    lanes.magnitude(!e.direct() || (dx && !e1.direct()) || dy);
    lanes.power(ry, e, rz);
    if (dx) {
        f.assignConst<double>(t[5], &kOne);
        f.writer.sub(ry, t[5], t[5]);
        lanes.power(t[5], e1, rdx);
        f.writer.mult(rdx, ry, rdx);
        // 0 where y = 0, x^0 being 1 for every x (0·inf at x = 0 otherwise)
        if (!e.known) keepWhereNonZero(f, ry, rdx, t[2]);
    }
    if (dy) {
        f.assignConst<double>(t[2], &kLn2);
        f.writer.mult(lanes.l, t[2], t[2]);
        f.writer.mult(t[2], rz, rdy);
        // 0 where x^y = 0 (x = ±0 with y > 0, x = inf with y < 0): x^y keeps 0 there as
        // y varies, where z·ln x would be 0·inf
        keepWhereNonZero(f, rz, rdy, t[2]);
        // NaN where x < 0, as ln x: there x^y has no derivative in y
        f.writer.cmp(rx, lanes.a, t[2], CmpLess);
        f.writer.boolOr(rdy, t[2], rdy);
    }
    for (uint64_t k = 0; k < 6; ++k) f.destruct<VarV>(s.vars[k]);
}

// z = x^y lane by lane, its recording-time value the platform pow. The derivative
// factors are computed with the power in the forward kernel, where its registers are,
// as variables that the adjoint kernel reads; there each diff operand's adjoint takes
// its factor times adj z.
uint64_t recordPowerLanes(RecordingContext& c, uint64_t ix, uint64_t iy) {
    const uint64_t iz = newResult(c);
    QIVOState& s = c.state;
    const bool xDiff = s.vars[ix].isDiff, yDiff = s.vars[iy].isDiff;
    // x^0 = 1 for every x: with a constant exponent 0, x's derivative is zero and adds
    // nothing.
    const bool xFactor = xDiff && (s.vars[iy].isRandom || s.vars[iy].value != 0);
    // Made before any reference into the table is taken: a new variable may move it.
    const uint64_t idx = xFactor ? c.getNextVarIndex<false, false>(false, 0) : 0;
    const uint64_t idy = yDiff ? c.getNextVarIndex<false, false>(false, 0) : 0;
    VarInfo& x = s.vars[ix];
    VarInfo& y = s.vars[iy];
    VarInfo& z = s.vars[iz];
    VarInfo* dx = xFactor ? &s.vars[idx] : nullptr;
    VarInfo* dy = yDiff ? &s.vars[idy] : nullptr;
    z.value = std::pow(x.value, y.value);
    z.isRandom = x.isRandom | y.isRandom;
    // As the kernel's factors: 0 where y = 0, and where z = 0 unless x < 0
    if (dx) {
        dx->value = y.value == 0 ? 0.0 : y.value * std::pow(x.value, y.value - 1);
        dx->isRandom = z.isRandom;
    }
    if (dy) {
        dy->value = z.value == 0 && !(x.value < 0) ? 0.0 : z.value * std::log(x.value);
        dy->isRandom = z.isRandom;
    }
    if (z.isRandom) forwardPower(c.forwardCalc, s, x, y, z, dx, dy);
    if (dx || dy) {
        // Rule: adj x += dx·adj z; adj y += dy·adj z, gated: a zero adj z adds zero where
        // a factor is infinite or NaN. Both under one gate when both are there.
        AdjointCode code(c);
        if (dx) dx->pendingStackSave = 1;
        if (dy) dy->pendingStackSave = 1;
        if (dx && dy) {
            code.gatedProduct(adj(x), val(*dx), adj(y), val(*dy), adj(z));
        } else {
            if (dy) code.gated(&P::gatedMultAddAssign231, adj(y), val(*dy), adj(z));
            if (dx) code.gated(&P::gatedMultAddAssign231, adj(x), val(*dx), adj(z));
        }
    }
    z.isDiff = xDiff || yDiff;
    if (dx) CQIV_aVarDestructor(idx);
    if (dy) CQIV_aVarDestructor(idy);
    return iz;
}

// x^n for a passive integer n other than 0 and 1, as products: binary powering from the
// highest bit down (x^3 = (x·x)·x), of 1/x for a negative n. Taking the reciprocal first
// keeps the derivative finite at x = ±inf and the value where x^|n| overflows but x^n
// does not.
uint64_t recordProductChain(RecordingContext& c, uint64_t ix, double n) {
    uint64_t base = ix;
    if (n < 0) base = CQIV_aVarDiv(operandIndex(c, &kOne), ix);
    const auto m = uint64_t(std::fabs(n));
    uint64_t p = base;
    for (int b = std::bit_width(m) - 2; b >= 0; --b) {
        const uint64_t square = CQIV_aVarMult(p, p, false, false);
        if (p != base) CQIV_aVarDestructor(p);
        p = square;
        if ((m >> b) & 1) {
            const uint64_t product = CQIV_aVarMult(p, base, false, false);
            CQIV_aVarDestructor(p);
            p = product;
        }
    }
    if (base != ix && p != base) CQIV_aVarDestructor(base);
    return p;
}

uint64_t recordPow(uint64_t ix, uint64_t iy) {
    RecordingContext* c = recordingContext();
    if (!c) return 0;
    const VarInfo& y = c->state.vars[iy];
    // A y that carries an adjoint takes the lanes' route, which gives it its derivative.
    if (!y.isRandom && !y.isDiff) {
        const double e = y.value;
        if (e == 0.5) return recordUnary(*c, kHalfPowerOf, ix);
        if (e == 1.0) return CQIV_aVarAssign(ix, c->getNextVarIndex<false, false>(false, 0), false);
        // 0 takes the lanes' route, which loads 1: the result stays as active as x.
        if (e != 0 && std::trunc(e) == e && std::fabs(e) <= kLongestChain) return recordProductChain(*c, ix, e);
    }
    return recordPowerLanes(*c, ix, iy);
}

// ---- Functions of two arguments --------------------------------------------------------------

struct BinaryFunction {
    double (*plain)(double, double);
    void (F::*forward)(int, int, int);  // a call of a vector function
    // Marks and adjoint code, whichever operands are diff.
    void (*rule)(AdjointCode& code, VarInfo& a, VarInfo& b, VarInfo& z, VarInfo& t0, VarInfo& t1);
};

uint64_t recordBinaryFunction(const BinaryFunction& fn, uint64_t ia, uint64_t ib) {
    RecordingContext* c = recordingContext();
    if (!c) return 0;
    const auto [iz, a, b, z] = newBinaryResult(*c, ia, ib);
    QIVOState& s = c->state;
    z.value = fn.plain(a.value, b.value);
    z.isRandom = a.isRandom | b.isRandom;
    if (z.isRandom) {
        IForwardCalc& f = c->forwardCalc;
        const BinaryRegs r = forwardRegs(f, a, b, z);
        f.saveRegisters(1);
        (f.writer.*fn.forward)(r.a, r.b, r.out);
    }
    AdjointCode code(*c);
    fn.rule(code, a, b, z, s.vars[0], s.vars[1]);
    z.isDiff = a.isDiff | b.isDiff;
    return iz;
}

// x^y through the vector pow. Both operands are kept for the adjoint kernel, and with
// either diff both adjoints are updated. Run order: t0 = ln x; t1 = 1; t1 = y - t1;
// t1 = x^t1; t0 = t0·t1; t1 = t1·y; t0 = t0·x; adj x += t1·adj z; adj y += t0·adj z.
const BinaryFunction kPowO{::pow, &F::pow,
                           [](AdjointCode& code, VarInfo& x, VarInfo& y, VarInfo& z, VarInfo& t0, VarInfo& t1) {
                               x.pendingStackSave = 1;
                               y.pendingStackSave = 1;
                               if (!(x.isDiff || y.isDiff)) return;
                               code.gated(&P::gatedMultAddAssign231, adj(y), adj(t0), adj(z));
                               code.gated(&P::gatedMultAddAssign231, adj(x), adj(t1), adj(z));
                               code.binary(&P::mult, adj(t0), val(x), adj(t0));
                               code.binary(&P::mult, adj(t1), val(y), adj(t1));
                               code.binary(&P::mult, adj(t0), adj(t1), adj(t0));
                               code.call(&P::pow, val(x), adj(t1), adj(t1));
                               code.binary(&P::sub, val(y), adj(t1), adj(t1));
                               code.load(adj(t1), CIndex::const_one);
                               code.call(&P::log, val(x), adj(t0));
                           }};

// atan2(a, b). Run order: t0 = a·a; t1 = b·b; t0 = t0 + t1; t1 = b/t0; t0 = a/t0;
// adj a += t1·adj z; adj b -= t0·adj z.
const BinaryFunction kAtan2{::atan2, &F::atan2,
                            [](AdjointCode& code, VarInfo& a, VarInfo& b, VarInfo& z, VarInfo& t0, VarInfo& t1) {
                                if (!(a.isDiff || b.isDiff)) return;
                                a.pendingStackSave = 1;
                                b.pendingStackSave = 1;
                                if (b.isDiff) code.gated(&P::gatedNMultAddAssign231, adj(b), adj(t0), adj(z));
                                if (a.isDiff) code.gated(&P::gatedMultAddAssign231, adj(a), adj(t1), adj(z));
                                code.binary(&P::div, val(a), adj(t0), adj(t0));
                                code.binary(&P::div, val(b), adj(t0), adj(t1));
                                code.binary(&P::add, adj(t0), adj(t1), adj(t0));
                                code.binary(&P::mult, val(b), val(b), adj(t1));
                                code.binary(&P::mult, val(a), val(a), adj(t0));
                            }};

// fmod(a, b) = a - n·b with n the integer quotient rounded toward zero: adj a += adj z,
// adj b -= n·adj z. n is recovered from the result as the nearest integer to (a - z)/b,
// exact where a/b itself may round up to the next integer (fmod(1, 0.1) has n = 9).
// Run order: t0 = a - z; t0 = t0/b; t1 = 0.5; t0 = t0 + t1; t0 = floor t0;
// adj b -= t0·adj z.
const BinaryFunction kFmod{::fmod, &F::fmod,
                           [](AdjointCode& code, VarInfo& a, VarInfo& b, VarInfo& z, VarInfo& t0, VarInfo& t1) {
                               if (a.isDiff) code.update(&P::addAssign, adj(a), adj(z));
                               if (!b.isDiff) return;
                               a.pendingStackSave = 1;
                               b.pendingStackSave = 1;
                               z.pendingStackSave = 1;
                               code.gated(&P::gatedNMultAddAssign231, adj(b), adj(t0), adj(z));
                               code.unary(&P::floor, adj(t0), adj(t0));
                               code.update(&P::addAssign, adj(t0), adj(t1));
                               code.load(adj(t1), CIndex::const_half);
                               code.binary(&P::div, adj(t0), val(b), adj(t0));
                               code.binary(&P::sub, val(a), val(z), adj(t0));
                           }};

uint64_t recordAtan2(uint64_t a, uint64_t b) { return recordBinaryFunction(kAtan2, a, b); }
uint64_t recordFmod(uint64_t a, uint64_t b) { return recordBinaryFunction(kFmod, a, b); }

}  // namespace
}  // namespace qivo

QIVO_UNARY_RECORDER_PAIR(Sqrt, kSqrt)
QIVO_UNARY_RECORDER_PAIR(Log2, kLog2)
QIVO_UNARY_RECORDER_PAIR(Exp2, kExp2)
QIVO_UNARY_RECORDER_PAIR(Log10, kLog10)
QIVO_UNARY_RECORDER_PAIR(Sin, kSin)
QIVO_UNARY_RECORDER_PAIR(Cos, kCos)
QIVO_UNARY_RECORDER_PAIR(Tan, kTan)
QIVO_UNARY_RECORDER_PAIR(Asin, kAsin)
QIVO_UNARY_RECORDER_PAIR(Acos, kAcos)
QIVO_UNARY_RECORDER_PAIR(Atan, kAtan)
QIVO_UNARY_RECORDER_PAIR(Sinh, kSinh)
QIVO_UNARY_RECORDER_PAIR(Cosh, kCosh)
QIVO_UNARY_RECORDER_PAIR(Tanh, kTanh)
QIVO_UNARY_RECORDER_PAIR(Asinh, kAsinh)
QIVO_UNARY_RECORDER_PAIR(Acosh, kAcosh)
QIVO_UNARY_RECORDER_PAIR(Atanh, kAtanh)
QIVO_UNARY_RECORDER_PAIR(Erf, kErf)
QIVO_UNARY_RECORDER_PAIR(Erfc, kErfc)
QIVO_UNARY_RECORDER_PAIR(Cbrt, kCbrt)
QIVO_UNARY_RECORDER_PAIR(Expm1, kExpm1)
QIVO_UNARY_RECORDER_PAIR(Log1p, kLog1p)
QIVO_UNARY_RECORDER_PAIR(Exp, kExp)

QIVO_API uint64_t CQIV_aVarLog(uint64_t x) {
    return qivo::guarded("CQIV_aVarLog", [&] { return qivo::recordLog(x); });
}
QIVO_API void CQIV_iVarLog(const double* x, const double* result) {
    qivo::guarded("CQIV_iVarLog", [&] { qivo::recordInstrumentedByAddress("Log", result, qivo::recordLog, x); });
}

QIVO_API uint64_t CQIV_aVarPow(uint64_t x, uint64_t y) {
    return qivo::guarded("CQIV_aVarPow", [&] { return qivo::recordPow(x, y); });
}
QIVO_API void CQIV_iVarPow(const double* x, const double* y, const double* result) {
    qivo::guarded("CQIV_iVarPow", [&] { qivo::recordInstrumentedByAddress("Pow", result, qivo::recordPow, x, y); });
}
QIVO_API uint64_t CQIV_aVarPowO(uint64_t x, uint64_t y) {
    return qivo::guarded("CQIV_aVarPowO", [&] { return qivo::recordBinaryFunction(qivo::kPowO, x, y); });
}
QIVO_API uint64_t CQIV_aVarAtan2(uint64_t a, uint64_t b) {
    return qivo::guarded("CQIV_aVarAtan2", [&] { return qivo::recordAtan2(a, b); });
}
QIVO_API void CQIV_iVarAtan2(const double* a, const double* b, const double* result) {
    qivo::guarded("CQIV_iVarAtan2", [&] { qivo::recordInstrumentedByAddress("Atan2", result, qivo::recordAtan2, a, b); });
}
QIVO_API uint64_t CQIV_aVarFmod(uint64_t a, uint64_t b) {
    return qivo::guarded("CQIV_aVarFmod", [&] { return qivo::recordFmod(a, b); });
}
QIVO_API void CQIV_iVarFmod(const double* a, const double* b, const double* result) {
    qivo::guarded("CQIV_iVarFmod", [&] { qivo::recordByAddress(result, qivo::recordFmod, a, b); });
}

QIVO_API void CQIV_iVarAbs(const double* x, const double* result) {
    qivo::guarded("CQIV_iVarAbs", [&] { qivo::recordUnaryByAddress(qivo::kAbs, x, result); });
}
QIVO_API void CQIV_iVarFabs(const double* x, const double* result) {
    qivo::guarded("CQIV_iVarFabs", [&] { qivo::recordUnaryByAddress(qivo::kAbs, x, result); });
}
