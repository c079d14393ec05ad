// Matrix-vector products: the code writer methods, and CQIV_MatrixVectorProduct recorded
// into kernels that run lane by lane against plain C++ (values bit for bit where the
// product loops run, adjoints against the closed forms Mᵀ·adj y and adj y ⊗ x).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/codegen/op_stats.h"
#include "core/emitters/matrix_products.h"
#include "support/active_double.h"
#include "support/bytes.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/writer.h"

using namespace qivo;
using namespace qivo::test;

namespace {

// ---------------------------------------------------------------------------------------
// Code writer methods
// ---------------------------------------------------------------------------------------

template <bool Forward>
void checkWriterMethods() {
    for (int width : {4, 8}) {
        for (int options : {kWriteAllOps, 7}) {
            auto w = makeWriter<Forward>(width, options);
            w->scalarMatAvxVecProd(1, 2, 3, 4, 5, 4);
            w->scalarMatAvxVecProdAdj(1, 2, 3, 4, 5, 3);
            Bytes expected;
            if (width == 4 && (options & kWriteAllOps)) {
                const Bytes first = emitBoth<emit::ScalarMatAvxVecProd, false>(1, 2, 3, 4, 5, 4);
                const Bytes second = emitBoth<emit::OpScalarMatAvxVecProdAdj, false>(1, 2, 3, 4, 5, 3);
                // The adjoint writer places what it writes later below what it wrote first.
                expected = Forward ? concat({first, second}) : concat({second, first});
            }
            const std::string where = std::string(Forward ? "forward" : "adjoint") + " writer, " +
                                      std::to_string(width) + " lanes, options " + std::to_string(options);
            EXPECT_EQ(toHex(blockBytes(*w)), toHex(expected)) << where;
            for (std::size_t k = 0; k < kNumOpStats; ++k) {
                const bool counted = k == QIVO_STAT_SMAT_VEC_PROD || k == QIVO_STAT_SMAT_VEC_PROD_ADJ;
                EXPECT_EQ(w->opStats()[k], counted ? 1u : 0u) << where << ": " << kOpStatNames[k];
            }
            EXPECT_EQ(w->opCounter(), 0u) << where << ": no operation number";
        }
    }
}

TEST(MatrixProductWriter, MethodsCountAndWriteWhileTheOptionsBitIsSet) {
    checkWriterMethods<true>();
    checkWriterMethods<false>();
}

// ---------------------------------------------------------------------------------------
// Recording
// ---------------------------------------------------------------------------------------

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Position of entry (j, k) from entry (0, 0) in blocks of w rows.
uint64_t blockPosition(uint64_t j, uint64_t k, uint64_t cols, uint64_t w) {
    return (j - j % w) * cols + w * k + j % w;
}

// The plain doubles of a product's active objects, and how the kernels see them.
struct Product {
    uint64_t rows, cols;
    std::vector<double> m, x, y;  // matrix row-major, vector, result
    std::vector<uint64_t> mPos, xSlot, ySlot;

    Product(uint64_t rows, uint64_t cols, std::mt19937& rng)
        : rows(rows), cols(cols), m(rows * cols), x(cols), y(rows, 0.0) {
        std::uniform_real_distribution<double> d(-2.0, 2.0);
        for (double& v : m) v = d(rng);
        for (double& v : x) v = d(rng);
    }

