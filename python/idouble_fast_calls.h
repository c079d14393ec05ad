// Direct calls of the commonest idouble operations: the arithmetic operators and the
// math methods of one argument, for the operands that decide their overload at once.
//
// pybind11 answers every call through its general dispatcher, which builds argument
// vectors, tries each overload's casters (a float operand of the idouble overload costs a
// failed attribute look-up) and catches what they throw: most of the time of an
// operation. The function object of such a name keeps its overloads, signatures and
// docstring; only its C entry point becomes one that runs the overload itself when the
// operands are objects of the class itself with a value, exact Python floats or exact
// ints: the overload the dispatcher would choose for them, with the same conversions of
// the number, the same operation and the same result rule. Every other call, subclasses
// and numbers of other types included, goes to the dispatcher as before.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/active_double.h"
#include "python/idouble_arithmetic.h"
#include "python/idouble_from_number.h"
#include "python/idouble_math.h"
#include "python/initialised_caster.h"
#include "python/operation_bindings.h"

namespace qivo::python {
namespace {

// The dispatcher of every pybind11 function, which the direct entries fall back to.
struct PybindDispatcher : pybind11::cpp_function {
    using pybind11::cpp_function::dispatcher;
};

// The value of an operand that is an object of the class itself and holds one; null for
// anything else, which the dispatcher then handles (and refuses if uninitialised).
inline const idouble* exactIDouble(PyObject* o) {
    if (Py_TYPE(o) != registeredType<idouble>()->type) return nullptr;
    const auto* instance = reinterpret_cast<const pybind11::detail::instance*>(o);
    if (!instance->simple_layout || !instance->simple_holder_constructed) return nullptr;
    return static_cast<const idouble*>(instance->simple_value_holder[0]);
}

// A result computed by `run` as the dispatcher would hand it back, its exceptions turned
// into Python errors by the same translators.
template <class Run>
PyObject* directResult(Run&& run) {
    try {
        return std::forward<Run>(run)().release().ptr();
    } catch (pybind11::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        pybind11::detail::try_translate_exceptions();
        return nullptr;
    }
}

// The operands of a call with exactly two positional arguments; false otherwise.
inline bool twoPositional(PyObject* args, PyObject* kwargs, PyObject*& a, PyObject*& b) {
    if (PyTuple_GET_SIZE(args) != 2 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) return false;
    a = PyTuple_GET_ITEM(args, 0);
    b = PyTuple_GET_ITEM(args, 1);
    return true;
}

template <Arith op>
constexpr auto activeArith = &ResultOf<&arith<op>, &active_double_to_python>::method;
template <Arith op, bool reflected>
constexpr auto activeArithWithConstant = &ResultOf<&arithWithConstant<op, reflected>, &active_double_to_python>::method;

// An exact int as the binding's float parameter takes it in the converting pass (and as
// the class's constructor takes it): its nearest double. None for an int too large for a
// double, which the dispatcher finds no overload for.
inline std::optional<double> intAsDouble(PyObject* b) {
    const double c = PyLong_AsDouble(b);
    if (c == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return c;
}

// The idouble overload with a number, which reaches it through the implicit conversion: a
// new idouble made from the number as the class makes it, which the recording meets as a
// passive operand and which ends once the result has been handed over.
template <Arith op>
PyObject* withConverted(const idouble& x, double c) {
    return directResult([&] {
        const std::unique_ptr<idouble> k = fromNumber(c);
        return activeArith<op>(x, *k);
    });
}

// __add__ and its kind: an idouble or a float in the first pass; an int in the
// converting pass, where the idouble overload comes first.
template <Arith op>
PyObject* directArith(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject *a, *b;
    if (twoPositional(args, kwargs, a, b))
        if (const idouble* x = exactIDouble(a)) {
            if (const idouble* y = exactIDouble(b)) return directResult([&] { return activeArith<op>(*x, *y); });
            if (PyFloat_CheckExact(b)) {
                const double c = PyFloat_AS_DOUBLE(b);
                return directResult([&] { return activeArithWithConstant<op, false>(*x, c); });
            }
            if (PyLong_CheckExact(b))
                if (const std::optional<double> c = intAsDouble(b)) return withConverted<op>(*x, *c);
        }
    return PybindDispatcher::dispatcher(self, args, kwargs);
}

// __radd__ and its kind, whose one overload takes a float, in the converting pass.
template <Arith op>
PyObject* directReflectedArith(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject *a, *b;
    if (twoPositional(args, kwargs, a, b))
        if (const idouble* x = exactIDouble(a)) {
            if (PyFloat_CheckExact(b)) {
                const double c = PyFloat_AS_DOUBLE(b);
                return directResult([&] { return activeArithWithConstant<op, true>(*x, c); });
            }
            if (PyLong_CheckExact(b))
                if (const std::optional<double> c = intAsDouble(b))
                    return directResult([&] { return activeArithWithConstant<op, true>(*x, *c); });
        }
    return PybindDispatcher::dispatcher(self, args, kwargs);
}

// __iadd__ and its kind, whose one overload takes an idouble: a float or an int through
// the implicit conversion.
template <Arith op>
PyObject* directInPlaceArith(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject *a, *b;
    if (twoPositional(args, kwargs, a, b))
        if (const idouble* x = exactIDouble(a)) {
            if (const idouble* y = exactIDouble(b)) return directResult([&] { return activeArith<op>(*x, *y); });
            if (PyFloat_CheckExact(b)) return withConverted<op>(*x, PyFloat_AS_DOUBLE(b));
            if (PyLong_CheckExact(b))
                if (const std::optional<double> c = intAsDouble(b)) return withConverted<op>(*x, *c);
        }
    return PybindDispatcher::dispatcher(self, args, kwargs);
}

// A math method of one argument: t = f(self), handed to Python by the result rule. (Its
// registration calls this too.)
inline pybind11::object mathResult(const MathMethod& f, const idouble& self) {
    idouble t;
    applyMath(f, self, t);
    return active_double_to_python(t);
}

template <std::size_t i>
PyObject* directMath(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) == 1 && !(kwargs && PyDict_GET_SIZE(kwargs) != 0))
        if (const idouble* x = exactIDouble(PyTuple_GET_ITEM(args, 0)))
            return directResult([&] { return mathResult(kMathMethods[i], *x); });
    return PybindDispatcher::dispatcher(self, args, kwargs);
}

// Points the function object of the class attribute `name` at `entry`. The attribute
// wraps pybind11's one function object for all overloads of the name, whose method
// definition pybind11 owns and has finished with.
inline void enterDirectly(pybind11::handle cls, const char* name, PyCFunctionWithKeywords entry) {
    const pybind11::object attribute = pybind11::getattr(cls, name);
    const pybind11::handle function = pybind11::detail::get_function(attribute);
    auto* dispatched = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&PybindDispatcher::dispatcher));
    if (!PyCFunction_Check(function.ptr()) || PyCFunction_GET_FUNCTION(function.ptr()) != dispatched)
        throw std::logic_error(std::string("idouble.") + name + " is not a pybind11 method");
    reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml->ml_meth =
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

