// Allocation failures in code whose memory comes from the C library's malloc (the
// least-squares solver's matrices) or that hides them (a string stream goes bad instead of
// throwing): this executable links a malloc family that fails the N-th allocation on
// request, operator new included. Each case runs once for every N up to the number of
// allocations it makes, and each run either gives exactly what a run without failures
// gives or ends in std::bad_alloc; never in a crash (memory freed twice, say), another
// error, or a cut text.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "compute_block_runner.h"
#include "computeblocks/least_squares.h"
#include "computeblocks/levenberg_marquardt_block.h"
#include "error_check_iterator.h"
#include "kernel_archive.h"
#include "kernel_set.h"
#include "support/active_bool.h"
#include "support/active_double.h"
#include "support/cpu.h"
#include "support/recorded_idouble.h"
#include "text_archive.h"

// The malloc family that fails one allocation on request (tests/injector), linked in:
// allocation_injector_arm(n) makes the n-th allocation from then on fail, and disarming
// tells whether it was reached. The address sanitizer brings its own malloc, which comes
// first.
extern "C" {
void allocation_injector_arm(long n);
int allocation_injector_disarm();
}
#if defined(__SANITIZE_ADDRESS__)
#define QIVO_INJECTED_MALLOC 0
#else
#define QIVO_INJECTED_MALLOC 1
#endif