    // Entries bound to scalar variables on the loops' layout for w lanes, inputs unless
    // passive. Shifted: entry (0, 0) sits one double into its slot and only the doubles up
    // to the last entry are reserved, so that the column blocks of a short last group
    // reach past the reservation.
    void layOutMatrix(uint64_t w, bool inputs = true, bool shifted = false) {
        const uint64_t blocks = (rows + w - 1) / w;
        const uint64_t last = blockPosition(rows - 1, cols - 1, cols, w) + (shifted ? 1 : 0);
        const uint64_t l = CQIV_iReserveContinuousAddressSpace(true, shifted ? last + 1 : blocks * w * cols) + shifted;
        for (uint64_t j = 0; j < rows; ++j)
            for (uint64_t k = 0; k < cols; ++k) {
                double* e = &m[j * cols + k];
                CQIV_iInitVarWithSpecificAddress(e, true, l + blockPosition(j, k, cols, w));
                if (inputs) CQIV_iVarMarkAsInput(e, nullptr, -1, -1, -1);
            }
    }
    void markVectorInputs() {
        for (double& v : x) CQIV_iVarMarkAsInput(&v, nullptr, -1, -1, -1);
    }
    void record() { CQIV_MatrixVectorProduct(m.data(), x.data(), y.data(), rows, cols); }
    void markOutputs() {
        for (double& v : y) CQIV_iVarMarkAsOutput(&v, nullptr, -1, -1, -1);
    }
    // Slots of everything, read while recording.
    void readSlots() {
        mPos.clear();
        xSlot.clear();
        ySlot.clear();
        for (double& v : m) mPos.push_back(CQIV_iVarIndex(&v));
        for (double& v : x) xSlot.push_back(CQIV_iVarIndex(&v));
        for (double& v : y) ySlot.push_back(CQIV_iVarIndex(&v));
    }
};

// Lanes of a run: vector element k in lane s is x[k]·(1 + s/8) + s (every lane differs);
// result adjoints seeded with r(j, s).
template <class Run>
struct Lanes {
    static constexpr int L = Run::kLanes;
    std::vector<double> xs, seeds, y, adjX, adjM;

    Lanes(const Product& p, std::mt19937& rng) : xs(p.cols * L), seeds(p.rows * L) {
        std::uniform_real_distribution<double> d(-1.5, 1.5);
        for (uint64_t k = 0; k < p.cols; ++k)
            for (int s = 0; s < L; ++s) xs[k * L + s] = p.x[k] * (1 + s / 8.0) + s;
        for (double& v : seeds) v = d(rng);
    }

