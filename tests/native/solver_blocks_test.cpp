// Solver blocks in recordings: where the solves attach in the block tree, what the
// recorded blocks do when a runner drives them directly, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "compute_block_runner.h"
#include "computeblocks/least_squares.h"
#include "computeblocks/levenberg_marquardt_block.h"
#include "computeblocks/newton_root_solver.h"
#include "kernel_set.h"
#include "support/cpu.h"
#include "support/recorded_idouble.h"

namespace {

using qivo::ComputeBlock;
using qivo::ComputeBlockRunner;
using qivo::idouble;
using qivo::KernelSet;
using qivo::WorkSpace;

using qivo::test::minus;
using qivo::test::times;

void expectSolverBlock(const ComputeBlock& block, const char* name) {
    EXPECT_EQ(block.kind, ComputeBlock::Custom);
    EXPECT_EQ(block.name, name);
    ASSERT_EQ(block.children.size(), 1u);
    const ComputeBlock& nested = *block.children[0];
    EXPECT_EQ(nested.kind, ComputeBlock::Sequential);
    EXPECT_EQ(nested.name, "Sequential");
    EXPECT_EQ(nested.first, block.first);
    EXPECT_EQ(nested.last, block.last);
    EXPECT_LT(block.first, block.last);
}

// Solves x*x - a with a = 4, then fits p0 against a root solved inside the residual, and checks
// where each solve's block lands. After both solves the current block is the top block again, so
// each solve restores the block that was current when it began.
TEST(SolverBlocks, SolvesAttachToTheBlockThatIsCurrentAndRestoreIt) {
    auto kernels = std::make_shared<KernelSet>();
    kernels->startRecording();
    idouble a(4.0);
    CQIV_iVarMarkAsInput(a.cell(), nullptr, -1, -1, -1);
    // The root depends on a, which is a recorded input.
    const qivo::ScalarFunction square = [&](idouble x) { return minus(times(x, x), a); };
    const idouble root = qivo::solveNewtonRoot(square, idouble(1.0), idouble(1e-15), 100);
    // From 1.0, Newton on x^2 - 4 converges to the positive root 2.
    EXPECT_NEAR(root.value(), 2.0, 1e-15);
    // A solve inside the function of another one belongs to the outer one's nested block.
    const qivo::ResidualFunction fit = [&](const std::vector<idouble>& p) {
        return std::vector<idouble>{minus(p[0], qivo::solveNewtonRoot(square, idouble(1.0), idouble(1e-15), 100))};
    };
    // The residual is p0 - 2, so the fit ends at p0 = 2 with a zero residual.
    const qivo::OptimizationResult fitted = qivo::solveLeastSquares(fit, {idouble(0.0)}, -1, 0, 1e-8, 1e-8, 1e-8);
    EXPECT_TRUE(fitted.success);
    EXPECT_NEAR(fitted.x[0].value(), 2.0, 1e-12);
    EXPECT_EQ(kernels->currentBlock, kernels->topBlock);
    kernels->stopRecording();

    const ComputeBlock& top = *kernels->topBlock;
    // The top block's last equals the number of recorded checkpoints.
    EXPECT_EQ(top.last, int64_t(kernels->numCheckPoints));
    // The residual function also runs, recorded, before the least-squares block (its first
    // call sizes the residuals) and after it (at the solution), each time with its root.
    const char* const expected[] = {"NewtonRootSolver", "NewtonRootSolver", "LevenbergMarquardtComputeBlock",
                                    "NewtonRootSolver"};
    // The order is the plain solve, then the residual's sizing call with its Newton block, then
    // the least-squares block, then the call at the solution with its Newton block.
    ASSERT_EQ(top.children.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        expectSolverBlock(*top.children[i], expected[i]);
        if (i) {
            // Siblings are ordered and disjoint: each one ends before the next one starts.
            EXPECT_LT(top.children[i - 1]->last, top.children[i]->first);
        }
    }
    // Inside the least-squares block's Sequential child, the residual's inner solves form one
    // Newton block. It starts strictly after the Sequential block and ends no later than it.
    const ComputeBlock& nested = *top.children[2]->children[0];
    ASSERT_EQ(nested.children.size(), 1u);
    expectSolverBlock(*nested.children[0], "NewtonRootSolver");
    EXPECT_LT(nested.first, nested.children[0]->first);
    EXPECT_LE(nested.children[0]->last, nested.last);
}

// r = (p0 - d0, p1 - d1, p0 + p1 - d0 - d1): a consistent linear fit, p = d.
class LevenbergMarquardtPasses : public testing::Test {
protected:
    // Records one fit with d = (1, 2) as inputs, starting from p = (0, 0) with zero tolerance
    // arguments. It keeps the recorded block and the slots of d, so each test can drive the block
    // directly through a runner.
    void SetUp() override {
        QIVO_REQUIRE_CPU(false);
        kernels->startRecording();
        std::vector<idouble> d{idouble(1.0), idouble(2.0)};
        for (const idouble& v : d) CQIV_iVarMarkAsInput(v.cell(), nullptr, -1, -1, -1);
        const qivo::ResidualFunction fun = [&](const std::vector<idouble>& p) {
            // sum = p0 - (0 - p1) = p0 + p1, built only with minus.
            const idouble sum = minus(p[0], minus(idouble(0.0), p[1]));
            return std::vector<idouble>{minus(p[0], d[0]), minus(p[1], d[1]), minus(minus(sum, d[0]), d[1])};
        };
        EXPECT_TRUE(qivo::solveLeastSquares(fun, {idouble(0.0), idouble(0.0)}, -1, 0, 0, 0, 0).success);
        for (const idouble& v : d) dSlots.push_back(CQIV_iVarIndex(v.cell()));
        kernels->stopRecording();
        // The fit is the only solve recorded, so its block is the top block's first child. at(0)
        // throws if there are no children, and a null cast result fails the ASSERT.
        block = std::dynamic_pointer_cast<qivo::LevenbergMarquardtComputeBlock>(kernels->topBlock->children.at(0));
        ASSERT_TRUE(block);
    }

