// Recorded calls of external functions: the constant-memory triples, the call sequences
// in both kernels, the refusals, and kernels that run the callbacks at the recorded
// points with every value and adjoint in the arrays.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/codegen/op_stats.h"
#include "core/emitters/external_calls.h"
#include "external_function.h"
#include "support/active_double.h"
#include "support/bytes.h"
#include "support/cpu.h"
#include "support/kernel_recording.h"
#include "support/recording.h"

namespace {

using qivo::test::ADouble;
using qivo::test::Bytes;
using qivo::test::ScopedRecording;
using qivo::test::toHex;

void forward4(const void*, double*, double*) {}
void reverse4(const void*, double*, double*) {}
void forward8(const void*, double*, double*) {}
void reverse8(const void*, double*, double*) {}

uint64_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }
uint64_t address(QIVOExtFunctionCallback f) { return reinterpret_cast<uintptr_t>(f); }

// z = y + 1 computed by a callback between y = 3x and w = z·z; its reverse callback
// passes z's adjoint on to y, as the recording cannot.
struct PlusOne : qivo::ConstStateExtFunc {
    uint64_t in = 0, out = 0;
    mutable int forwardCalls = 0, reverseCalls = 0;

    template <int Lanes>
    void forward(double* values) const {
        ++forwardCalls;
        for (int i = 0; i < Lanes; ++i) values[Lanes * out + i] = values[Lanes * in + i] + 1;
    }
    template <int Lanes>
    void reverse(double*, double* adjoints) const {
        ++reverseCalls;
        for (int i = 0; i < Lanes; ++i) adjoints[Lanes * in + i] += adjoints[Lanes * out + i];
    }
};

// The bytes each writer has written into its open block, in address order.
template <class Writer>
Bytes written(const Writer& w) {
    const uint64_t i = w.numCodeBlocks() - 1;
    return Bytes(w.codeBinStart(i), w.codeBinEnd(i));
}

TEST(ExternalFunctions, EachCallAppendsItsOwnTripleAndWritesOnlyTheTwoCalls) {
    for (int32_t width : {4, 8}) {
        ScopedRecording rec({}, width);
        qivo::RecordingContext& c = rec.context();
        const std::vector<uint64_t>& values = rec.state().constants.values;
        const int object = 0;
        const uint64_t k = values.size();
        const Bytes forwardBefore = written(c.forwardCalc.writer), reverseBefore = written(c.reverseCalc.writer);
        const uint64_t callsBefore = c.forwardCalc.writer.opStats()[qivo::QIVO_STAT_EXT_FUNC];

        CQIV_ExtFunction(&object, forward4, reverse4, forward8, reverse8);
        CQIV_ExtFunction(&object, forward4, reverse4, forward8, reverse8);

        const bool wide = width == 8;
        const uint64_t f = address(wide ? forward8 : forward4), r = address(wide ? reverse8 : reverse4);
        const std::vector<uint64_t> triples = {address(&object), f, r, address(&object), f, r};
        ASSERT_EQ(values.size(), k + 6) << width;
        EXPECT_EQ(std::vector<uint64_t>(values.begin() + long(k), values.end()), triples) << width;
        EXPECT_EQ(c.forwardCalc.writer.opStats()[qivo::QIVO_STAT_EXT_FUNC], callsBefore + 2);
        EXPECT_EQ(c.reverseCalc.writer.opStats()[qivo::QIVO_STAT_EXT_FUNC], callsBefore + 2);

        // The forward kernel runs its calls in recording order, the adjoint kernel in the
        // reverse order; no register was in use, so nothing else is written.
        using qivo::test::emitBoth;
        using qivo::emit::ExtFuncLinux;
        const Bytes calls = qivo::test::concat({emitBoth<ExtFuncLinux, false>(k, k + 1), emitBoth<ExtFuncLinux, false>(k + 3, k + 4)});
        const Bytes reverseCalls = qivo::test::concat({emitBoth<ExtFuncLinux, false>(k + 3, k + 5), emitBoth<ExtFuncLinux, false>(k, k + 2)});
        EXPECT_EQ(toHex(written(c.forwardCalc.writer)), toHex(qivo::test::concat({forwardBefore, calls}))) << width;
        EXPECT_EQ(toHex(written(c.reverseCalc.writer)), toHex(qivo::test::concat({reverseCalls, reverseBefore}))) << width;
        EXPECT_EQ(CQIV_RecordingFailure(), nullptr);
    }
}