    // Forward run, then one reverse run seeded on every result. Inputs that are not
    // random (passive entries) are left as the recording holds them.
    template <class Kernels>
    void run(const Kernels& kernels, const Product& p, bool matrixInputs, bool vectorInputs) {
        Run r(kernels);
        r.fillValues(kNaN);
        if (matrixInputs)
            for (uint64_t i = 0; i < p.m.size(); ++i) r.value(p.mPos[i] / L, int(p.mPos[i] % L)) = p.m[i];
        if (vectorInputs)
            for (uint64_t k = 0; k < p.cols; ++k)
                for (int s = 0; s < L; ++s) r.value(p.xSlot[k], s) = xs[k * L + s];
        r.forward();
        y.resize(p.rows * L);
        for (uint64_t j = 0; j < p.rows; ++j)
            for (int s = 0; s < L; ++s) y[j * L + s] = r.value(p.ySlot[j], s);
        r.fillAdjoints(0.0);
        for (uint64_t j = 0; j < p.rows; ++j)
            for (int s = 0; s < L; ++s) r.adjoint(p.ySlot[j], s) = seeds[j * L + s];
        r.reverse();
        adjX.resize(p.cols * L);
        for (uint64_t k = 0; k < p.cols; ++k)
            for (int s = 0; s < L; ++s) adjX[k * L + s] = r.adjoint(p.xSlot[k], s);
        adjM.resize(p.m.size());
        for (uint64_t i = 0; i < p.m.size(); ++i) adjM[i] = r.scalarAdjoint(p.mPos[i]);
    }
};

// The loops' forward order: one fused step per column, from zero.
template <int L>
double loopValue(const Product& p, const std::vector<double>& xs, uint64_t j, int s) {
    double r = 0.0;
    for (uint64_t k = 0; k < p.cols; ++k) r = std::fma(p.m[j * p.cols + k], xs[k * L + s], r);
    return r;
}

void expectClose(double got, double want, double scale, const std::string& what) {
    EXPECT_NEAR(got, want, 1e-13 * (1.0 + scale)) << what;
}

// Results against the plain product (bit for bit when `exact`, the loops' order of
// operations), element adjoints against Mᵀ·seeds lane by lane, entry adjoints against the
// sum over lanes of seed times element.
template <class Run>
void expectProduct(const Product& p, const Lanes<Run>& r, bool exact, bool entryAdjoints = true) {
    constexpr int L = Run::kLanes;
    for (uint64_t j = 0; j < p.rows; ++j)
        for (int s = 0; s < L; ++s) {
            const double want = loopValue<L>(p, r.xs, j, s);
            const std::string what = "y" + std::to_string(j) + " lane " + std::to_string(s);
            if (exact) EXPECT_EQ(r.y[j * L + s], want) << what;
            else expectClose(r.y[j * L + s], want, 4.0 * double(p.cols), what);
        }
    for (uint64_t k = 0; k < p.cols; ++k)
        for (int s = 0; s < L; ++s) {
            double want = 0;
            for (uint64_t j = 0; j < p.rows; ++j) want += p.m[j * p.cols + k] * r.seeds[j * L + s];
            expectClose(r.adjX[k * L + s], want, 4.0 * double(p.rows),
                        "adj x" + std::to_string(k) + " lane " + std::to_string(s));
        }
    if (!entryAdjoints) return;
    for (uint64_t j = 0; j < p.rows; ++j)
        for (uint64_t k = 0; k < p.cols; ++k) {
            double want = 0;
            for (int s = 0; s < L; ++s) want += r.seeds[j * L + s] * r.xs[k * L + s];
            expectClose(r.adjM[j * p.cols + k], want, 8.0 * L,
                        "adj M" + std::to_string(j) + "," + std::to_string(k));
        }
}

// Counters of the thread's recording.
uint64_t forwardProducts() { return currentRecordingContext->forwardCalc.writer.opStats()[QIVO_STAT_SMAT_VEC_PROD]; }
uint64_t adjointProducts() {
    return currentRecordingContext->reverseCalc.writer.opStats()[QIVO_STAT_SMAT_VEC_PROD_ADJ];
}

TEST(MatrixProductRecording, LoopsGiveTheLanesBitForBitAndTheClosedFormAdjoints) {
    QIVO_REQUIRE_CPU(false);
    std::mt19937 rng(7);
    struct Size {
        uint64_t rows, cols;
        bool shifted;
    };
    const Size sizes[] = {{1, 1, false}, {1, 5, true},  {3, 1, false}, {4, 3, false}, {5, 2, true},
                          {6, 4, false}, {7, 7, true},  {8, 1, false}, {9, 7, false}, {13, 5, true},
                          {37, 29, false}, {62, 3, true}};
    for (const Size& z : sizes) {
        SCOPED_TRACE(std::to_string(z.rows) + "x" + std::to_string(z.cols));
        Product p(z.rows, z.cols, rng);
        KernelRecording rec;
        p.markVectorInputs();
        p.layOutMatrix(4, true, z.shifted);
        testing::internal::CaptureStdout();
        p.record();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        const uint64_t calls = (z.rows >= 4) + (z.rows % 4 != 0);
        EXPECT_EQ(forwardProducts(), calls);
        EXPECT_EQ(adjointProducts(), calls);
        p.markOutputs();
        p.readSlots();
        Lanes<KernelRun> lanes(p, rng);
        lanes.run(rec.stop(), p, true, true);
        expectProduct(p, lanes, true);
    }
}

// The cases of the recorder's grouping: the calls per kernel, the results' run of slots
// and the offset table.
TEST(MatrixProductRecording, GroupsResultSlotsAndTheOffsetTable) {
    std::mt19937 rng(3);
    for (const auto& [rows, calls] : std::vector<std::pair<uint64_t, uint64_t>>{{4, 1}, {6, 2}, {3, 1}, {8, 1}}) {
        Product p(rows, 3, rng);
        KernelRecording rec;
        p.layOutMatrix(4);
        p.markVectorInputs();
        QIVOState& s = rec.state();
        const std::size_t constantsBefore = s.constants.values.size();
        p.record();
        EXPECT_EQ(forwardProducts(), calls) << rows;
        EXPECT_EQ(adjointProducts(), calls) << rows;
        p.readSlots();
        ASSERT_EQ(s.constants.values.size(), constantsBefore + 3);
        for (uint64_t k = 0; k < 3; ++k) EXPECT_EQ(s.constants.values[constantsBefore + k], p.xSlot[k] * 32);
        for (uint64_t i = 0; i < rows; ++i) {
            EXPECT_EQ(p.ySlot[i], p.ySlot[0] + i);
            const VarInfo& v = rec.context().getVarRO(&p.y[i]);
            EXPECT_TRUE(v.isRandom && v.isDiff && !v.allowPatch && !v.isScalar);
        }
        for (double& e : p.m) {
            const VarInfo& v = rec.context().getVarRO(&e);
            EXPECT_TRUE(v.pendingStackSave && !v.allowPatch);
        }
    }
}

// Constants as operands: a passive element becomes random (its value stored before the
// loops read it), and a passive matrix, whose every entry is stored likewise, spreads
// over several code blocks.
TEST(MatrixProductRecording, PassiveOperandsAcrossSeveralCodeBlocks) {
    QIVO_REQUIRE_CPU(false);
    std::mt19937 rng(11);
    Product p(66, 47, rng);
    KernelRecording rec({{CodeBlockSize, 16384}});
    p.layOutMatrix(4, false);
    p.markVectorInputs();
    double passive = 0.75;
    p.x[5] = passive;
    CQIV_iVarDestructor(&p.x[5]);
    CQIV_iVarConstructor(&p.x[5]);
    EXPECT_FALSE(rec.context().getVarRO(&p.x[5]).isRandom);
    p.record();
    EXPECT_TRUE(rec.context().getVarRO(&p.x[5]).isRandom);
    EXPECT_GT(rec.context().forwardCalc.writer.numCodeBlocks(), 3u);
    p.markOutputs();
    p.readSlots();
    Lanes<KernelRun> lanes(p, rng);
    // The passive element is not set by the run: the kernel writes its constant.
    for (int s = 0; s < 4; ++s) lanes.xs[5 * 4 + s] = passive;
    KernelRun run(rec.stop());
    run.fillValues(kNaN);
    for (uint64_t k = 0; k < p.cols; ++k)
        if (k != 5)
            for (int s = 0; s < 4; ++s) run.value(p.xSlot[k], s) = lanes.xs[k * 4 + s];
    run.forward();
    run.fillAdjoints(0.0);
    for (uint64_t j = 0; j < p.rows; ++j)
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(run.value(p.ySlot[j], s), loopValue<4>(p, lanes.xs, j, s)) << j << " lane " << s;
            run.adjoint(p.ySlot[j], s) = lanes.seeds[j * 4 + s];
        }
    run.reverse();
    for (uint64_t k = 0; k < p.cols; ++k)
        for (int s = 0; s < 4 && k != 5; ++s) {
            double want = 0;
            for (uint64_t j = 0; j < p.rows; ++j) want += p.m[j * p.cols + k] * lanes.seeds[j * 4 + s];
            expectClose(run.adjoint(p.xSlot[k], s), want, 4.0 * double(p.rows), "adj x" + std::to_string(k));
        }
}