    std::shared_ptr<KernelSet> kernels = std::make_shared<KernelSet>();
    std::shared_ptr<qivo::LevenbergMarquardtComputeBlock> block;
    std::vector<uint64_t> dSlots;
};

TEST_F(LevenbergMarquardtPasses, ReverseRunsReuseTheForwardJacobiansAndReplaceResidualAdjoints) {
    // The runner's workspace holds four lanes per slot. Its stateSlots are indexed by a block's
    // first checkpoint.
    ComputeBlockRunner runner({}, kernels, kernels->createWorkSpace());
    WorkSpace& w = *runner.workSpace;
    // Each lane gets its own data pair, so each lane's fit solves to p = d. For example, lane 2
    // gives p = (3, -2).
    const std::array<double, 4> d0 = {0.5, -1.0, 3.0, 2.0}, d1 = {1.5, 4.0, -2.0, 0.25};
    for (int l = 0; l < 4; ++l) {
        w.values[dSlots[0]].lane[l] = d0[std::size_t(l)];
        w.values[dSlots[1]].lane[l] = d1[std::size_t(l)];
    }
    // Reverse before any forward pass is refused, not run on a missing state.
    EXPECT_THROW(block->reverse(runner.options, runner.stateSlots.at(std::size_t(block->first)), runner), std::logic_error);

    // Forward re-solves every lane from the data written above. Because the residuals are
    // consistent and linear, the solution is p = d to within 1e-12.
    block->forward(runner.options, runner.stateSlots.at(std::size_t(block->first)), runner);
    for (int l = 0; l < 4; ++l) {
        EXPECT_NEAR(w.values[block->parameterSlots[0]].lane[l], d0[std::size_t(l)], 1e-12);
        EXPECT_NEAR(w.values[block->parameterSlots[1]].lane[l], d1[std::size_t(l)], 1e-12);
    }
    // Clears every adjoint, writes `stale` into each residual slot's adjoint, and seeds 1 on p0.
    // It then runs reverse and returns the lane adjoints of d0 in entries 0 to 3 and of d1 in
    // entries 4 to 7.
    auto seedAndRun = [&](double stale) {
        std::fill(w.adjoints.begin(), w.adjoints.end(), WorkSpace::Slot{});
        for (uint64_t s : block->residualSlots) std::fill_n(w.adjoints[s].lane, 4, stale);
        std::fill_n(w.adjoints[block->parameterSlots[0]].lane, 4, 1.0);
        block->reverse(runner.options, runner.stateSlots.at(std::size_t(block->first)), runner);
        std::array<double, 8> adjoints{};
        for (int l = 0; l < 4; ++l) {
            adjoints[std::size_t(l)] = w.adjoints[dSlots[0]].lane[l];
            adjoints[std::size_t(4 + l)] = w.adjoints[dSlots[1]].lane[l];
        }
        return adjoints;
    };
    const std::array<double, 8> once = seedAndRun(0.0);
    // dp0/dd0 = 1, dp0/dd1 = 0 in every lane; a residual adjoint left from before is replaced.
    for (int l = 0; l < 4; ++l) {
        EXPECT_NEAR(once[std::size_t(l)], 1.0, 1e-10);
        EXPECT_NEAR(once[std::size_t(4 + l)], 0.0, 1e-10);
    }
    // A second reverse after the same single forward pass must give exactly the same adjoints,
    // even with stale residual adjoints of 7.
    EXPECT_EQ(seedAndRun(7.0), once);
}

// An empty std::function throws bad_function_call from either solver. Next, a recording started
// only through the flat API makes both solvers throw logic_error before they call the function or
// record any checkpoint.
TEST(SolverRefusals, EmptyFunctionsAndRecordingsWithoutABlockTree) {
    EXPECT_THROW(qivo::solveNewtonRoot({}, idouble(0.0), idouble(1e-15), 100), std::bad_function_call);
    EXPECT_THROW(qivo::solveLeastSquares({}, {idouble(0.0)}, -1, 0, 0, 0, 0), std::bad_function_call);

    // A recording through the flat API alone, as native callers make one.
    CQIV_ResetOptions();
    CQIV_Init(16, 4);
    CQIV_StartRecording();
    int calls = 0;
    const qivo::ScalarFunction f = [&](idouble x) {
        ++calls;
        return x;
    };
    EXPECT_THROW(qivo::solveNewtonRoot(f, idouble(1.0), idouble(1e-15), 100), std::logic_error);
    const qivo::ResidualFunction fun = [&](const std::vector<idouble>& p) {
        ++calls;
        return p;
    };
    EXPECT_THROW(qivo::solveLeastSquares(fun, {idouble(1.0)}, -1, 0, 0, 0, 0), std::logic_error);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(CQIV_GetNumCheckPoints(), 0u);
    // Recording is turned off before its context is released.
    CQIV_RecordingOff();
    CQIV_ReleaseRecordingContext();
}

// Every call of a solver's function, recorded or plain, refuses to stop the recording
// that records the solve: the solve is then recorded whole, and the stop after it works.
TEST(SolverRefusals, AStopInsideTheFunctionOfASolve) {
    // For each solver, stopAt tries the stop in the 1st, 2nd, ... call of the function. The round
    // where stopAt exceeds the call count tries no stop and ends the loop.
    for (const bool root : {true, false}) {
        for (int stopAt = 1;; ++stopAt) {
            auto kernels = std::make_shared<KernelSet>();
            kernels->startRecording();
            idouble a(4.0);
            CQIV_iVarMarkAsInput(a.cell(), nullptr, -1, -1, -1);
            int calls = 0, refused = 0;
            auto call = [&] {
                // Only the stopAt-th call tries to stop the recording. A runtime_error from it
                // counts as a refusal.
                if (++calls != stopAt) return;
                try {
                    kernels->stopRecording();
                } catch (const std::runtime_error&) {
                    ++refused;
                }
            };
            const qivo::ScalarFunction square = [&](idouble x) {
                call();
                return minus(times(x, x), a);
            };
            const qivo::ResidualFunction fit = [&](const std::vector<idouble>& p) {
                call();
                return std::vector<idouble>{minus(times(p[0], p[0]), a)};
            };
            const idouble solution = root ? qivo::solveNewtonRoot(square, idouble(1.0), idouble(1e-15), 100)
                                          : qivo::solveLeastSquares(fit, {idouble(1.0)}, -1, 0, 1e-8, 1e-8, 1e-8).x[0];
            // Suppose a solve calls its function 6 times. Then stopAt 1 to 6 each expect one
            // refusal, and stopAt 7 expects none and breaks.
            const bool inside = stopAt <= calls;
            EXPECT_EQ(refused, inside ? 1 : 0) << root << " " << stopAt;
            // A refused stop leaves the recording on, so the rest of the solve is still recorded.
            ASSERT_TRUE(kernels->recording) << root << " " << stopAt;
            EXPECT_NEAR(solution.value(), 2.0, 1e-7);
            // The solve is recorded as one whole block, however many calls it made.
            ASSERT_EQ(kernels->topBlock->children.size(), 1u);
            // The stop after the solve succeeds, unlike the refused one inside it.
            kernels->stopRecording();
            if (!inside) break;
        }
    }
}

// The solver blocks solve the lanes of 4-lane kernels: an 8-lane kernel set would replay
// the recorded solve without solving.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using KernelSet8 = qivo::QIVOFunctions<__m512d>;
#pragma GCC diagnostic pop

// An 8-lane set makes both solvers throw logic_error before calling the function or recording a
// checkpoint. Its top block ends with no children.
TEST(SolverRefusals, EightLaneKernelSets) {
    KernelSet8 kernels;
    kernels.startRecording();
    int calls = 0;
    const qivo::ScalarFunction f = [&](idouble x) {
        ++calls;
        return x;
    };
    const qivo::ResidualFunction fun = [&](const std::vector<idouble>& p) {
        ++calls;
        return p;
    };
    EXPECT_THROW(qivo::solveNewtonRoot(f, idouble(1.0), idouble(1e-15), 100), std::logic_error);
    EXPECT_THROW(qivo::solveLeastSquares(fun, {idouble(1.0)}, -1, 0, 0, 0, 0), std::logic_error);
    EXPECT_EQ(calls, 0);
    // The checkpoint count is read through the flat API while this 8-lane set records.
    EXPECT_EQ(CQIV_GetNumCheckPoints(), 0u);
    kernels.stopRecording();
    EXPECT_EQ(kernels.topBlock->children.size(), 0u);
}

}  // namespace
