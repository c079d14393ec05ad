// The module body's registration functions, one per area. module.cpp calls them in the
// module's fixed registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace qivo::python {

void registerIsRecording(pybind11::module_& m);   // is_recording
void registerExternalFunction(pybind11::module_& m);  // ExternalFunction
void registerSolvers(pybind11::module_& m);           // root_scalar, OptimizationResult, least_squares
void registerVectorFunction(pybind11::module_& m);    // VectorFunction
void registerHandles(pybind11::module_& m);       // Argument, Result
void registerIBool(pybind11::module_& m);         // ibool
void registerIInt(pybind11::module_& m);          // iint
void registerIDouble(pybind11::module_& m);       // idouble
void registerPassive(pybind11::module_& m);       // passive
// inot, iand, ior, iif, version, mark_variable_as_random_input, get_array_input_argument
void registerLogicFunctions(pybind11::module_& m);
void registerThreadPool(pybind11::module_& m);    // ThreadPool
void registerFunctions(pybind11::module_& m);     // Functions
void define_error_classes(pybind11::module_& m);  // kernel checks and the collected errors
// QIVOContext, QIVOErrorCheck, register_error_with_args, register_error_array_with_args,
// _context_begin, _context_end: called by define_error_classes at their place in its order
void define_error_registration(pybind11::module_& m);
void registerVectorFunctionWithJacobian(pybind11::module_& m);  // VectorFunctionWithJacobian
void registerVectorFunctionWithAD(pybind11::module_& m);        // VectorFunctionWithAD
// FunctionBranchManager, IfBranchManager, masked_assign, _validate_branching_args
void define_branch_managers(pybind11::module_& m);
void registerMatrixEvaluation(pybind11::module_& m);  // _evaluate_matrix_inputs
void registerLookups(pybind11::module_& m);       // lower_bound, get
void registerEvaluate(pybind11::module_& m);      // evaluate, evaluate_sums
void define_math_functions(pybind11::module_& math);  // the functions of the submodule math
void registerConversionsToIDouble();              // from float, then from int, to idouble
void registerMyVornCurve(pybind11::module_& m);     // MyVornCurve

}  // namespace qivo::python
