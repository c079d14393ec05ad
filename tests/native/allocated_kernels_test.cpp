// Programs recorded through both register allocators and run as kernels: more live
// values than registers, long chains, wide fan-out, reused operands, calls that clobber
// every register, moves, recorded loops, and a variable table that grows under live
// bindings. Values and adjoints are compared lane by lane, bit for bit, with a plain
// reference; the adjoint kernel runs on arrays overwritten with NaN after the forward
// run, so it can only use what it keeps itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "support/allocated_program.h"
#include "support/cpu.h"
#include "support/reference.h"
#include "support/writer.h"

using namespace qivo;
using namespace qivo::test;

namespace {

std::vector<double> lanesOf(int lanes, double base) {
    std::vector<double> v(lanes);
    for (int l = 0; l < lanes; ++l) v[l] = base + 0.375 * l - 0.0625 * l * l;
    return v;
}

// s = Σ x_i·y_i with all 40 products alive before the first addition.
void sumOfLiveProducts(int lanes, OptionList options = {}) {
    AllocatedProgram p(lanes, options);
    std::vector<AllocatedProgram::Var> x, y, prod;
    for (int i = 0; i < 40; ++i) {
        x.push_back(p.input(lanesOf(lanes, 0.5 + 0.1 * i)));
        y.push_back(p.input(lanesOf(lanes, -1.25 + 0.07 * i)));
        prod.push_back(p.mult(x[i], y[i]));
    }
    AllocatedProgram::Var s = prod[0];
    for (int i = 1; i < 40; ++i) {
        const AllocatedProgram::Var t = p.add(s, prod[i]);
        if (i > 1) p.kill(s);
        s = t;
    }
    for (int i = 0; i < 40; ++i) p.kill(prod[i]);
    p.output(s);
    p.finalize();
    EXPECT_GT(p.forward().writer.opStats()[QIVO_STAT_SAVE_VAL], 0u) << "products were spilled";
    EXPECT_GT(p.state().stackCount, 0u);
    p.run(true);
    p.expectMatchesReference();
}

}  // namespace

TEST(AllocatedKernels, SumOfFortyLiveProducts) {
    QIVO_REQUIRE_CPU(false);
    sumOfLiveProducts(4);
}

TEST(AllocatedKernels, SumOfFortyLiveProducts8Lanes) {
    QIVO_REQUIRE_CPU(true);
    sumOfLiveProducts(8);
}

TEST(AllocatedKernels, SumOfLiveProductsWhileTheVariableTableGrows) {
    QIVO_REQUIRE_CPU(false);
    // Option slot 8 reserves the variable table: with 8 records (one page) the table moves
    // twice while both kernels' registers are bound to its records.
    sumOfLiveProducts(4, {{VarTableReserve, 8}});
}

namespace {

// x_{k+1} = (x_k · c + y) − x_k·x_k ..., each intermediate ending as soon as it is used:
// one long dependency chain that keeps few values alive.
void longChain(int lanes, bool withCalls) {
    AllocatedProgram p(lanes);
    const auto x0 = p.input(lanesOf(lanes, 0.3));
    const auto y = p.input(lanesOf(lanes, -0.2));
    const auto c = p.constant(0.75);
    auto x = x0;
    for (int k = 0; k < 150; ++k) {
        const auto t = p.mult(x, c);
        const auto u = p.add(t, y);
        p.kill(t);
        const auto v = withCalls && k % 10 == 3 ? p.sin(u) : p.mult(u, x);
        const auto w = p.sub(u, v);
        p.kill(u);
        p.kill(v);
        if (x != x0) p.kill(x);
        x = w;
    }
    p.output(x);
    p.finalize();
    p.run(true);
    p.expectMatchesReference();
}

// One input feeds 60 products; their sum and a second sum over squares reuse it again.
void wideFanOut(int lanes) {
    AllocatedProgram p(lanes);
    const auto x = p.input(lanesOf(lanes, 1.1));
    std::vector<AllocatedProgram::Var> ys, terms;
    for (int i = 0; i < 60; ++i) ys.push_back(p.input(lanesOf(lanes, 0.01 * i - 0.3)));
    for (int i = 0; i < 60; ++i) terms.push_back(p.mult(x, ys[i]));
    auto s = p.add(terms[0], terms[1]);
    for (int i = 2; i < 60; ++i) {
        const auto t = p.add(s, terms[i]);
        p.kill(s);
        s = t;
    }
    const auto sq = p.mult(x, x);  // a reused operand
    const auto r = p.add(s, sq);
    p.output(r);
    p.output(p.sub(x, x));  // another, with both operands the same
    p.output(p.add(x, x));
    for (auto t : terms) p.kill(t);
    p.kill(sq);
    p.kill(s);
    p.finalize();
    p.run(true);
    p.expectMatchesReference();
}

}  // namespace

