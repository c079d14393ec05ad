// MyVornCurve: an example of a native class built on idouble that takes part in a
// recording. Its elements are active doubles it owns; calling it with t records
// (second[0] + second[n - 1]) * t, so the kernels carry the derivative of the call with
// respect to t and to the curve's active elements.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "python/active_double.h"
#include "python/holder_first_init.h"
#include "python/idouble_arithmetic.h"
#include "python/initialised_caster.h"
#include "python/object_to_idouble.h"
#include "python/registrations.h"
#include "python/retaining_dealloc.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

// Elements are active doubles whose addresses name their variables: a vector that grew
// would move them, so every sequence is sized before it is filled.
using Elements = std::vector<idouble>;

// A new element holding v, recorded as a copy of the float: the recording takes it as a
// passive value, and the copy also rebinds an address that a variable of an earlier object
// still names. A copy, not an assignment: an assignment would follow the mask of an open
// clause, and elements made inside one would hold nothing in the samples outside it.
void appendFloat(Elements& out, double v) {
    const idouble value(v);
    out.push_back(value);
}

Elements fromFloats(const std::vector<double>& values) {
    Elements out;
    out.reserve(values.size());
    for (double v : values) appendFloat(out, v);
    return out;
}

// Items of an array by the iteration protocol (the rows of a matrix), each converted to
// a float by the binding rules.
Elements fromArray(const py::array_t<double>& array) {
    std::vector<double> values;
    for (const py::handle item : array) values.push_back(item.cast<double>());
    return fromFloats(values);
}

Elements copies(const Elements& from) {
    Elements out;
    out.reserve(from.size());
    for (const idouble& e : from) out.push_back(e);
    return out;
}

class MyVornCurve {
public:
    MyVornCurve(Elements first, Elements second) : first_(std::move(first)), second_(std::move(second)) {
        // The call reads the first and the last element.
        if (second_.empty()) throw py::value_error("MyVornCurve needs at least one element in its second sequence");
    }

    py::object operator()(const idouble& t) const {
        const idouble c(t);
        idouble s, r;
        arith<Arith::Add>(second_.front(), second_.back(), s);
        arith<Arith::Mult>(c, s, r);
        return active_double_to_python(r);
    }

    // The cells of every element.
    std::vector<const void*> cells() const {
        std::vector<const void*> out;
        out.reserve(first_.size() + second_.size());
        for (const Elements* sequence : {&first_, &second_})
            for (const idouble& e : *sequence) out.push_back(e.cell());
        return out;
    }

private:
    // Destroyed second, then first, as members are destroyed in reverse order.
    Elements first_;
    Elements second_;
};

}  // namespace
}  // namespace qivo::python

QIVO_REFUSE_UNINITIALISED(qivo::python::MyVornCurve)

namespace qivo::python {

// The class has no docstring and offers no copy, comparison or pickling. The overloads
// are tried in this order, first without and then with conversions.
void registerMyVornCurve(py::module_& m) {
    py::class_<MyVornCurve>(m, "MyVornCurve")
        .def(py::init([](const std::vector<double>& first, const std::vector<double>& second) {
            return MyVornCurve(fromFloats(first), fromFloats(second));
        }))
        .def(py::init([](const py::array_t<double>& first, const py::array_t<double>& second) {
            Elements a = fromArray(first);
            Elements b = fromArray(second);
            return MyVornCurve(copies(a), copies(b));
        }))
        .def(py::init([](const std::vector<py::object>& first, const std::vector<py::object>& second) {
            Elements a = objects_to_idoubles(first);
            Elements b = objects_to_idoubles(second);
            return MyVornCurve(copies(a), copies(b));
        }))
        .def(py::init([](const std::vector<idouble>& first, const std::vector<idouble>& second) {
            return MyVornCurve(copies(first), copies(second));
        }))
        .def("__call__", &MyVornCurve::operator());
    initHolderFirst<MyVornCurve>();
    retainNamedCellsOnDealloc<MyVornCurve, [](const MyVornCurve& c) { return c.cells(); }>();
}

}  // namespace qivo::python
