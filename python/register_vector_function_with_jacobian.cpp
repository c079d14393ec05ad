// VectorFunctionWithJacobian: a kernel set as a function of one point, returning its
// outputs and their Jacobian by one-sided finite differences. Only forward runs: each
// run bumps four inputs at once, one per lane, so n inputs cost floor(n/4) + 1 runs, and
// the lanes left unbumped in the last run give the outputs at the point itself.
//
// Everything runs on the calling thread, over one work space the object keeps, so that
// parameters written once stay in place for later calls.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "batch_evaluation.h"
#include "python/busy_guard.h"
#include "python/error_classes.h"
#include "python/evaluated_kernels.h"
#include "python/functions.h"
#include "python/handles.h"
#include "python/holder_first_init.h"
#include "python/interpreter_state.h"
#include "python/keyword_arguments.h"
#include "python/registrations.h"
#include "python/slot_checks.h"
#include "unit_recording_flag.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

using qivoPythonErrors::ErrorBuffer;
using qivoPythonErrors::ErrorCollectionMode;
using Array = py::array_t<double>;

constexpr int32_t kLanes = KernelSet::kLanes;

// Whether func and jac at x may return the results of the last point, element by element:
// only the same double, bit for bit. Distinct doubles within any fixed distance of each
// other (0.0 and 1e-17, or the two zeros) are other points where 1/x or a sign test
// differs; a NaN never matches, so a point holding one evaluates again.
bool samePoint(double x, double last) {
    return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(last) && !std::isnan(x);
}

class VectorFunctionWithJacobian {
public:
    VectorFunctionWithJacobian(std::shared_ptr<KernelSet> kernels, std::vector<QIVOArgument> args,
                               std::vector<QIVOArgument> paramArgs, std::vector<QIVOResult> res, double bumpSize)
        : funcs_(std::move(kernels)),
          args_(std::move(args)),
          paramArgs_(std::move(paramArgs)),
          res_(std::move(res)),
          bumpSize_(bumpSize),
          params_(paramArgs_.size(), 0.0),
          outputs_(py::ssize_t(res_.size())),
          jacobian_({py::ssize_t(res_.size()), py::ssize_t(args_.size())}) {
        if (!funcs_) throw std::runtime_error("QIVO:A Functions object is needed, not None");
        // The work space is made by the first evaluation: an object made while its kernel
        // set still records would get one of the sizes before the stop.
        recordedAt_ = funcs_->startTime;
    }

    py::tuple eval(const Array& x, ErrorCollectionMode mode) {
        requireKnownErrorMode(mode);
        BusyGuard busy(busy_);
        ErrorBuffer errors = evaluate(x, mode);
        return py::make_tuple(outputs_, jacobian_, py::cast(std::move(errors)));
    }

    Array func(const Array& x) { return copyAt(x, outputs_); }
    Array jac(const Array& x) { return copyAt(x, jacobian_); }

    void setParams(const Array& p) {
        BusyGuard busy(busy_);
        const auto values = p.unchecked<1>();
        if (std::size_t(values.shape(0)) != paramArgs_.size())
            throw py::value_error("params must have same size as param_args");
        requireRecordingOf(*funcs_, recordedAt_, workSpace_.get());
        requireSlots(*funcs_, paramArgs_, "Arg");
        for (std::size_t k = 0; k < paramArgs_.size(); ++k) params_[k] = values(py::ssize_t(k));
        lastX_.reset();
    }

private:
    // A copy of the outputs or the Jacobian at x, evaluating only when x is not the last
    // point evaluated (samePoint). The last point's results are those of the kernels that
    // computed them: refused as an evaluation would be once the kernel set records or has
    // been recorded again.
    Array copyAt(const Array& x, const Array& result) {
        BusyGuard busy(busy_);
        const auto point = x.unchecked<1>();
        bool same = lastX_ && std::size_t(point.shape(0)) == lastX_->size();
        for (py::ssize_t k = 0; same && k < point.shape(0); ++k)
            same = samePoint(point(k), (*lastX_)[std::size_t(k)]);
        if (same) {
            const EvaluatedKernels kernels(funcs_);
            requireMatchingWorkSpace(*funcs_, *workSpace_, recordedAt_);
            requireIntactResults();  // an evaluation checks them before it writes
        } else {
            evaluate(x, ErrorCollectionMode::NONE);
        }
        return Array(result.request());
    }

    // The caller may have reshaped the arrays that eval returned, given them another dtype
    // or made them read-only, also while a call ran: doubles written or copied by the
    // original shape would leave them, or come out as the bits of the doubles in another
    // type, and a read-only array refuses the results.
    void requireIntactResults() const {
        const std::size_t m = res_.size(), n = args_.size();
        // By numpy's equivalence of types: a dtype of doubles with metadata is still doubles.
        if (outputs_.ndim() != 1 || std::size_t(outputs_.shape(0)) != m || jacobian_.ndim() != 2 ||
            std::size_t(jacobian_.shape(0)) != m || std::size_t(jacobian_.shape(1)) != n || !Array::check_(outputs_) ||
            !Array::check_(jacobian_) || !outputs_.writeable() || !jacobian_.writeable())
            throw py::value_error(
                "the result arrays of this vector function were reshaped, given another dtype or made read-only");
    }