TEST(AllocatedKernels, LongChain) {
    QIVO_REQUIRE_CPU(false);
    longChain(4, false);
}

TEST(AllocatedKernels, LongChainWithCalls) {
    QIVO_REQUIRE_CPU(false);
    longChain(4, true);
}

TEST(AllocatedKernels, LongChain8Lanes) {
    QIVO_REQUIRE_CPU(true);
    longChain(8, false);
}

TEST(AllocatedKernels, WideFanOut) {
    QIVO_REQUIRE_CPU(false);
    wideFanOut(4);
}

TEST(AllocatedKernels, WideFanOut8Lanes) {
    QIVO_REQUIRE_CPU(true);
    wideFanOut(8);
}

namespace {

// A seeded random program: products, sums, differences (operands often the same
// variable), sines, copies and moves, constants, and variables ending at random points,
// so registers are evicted, reloaded, handed over and freed in every order.
void randomProgram(int lanes, unsigned seed, OptionList options = {}) {
    using Var = AllocatedProgram::Var;
    AllocatedProgram p(lanes, options);
    std::mt19937 rng(seed);
    auto pick = [&](const std::vector<Var>& from) { return from[rng() % from.size()]; };
    std::vector<Var> inputs, temps;
    for (int i = 0; i < 6; ++i) inputs.push_back(p.input(lanesOf(lanes, 0.9 - 0.35 * i)));
    auto operand = [&] { return temps.empty() || rng() % 3 == 0 ? pick(inputs) : pick(temps); };
    for (int step = 0; step < 400; ++step) {
        const unsigned what = rng() % 16;
        if (what < 4) {
            temps.push_back(p.mult(operand(), operand()));
        } else if (what < 7) {
            temps.push_back(p.add(operand(), operand()));
        } else if (what < 9) {
            temps.push_back(p.sub(operand(), operand()));
        } else if (what < 10) {
            temps.push_back(p.constant(0.5 + 0.25 * (rng() % 5)));
        } else if (what < 11 && lanes == 4) {
            temps.push_back(p.sin(operand()));
        } else if (what < 12 && !temps.empty()) {
            // A moved-from variable is never used again: it ends right away.
            const std::size_t k = rng() % temps.size();
            const Var s = temps[k];
            const bool move = rng() % 2 == 0;
            temps.push_back(p.assign(s, move));
            if (move) {
                p.kill(s);
                temps.erase(temps.begin() + std::ptrdiff_t(k));
            }
        } else if (temps.size() > 3) {
            const std::size_t k = rng() % temps.size();
            p.kill(temps[k]);
            temps.erase(temps.begin() + std::ptrdiff_t(k));
        }
        // Keep the numbers from running off to infinity.
        if (step % 25 == 24) temps.push_back(lanes == 4 ? p.sin(operand()) : p.mult(operand(), p.constant(0.25)));
    }
    for (int k = 0; k < 3 && !temps.empty(); ++k) {
        p.output(temps.back());
        temps.pop_back();
    }
    p.finalize();
    p.run(true);
    p.expectMatchesReference();
}

}  // namespace

