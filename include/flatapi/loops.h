// Functions that record no arithmetic but steer or inspect a recording: the pulse that
// starts each iteration of a recorded loop, break points in both kernels, a print of the
// forward registers, and the variables created within a range of operation numbers.
// Every function acts only while the calling thread records.
#pragma once

#include <cstdint>

#include "flatapi/export.h"

// Start of iteration `n` of a loop whose body is recorded once per iteration. Both
// kernels set the loop index register to n and release their registers here; from the
// third iteration on, work-array, stack and constant positions that advance by a fixed
// step per iteration are addressed through the loop index, so that the iterations
// compile to the same instructions. Iteration numbers of 2^24 or more (and running sums
// of them) keep the plain forms.
QIVO_API void CQIV_LoopPulse(uint64_t n);
// Has no effect: a loop ends with the next checkpoint or the end of the recording.
QIVO_API void CQIV_StopPulses();

// A trap instruction (int3) at this point of the forward kernel and at the mirrored point
// of the adjoint kernel, without flushing registers: a debugger sees the kernel's
// registers as they are. Without a debugger the running thread dies by SIGTRAP.
QIVO_API void CQIV_BinaryBreakPoint();

// Prints the forward kernel's register table and the named variables to standard output
// (nothing is written into the kernels). Takes ten (name, address) pairs after a first
// argument that is not read; a pair with a null name or address is skipped. An address
// the recording does not know becomes a new passive variable.
QIVO_API void CQIV_CPUState(const void* unused, const char* name1, const double* value1, const char* name2,
                            const double* value2, const char* name3, const double* value3, const char* name4,
                            const double* value4, const char* name5, const double* value5, const char* name6,
                            const double* value6, const char* name7, const double* value7, const char* name8,
                            const double* value8, const char* name9, const double* value9, const char* name10,
                            const double* value10);

// Number of address-bound variables created at operation numbers *from to *to (both
// included); 0 when from > to.
QIVO_API uint64_t CQIV_GetNumSnapshotVars(const uint64_t* from, const uint64_t* to);
// Their variable indices (low 32 bits), in the same order as long as no address is bound
// or unbound in between: `out` must hold CQIV_GetNumSnapshotVars(from, to) elements.
QIVO_API void CQIV_GetSnapshotVarIndx(const uint64_t* from, const uint64_t* to, int32_t* out);