// Operands the loops cannot serve: the layout message once, and the same values and
// adjoints element by element.
TEST(MatrixProductRecording, OtherLayoutsReportOnceAndRecordElementWise) {
    QIVO_REQUIRE_CPU(false);
    std::mt19937 rng(5);
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        Product p(6, 5, rng);
        KernelRecording rec;
        if (variant == 0) {
            // Two entries exchange places, and every entry after them is out of place too.
            p.layOutMatrix(4);
            const uint64_t a = CQIV_iVarIndex(&p.m[1]), b = CQIV_iVarIndex(&p.m[7]);
            CQIV_iInitVarWithSpecificAddress(&p.m[1], true, b);
            CQIV_iInitVarWithSpecificAddress(&p.m[7], true, a);
            for (double& e : p.m) CQIV_iVarMarkAsInput(&e, nullptr, -1, -1, -1);
        } else if (variant == 1) {
            // Entries as ordinary (vector) variables.
            for (double& e : p.m) CQIV_iVarMarkAsInput(&e, nullptr, -1, -1, -1);
        } else {
            // A scalar vector element.
            p.layOutMatrix(4);
        }
        if (variant == 2) {
            for (uint64_t k = 0; k < p.cols; ++k) {
                if (k == 2) CQIV_iVarMarkAsScalarInput(&p.x[k]);
                else CQIV_iVarMarkAsInput(&p.x[k], nullptr, -1, -1, -1);
            }
        } else {
            p.markVectorInputs();
        }
        testing::internal::CaptureStdout();
        p.record();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Incorrect mat/vec layout for efficient multiplication\n");
        EXPECT_EQ(forwardProducts(), 0u);
        EXPECT_EQ(adjointProducts(), 0u);
        p.markOutputs();
        p.readSlots();
        Lanes<KernelRun> lanes(p, rng);
        if (variant == 2) {
            for (int s = 0; s < 4; ++s) lanes.xs[2 * 4 + s] = p.x[2];  // one double for all lanes
        }
        KernelRun r(rec.stop());
        r.fillValues(kNaN);
        for (uint64_t i = 0; i < p.m.size(); ++i) {
            if (variant == 1) {
                for (int s = 0; s < 4; ++s) r.value(p.mPos[i], s) = p.m[i];
            } else {
                r.value(p.mPos[i] / 4, int(p.mPos[i] % 4)) = p.m[i];
            }
        }
        for (uint64_t k = 0; k < p.cols; ++k) {
            if (variant == 2 && k == 2) r.value(p.xSlot[k] / 4, int(p.xSlot[k] % 4)) = p.x[k];
            else
                for (int s = 0; s < 4; ++s) r.value(p.xSlot[k], s) = lanes.xs[k * 4 + s];
        }
        r.forward();
        r.fillAdjoints(0.0);
        for (uint64_t j = 0; j < p.rows; ++j)
            for (int s = 0; s < 4; ++s) {
                expectClose(r.value(p.ySlot[j], s), loopValue<4>(p, lanes.xs, j, s), 20.0, "y");
                r.adjoint(p.ySlot[j], s) = lanes.seeds[j * 4 + s];
            }
        r.reverse();
        for (uint64_t k = 0; k < p.cols; ++k) {
            for (int s = 0; s < 4; ++s) {
                double want = 0;
                for (uint64_t j = 0; j < p.rows; ++j) want += p.m[j * p.cols + k] * lanes.seeds[j * 4 + s];
                if (variant == 2 && k == 2) continue;
                expectClose(r.adjoint(p.xSlot[k], s), want, 30.0, "adj x" + std::to_string(k));
            }
        }
    }
}