TEST(AllocatedKernels, RandomPrograms) {
    QIVO_REQUIRE_CPU(false);
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        randomProgram(4, seed);
    }
}

TEST(AllocatedKernels, RandomPrograms8Lanes) {
    QIVO_REQUIRE_CPU(true);
    for (unsigned seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(seed);
        randomProgram(8, seed);
    }
}

TEST(AllocatedKernels, RandomProgramsWhileTheVariableTableGrows) {
    QIVO_REQUIRE_CPU(false);
    for (unsigned seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        randomProgram(4, seed, {{VarTableReserve, 8}});
    }
}

// A value whose register was flushed by a call, then moved: the hand-over must find it
// in its slot, so the stack save before the move may not take over the slot's store.
TEST(AllocatedKernels, MoveAfterFlushKeepsTheValue) {
    QIVO_REQUIRE_CPU(false);
    AllocatedProgram p(4);
    const auto x = p.input(lanesOf(4, 0.7));
    const auto y = p.input(lanesOf(4, -0.4));
    const auto z = p.input(lanesOf(4, 1.3));
    const auto a = p.mult(x, y);
    const auto t = p.mult(a, z);  // z is diff: a's value is kept for the adjoint kernel
    const auto s = p.sin(t);      // the call flushes a's register to its slot
    const auto b = p.assign(a, true);
    p.kill(a);
    p.kill(t);
    p.output(b);
    p.output(s);
    p.finalize();
    p.run(true);
    p.expectMatchesReference();
}

