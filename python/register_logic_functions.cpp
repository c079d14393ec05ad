// Module functions: the logic functions inot, iand, ior and iif over plain and active
// values, and the small utilities is_recording, version, mark_variable_as_random_input and
// get_array_input_argument.
//
// Every overload with an active parameter returns a new active object, whether or not the
// thread records; the all-plain overloads return plain values and record nothing.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "python/active_bool.h"
#include "python/active_double.h"
#include "python/ibool_logic.h"
#include "python/operation_bindings.h"
#include "python/registrations.h"

namespace py = pybind11;

namespace qivo::python {
namespace {

// One active and one plain operand: the active one is copied first, then the plain one
// becomes a constant, and the operation takes them in the order `constantFirst` says.
template <void (*op)(const ibool&, const ibool&, ibool&), bool constantFirst>
std::unique_ptr<ibool> mixed(const ibool& x, bool p) {
    ibool r;
    {
        const ibool c(x);
        const BoolConstant k(p);
        if constexpr (constantFirst) op(k, c, r);
        else op(c, k, r);
    }
    return handOver(r);
}

template <void (*op)(const ibool&, const ibool&, ibool&), bool constantFirst>
std::unique_ptr<ibool> mixedReversed(bool p, const ibool& x) {
    return mixed<op, constantFirst>(x, p);
}

// r = c ? a : b, lane by lane in the kernels.
void selectInto(const ibool& c, const idouble& a, const idouble& b, idouble& r) {
    if (recordingHere()) CQIV_iVarIf(c.cell(), a.cell(), b.cell(), r.cell());
    r.setValue(c.value() ? a.value() : b.value());
}

// A float operand enters as a constant that is gone before the result is handed over.
template <bool floatFirst>
std::unique_ptr<idouble> selectedWithFloat(const ibool& c, const idouble& x, double f) {
    idouble r;
    {
        const idouble t(f);
        if constexpr (floatFirst) selectInto(c, t, x, r);
        else selectInto(c, x, t, r);
    }
    return cast_idouble(r);
}

// v becomes the recording's next random input, read by the kernels from the array of
// random inputs; the new object takes v over.
std::unique_ptr<idouble> markedAsRandomInput(double x) {
    idouble v(x);
    if (recordingHere()) CQIV_iVarMarkVariableAsRandomInput(v.cell());
    return cast_idouble(v);
}

}  // namespace

// Only the thread's own flag is asked: whether this thread records, whatever others do.
void registerIsRecording(py::module_& m) {
    m.def("is_recording", [] { return QIVO_idouble_is_recording != 0; });
}

// In the module's order: inot, iand, ior and iif with their overloads in the order in
// which they are tried, then version, mark_variable_as_random_input and
// get_array_input_argument. Floats where an idouble stands arrive, in the converting
// pass, as idoubles the recording has not seen; iif(True, x, y) of two idoubles reaches
// the plain form through their guarded float conversion.
void registerLogicFunctions(py::module_& m) {
    m.def("inot", [](bool a) { return !a; });
    m.def("inot", &ResultOf<&notInto, &handOver>::method);

    m.def("iand", [](bool a, bool b) { return a && b; });
    m.def("iand", &mixed<andInto, false>);
    m.def("iand", &mixedReversed<andInto, true>);
    m.def("iand", &ResultOf<&andInto, &handOver>::method);

    m.def("ior", [](bool a, bool b) { return a || b; });
    m.def("ior", &mixed<orInto, true>);
    m.def("ior", &mixedReversed<orInto, true>);
    m.def("ior", &ResultOf<&orInto, &handOver>::method);

    m.def("iif", &ResultOf<&selectInto, &cast_idouble>::method);
    m.def("iif", [](const ibool& c, double a, const idouble& b) { return selectedWithFloat<true>(c, b, a); });
    m.def("iif", &selectedWithFloat<false>);
    m.def("iif", [](bool c, double a, double b) { return c ? a : b; });

    m.def("version", [] { return py::str(CQIV_Version()); });
    m.def("mark_variable_as_random_input", &markedAsRandomInput);
    m.def("get_array_input_argument", [] { return int64_t(1) << 62; });
}

}  // namespace qivo::python
