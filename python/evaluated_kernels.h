// The kernel set of one evaluation call, as the evaluators that start their workers for
// the call hold it.
#pragma once

#include <memory>
#include <stdexcept>

#include "batch_evaluation.h"
#include "python/functions.h"
#include "python/interpreter_state.h"

namespace qivo::python {

// Held for a whole evaluation call: refuses None and kernel sets that cannot run, and
// keeps a recording of the kernel set from starting until the call returns.
class EvaluatedKernels {
public:
    explicit EvaluatedKernels(const std::shared_ptr<KernelSet>& kernels)
        : kernels_(notNone(kernels)), evaluation_(*kernels_) {
        requireEvaluable(*kernels_);
    }

    const std::shared_ptr<KernelSet>& pointer() const { return kernels_; }
    const KernelSet& operator*() const { return *kernels_; }

private:
    static const std::shared_ptr<KernelSet>& notNone(const std::shared_ptr<KernelSet>& kernels) {
        if (!kernels) throw std::runtime_error("QIVO:Cannot evaluate None: a Functions object is needed");
        return kernels;
    }

    std::shared_ptr<KernelSet> kernels_;
    KernelSet::Evaluation evaluation_;
};

// The plan of one call's batches, with its error mode. While the interpreter exits, the
// thread that ends it (the only one that can call evaluations then) is also the only one
// that can take it back for the Python functions the kernels call: every worker runs there.
inline BatchPlan batchPlan(qivoPythonErrors::ErrorCollectionMode errorMode) {
    BatchPlan plan;
    plan.errorMode = errorMode;
    plan.callingThreadOnly = interpreterFinalising();
    return plan;
}

}  // namespace qivo::python
