// Recordings made through a kernel set on the calling thread, and runs of the compiled
// kernels over one work space, for tests that drive recordings natively. The module's
// kernel sets have 4 lanes; native code generation also records 8, with the same class.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "core/recording/recording_context.h"
#include "kernel_set.h"
#include "support/recording.h"

namespace qivo::test {

// A kernel set recording on the calling thread from construction until stop() (or the
// end of the scope). While it records, the thread's recording can be inspected as with
// ScopedRecording.
template <class Vec>
class BasicKernelRecording {
public:
    explicit BasicKernelRecording(OptionList options = {}) {
        for (auto [slot, value] : options) kernels_->options.push_back({CompilerOption(slot), value});
        kernels_->startRecording();
    }

    RecordingContext& context() const { return *currentRecordingContext; }
    QIVOState& state() const { return context().state; }
    VarInfo& var(uint64_t index) const { return state().vars[index]; }
    // Ends the recording and compiles it.
    QIVOFunctions<Vec>& stop() {
        kernels_->stopRecording();
        return *kernels_;
    }
    QIVOFunctions<Vec>& kernels() const { return *kernels_; }

private:
    std::shared_ptr<QIVOFunctions<Vec>> kernels_ = std::make_shared<QIVOFunctions<Vec>>();
};

// One work space of a compiled kernel set: lanes of its slots, and runs over every stage.
template <class Vec>
class BasicKernelRun {
public:
    static constexpr int kLanes = QIVOFunctions<Vec>::kLanes;

    explicit BasicKernelRun(const QIVOFunctions<Vec>& kernels)
        : kernels_(kernels), space_(kernels.createWorkSpace()) {}

    int lanes() const { return kLanes; }
    double& value(uint64_t slot, int lane) { return space_->values.at(slot).lane[lane]; }
    double& adjoint(uint64_t slot, int lane) { return space_->adjoints.at(slot).lane[lane]; }
    // Every lane of slot's value.
    void setValues(uint64_t slot, const std::array<double, kLanes>& lanes) {
        for (int l = 0; l < kLanes; ++l) value(slot, l) = lanes[l];
    }
    // A scalar's adjoint: one double of the adjoint array.
    double& scalarAdjoint(uint64_t entry) { return space_->adjoints.at(entry / kLanes).lane[entry % kLanes]; }
    // The caller's array of array inputs (it must outlive the runs).
    void setArrayInput(const double* base) {
        CQIV_WorkSpaceSetArray(int32_t(sizeof(Vec)), space_->valueData(), base);
    }
    void forward() { kernels_.forward(*space_, 0, -1); }
    void reverse() { kernels_.reverse(*space_, 0, -1); }
    // A reverse run seeded with 1 on every lane of slot's adjoint (the others as they are).
    void reverseSeeded(uint64_t slot) {
        for (int l = 0; l < kLanes; ++l) adjoint(slot, l) = 1.0;
        reverse();
    }
    // Every lane of the value or adjoint array.
    void fillValues(double x) { std::fill_n(space_->valueData(), kLanes * space_->values.size(), x); }
    void fillAdjoints(double x) { std::fill_n(space_->adjointData(), kLanes * space_->adjoints.size(), x); }

private:
    const QIVOFunctions<Vec>& kernels_;
    std::shared_ptr<QIVOWorkSpace<Vec>> space_;
};

// (The vector types lose an alias attribute as template arguments; only their sizes are used.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using KernelRecording = BasicKernelRecording<__m256d>;
using KernelRun = BasicKernelRun<__m256d>;
using KernelRecording8 = BasicKernelRecording<__m512d>;
using KernelRun8 = BasicKernelRun<__m512d>;
#pragma GCC diagnostic pop

// One evaluation of a compiled 4-lane recording as a caller makes it: the inputs set, a
// forward run, the output read, then `reverseRuns` reverse runs seeded on the output
// (every other adjoint zero), after which the output is read again with the inputs'
// adjoints. Values nothing writes hold NaN, so a read of one shows.
struct SeededRun {
    std::array<double, 4> afterForward{}, afterReverse{};
    std::vector<std::array<double, 4>> adjoints;  // per input, after the last reverse run
};

inline SeededRun runSeeded(const KernelSet& kernels, const std::vector<uint64_t>& inputSlots,
                           const std::vector<std::array<double, 4>>& inputValues, uint64_t outputSlot,
                           int reverseRuns = 1) {
    KernelRun run(kernels);
    run.fillValues(std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < inputSlots.size(); ++i)
        for (int l = 0; l < 4; ++l) run.value(inputSlots[i], l) = inputValues[i][l];
    run.forward();
    SeededRun r;
    for (int l = 0; l < 4; ++l) r.afterForward[l] = run.value(outputSlot, l);
    for (int k = 0; k < reverseRuns; ++k) {
        run.fillAdjoints(0.0);
        for (int l = 0; l < 4; ++l) run.adjoint(outputSlot, l) = 1.0;
        run.reverse();
    }
    for (int l = 0; l < 4; ++l) r.afterReverse[l] = run.value(outputSlot, l);
    for (uint64_t slot : inputSlots) {
        std::array<double, 4> a;
        for (int l = 0; l < 4; ++l) a[l] = run.adjoint(slot, l);
        r.adjoints.push_back(a);
    }
    return r;
}

}  // namespace qivo::test
