// Recording of array look-ups by an active integer and of the lower-bound search of an
// active double in a sorted table.
//
// Both place their table in constant memory, once per distinct contents: a look-up into
// passive elements stores their values (shared by the same bits only, as it returns
// them), one with a random or diff element stores the positions of the elements'
// work-array slots (the elements then live in their slots), and a search stores the
// sorted values followed by one more (the last value + 1.0), shared by equal numbers.
// Element i of a caller's array is at base + i × stride (stride in elements). While the
// thread does not record, everything returns at once (index forms: 0). With option slot
// 15 set, the address forms first say they cannot serve that mode, then record as usual.
#pragma once

#include <cstdint>

#include "flatapi/export.h"

// result = element index of the count active doubles at base (count at least 1). A
// passive index records a plain assignment of that element; a random one a per-lane
// look-up whose adjoint reaches the selected element. An index outside 0 … count − 1
// selects the first or last element, at recording time and in every kernel lane alike,
// so nothing outside the array is ever read. The result address names a new variable;
// the variable it named before ends. A count below 1 fails the recording.
QIVO_API void CQIV_iIntArrayGet(const double* base, int64_t stride, int64_t count, const int64_t* index,
                                const double* result);
// The same over an array of active integers and an integer result.
QIVO_API void CQIV_iIntIntArrayGet(const int64_t* base, int64_t stride, int64_t count, const int64_t* index,
                                   const int64_t* result);
// Records nothing: the fourth argument while the thread records, else 0.
QIVO_API uint64_t CQIV_aIntArrayGet(uint64_t base, int64_t stride, int64_t count, uint64_t index);

// A new integer variable: the number of the count plain doubles at table (sorted
// ascending) that are less than the value of variable v, from 0 to count; NaN gives 0.
// Computed at recording time when v is passive, else by the forward kernel per lane. It
// has no adjoint. A negative count fails the recording.
QIVO_API uint64_t CQIV_aIntLowerBound(const double* table, int64_t stride, int64_t count, uint64_t v);
// The same for the active double at value, into the variable of the result address (the
// variable it named before ends).
QIVO_API void CQIV_iIntLowerBound(const double* table, int64_t stride, int64_t count, const double* value,
                                  const int64_t* result);
