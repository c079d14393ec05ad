// The module body's registration functions, one per area. module.cpp calls them in the
// module's fixed registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace qivo::python {

void registerHandles(pybind11::module_& m);       // Argument, Result
void registerIInt(pybind11::module_& m);          // iint
void registerIDouble(pybind11::module_& m);       // idouble
void registerPassive(pybind11::module_& m);       // passive
void registerThreadPool(pybind11::module_& m);    // ThreadPool
void registerFunctions(pybind11::module_& m);     // Functions
void define_error_classes(pybind11::module_& m);  // kernel checks and the collected errors
void registerEvaluate(pybind11::module_& m);      // evaluate, evaluate_sums
void registerConversionsToIDouble();              // from float, then from int, to idouble

}  // namespace qivo::python
