// The kernel set of one evaluation call, as the evaluators that start their workers for
// the call hold it.
#pragma once

#include <memory>
#include <stdexcept>

#include "batch_evaluation.h"
#include "python/functions.h"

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

}  // namespace qivo::python