namespace {

using qivo::idouble;

// Runs `run` with the N-th allocation failing, for every N until a run makes fewer; `same`
// compares each completed run with the run without failures. Returns the number of runs
// that ended in std::bad_alloc.
template <class Result>
int failEachAllocation(const std::function<Result()>& run, const std::function<void(const Result&)>& same) {
    int failed = 0;
    for (long n = 0;; ++n) {
        allocation_injector_arm(n);
        try {
            const Result r = run();
            const bool reached = allocation_injector_disarm();
            same(r);
            if (!reached) return failed;
        } catch (const std::bad_alloc&) {
            allocation_injector_disarm();
            ++failed;
        }
    }
}

// A line through three points, solved outside a recording: two parameters, three
// residuals, so the solver's work vectors change size between its steps.
qivo::OptimizationResult fitLine() {
    const qivo::ResidualFunction residuals = [](const std::vector<idouble>& p) {
        std::vector<idouble> r;
        for (double t : {0.0, 1.0, 2.0})
            r.emplace_back(p[0].value() + p[1].value() * t - (1.0 + 2.0 * t + 0.1 * t * t));
        return r;
    };
    return qivo::solveLeastSquares(residuals, {idouble(0.0), idouble(0.0)}, -1, 0, 0, 0, 0);
}

TEST(MallocFailures, ALeastSquaresSolveFindsTheSameFitOrRunsOutOfMemory) {
    if (!QIVO_INJECTED_MALLOC) GTEST_SKIP() << "the address sanitizer owns malloc";
    const qivo::OptimizationResult expected = fitLine();
    ASSERT_TRUE(expected.success);
    const int failed = failEachAllocation<qivo::OptimizationResult>(fitLine, [&](const qivo::OptimizationResult& r) {
        ASSERT_EQ(r.x.size(), 2u);
        EXPECT_EQ(r.x[0].value(), expected.x[0].value());
        EXPECT_EQ(r.x[1].value(), expected.x[1].value());
        EXPECT_EQ(r.cost.value(), expected.cost.value());
    });
    EXPECT_GT(failed, 10);
}

using qivo::test::minus;
using qivo::test::times;

// The kernels of a recorded fit of p0 + p1 t to three data d_k, run forward (a solve per
// lane) and in reverse (a decomposition of each lane's Jacobian) by the solver block: the
// data adjoints of dp0, lane by lane.
TEST(MallocFailures, FitKernelsGiveTheSameAdjointsOrRunOutOfMemory) {
    if (!QIVO_INJECTED_MALLOC) GTEST_SKIP() << "the address sanitizer owns malloc";
    QIVO_REQUIRE_CPU(false);
    const int points = 3;
    auto kernels = std::make_shared<qivo::KernelSet>();
    kernels->startRecording();
    std::vector<idouble> d;
    for (int k = 0; k < points; ++k) d.emplace_back(1.0 + 2.0 * k + 0.1 * k * k);
    for (const idouble& v : d) CQIV_iVarMarkAsInput(v.cell(), nullptr, -1, -1, -1);
    const qivo::ResidualFunction fun = [&](const std::vector<idouble>& p) {
        std::vector<idouble> r;
        for (int k = 0; k < points; ++k) r.push_back(minus(minus(p[0], times(p[1], idouble(-double(k)))), d[k]));
        return r;
    };
    ASSERT_TRUE(qivo::solveLeastSquares(fun, {idouble(0.0), idouble(0.0)}, -1, 0, 0, 0, 0).success);
    std::vector<uint64_t> dSlots;
    for (const idouble& v : d) dSlots.push_back(CQIV_iVarIndex(v.cell()));
    kernels->stopRecording();
    const auto block =
        std::dynamic_pointer_cast<qivo::LevenbergMarquardtComputeBlock>(kernels->topBlock->children.at(0));
    ASSERT_TRUE(block);

    auto run = [&] {
        qivo::ComputeBlockRunner runner({}, kernels, kernels->createWorkSpace());
        qivo::WorkSpace& w = *runner.workSpace;
        for (int k = 0; k < points; ++k)
            for (int l = 0; l < 4; ++l)
                w.values[dSlots[std::size_t(k)]].lane[l] = d[std::size_t(k)].value() + 0.5 * l * k;
        auto& state = runner.stateSlots.at(std::size_t(block->first));
        block->forward(runner.options, state, runner);
        std::fill_n(w.adjoints[block->parameterSlots[0]].lane, 4, 1.0);
        block->reverse(runner.options, state, runner);
        std::vector<double> adjoints;
        for (uint64_t slot : dSlots) adjoints.insert(adjoints.end(), w.adjoints[slot].lane, w.adjoints[slot].lane + 4);
        return adjoints;
    };
    const std::vector<double> expected = run();
    const int failed = failEachAllocation<std::vector<double>>(run, [&](const std::vector<double>& got) {
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "adjoint " << i;
    });
    EXPECT_GT(failed, 10);
}

TEST(MallocFailures, AnArchiveReadsWhollyOrRunsOutOfMemory) {
    if (!QIVO_INJECTED_MALLOC) GTEST_SKIP() << "the address sanitizer owns malloc";
    QIVO_REQUIRE_CPU(false);
    qivo::KernelSet recorded;
    recorded.startRecording();
    {
        qivo::test::ADouble x(1.5);
        x.markAsInput("x");
        qivo::test::ADouble y = x * x + x;
        y.markAsOutput("y");
    }
    recorded.stopRecording();
    const std::string text = qivo::writeTextArchive(recorded);
    const int failed = failEachAllocation<std::string>(
        [&] {
            qivo::KernelSet loaded;
            qivo::readTextArchive(text, loaded);
            return qivo::writeTextArchive(loaded);
        },
        [&](const std::string& again) { EXPECT_EQ(again, text); });
    EXPECT_GT(failed, 10);
}

// A check's message, longer than a string keeps without memory of its own, read for one
// lane after a forward run.
TEST(MallocFailures, ACheckMessageIsWholeOrRunsOutOfMemory) {
    if (!QIVO_INJECTED_MALLOC) GTEST_SKIP() << "the address sanitizer owns malloc";
    QIVO_REQUIRE_CPU(false);
    auto kernels = std::make_shared<qivo::KernelSet>();
    const char* words = "x is below its bound of minus one: ";
    uint64_t xSlot = 0;
    kernels->startRecording();
    {
        qivo::test::ADouble x(1.0), bound(-1.0);
        x.markAsInput();
        const qivo::test::ABool above = x > bound;
        const std::array<QIVOErrorMsgInfo, 3> message = {{{STATIC_MSG, reinterpret_cast<uint64_t>(words)},
                                                          {IDOUBLE_MSG_REC, reinterpret_cast<uint64_t>(x.address())},
                                                          {DOUBLE_MSG, std::bit_cast<uint64_t>(123456789.0)}}};
        const qivo::QIVOErrorCheck check{0, above.address(), "model.py", 7, 0};
        CQIV_RegisterErrorCheck(&check, 3, message.data());
        xSlot = x.slot();
    }
    kernels->stopRecording();
    const auto space = kernels->createWorkSpace();
    for (int l = 0; l < 4; ++l) space->values[xSlot].lane[l] = -2.0 - l;
    kernels->forward(*space, 0, -1);
    const qivo::QIVOErrorCheckIterator it(kernels, space->valueData(), 1, false);
    const std::string expected = qivo::formatCheckMessage(it);
    ASSERT_EQ(expected, std::string(words) + "-31.23457e+08");
    const int failed = failEachAllocation<std::string>([&] { return qivo::formatCheckMessage(it); },
                                                       [&](const std::string& text) { EXPECT_EQ(text, expected); });
    EXPECT_GT(failed, 0);
}

}  // namespace
