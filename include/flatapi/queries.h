// Identification of the library and small queries on the thread's recording.
#pragma once

#include <cstddef>

#include "flatapi/export.h"

// "QIVO-Zelk-1.7.6.19 Static [PROD] Linux-GCC-<version>". Static text.
QIVO_API const char* CQIV_Version();
// One line per public header that exists: its MD5 digest (32 lower-case hex digits),
// two blanks, its path in the source tree, a line end. Static text.
QIVO_API const char* CQIV_Header_Checksums();
// Does nothing: a caller built against declarations of another version fails to link.
QIVO_API void CQIV_CheckLinkTimeVersion_QIVO_Zelk_1_7_6_19();

namespace qivo {
// Operation counters of one code writer.
inline constexpr std::size_t kNumOpCounters = 98;
// Positions of the counters that callers outside the code generator read: calls of
// external functions, and calls of a caller's vector function and of the exported vector
// math functions, which generated code reaches by absolute address.
namespace opcounter {
inline constexpr std::size_t kUnaryFunc = 21;
inline constexpr std::size_t kExtFunc = 23;
inline constexpr std::size_t kUnaryMath = 63;
inline constexpr std::size_t kBinaryMath = 64;
}  // namespace opcounter
}  // namespace qivo

// Names of the 98 operation counters of a code writer in counter order, then
// "QIVO_LAST_OP". Static.
QIVO_API const char* const* CQIV_GetOpsCounterNames();
// While the thread records: copies the 98 counters of the forward and of the adjoint
// code writer. Otherwise the arrays are left untouched.
QIVO_API void CQIV_GetOpStats(uint64_t* forward, uint64_t* reverse);

// Number of the last operation recorded on this thread (its recording need not be on); 0
// without a recording.
QIVO_API uint64_t CQIV_GetCurrentOpIndex();

// Leaves the experimental intermediate-representation mode.
QIVO_API void CQIV_SwitchIROff();
QIVO_API int64_t CQIV_iVarGetIRIndex(const double* value);

// The compute blocks that the kernel object attaches to the recording; the recording
// only keeps the pointers. Null without a recording.
QIVO_API void* CQIV_GetTopKernelBlock();
QIVO_API void* CQIV_GetCurrentKernelBlock();
QIVO_API void CQIV_SetTopKernelBlock(void* block);
QIVO_API void CQIV_SetCurrentKernelBlock(void* block);
