// VectorFunction: a function from a float64 vector to a float64 vector that Python
// classes implement by overriding `func`, and that recordings call as an external
// function (ExternalFunction).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <iostream>
#include <memory>

#include "python/initialised_caster.h"
#include "python/interpreter_state.h"

namespace qivo::python {

class VectorFunction {
public:
    virtual ~VectorFunction() = default;
    // Without an override: a notice, and the argument itself as the result.
    virtual pybind11::array_t<double> func(pybind11::array_t<double> x) {
        std::cout << "VectorFunction.func is not overridden: the argument is returned unchanged" << std::endl;
        return x;
    }
};

// The object behind every Python subclass of VectorFunction: `func` calls the subclass's
// override. It takes the interpreter itself, since kernels call it from worker threads.
class PyVectorFunction : public VectorFunction {
public:
    pybind11::array_t<double> func(pybind11::array_t<double> x) override {
        const InterpreterHeld held;
        const pybind11::function override = pybind11::get_override(static_cast<const VectorFunction*>(this), "func");
        if (!override) pybind11::pybind11_fail("Tried to call pure virtual function \"VectorFunction::func\"");
        const pybind11::object result = callUserFunction(override, x);
        // Any array-like result is cast to float64; numpy's error when it cannot be.
        return pybind11::array_t<double>(result);
    }
};

// The values of a result of `func`, in C order whatever its shape (a 0-dimensional result
// is one value); the array itself when it is contiguous already.
inline pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast> resultValues(
    const pybind11::array_t<double>& result) {
    return pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>(result);
}

}  // namespace qivo::python

QIVO_REFUSE_UNINITIALISED_SHARED(qivo::python::VectorFunction)