TEST(ExternalFunctions, OutsideARecordingNothingIsRecorded) {
    ScopedRecording rec;
    const std::size_t k = rec.state().constants.values.size();
    CQIV_SwitchRecordingFlag(false);
    const int object = 0;
    CQIV_ExtFunction(&object, forward4, reverse4, forward4, reverse4);
    qivo::addConstStateExtFunction(std::make_shared<PlusOne>());
    CQIV_SwitchRecordingFlag(true);
    EXPECT_EQ(rec.state().constants.values.size(), k);
    EXPECT_TRUE(qivo::pendingExtFunctions.empty());
}

TEST(ExternalFunctions, UseIRReportsAndRecordsAsUsual) {
    ScopedRecording rec;
    rec.state().useIR = 1;
    const std::size_t k = rec.state().constants.values.size();
    testing::internal::CaptureStdout();
    const int object = 0;
    CQIV_ExtFunction(&object, forward4, reverse4, forward4, reverse4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Experimental API Error: Cannot use CQIV_ExtFunction with UseIR=true\n");
    EXPECT_EQ(rec.state().constants.values.size(), k + 3);
}

// Refusals fail the recording: its kernels would call address 0, or 4-lane callbacks
// over 8-lane slots.
TEST(ExternalFunctions, MissingOrFourLaneCallbacksFailTheRecording) {
    struct Case {
        int32_t width;
        QIVOExtFunctionCallback f4, r4, f8, r8;
        const char* failure;
    };
    const Case cases[] = {
        {8, forward4, reverse4, forward4, reverse4, "an 8-lane recording needs 8-lane callbacks"},
        {8, forward4, reverse4, forward8, reverse4, "an 8-lane recording needs 8-lane callbacks"},
        {8, nullptr, nullptr, nullptr, nullptr, "an 8-lane recording needs 8-lane callbacks"},
        {8, forward4, reverse4, forward8, nullptr, "a callback is missing"},
        {4, forward4, nullptr, forward8, reverse8, "a callback is missing"},
        {4, nullptr, reverse4, forward8, reverse8, "a callback is missing"},
    };
    for (const Case& t : cases) {
        ScopedRecording rec({}, t.width);
        const std::size_t k = rec.state().constants.values.size();
        const int object = 0;
        testing::internal::CaptureStderr();
        CQIV_ExtFunction(&object, t.f4, t.r4, t.f8, t.r8);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(CQIV_RecordingFailure(), nullptr) << t.failure;
        EXPECT_EQ(std::string(CQIV_RecordingFailure()), std::string("CQIV_ExtFunction: ") + t.failure);
        EXPECT_EQ(rec.state().constants.values.size(), k);
    }
    // A 4-lane recording takes the first pair; the second does not matter.
    ScopedRecording rec;
    const int object = 0;
    CQIV_ExtFunction(&object, forward4, reverse4, nullptr, nullptr);
    EXPECT_EQ(CQIV_RecordingFailure(), nullptr);
}

// The slot of a variable a callback reads or writes, forced into the arrays as the
// bindings force it (a read value also goes to the stack for the adjoint kernel).
uint64_t forcedSlot(const ADouble& v, bool read) {
    if (read) CQIV_iVarSaveToStack(v.address());
    CQIV_iVarForceDiff(v.address());
    CQIV_iVarForceVariable(v.address());
    return v.slot();
}

template <class Recording, class Run>
void runsAtTheRecordedPoints() {
    Recording rec;
    ADouble x(0.5);
    x.markAsInput();
    ADouble y = x * ADouble(3.0);
    ADouble z(y.value() + 1);
    CQIV_iVarConstructor(z.address());
    auto plusOne = std::make_shared<PlusOne>();
    plusOne->in = forcedSlot(y, true);
    plusOne->out = forcedSlot(z, false);
    qivo::addConstStateExtFunction(plusOne);
    ADouble w = z * z;
    w.markAsOutput();
    const uint64_t sx = x.slot(), sw = w.slot();
    auto& kernels = rec.stop();
    ASSERT_EQ(kernels.extFunctions.size(), 1u);
    EXPECT_EQ(kernels.extFunctions[0], plusOne);

    Run run(kernels);
    const int lanes = run.lanes();
    run.fillValues(0.0);
    for (int l = 0; l < lanes; ++l) run.value(sx, l) = l - 1.5;
    run.forward();
    run.fillAdjoints(0.0);
    for (int l = 0; l < lanes; ++l) run.adjoint(sw, l) = 1.0;
    run.reverse();
    for (int l = 0; l < lanes; ++l) {
        const double x0 = l - 1.5, z0 = 3 * x0 + 1;
        EXPECT_EQ(run.value(sw, l), z0 * z0) << "lane " << l;
        EXPECT_EQ(run.adjoint(sx, l), 3 * 2 * z0) << "lane " << l;
    }
    EXPECT_EQ(plusOne->reverseCalls, 1);
    EXPECT_GE(plusOne->forwardCalls, 1);
}

TEST(ExternalFunctions, KernelsCallBackAtTheRecordedPoints) {
    QIVO_REQUIRE_CPU(false);
    runsAtTheRecordedPoints<qivo::test::KernelRecording, qivo::test::KernelRun>();
}

TEST(ExternalFunctions, EightLaneKernelsCallTheEightLaneCallbacks) {
    QIVO_REQUIRE_CPU(true);
    runsAtTheRecordedPoints<qivo::test::KernelRecording8, qivo::test::KernelRun8>();
}

// y = 3x is computed before a checkpoint and read after it only by the callback; the stage
// then ends y and writes other values to the freed slots. Every reverse run after the
// first runs the stage again, and its callback must read y as the first run did.
TEST(ExternalFunctions, ACallbackAfterACheckpointReadsValuesFromBeforeItInEveryRerun) {
    QIVO_REQUIRE_CPU(false);
    qivo::test::KernelRecording rec;
    ADouble x(0.5);
    x.markAsInput();
    auto y = std::make_unique<ADouble>(x * ADouble(3.0));
    CQIV_CheckPoint();
    ADouble z(y->value() + 1);
    CQIV_iVarConstructor(z.address());
    auto plusOne = std::make_shared<PlusOne>();
    plusOne->in = forcedSlot(*y, false);
    plusOne->out = forcedSlot(z, false);
    qivo::addConstStateExtFunction(plusOne);
    y.reset();
    std::vector<ADouble> takingFreedSlots;
    for (int k = 0; k < 4; ++k) {
        takingFreedSlots.push_back(x * ADouble(5.0 + k));
        takingFreedSlots.back().markAsOutput();
    }
    ADouble w = z * z;
    w.markAsOutput();
    const uint64_t sx = x.slot(), sw = w.slot();
    qivo::test::KernelRun run(rec.stop());
    for (int l = 0; l < 4; ++l) run.value(sx, l) = l - 1.5;
    run.forward();
    for (int pass = 0; pass < 3; ++pass) {
        run.fillAdjoints(0.0);
        run.reverseSeeded(sw);
        for (int l = 0; l < 4; ++l) {
            const double x0 = l - 1.5, z0 = 3 * x0 + 1;
            EXPECT_EQ(run.adjoint(sx, l), 3 * 2 * z0) << "pass " << pass << " lane " << l;
        }
    }
}

}  // namespace
