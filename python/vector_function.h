// VectorFunction: a function from a float64 vector to a float64 vector that Python
// classes implement by overriding `func`, and that recordings call as an external
// function (ExternalFunction).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <iostream>
#include <memory>
#include <typeinfo>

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

[[noreturn]] inline void refuseMissingFunc() {
    pybind11::pybind11_fail("Tried to call pure virtual function \"VectorFunction::func\"");
}

// The object behind every Python subclass of VectorFunction: `func` calls the subclass's
// override. It takes the interpreter itself, since kernels call it from worker threads.
class PyVectorFunction : public VectorFunction {
public:
    pybind11::array_t<double> func(pybind11::array_t<double> x) override {
        const InterpreterHeld held;
        const pybind11::function override = findOverride();
        if (!override) refuseMissingFunc();
        const pybind11::object result = callUserFunction(override, x);
        // numpy would read None as one NaN: a `func` that falls off its end without a
        // return would pass for one that computes NaN.
        if (result.is_none()) throw pybind11::type_error("VectorFunction.func returned None instead of its values");
        // Any other array-like result is cast to float64; numpy's error when it cannot be.
        return pybind11::array_t<double>(result);
    }

private:
    // The subclass's `func`; none when the class has only the native method or the Python
    // object is gone. Unlike the binding library's look-up, a call from inside the
    // override itself finds it too: a kernel that the override evaluates may call the same
    // instance again. Nothing recurses without end: the native method that Python reaches
    // through super() comes back here only once for each of its calls
    // (registerVectorFunction).
    pybind11::function findOverride() const {
        const pybind11::detail::type_info* type = pybind11::detail::get_type_info(typeid(VectorFunction));
        const pybind11::handle self =
            type ? pybind11::detail::get_object_handle(static_cast<const VectorFunction*>(this), type)
                 : pybind11::handle();
        if (!self) return {};
        PyObject* found = PyObject_GetAttrString(self.ptr(), "func");
        if (!found) {
            // Only a missing attribute means no override; what else the look-up raised (a
            // property that fails, say) is the user's, and goes up unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pybind11::error_already_set();
            PyErr_Clear();
            return {};
        }
        pybind11::function override = pybind11::reinterpret_steal<pybind11::object>(found);
        if (override.is_cpp_function()) return {};
        return override;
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