// Result addresses that name variables already: they end after the product has read
// them, so a product into its own vector (x = M·x) reads the old x.
TEST(MatrixProductRecording, ResultsIntoBoundAddressesAndIntoTheVectorItself) {
    QIVO_REQUIRE_CPU(false);
    std::mt19937 rng(13);
    {
        Product p(5, 5, rng);
        KernelRecording rec;
        p.layOutMatrix(4);
        p.markVectorInputs();
        CQIV_iVarConstructor(&p.y[1]);
        const uint64_t old = rec.context().addressMap.at(&p.y[1]);
        p.record();
        EXPECT_TRUE(rec.var(old).isFreed);
        const VarInfo& now = rec.context().getVarRO(&p.y[1]);
        EXPECT_TRUE(now.isRandom && now.isDiff);
        p.readSlots();
        EXPECT_EQ(p.ySlot[1], p.ySlot[0] + 1);
    }
    for (uint64_t n : {3u, 4u, 7u}) {
        SCOPED_TRACE(n);
        Product p(n, n, rng);
        KernelRecording rec;
        p.layOutMatrix(4);
        p.markVectorInputs();
        std::vector<uint64_t> inputSlots;
        for (double& v : p.x) inputSlots.push_back(CQIV_iVarIndex(&v));
        std::vector<double> before = p.x;
        CQIV_MatrixVectorProduct(p.m.data(), p.x.data(), p.x.data(), n, n);
        for (double& v : p.x) CQIV_iVarMarkAsOutput(&v, nullptr, -1, -1, -1);
        std::vector<uint64_t> outSlots;
        for (double& v : p.x) outSlots.push_back(CQIV_iVarIndex(&v));
        for (double& v : p.m) p.mPos.push_back(CQIV_iVarIndex(&v));
        p.x = before;
        Lanes<KernelRun> lanes(p, rng);
        KernelRun r(rec.stop());
        r.fillValues(kNaN);
        for (uint64_t i = 0; i < p.m.size(); ++i) r.value(p.mPos[i] / 4, int(p.mPos[i] % 4)) = p.m[i];
        for (uint64_t k = 0; k < n; ++k)
            for (int s = 0; s < 4; ++s) r.value(inputSlots[k], s) = lanes.xs[k * 4 + s];
        r.forward();
        for (uint64_t j = 0; j < n; ++j)
            for (int s = 0; s < 4; ++s) EXPECT_EQ(r.value(outSlots[j], s), loopValue<4>(p, lanes.xs, j, s));
        r.fillAdjoints(0.0);
        for (uint64_t j = 0; j < n; ++j)
            for (int s = 0; s < 4; ++s) r.adjoint(outSlots[j], s) = lanes.seeds[j * 4 + s];
        r.reverse();
        for (uint64_t k = 0; k < n; ++k)
            for (int s = 0; s < 4; ++s) {
                double want = 0;
                for (uint64_t j = 0; j < n; ++j) want += p.m[j * n + k] * lanes.seeds[j * 4 + s];
                expectClose(r.adjoint(inputSlots[k], s), want, 4.0 * double(n), "adj x" + std::to_string(k));
            }
    }
}

