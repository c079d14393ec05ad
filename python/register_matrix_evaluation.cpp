// _evaluate_matrix_inputs: a kernel set run over a batch of samples whose inputs come as
// arrays of Argument handles paired with arrays of values, so that one pair feeds a
// whole vector or matrix of kernel inputs. The values of all requests come back as one
// matrix, and each request's derivatives as one matrix with a column per handle.
//
// As in evaluate, everything that touches Python happens here on the calling thread with
// the interpreter held (the handles of the object arrays are read once, before any
// worker starts), and the interpreter is released while the workers run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "batch_evaluation.h"
#include "python/error_classes.h"
#include "python/evaluated_kernels.h"
#include "python/functions.h"
#include "python/handles.h"
#include "python/interpreter_state.h"
#include "python/registrations.h"
#include "python/slot_checks.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

using qivoPythonErrors::ErrorBuffer;
using qivoPythonErrors::ErrorCollectionMode;
// Any array-like is converted; row-major, so that element i is the i-th in row-major order.
using HandleArray = py::array_t<PyObject*, py::array::c_style | py::array::forcecast>;
using Request = std::pair<QIVOResult, std::vector<HandleArray>>;
using Input = std::pair<HandleArray, py::array_t<double>>;
using Matrix = py::array_t<double>;

// The slots that the elements of `handles` name, in row-major order, appended to `slots`.
void appendSlots(const KernelSet& kernels, const HandleArray& handles, const std::string& where,
                 std::vector<uint64_t>& slots) {
    PyObject* const* elements = handles.data();
    for (py::ssize_t i = 0; i < handles.size(); ++i) {
        py::detail::make_caster<QIVOArgument> argument;
        if (!elements[i] || !argument.load(elements[i], false))
            throw std::runtime_error("element " + std::to_string(i) + " of " + where + " is not an Argument but " +
                                     (elements[i] ? Py_TYPE(elements[i])->tp_name : "NULL"));
        const QIVOArgument& a = py::detail::cast_op<const QIVOArgument&>(argument);
        requireSlot(kernels, a, "Arg");
        slots.push_back(a.slot);
    }
}

// B: the first dimension of every value array whose first dimension is not 1; 1 when
// there is none.
int32_t batchSize(const std::vector<Input>& inputs) {
    int64_t batch = 1;
    for (const auto& [handles, values] : inputs) {
        const py::ssize_t z = values.shape(0);  // IndexError "invalid axis" for a 0-dimensional array
        if (z == 1) continue;
        if (batch == 1)
            batch = z;
        else if (z != batch)
            throw py::value_error("First input array dimension must be equal either to batch size, or to one.");
    }
    if (batch > std::numeric_limits<int32_t>::max())
        throw py::value_error("First input array dimension must be below 2^31, not " + std::to_string(batch));
    return int32_t(batch);
}

// The value arrays reshaped for the workers, which read them in place: a vector pair's
// values as (B, f), column i feeding the input that element i of its handles names; a
// broadcast pair's values, read here, as the same value in every sample.
std::vector<py::array> feedInputs(const KernelSet& kernels, const std::vector<Input>& inputs, int32_t batch,
                                  BatchPlan& plan) {
    std::vector<py::array> reshaped;
    std::vector<uint64_t> slots;
    for (std::size_t p = 0; p < inputs.size(); ++p) {
        const HandleArray& handles = inputs[p].first;
        py::array values = inputs[p].second;
        const py::ssize_t f = handles.size();
        slots.clear();
        appendSlots(kernels, handles, "the handle array of input " + std::to_string(p), slots);
        // Sample counts of 1 are fed alike either way; as broadcasts they are read once.
        if (values.shape(0) == 1) {
            const py::array x = values.reshape(std::vector<py::ssize_t>{f});
            const auto* data = static_cast<const char*>(x.data());
            for (py::ssize_t i = 0; i < f; ++i)
                plan.broadcasts.emplace_back(slots[std::size_t(i)], *reinterpret_cast<const double*>(data + i * x.strides(0)));
        } else {
            const py::array x = values.reshape(std::vector<py::ssize_t>{batch, f});
            const auto* data = static_cast<const char*>(x.data());
            for (py::ssize_t i = 0; i < f; ++i)
                plan.streams.push_back({slots[std::size_t(i)], data + i * x.strides(1), int64_t(x.strides(0))});
            reshaped.push_back(x);
        }
    }
    return reshaped;
}

// Column c of a (rows, columns) row-major matrix.
OutputColumn column(uint64_t slot, Matrix& m, py::ssize_t c) {
    return {slot, reinterpret_cast<char*>(m.mutable_data() + c), int64_t(m.shape(1) * py::ssize_t(sizeof(double)))};
}

py::tuple evaluateMatrixInputs(const std::shared_ptr<KernelSet>& kernels, const std::vector<Request>& request,
                               const std::vector<Input>& inputs, int32_t threads, ErrorCollectionMode errorMode) {
    requireKnownErrorMode(errorMode);
    const EvaluatedKernels evaluated(kernels);
    const int32_t batch = batchSize(inputs);

    BatchPlan plan = batchPlan(errorMode);
    const std::vector<py::array> reshaped = feedInputs(*evaluated, inputs, batch, plan);

    Matrix values({py::ssize_t(batch), py::ssize_t(request.size())});
    std::vector<std::vector<uint64_t>> positions(request.size());
    std::vector<Matrix> derivatives;
    derivatives.reserve(request.size());
    for (std::size_t c = 0; c < request.size(); ++c) {
        const auto& [result, arrays] = request[c];
        requireSlot(*evaluated, result, "Res");
        for (std::size_t a = 0; a < arrays.size(); ++a)
            appendSlots(*evaluated, arrays[a],
                        "array " + std::to_string(a) + " of request " + std::to_string(c), positions[c]);
        plan.values.push_back(column(result.slot, values, py::ssize_t(c)));
        Matrix& m = derivatives.emplace_back(std::vector<py::ssize_t>{batch, py::ssize_t(positions[c].size())});
        GradientRequest g{result.slot, {}};
        for (std::size_t i = 0; i < positions[c].size(); ++i) g.arguments.push_back(column(positions[c][i], m, py::ssize_t(i)));
        plan.gradients.push_back(std::move(g));
    }

    // Without samples no batch runs, and no worker is needed.
    if (batch > 0 && threads < 1)
        throw py::value_error("num_threads must be at least 1, not " + std::to_string(threads));

    ErrorBuffer errors;
    {
        InterpreterReleased released;
        errors = runBatches<false>(evaluated.pointer(), plan, BatchGeometry::of(batch, threads));
    }

    py::list perRequest;
    for (std::size_t c = 0; c < request.size(); ++c) {
        py::list arguments;
        for (uint64_t slot : positions[c]) arguments.append(QIVOArgument{slot});
        perRequest.append(py::make_tuple(request[c].first, arguments, derivatives[c]));
    }
    return py::make_tuple(values, perRequest, py::cast(std::move(errors)));
}

}  // namespace

// No docstring.
void registerMatrixEvaluation(py::module_& m) {
    m.def("_evaluate_matrix_inputs", &evaluateMatrixInputs, py::arg("f"), py::arg("request"), py::arg("inputs"),
          py::arg("num_threads"), py::arg("error_mode") = ErrorCollectionMode::NONE);
}

}  // namespace qivo::python
