// Python functions in recordings: the class VectorFunction, which Python code subclasses,
// and ExternalFunction, which calls one on the current values of its inputs and, while
// the thread records an active input, records the call for the kernels to repeat lane
// by lane.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "external_function.h"
#include "python/active_double.h"
#include "python/holder_first_init.h"
#include "python/object_to_idouble.h"
#include "python/python_function_wrapper.h"
#include "python/registrations.h"
#include "python/sequences.h"
#include "python/vector_function.h"
#include "recording_pause.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

// Makes the recorded call: every input becomes a random, adjoint-carrying variable in the
// arrays for the callback to read, every output a random variable for it to write
// (adjoint-carrying when an input carried an adjoint). Without a random or
// adjoint-carrying input nothing is recorded: the outputs stay constants.
void recordCall(const std::shared_ptr<VectorFunction>& f, const std::vector<idouble>& inputs,
                const std::vector<idouble>& outputs) {
    bool anyRandom = false, anyDiff = false;
    for (const idouble& x : inputs) {
        anyRandom |= CQIV_iVarIsRandom(x.cell());
        anyDiff |= CQIV_iVarIsDiff(x.cell());
    }
    if (!anyRandom && !anyDiff) return;
    std::vector<uint64_t> inputSlots, outputSlots;
    for (const idouble& x : inputs) {
        CQIV_iVarSaveToStack(x.cell());
        CQIV_iVarIndex(x.cell());
        CQIV_iVarForceDiff(x.cell());
        CQIV_iVarForceVariable(x.cell());
        inputSlots.push_back(CQIV_iVarIndex(x.cell()));
    }
    for (const idouble& y : outputs) {
        if (anyDiff) CQIV_iVarForceDiff(y.cell());
        CQIV_iVarForceVariable(y.cell());
        outputSlots.push_back(CQIV_iVarIndex(y.cell()));
    }
    addConstStateExtFunction(
        std::make_shared<PythonFuncQIVWrapper>(std::move(inputSlots), std::move(outputSlots), f, py::cast(f)));
}

// The arguments arrive as objects and are checked here: the binding library's refusal
// would name the classes by their C++ names, the module registering this function before
// them.
py::list externalFunction(const py::object& function, const py::object& arguments) {
    if (function.is_none()) throw py::type_error("ExternalFunction needs a VectorFunction, not None");
    if (!py::isinstance<VectorFunction>(function))
        throw py::type_error("ExternalFunction needs a VectorFunction, not " + typeName(function));
    if (!sequenceLength(arguments))
        throw py::type_error("ExternalFunction needs a list of its inputs, not " + notASequence(arguments));
    const auto f = function.cast<std::shared_ptr<VectorFunction>>();
    const auto items = arguments.cast<std::vector<py::object>>();
    std::cout << "pyExternalFunction " << std::endl;
    // The inputs and outputs are new objects, made in every sample: a call inside a clause
    // works on the same values in the samples outside it as any operation there does.
    const std::vector<idouble> inputs = objects_to_idoubles(items);
    py::array_t<double> x(py::ssize_t(inputs.size()));
    double* const xs = x.mutable_data();
    for (std::size_t i = 0; i < inputs.size(); ++i) xs[i] = inputs[i].value();

    py::array_t<double> result;
    {
        // The function computes with plain values; its own operations are not recorded.
        const RecordingPause pause;
        result = f->func(x);
    }
    const auto values = resultValues(result);
    std::vector<idouble> outputs;
    outputs.reserve(std::size_t(values.size()));
    for (py::ssize_t k = 0; k < values.size(); ++k) outputs.push_back(idouble(values.data()[k]));

    if (QIVO_idouble_is_recording) recordCall(f, inputs, outputs);
    std::vector<std::unique_ptr<idouble>> list;
    list.reserve(outputs.size());
    for (idouble& y : outputs) list.push_back(std::make_unique<idouble>(std::move(y)));
    return py::cast(std::move(list));
}

}  // namespace

void registerExternalFunction(py::module_& m) {
    // The signature is written out: the module registers ExternalFunction before the
    // classes it takes and returns, which the generated text would show as C++ names.
    py::options options;
    options.disable_function_signatures();
    m.def("ExternalFunction", &externalFunction,
          "ExternalFunction(arg0: _qivo_core.VectorFunction, arg1: list[object]) -> list[_qivo_core.idouble]\n");
}

void registerVectorFunction(py::module_& m) {
    py::class_<VectorFunction, PyVectorFunction, std::shared_ptr<VectorFunction>>(m, "VectorFunction")
        .def(py::init<>())
        // On a subclass's instance the native method calls the override, as a virtual call
        // does, except from inside a call of its own for that instance (the override's
        // super().func), where the override would call itself without end.
        .def("func", [](VectorFunction& self, py::array_t<double> x) {
            thread_local std::vector<const VectorFunction*> dispatching;
            if (!dynamic_cast<PyVectorFunction*>(&self)) return self.func(std::move(x));
            if (std::find(dispatching.begin(), dispatching.end(), &self) != dispatching.end()) refuseMissingFunc();
            dispatching.push_back(&self);
            const struct Done {
                ~Done() { dispatching.pop_back(); }
            } done;
            return self.func(std::move(x));
        });
    initHolderFirst<VectorFunction, std::shared_ptr<VectorFunction>>();
}

}  // namespace qivo::python