TEST(MatrixProductRecording, EmptyProducts) {
    std::mt19937 rng(17);
    {
        // Nothing at all: no variable, constant or code; the matrix pointer is not read.
        KernelRecording rec;
        const std::size_t vars = rec.context().nextVarIndex, constants = rec.state().constants.values.size();
        CQIV_MatrixVectorProduct(nullptr, nullptr, nullptr, 0, 0);
        EXPECT_EQ(rec.context().nextVarIndex, vars);
        EXPECT_EQ(rec.state().constants.values.size(), constants);
        EXPECT_EQ(forwardProducts(), 0u);
    }
    {
        // No columns: every result is the empty sum, whatever the plain values say, and no
        // loop runs (2^64 times).
        QIVO_REQUIRE_CPU(false);
        std::vector<double> y = {5.0, 6.0, 7.0};
        KernelRecording rec;
        double x = 1.0;
        CQIV_iVarMarkAsInput(&x, nullptr, -1, -1, -1);
        CQIV_MatrixVectorProduct(nullptr, &x, y.data(), 3, 0);
        EXPECT_EQ(forwardProducts(), 0u);
        for (double& v : y) {
            EXPECT_TRUE(rec.context().getVarRO(&v).isRandom);
            CQIV_iVarMarkAsOutput(&v, nullptr, -1, -1, -1);
        }
        std::vector<uint64_t> slots;
        for (double& v : y) slots.push_back(CQIV_iVarIndex(&v));
        KernelRun r(rec.stop());
        r.fillValues(kNaN);
        r.forward();
        for (uint64_t sl : slots)
            for (int s = 0; s < 4; ++s) EXPECT_EQ(r.value(sl, s), 0.0);
    }
    {
        // No rows: the vector elements still become random; no code is written.
        Product p(0, 3, rng);
        KernelRecording rec;
        CQIV_iVarConstructor(&p.x[0]);
        p.record();
        EXPECT_TRUE(rec.context().getVarRO(&p.x[0]).isRandom);
        EXPECT_EQ(forwardProducts(), 0u);
    }
}

TEST(MatrixProductRecording, OutsideARecordingAndTheExperimentalModeMessage) {
    std::mt19937 rng(19);
    Product p(4, 2, rng);
    CQIV_MatrixVectorProduct(p.m.data(), p.x.data(), p.y.data(), 4, 2);  // no recording: nothing
    KernelRecording rec({{UseIR, 1}});
    p.layOutMatrix(4);
    p.markVectorInputs();
    testing::internal::CaptureStdout();
    p.record();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Experimental API Error: Cannot use CQIV_MatrixVectorProduct with UseIR=true\n");
    EXPECT_EQ(forwardProducts(), 1u);
}

