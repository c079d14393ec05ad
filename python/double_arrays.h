// Arrays of doubles made through numpy's own constructor: pybind11's constructors copy
// the shape and the strides into vectors of their own, two allocations that a call on a
// few samples pays for every array it returns.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

namespace qivo::python {

namespace py = pybind11;

// An array of the given shape and byte strides. Without data, numpy allocates it; with
// data, it is a view that `base` keeps alive, whose flags, but for owning its data, are
// those of `base` when that is an array (writeable otherwise): as pybind11 makes it.
template <std::size_t N>
py::array_t<double> doubleArray(const std::array<py::ssize_t, N>& shape, const std::array<py::ssize_t, N>& strides,
                                double* data = nullptr, py::handle base = py::handle()) {
    namespace d = py::detail;
    int flags = 0;
    if (base && data)
        flags = py::isinstance<py::array>(base) ? py::reinterpret_borrow<py::array>(base).flags() & ~d::npy_api::NPY_ARRAY_OWNDATA_
                                                : d::npy_api::NPY_ARRAY_WRITEABLE_;
    auto& api = d::npy_api::get();
    auto a = py::reinterpret_steal<py::array_t<double>>(api.PyArray_NewFromDescr_(
        api.PyArray_Type_, py::dtype::of<double>().release().ptr(), int(N), const_cast<Py_intptr_t*>(shape.data()),
        const_cast<Py_intptr_t*>(strides.data()), data, flags, nullptr));
    if (!a) throw py::error_already_set();
    if (data && base) api.PyArray_SetBaseObject_(a.ptr(), base.inc_ref().ptr());
    return a;
}

// The byte strides of a C-ordered array of doubles of that shape.
template <std::size_t N>
std::array<py::ssize_t, N> cStrides(const std::array<py::ssize_t, N>& shape) {
    std::array<py::ssize_t, N> strides;
    py::ssize_t stride = sizeof(double);
    for (std::size_t i = N; i-- > 0;) {
        strides[i] = stride;
        stride *= shape[i];
    }
    return strides;
}

}  // namespace qivo::python
