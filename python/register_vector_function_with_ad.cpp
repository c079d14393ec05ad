// VectorFunctionWithAD: a kernel set as a vector function of rows of inputs, returning
// the outputs of every row and their whole Jacobian, one adjoint run per output. The
// rows run in 4-lane batches on worker threads like evaluate, but over work spaces the
// object keeps for its whole life: parameters written once by set_params stay in place for
// every later call.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "batch_evaluation.h"
#include "python/busy_guard.h"
#include "python/error_classes.h"
#include "python/evaluated_kernels.h"
#include "python/functions.h"
#include "python/handles.h"
#include "python/holder_first_init.h"
#include "python/interpreter_state.h"
#include "python/registrations.h"
#include "python/slot_checks.h"
#include "unit_recording_flag.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

using qivoPythonErrors::ErrorCollectionMode;
using Array = py::array_t<double>;

constexpr int32_t kLanes = KernelSet::kLanes;

class VectorFunctionWithAD {
public:
    VectorFunctionWithAD(std::shared_ptr<KernelSet> funcs, std::vector<QIVOArgument> args, std::vector<QIVOResult> res,
                         std::vector<QIVOArgument> paramArgs, std::vector<QIVOArgument> batchParamArgs,
                         int32_t numThreads)
        : funcs_(std::move(funcs)),
          args_(std::move(args)),
          paramArgs_(std::move(paramArgs)),
          batchParamArgs_(std::move(batchParamArgs)),
          res_(std::move(res)),
          numThreads_(numThreads),
          batchParams_(py::ssize_t(0)) {
        if (!funcs_) throw std::runtime_error("QIVO:A Functions object is needed, not None");
        recordedAt_ = funcs_->startTime;
    }

    void setParams(const Array& p) {
        if (paramArgs_.empty()) throw std::runtime_error("No parameter arguments were specified in constructor");
        const auto values = p.unchecked<1>();
        if (std::size_t(values.shape(0)) != paramArgs_.size())
            throw py::value_error("params must have same size as param_args");
        BusyGuard busy(busy_);
        requireSlots(*funcs_, paramArgs_, "Arg");
        requireRecordingOf(*funcs_, recordedAt_);
        for (const auto& space : workSpaces_) requireMatchingWorkSpace(*funcs_, *space, recordedAt_);
        params_.assign(paramArgs_.size(), 0.0);
        for (std::size_t k = 0; k < paramArgs_.size(); ++k) params_[k] = values(py::ssize_t(k));
        for (const auto& space : workSpaces_) writeParams(*space);
    }

    void setBatchParams(const Array& q) {
        if (batchParamArgs_.empty())
            throw std::runtime_error("No batch parameter arguments were specified in constructor");
        requireBatchParamShape(q);
        BusyGuard busy(busy_);
        // A float64 array itself: later changes to its contents reach later evaluations.
        // An array of another type arrives converted, as a copy that later changes miss.
        batchParams_ = q;
        batchParamsSet_ = true;
    }