// Operands from before a checkpoint whose slots other values take after the product:
// re-runs of the stage (from the second reverse run on) still find the operands.
TEST(MatrixProductRecording, OperandsFromBeforeACheckpointSurviveReRunsOfTheStage) {
    QIVO_REQUIRE_CPU(false);
    std::mt19937 rng(29);
    Product p(6, 3, rng);
    KernelRecording rec;
    std::vector<ADouble> x;
    x.reserve(3);
    for (int k = 0; k < 3; ++k) {
        x.emplace_back(p.x[std::size_t(k)]);
        x.back().markAsInput();
    }
    p.layOutMatrix(4);
    // u = x·x: the vector elements, random values from before the checkpoint.
    std::vector<ADouble> u(3);
    for (std::size_t k = 0; k < 3; ++k) u[k] = x[k] * x[k];
    CQIV_CheckPoint();
    std::vector<ADouble> y(6);
    CQIV_MatrixVectorProduct(p.m.data(), u[0].address(), y[0].address(), 6, 3);
    u.clear();
    // New values take the freed slots, then the outputs.
    std::vector<ADouble> z;
    z.reserve(6);
    for (std::size_t j = 0; j < 6; ++j) z.push_back(y[j] * y[j]);
    for (ADouble& v : z) v.markAsOutput();
    std::vector<uint64_t> zSlot, xSlot, mPos;
    for (ADouble& v : z) zSlot.push_back(v.slot());
    for (ADouble& v : x) xSlot.push_back(v.slot());
    for (double& e : p.m) mPos.push_back(CQIV_iVarIndex(&e));
    KernelRun r(rec.stop());
    r.fillValues(kNaN);
    std::array<std::array<double, 4>, 3> xl{};
    for (int k = 0; k < 3; ++k)
        for (int s = 0; s < 4; ++s) r.value(xSlot[std::size_t(k)], s) = xl[std::size_t(k)][std::size_t(s)] = p.x[std::size_t(k)] + 0.25 * s;
    for (std::size_t i = 0; i < p.m.size(); ++i) r.value(mPos[i] / 4, int(mPos[i] % 4)) = p.m[i];
    r.forward();
    for (int run2 = 0; run2 < 2; ++run2) {
        r.fillAdjoints(0.0);
        for (std::size_t j = 0; j < 6; ++j)
            for (int s = 0; s < 4; ++s) r.adjoint(zSlot[j], s) = 1.0 + double(j);
        r.reverse();
    }
    for (int s = 0; s < 4; ++s) {
        double yv[6];
        for (std::size_t j = 0; j < 6; ++j) {
            yv[j] = 0;
            for (std::size_t k = 0; k < 3; ++k) yv[j] += p.m[j * 3 + k] * xl[k][std::size_t(s)] * xl[k][std::size_t(s)];
            expectClose(r.value(zSlot[j], s), yv[j] * yv[j], 100.0, "z" + std::to_string(j));
        }
        for (std::size_t k = 0; k < 3; ++k) {
            double want = 0;
            for (std::size_t j = 0; j < 6; ++j) want += (1.0 + double(j)) * 2 * yv[j] * p.m[j * 3 + k] * 2 * xl[k][std::size_t(s)];
            expectClose(r.adjoint(xSlot[k], s), want, 1000.0, "adj x" + std::to_string(k) + " lane " + std::to_string(s));
        }
    }
}

// Eight lanes: the loops have 4-lane forms only, so the product is recorded element by
// element (matrix laid out in blocks of eight: no layout message).
TEST(MatrixProductRecording, EightLanesRecordElementWise) {
    std::mt19937 rng(23);
    Product p(11, 6, rng);
    KernelRecording8 rec;
    p.layOutMatrix(8);
    p.markVectorInputs();
    testing::internal::CaptureStdout();
    p.record();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(forwardProducts(), 0u);
    p.markOutputs();
    p.readSlots();
    auto& kernels = rec.stop();
    if (!canRun<true>()) GTEST_SKIP() << "CPU lacks AVX-512 F/DQ/BW";
    Lanes<KernelRun8> lanes(p, rng);
    lanes.run(kernels, p, true, true);
    expectProduct(p, lanes, false);
}

}  // namespace