    ErrorBuffer evaluate(const Array& x, ErrorCollectionMode mode) {
        const auto point = x.unchecked<1>();
        const std::size_t n = args_.size(), m = res_.size();
        if (std::size_t(point.shape(0)) != n) throw py::value_error("x must have same size as args");
        // Computed aside and copied into the arrays, which earlier calls returned, once the
        // interpreter is back: a thread reading them meanwhile, or after a failed call, finds
        // the last completed results, never bumped outputs or part of a Jacobian.
        std::vector<double> outputs(m), jacobian(m * n);

        const EvaluatedKernels kernels(funcs_);
        requireRecordingOf(*funcs_, recordedAt_, workSpace_.get());
        requireSlots(*funcs_, args_, "Arg");
        requireSlots(*funcs_, paramArgs_, "Arg");
        requireSlots(*funcs_, res_, "Res");
        if (!workSpace_) workSpace_ = funcs_->createWorkSpace();

        std::vector<double> at(n);
        for (std::size_t k = 0; k < n; ++k) at[k] = point(py::ssize_t(k));
        qivoPythonErrors::KernelErrorCollector collector(1);
        {
            // Kernel callbacks into Python take the interpreter themselves.
            InterpreterReleased released;
            WorkSpace& w = *workSpace_;
            // Through the compute-block tree, so that a solver block solves at every point.
            ComputeBlockRunner runner(RunOptions{}, kernels.pointer(), workSpace_);
            CallbackFailureScope parked;
            auto value = [&](uint64_t slot) -> double* { return w.values[slot].lane; };
            for (std::size_t g0 = 0;; g0 += kLanes) {
                // Every input afresh before each run: one that the kernels update in place as
                // an output shares its slot with that output. The point after the parameters,
                // as set_params and eval write them: an input named in both takes the point.
                for (std::size_t k = 0; k < params_.size(); ++k)
                    std::fill_n(value(paramArgs_[k].slot), kLanes, params_[k]);
                for (std::size_t k = 0; k < n; ++k) std::fill_n(value(args_[k].slot), kLanes, at[k]);
                int32_t bumped = 0;
                for (; bumped < kLanes && g0 + std::size_t(bumped) < n; ++bumped)
                    value(args_[g0 + std::size_t(bumped)].slot)[bumped] += bumpSize_;
                runner.runForward(runner.options, runner.topBlock);
                parked.raise();
                if (mode != ErrorCollectionMode::NONE)
                    collector.checkBatch(0, w, int32_t(g0 / kLanes), bumped, kLanes, mode, funcs_);
                for (std::size_t i = 0; i < m; ++i)
                    for (int32_t j = 0; j < bumped; ++j)
                        jacobian[i * n + g0 + std::size_t(j)] = value(res_[i].slot)[j];
                if (bumped < kLanes) {
                    for (std::size_t i = 0; i < m; ++i) outputs[i] = value(res_[i].slot)[bumped];
                    break;
                }
            }
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t k = 0; k < n; ++k) {
                    double& d = jacobian[i * n + k];
                    d = (d - outputs[i]) / bumpSize_;
                }
        }
        requireIntactResults();
        auto outputsOut = outputs_.mutable_unchecked<1>();
        auto jacobianOut = jacobian_.mutable_unchecked<2>();
        for (std::size_t i = 0; i < m; ++i) {
            outputsOut(py::ssize_t(i)) = outputs[i];
            for (std::size_t k = 0; k < n; ++k) jacobianOut(py::ssize_t(i), py::ssize_t(k)) = jacobian[i * n + k];
        }
        // Only a completed evaluation is remembered: a failed one must not be reused.
        lastX_ = std::move(at);
        return collector.join(1);
    }

    std::shared_ptr<KernelSet> funcs_;
    std::shared_ptr<WorkSpace> workSpace_;
    // The start of the recording that the work space was made for.
    KernelSet::TimePoint recordedAt_{};
    std::vector<QIVOArgument> args_;
    std::vector<QIVOArgument> paramArgs_;
    std::vector<QIVOResult> res_;
    double bumpSize_;
    // The last set_params values, 0 before: written before every run.
    std::vector<double> params_;
    std::optional<std::vector<double>> lastX_;
    Array outputs_;
    Array jacobian_;
    std::atomic<bool> busy_ = false;
};

}  // namespace
}  // namespace qivo::python

QIVO_REFUSE_UNINITIALISED(qivo::python::VectorFunctionWithJacobian)

namespace qivo::python {

void registerVectorFunctionWithJacobian(py::module_& m) {
    py::class_<VectorFunctionWithJacobian>(m, "VectorFunctionWithJacobian")
        .def(py::init([](std::shared_ptr<KernelSet> kernels, std::vector<QIVOArgument> args,
                         std::vector<QIVOArgument> paramArgs, std::vector<QIVOResult> res, const py::kwargs& options) {
            // Other keywords are ignored.
            const double bumpSize = keyword<double>(options, "VectorFunctionWithJacobian", "bump_size", 1e-10);
            return std::make_unique<VectorFunctionWithJacobian>(std::move(kernels), std::move(args),
                                                                std::move(paramArgs), std::move(res), bumpSize);
        }))
        .def("eval", &VectorFunctionWithJacobian::eval, py::arg("x"), py::arg("error_mode") = ErrorCollectionMode::NONE,
             "Evaluate function and Jacobian with optional error collection")
        .def("func", &VectorFunctionWithJacobian::func)
        .def("jac", &VectorFunctionWithJacobian::jac)
        .def("set_params", &VectorFunctionWithJacobian::setParams);
    initHolderFirst<VectorFunctionWithJacobian>();
}

}  // namespace qivo::python