template <std::size_t... i>
void enterMathDirectly(pybind11::handle cls, std::index_sequence<i...>) {
    (enterDirectly(cls, kMathMethods[i].name, &directMath<i>), ...);
}

// After the class body: the operators' overloads must all be registered.
inline void enterCommonCallsDirectly(pybind11::handle cls) {
    enterDirectly(cls, "__add__", &directArith<Arith::Add>);
    enterDirectly(cls, "__sub__", &directArith<Arith::Sub>);
    enterDirectly(cls, "__mul__", &directArith<Arith::Mult>);
    enterDirectly(cls, "__truediv__", &directArith<Arith::Div>);
    enterDirectly(cls, "__radd__", &directReflectedArith<Arith::Add>);
    enterDirectly(cls, "__rsub__", &directReflectedArith<Arith::Sub>);
    enterDirectly(cls, "__rmul__", &directReflectedArith<Arith::Mult>);
    enterDirectly(cls, "__rtruediv__", &directReflectedArith<Arith::Div>);
    enterDirectly(cls, "__iadd__", &directInPlaceArith<Arith::Add>);
    enterDirectly(cls, "__isub__", &directInPlaceArith<Arith::Sub>);
    enterDirectly(cls, "__imul__", &directInPlaceArith<Arith::Mult>);
    enterDirectly(cls, "__idiv__", &directInPlaceArith<Arith::Div>);
    enterMathDirectly(cls, std::make_index_sequence<std::size(kMathMethods)>());
}

}  // namespace
}  // namespace qivo::python
