// evaluate and evaluate_sums: a kernel set run over numpy arrays of samples on worker
// threads, returning values and derivatives (or their means) and the collected checks.
//
// Everything that touches Python happens here, on the calling thread, with the
// interpreter held: the checks, the buffer views of the inputs and the output arrays.
// The interpreter is released while the workers run, since they touch raw memory only,
// and a kernel callback into Python must be able to take it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "batch_evaluation.h"
#include "python/double_arrays.h"
#include "python/error_classes.h"
#include "python/evaluated_kernels.h"
#include "python/functions.h"
#include "python/handles.h"
#include "python/interpreter_state.h"
#include "python/new_owned_object.h"
#include "python/recycled_arrays.h"
#include "python/registrations.h"
#include "python/slot_checks.h"
#include "python/thread_pool.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

using Array = py::array_t<double>;

// An array object that holds no array yet: a default-constructed one is a new empty
// numpy array, which costs a call as much as the array of a result.
Array noArray() { return py::reinterpret_steal<Array>(py::handle()); }

// An input's samples: other dtypes and array-likes are converted; a float64 array is
// used as it is.
struct InputArray {
    Array array = noArray();
};

using Requests = std::map<QIVOResult, std::vector<QIVOArgument>>;
using Inputs = std::map<QIVOArgument, InputArray>;

}  // namespace
}  // namespace qivo::python

namespace pybind11::detail {

// numpy's conversion of an array that needs none is most of the cost of a small call:
// an ndarray of native float64 is taken as it is, anything else converted as before.
template <>
struct type_caster<qivo::python::InputArray> {
    PYBIND11_TYPE_CASTER(qivo::python::InputArray, handle_type_name<array_t<double>>::name);

    bool load(handle src, bool convert) {
        if (Py_TYPE(src.ptr()) == npy_api::get().PyArray_Type_ && array_t<double>::check_(src)) {
            value.array = reinterpret_borrow<array_t<double>>(src);
            return true;
        }
        make_caster<array_t<double>> general;
        if (!general.load(src, convert)) return false;
        value.array = cast_op<array_t<double>&&>(std::move(general));
        return true;
    }
};

// The dicts of an evaluation are read from a copy: converting an entry can run the caller's
// code (an input's __array__ or __float__, a sequence's __getitem__), which may change the
// dict being read, and the call would then use part of one state and part of another.
template <class Map>
struct DictCopyCaster : map_caster<Map, typename Map::key_type, typename Map::mapped_type> {
    bool load(handle src, bool convert) {
        if (!isinstance<dict>(src)) return false;
        const object copy = reinterpret_steal<object>(PyDict_Copy(src.ptr()));
        if (!copy) throw error_already_set();
        return map_caster<Map, typename Map::key_type, typename Map::mapped_type>::load(copy, convert);
    }
};
template <>
struct type_caster<qivo::python::Requests> : DictCopyCaster<qivo::python::Requests> {};
template <>
struct type_caster<qivo::python::Inputs> : DictCopyCaster<qivo::python::Inputs> {};

}  // namespace pybind11::detail