    py::tuple evaluate(Array x, ErrorCollectionMode mode) {
        requireKnownErrorMode(mode);
        if (x.ndim() == 1) x = Array(x.reshape({py::ssize_t(1), x.shape(0)}));
        x.unchecked<2>();  // the binding library's message for another dimension count
        if (std::size_t(x.shape(1)) != args_.size())
            throw py::value_error("x must have same size as args in dimension 1");
        // Before the batch parameters are read, which a set_batch_params made meanwhile
        // would replace.
        BusyGuard busy(busy_);
        int64_t rows = x.shape(0);
        // Read afresh at every call: the caller may have reshaped the kept array since, or
        // given it another dtype, whose contents are then converted as set_batch_params
        // converts its argument rather than read as the bits of doubles.
        const Array batchParams = batchParamsSet_ ? py::cast<Array>(batchParams_) : Array(py::ssize_t(0));
        if (batchParamsSet_) {
            requireBatchParamShape(batchParams);
            if (batchParams.shape(0) < 1)
                throw py::value_error("batch_params must have at least one row");
            // Only a single row of x is shared by every row of the batch parameters.
            if (batchParams.shape(0) != rows && rows != 1)
                throw py::value_error("batch_params must have same batch size as x");
            rows = std::max<int64_t>(rows, batchParams.shape(0));
        }
        if (rows > std::numeric_limits<int32_t>::max())
            throw py::value_error("x must have fewer than 2^31 rows");
        // Without rows no batch runs, and no worker is needed.
        if (rows > 0 && numThreads_ < 1)
            throw py::value_error("num_threads must be at least 1, not " + std::to_string(numThreads_));

        const EvaluatedKernels kernels(funcs_);
        // Before the handles: a kernel set recorded again is the reason they may not fit.
        requireRecordingOf(*kernels, recordedAt_);
        for (const auto& space : workSpaces_) requireMatchingWorkSpace(*kernels, *space, recordedAt_);
        requireSlots(*kernels, args_, "Arg");
        requireSlots(*kernels, batchParamArgs_, "Arg");
        requireSlots(*kernels, res_, "Res");

        const int64_t n = int64_t(args_.size()), m = int64_t(res_.size());
        Array values({rows, m});
        Array jacobian({rows, m, n});
        BatchPlan plan = batchPlan(mode);
        // Written by set_params into the work spaces already; as broadcasts too, so that a
        // parameter the kernels update in place as an output is written again before every
        // batch.
        for (std::size_t k = 0; k < params_.size(); ++k) plan.broadcasts.push_back({paramArgs_[k].slot, params_[k]});
        addColumns(plan, x, args_);
        if (batchParamsSet_) addColumns(plan, batchParams, batchParamArgs_);
        auto* v = reinterpret_cast<char*>(values.mutable_data());
        auto* d = reinterpret_cast<char*>(jacobian.mutable_data());
        for (int64_t i = 0; i < m; ++i) {
            const uint64_t slot = res_[std::size_t(i)].slot;
            plan.values.push_back({slot, v + i * 8, m * 8});
            GradientRequest request{slot, {}};
            for (int64_t k = 0; k < n; ++k)
                request.arguments.push_back({args_[std::size_t(k)].slot, d + (i * n + k) * 8, m * n * 8});
            plan.gradients.push_back(std::move(request));
        }

        const BatchGeometry geometry = BatchGeometry::of(int32_t(rows), numThreads_);
        addWorkSpaces(*kernels, geometry.workers);
        qivoPythonErrors::ErrorBuffer errors;
        {
            InterpreterReleased released;
            errors = runBatches<false>(kernels.pointer(), plan, geometry, &workSpaces_);
        }
        return py::make_tuple(values, jacobian, py::cast(std::move(errors)));
    }

private:
    // Worker t keeps work space t; each is made when a call first needs it, so that the
    // memory follows the rows an evaluation runs rather than the thread count, which may
    // be any number.
    void addWorkSpaces(const KernelSet& kernels, int32_t workers) {
        if (workSpaces_.size() >= std::size_t(workers)) return;
        requireRecordingOf(kernels, recordedAt_);
        std::vector<std::shared_ptr<WorkSpace>> added;
        for (std::size_t t = workSpaces_.size(); t < std::size_t(workers); ++t) {
            added.push_back(kernels.createWorkSpace());
            writeParams(*added.back());
        }
        workSpaces_.insert(workSpaces_.end(), added.begin(), added.end());
    }

    void writeParams(WorkSpace& space) const {
        for (std::size_t k = 0; k < params_.size(); ++k)
            std::fill_n(space.values[paramArgs_[k].slot].lane, kLanes, params_[k]);
    }

    void requireBatchParamShape(const Array& q) const {
        q.unchecked<2>();
        if (std::size_t(q.shape(1)) != batchParamArgs_.size())
            throw py::value_error("batch_params must have same size as batch_param_args in dimension 1");
    }

    // Column k of `a` feeds input handles[k]; a single row feeds every sample.
    static void addColumns(BatchPlan& plan, const Array& a, const std::vector<QIVOArgument>& handles) {
        const auto* data = reinterpret_cast<const char*>(a.data());
        const int64_t rowStride = a.shape(0) == 1 ? 0 : a.strides(0);
        for (std::size_t k = 0; k < handles.size(); ++k)
            plan.streams.push_back({handles[k].slot, data + int64_t(k) * a.strides(1), rowStride});
    }

    std::shared_ptr<KernelSet> funcs_;
    std::vector<std::shared_ptr<WorkSpace>> workSpaces_;
    // The start of the recording that the work spaces were made for.
    KernelSet::TimePoint recordedAt_{};
    std::vector<QIVOArgument> args_;
    std::vector<QIVOArgument> paramArgs_;
    std::vector<QIVOArgument> batchParamArgs_;
    std::vector<QIVOResult> res_;
    // The last set_params values, for the work spaces made after it.
    std::vector<double> params_;
    int32_t numThreads_;
    Array batchParams_;
    bool batchParamsSet_ = false;
    std::atomic<bool> busy_ = false;
};

}  // namespace
}  // namespace qivo::python

QIVO_REFUSE_UNINITIALISED(qivo::python::VectorFunctionWithAD)

namespace qivo::python {

void registerVectorFunctionWithAD(py::module_& m) {
    py::class_<VectorFunctionWithAD>(m, "VectorFunctionWithAD")
        .def(py::init<std::shared_ptr<KernelSet>, std::vector<QIVOArgument>, std::vector<QIVOResult>,
                      std::vector<QIVOArgument>, std::vector<QIVOArgument>, int32_t>(),
             py::arg("funcs"), py::arg("args"), py::arg("res"), py::arg("param_args") = std::vector<QIVOArgument>{},
             py::arg("batch_param_args") = std::vector<QIVOArgument>{}, py::arg("num_threads") = 1)
        .def("evaluate", &VectorFunctionWithAD::evaluate, py::arg("x"),
             py::arg("error_mode") = ErrorCollectionMode::NONE, "Evaluate function with optional error collection")
        .def("set_params", &VectorFunctionWithAD::setParams)
        .def("set_batch_params", &VectorFunctionWithAD::setBatchParams);
    initHolderFirst<VectorFunctionWithAD>();
}

}  // namespace qivo::python
