// PythonFuncQIVWrapper: the external-function object of one recorded ExternalFunction
// call. The forward kernel calls its Python function once per lane, with that lane's
// input values, and writes the results into the outputs' slots; the reverse kernel calls
// a callback that does nothing, so no derivative flows back through the call.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "callback_failure.h"
#include "external_function.h"
#include "python/interpreter_state.h"
#include "python/parked_python_error.h"
#include "python/vector_function.h"

namespace qivo::python {

class PythonFuncQIVWrapper : public ConstStateExtFunc {
public:
    // `instance` is the Python object of `function`: held, so that a subclass's override
    // stays reachable for as long as kernels may call it, whatever the caller keeps.
    PythonFuncQIVWrapper(std::vector<uint64_t> inputs, std::vector<uint64_t> outputs,
                         std::shared_ptr<VectorFunction> function, pybind11::object instance)
        : inputs_(std::move(inputs)),
          outputs_(std::move(outputs)),
          function_(std::move(function)),
          instance_(std::move(instance)) {
        // Made with the interpreter held: a chance to release what ended elsewhere.
        releaseDeferredReferences();
    }

    ~PythonFuncQIVWrapper() override { releaseReference(instance_); }

    // Never throws through the kernel: the first failure of the thread (a Python
    // exception, a missing override, too short a result) is parked for the evaluator to
    // raise, the outputs of every lane become NaN, and while a failure is parked no
    // Python call is made at all.
    // A finalising interpreter would end the thread as it takes the interpreter, or as the
    // Python function takes it back after releasing it; kernel code cannot be unwound, so
    // the thread waits for the process to end instead.
    template <int Lanes>
    void forward(double* values) const noexcept {
        if (!callbackFailureParked()) {
            try {
                const InterpreterHeld held;
                try {
                    callLanes<Lanes>(values);
                } catch (abi::__forced_unwind&) {
                    waitForProcessExit();
                } catch (pybind11::error_already_set& e) {
                    parkCallbackFailure(parkedPythonError(std::move(e)));
                } catch (...) {
                    parkCallbackFailure(std::current_exception());
                }
            } catch (...) {
                parkCallbackFailure(std::current_exception());
            }
        }
        if (callbackFailureParked())
            for (uint64_t s : outputs_) std::fill_n(values + Lanes * s, Lanes, std::numeric_limits<double>::quiet_NaN());
    }

    template <int Lanes>
    void reverse(double*, double*) const noexcept {}

private:
    // With the interpreter held. One argument array serves every lane; its memory is ours
    // (the array does not own it), so an override that keeps, resizes or reshapes its
    // argument cannot move the buffer that the lanes are written into.
    template <int Lanes>
    void callLanes(double* values) const {
        const std::size_t n = inputs_.size();
        auto owned = std::make_unique<double[]>(n);
        double* const buffer = owned.get();
        const pybind11::capsule owner(buffer, [](void* p) { delete[] static_cast<double*>(p); });
        owned.release();
        const pybind11::array_t<double> argument(pybind11::ssize_t(n), buffer, owner);
        for (int i = 0; i < Lanes; ++i) {
            for (std::size_t j = 0; j < n; ++j) buffer[j] = values[Lanes * inputs_[j] + i];
            const auto result = resultValues(function_->func(argument));
            // The outputs are known by position: a count that changed since the recording
            // leaves no telling which values they are.
            if (std::size_t(result.size()) != outputs_.size())
                throw pybind11::value_error("ExternalFunction: func returned " + std::to_string(result.size()) +
                                            (std::size_t(result.size()) < outputs_.size() ? " values, fewer than the "
                                                                                          : " values, more than the ") +
                                            std::to_string(outputs_.size()) + " outputs of the recorded call");
            const double* r = result.data();
            for (std::size_t j = 0; j < outputs_.size(); ++j) values[Lanes * outputs_[j] + i] = r[j];
        }
    }

    std::vector<uint64_t> inputs_;   // work-array slots, in the order of the input list
    std::vector<uint64_t> outputs_;  // work-array slots, in the order of the result
    std::shared_ptr<VectorFunction> function_;
    pybind11::object instance_;
};

}  // namespace qivo::python
