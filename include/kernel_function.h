// The calling convention of every compiled code block.
#pragma once

namespace qivo {

// One code block of a forward or adjoint kernel, System V convention: the value array,
// the adjoint array, the constant memory and the stack area of one run.
using KernelFunction = void (*)(double* values, double* adjoints, const double* constants, double* stack);

}  // namespace qivo