namespace {

template <bool Forward>
std::size_t written(const CodeWriter<Forward>& w) {
    return std::size_t(w.codeBinEnd(0) - w.codeBinStart(0));
}

// The bytes of each recorded iteration in both kernels, with the immediates of the r14
// moves blanked: iterations that take the same code compare equal.
struct LoopRecording {
    std::vector<Bytes> forward, reverse;
};

Bytes blankLoopMoves(Bytes b) {
    for (std::size_t i = 0; i + 7 <= b.size(); ++i)
        if (b[i] == 0x49 && b[i + 1] == 0xC7 && b[i + 2] == 0xC6) std::fill(b.begin() + i + 3, b.begin() + i + 7, 0);
    return b;
}

// c is loop-invariant; each iteration reads a new input x (its slot advances) and yields
// an output y = x·x·c + x; the product x·x ends inside the iteration and goes to the
// stack area. With pulses, every iteration announces its loop value first.
LoopRecording recordLoop(AllocatedProgram& p, int iterations, int64_t firstValue, bool pulses) {
    const auto c = p.input(lanesOf(p.lanes(), 0.8));
    std::vector<std::size_t> fwdMarks, revMarks;
    for (int i = 0; i < iterations; ++i) {
        fwdMarks.push_back(written(p.forward().writer));
        revMarks.push_back(written(p.reverse().writer));
        if (pulses) p.pulse(uint64_t(firstValue + i));
        const auto x = p.input(lanesOf(p.lanes(), 0.1 * i - 0.5));
        const auto t = p.mult(x, x);
        const auto u = p.mult(t, c);
        p.kill(t);
        const auto y = p.add(u, x);
        p.kill(u);
        p.output(y);
    }
    fwdMarks.push_back(written(p.forward().writer));
    revMarks.push_back(written(p.reverse().writer));
    p.finalize();
    LoopRecording r;
    const Bytes f = blockBytes(p.forward().writer), b = blockBytes(p.reverse().writer);
    for (int i = 0; i < iterations; ++i) {
        r.forward.push_back(blankLoopMoves(Bytes(f.begin() + fwdMarks[i], f.begin() + fwdMarks[i + 1])));
        r.reverse.push_back(
            blankLoopMoves(Bytes(b.end() - std::ptrdiff_t(revMarks[i + 1]), b.end() - std::ptrdiff_t(revMarks[i]))));
    }
    return r;
}

// Output values and input adjoints of a run, in order.
std::vector<double> results(const AllocatedProgram& p) {
    std::vector<double> r;
    for (auto z : p.outputs())
        for (int l = 0; l < p.lanes(); ++l) r.push_back(p.value(z, l));
    for (auto x : p.inputs())
        for (int l = 0; l < p.lanes(); ++l) r.push_back(p.adjoint(x, l));
    return r;
}

void recordedLoop(int lanes, int64_t firstValue) {
    constexpr int n = 9;
    std::vector<double> unrolled;
    {
        AllocatedProgram p(lanes);
        recordLoop(p, n, 0, false);
        p.run(true);
        unrolled = results(p);
    }
    AllocatedProgram p(lanes);
    const LoopRecording code = recordLoop(p, n, firstValue, true);
    p.run(true);
    p.expectMatchesReference();
    const std::vector<double> looped = results(p);
    ASSERT_EQ(looped.size(), unrolled.size());
    for (std::size_t i = 0; i < looped.size(); ++i) EXPECT_EQ(bits(looped[i]), bits(unrolled[i])) << "result " << i;

    const OpStats& f = p.forward().writer.opStats();
    const OpStats& r = p.reverse().writer.opStats();
    const bool loopRegisterHoldsValues = firstValue + n <= (int64_t(1) << 24);
    if (loopRegisterHoldsValues) {
        // The slots settle into steps after the first iteration (whose temporaries come
        // from the bump pointer), so relations hold from the fourth iteration's look-ups
        // on; from the fifth iteration (which begins with the fourth's stores) every
        // iteration is the same code in both kernels.
        for (int i = 5; i < n; ++i) {
            EXPECT_EQ(toHex(code.forward[i]), toHex(code.forward[4])) << "forward iteration " << i;
            EXPECT_EQ(toHex(code.reverse[i]), toHex(code.reverse[4])) << "adjoint iteration " << i;
        }
        EXPECT_GT(f[QIVO_STAT_LOAD_VAL_INDEX], 0u);
        EXPECT_GT(f[QIVO_STAT_SAVE_VAL_INDEX], 0u);
        EXPECT_GT(f[QIVO_STAT_SAVE_STACK_INDEX], 0u);
        EXPECT_GT(r[QIVO_STAT_LOAD_STACK_INDEX], 0u);
        EXPECT_GT(r[QIVO_STAT_LOAD_DVAL_INDEX] + r[QIVO_STAT_SAVE_DVAL_INDEX], 0u);
    }
    if (firstValue >= (int64_t(1) << 24)) {
        // r14 cannot hold any of the loop values: only plain slot forms.
        EXPECT_EQ(f[QIVO_STAT_LOAD_VAL_INDEX] + f[QIVO_STAT_SAVE_VAL_INDEX] + f[QIVO_STAT_SAVE_STACK_INDEX], 0u);
        EXPECT_EQ(r[QIVO_STAT_LOAD_STACK_INDEX] + r[QIVO_STAT_LOAD_DVAL_INDEX] + r[QIVO_STAT_SAVE_DVAL_INDEX] +
                      r[QIVO_STAT_LOAD_VAL_INDEX],
                  0u);
    }
}

}  // namespace

TEST(AllocatedKernels, RecordedLoop) {
    QIVO_REQUIRE_CPU(false);
    recordedLoop(4, 0);
}

TEST(AllocatedKernels, RecordedLoop8Lanes) {
    QIVO_REQUIRE_CPU(true);
    recordedLoop(8, 0);
}

// Loop values crossing the range of the r14 move, and far beyond it.
TEST(AllocatedKernels, RecordedLoopWithLargeLoopValues) {
    QIVO_REQUIRE_CPU(false);
    for (int64_t first : {(int64_t(1) << 24) - 12, (int64_t(1) << 24) - 5, int64_t(1) << 24, (int64_t(1) << 31) - 4,
                          int64_t(1) << 40}) {
        SCOPED_TRACE(first);
        recordedLoop(4, first);
    }
}
