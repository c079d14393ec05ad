// Recording of matrix-vector products as one operation, for native callers.
#pragma once

#include "flatapi/export.h"

// result = matrix · vector, recorded as one product loop in each kernel instead of
// rows × cols multiplications and additions. The three pointers are the plain doubles of
// active objects, one per variable: the matrix row-major (rows × cols), the vector (cols)
// and the result (rows); the caller computes the plain values of the result itself.
//
// The loops need the matrix entries as scalar variables laid out in the values work
// array in blocks of w rows (w the recording's lane count), each block column by column,
// w doubles per column: entry (j, k) at l + (j − j mod w)·cols + w·k + j mod w, with l
// the position of entry (0, 0). Such entries are made with CQIV_iReserveContinuousAddressSpace
// and CQIV_iInitVarWithSpecificAddress. The vector elements are vector variables in any
// slots. Each result becomes a new random variable with an adjoint, the results in
// consecutive vector slots.
//
// Where the loops cannot serve (another layout, which is reported on standard output as
// "Incorrect mat/vec layout for efficient multiplication", scalar vector elements, or a
// recording of 8 lanes) the product is recorded element by element; cols = 0 gives
// results that are the constant 0. Nothing happens while the thread does not record.
QIVO_API void CQIV_MatrixVectorProduct(const double* matrix, const double* vector, const double* result,
                                       uint64_t rows, uint64_t cols);