namespace qivo::python {
namespace {

using qivoPythonErrors::ErrorBuffer;
using qivoPythonErrors::ErrorCollectionMode;
// The common length of the 1-dimensional inputs, -1 when there is none.
int32_t commonLength(const KernelSet& kernels, const Inputs& inputs) {
    int64_t length = -1;
    for (const auto& [argument, input] : inputs) {
        const Array& array = input.array;
        if (array.ndim() > 1) throw py::value_error("vector inputs must be single dimension");
        requireSlot(kernels, argument, "Arg");
        if (array.ndim() == 0) continue;
        if (array.shape(0) == 0) throw py::value_error("vector inputs must not be empty");
        if (length == -1)
            length = array.shape(0);
        else if (array.shape(0) != length)
            throw py::value_error("vector inputs must have same size");
    }
    if (length > std::numeric_limits<int32_t>::max())
        throw py::value_error("vector inputs must have fewer than 2^31 samples");
    return int32_t(length);
}

// The output arrays of one call, in ascending result order: a values array per result
// and, for a result with arguments, one matrix with a column per list position.
struct Outputs {
    std::vector<Array> values;
    std::vector<Array> matrices;  // no array for a result without arguments
    // Per result, each argument with its matrix column (its last position in the list),
    // in ascending argument order.
    std::vector<std::vector<std::pair<QIVOArgument, std::size_t>>> columns;
};

// A sorted vector rather than a map: a call on a few samples pays for every allocation.
std::vector<std::pair<QIVOArgument, std::size_t>> columnsOf(const std::vector<QIVOArgument>& arguments) {
    std::vector<std::pair<QIVOArgument, std::size_t>> columns;
    columns.reserve(arguments.size());
    for (std::size_t p = 0; p < arguments.size(); ++p) columns.emplace_back(arguments[p], p);
    // A repeated argument's last position first, so that it is the one kept.
    std::sort(columns.begin(), columns.end(),
              [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : a.second > b.second; });
    columns.erase(std::unique(columns.begin(), columns.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                  columns.end());
    return columns;
}

template <std::size_t N>
Array zeros(const std::array<py::ssize_t, N>& shape) {
    Array a = recycledArray(shape);
    std::fill_n(a.mutable_data(), a.size(), 0.0);
    return a;
}

// rows: samples for evaluate, workers for the sums.
Outputs makeOutputs(const Requests& requests, py::ssize_t rows, BatchPlan& plan) {
    Outputs out;
    out.values.reserve(requests.size());
    out.matrices.reserve(requests.size());
    out.columns.reserve(requests.size());
    plan.values.reserve(requests.size());
    for (const auto& [result, arguments] : requests) {
        Array values = recycledArray<1>({rows});
        plan.values.push_back({result.slot, reinterpret_cast<char*>(values.mutable_data()), sizeof(double)});
        out.values.push_back(values);

        auto columns = columnsOf(arguments);
        Array matrix = noArray();
        if (!arguments.empty()) {
            const auto k = py::ssize_t(arguments.size());
            // The columns of earlier positions of a repeated argument are never written.
            matrix = py::ssize_t(columns.size()) < k ? zeros<2>({rows, k}) : recycledArray<2>({rows, k});
            GradientRequest request{result.slot, {}};
            request.arguments.reserve(columns.size());
            for (const auto& [argument, p] : columns)
                request.arguments.push_back({argument.slot, reinterpret_cast<char*>(matrix.mutable_data() + p),
                                             int64_t(k * sizeof(double))});
            plan.gradients.push_back(std::move(request));
        }
        out.matrices.push_back(matrix);
        out.columns.push_back(std::move(columns));
    }
    return out;
}

// A one-element array holding the mean of the workers' sums, summed in worker order.
Array mean(const double* sums, py::ssize_t count, py::ssize_t stride, int32_t samples) {
    double sum = 0.0;
    for (py::ssize_t t = 0; t < count; ++t) sum += sums[t * stride];
    Array a = doubleArray<1>({1}, {sizeof(double)});
    a.mutable_at(0) = sum / double(samples);
    return a;
}

// The values and gradient dicts: new handles as keys, in ascending slot order; the
// handles, and the error buffer, built directly as objects of their classes.
py::tuple results(const Requests& requests, const Outputs& out, bool sums, int32_t samples, ErrorBuffer errors) {
    py::dict values, gradients;
    std::size_t r = 0;
    for (const auto& [result, arguments] : requests) {
        const Array& v = out.values[r];
        values[newOwnedObject<QIVOResult>(result)] = sums ? mean(v.data(), v.shape(0), 1, samples) : v;
        if (!arguments.empty()) {
            const Array& m = out.matrices[r];
            const py::ssize_t rows = m.shape(0), k = m.shape(1);
            py::dict byArgument;
            for (const auto& [argument, p] : out.columns[r]) {
                const double* column = m.data() + p;
                byArgument[newOwnedObject<QIVOArgument>(argument)] =
                    sums ? mean(column, rows, k, samples)
                         : doubleArray<1>({rows}, {py::ssize_t(k * sizeof(double))}, const_cast<double*>(column), m);
            }
            gradients[newOwnedObject<QIVOResult>(result)] = byArgument;
        }
        ++r;
    }
    return py::make_tuple(values, gradients, newOwnedObject<ErrorBuffer>(std::move(errors)));
}

template <bool Sums>
py::tuple evaluate(const std::shared_ptr<KernelSet>& kernels, const Requests& requests, const Inputs& inputs,
                   const ThreadPool& pool, ErrorCollectionMode errorMode) {
    requireKnownErrorMode(errorMode);
    const EvaluatedKernels evaluated(kernels);
    const int32_t length = commonLength(*evaluated, inputs);
    for (const auto& [result, arguments] : requests) {
        requireSlot(*evaluated, result, "Res");
        for (QIVOArgument a : arguments) requireSlot(*evaluated, a, "Arg");
    }
    if (pool.num_threads < 1)
        throw py::value_error("ThreadPool must have at least one thread, not " + std::to_string(pool.num_threads));
    const BatchGeometry geometry = BatchGeometry::of(length, pool.num_threads);

    BatchPlan plan = batchPlan(errorMode);
    plan.streams.reserve(inputs.size());
    for (const auto& [argument, input] : inputs) {
        const Array& array = input.array;
        if (array.ndim() == 0)
            plan.broadcasts.emplace_back(argument.slot, *array.data());
        else
            plan.streams.push_back({argument.slot, reinterpret_cast<const char*>(array.data()), int64_t(array.strides(0))});
    }
    const Outputs out = makeOutputs(requests, Sums ? geometry.workers : geometry.samples, plan);

    ErrorBuffer errors;
    {
        InterpreterReleased released;
        errors = runBatches<Sums>(evaluated.pointer(), plan, geometry);
    }
    return results(requests, out, Sums, geometry.samples, std::move(errors));
}

}  // namespace

// Neither function has a docstring. The default pool (one thread) is made once, here,
// and shared by every call that omits it.
void registerEvaluate(py::module_& m) {
    m.def("evaluate", &evaluate<false>, py::arg("Functions"), py::arg("Requests"), py::arg("Inputs"),
          py::arg("Pool") = ThreadPool{1}, py::arg("error_mode") = ErrorCollectionMode::NONE);
    m.def("evaluate_sums", &evaluate<true>, py::arg("Functions"), py::arg("Requests"), py::arg("Inputs"),
          py::arg("Pool") = ThreadPool{1}, py::arg("error_mode") = ErrorCollectionMode::NONE);
}

}  // namespace qivo::python
