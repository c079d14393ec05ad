// Error checks of a recording: conditions that must hold for every sample, each with a
// message and a chain of named contexts.
//
// Nothing is emitted into the kernels for a check. The recording keeps three byte
// streams (check records, context records, interned texts) and one accumulated bool, the
// AND of every registered condition. When recording stops the kernel set takes the
// streams over (CQIV_GetRegisteredChecks) and after each forward run reads, lane by lane,
// the work-array slot of the accumulated bool and of each record's condition: a lane with
// all bits set passed, a zero lane failed.
//
// Check record (little-endian, no gaps), 28 + 9 × count bytes; the next record follows:
//   byte  0  kind       u8   1: the file field is the address of a NUL-terminated text
//                            (2: an offset into the string area, written by the archive)
//   byte  1  condition  u64  work-array slot of the condition's lanes
//   byte  9  file       u64  the file-name address of the check description
//   byte 17  line       i16
//   byte 19  context    u64  id of the innermost open context at registration, 0: none
//   byte 27  count      u8   number of items that follow
//   byte 28  items      count × QIVOErrorMsgInfo, of types 5, 6, 7 and 9
// Context record, its id the byte position at which it starts; 9 + 9 × count bytes:
//   byte  0  parent     u64  id of the enclosing open context (0: the root, or none)
//   byte  8  count      u8
//   byte  9  items      count × QIVOErrorMsgInfo, of types 5, 6 and 7
// The root context "ROOT" is the record at id 0. The count of a record is always the
// number of its items: an item a writer does not accept is reported and left out.
#pragma once

#include <cstddef>

#include "flatapi/export.h"

// The kind of one message item.
enum QIVOErrorType : uint8_t {
    CHECK_REC = 0,  // 0 to 2: not accepted as items
    CHECK = 1,
    DYNAMIC_CHECK = 2,
    STATIC_MSG = 3,       // address of a NUL-terminated text; stored as DYNAMIC_MSG
    DYNAMIC_MSG_REC = 4,  // address of a text valid during the call; stored as DYNAMIC_MSG
    DYNAMIC_MSG = 5,      // offset of a text in the string area (stored form only)
    INT_MSG = 6,          // signed 64-bit integer
    DOUBLE_MSG = 7,       // the 8 bytes of a double
    IDOUBLE_MSG_REC = 8,  // address of an active double; stored as IDOUBLE_MSG or DOUBLE_MSG
    IDOUBLE_MSG = 9,      // work-array slot of a random double (stored form only)
};

// One message item: the type byte, then the 8-byte payload.
struct __attribute__((packed)) QIVOErrorMsgInfo {
    uint8_t type;
    uint64_t payload;
};
static_assert(sizeof(QIVOErrorMsgInfo) == 9);

namespace qivo {

// The caller's description of one check (its bytes begin the check record too).
struct __attribute__((packed)) QIVOErrorCheck {
    uint8_t kind;           // not read by the recording
    const bool* condition;  // the active bool that must hold
    const char* filename;   // kept by address: it must outlive the kernel set's evaluations
    int16_t line;
    uint64_t context;       // not read: a check lands in the innermost open context
};
static_assert(sizeof(QIVOErrorCheck) == 27);

// Byte positions in the records.
namespace checkrecord {
inline constexpr std::size_t kKind = 0, kCondition = 1, kFile = 9, kLine = 17, kContext = 19, kCount = 27;
inline constexpr std::size_t kHeaderSize = 28;
inline constexpr uint8_t kFileAddress = 1, kFileOffset = 2;  // kinds
}  // namespace checkrecord
namespace contextrecord {
inline constexpr std::size_t kParent = 0, kCount = 8, kHeaderSize = 9;
}  // namespace contextrecord
inline constexpr std::size_t kErrorItemSize = sizeof(QIVOErrorMsgInfo);

}  // namespace qivo

// Opens a context named by its items (types 3, 4, 6 and 7) inside the innermost open one;
// returns its id, or 0 when the thread does not record or count is 0 (nothing opened).
QIVO_API uint64_t CQIV_RegisterErrorCheckContextBegin(uint8_t count, const QIVOErrorMsgInfo* items);
// Closes the innermost context when its id is the given one; otherwise reports the
// mismatch on standard error and leaves the contexts open.
QIVO_API void CQIV_RegisterErrorCheckContextEnd(uint64_t id);
// Registers one check with its message items (types 3, 4, 6, 7 and 8). A check is left
// out only when no sample can fail it: count 0 (no message), a condition that is not
// random and true, or a clause of a recorded branch that no sample takes. A condition
// that is not random and false fails in every sample (in every lane of the branch mask
// inside a recorded branch) and is registered with lanes saying so.
QIVO_API void CQIV_RegisterErrorCheck(const qivo::QIVOErrorCheck* check, uint8_t count, const QIVOErrorMsgInfo* items);
// Hands the streams to the caller, who owns the three mappings from then on (released
// with CQIV_ReleaseMem and their mapped sizes), and leaves the recording's streams empty.
// Out, in order: the slot of the accumulated bool (0: not random); the check records'
// address, used and mapped bytes; the number of checks; the string area's address and
// mapped bytes; the context records' address, used and mapped bytes. Needs a recording,
// not its flag; nothing is written without one.
QIVO_API void CQIV_GetRegisteredChecks(uint64_t* allPassedSlot, uint8_t** checks, uint64_t* checksUsed,
                                       uint64_t* checksMapped, uint64_t* checkCount, uint8_t** strings,
                                       uint64_t* stringsMapped, uint8_t** contexts, uint64_t* contextsUsed,
                                       uint64_t* contextsMapped);

// Operation number at which the address's variable was created; -1 when the address is
// not bound or the thread has no recording. Binds nothing.
QIVO_API int64_t CQIV_GetVarConstructedAt(const double* value);
// Number of addresses bound in the thread's recording; 0 without one.
QIVO_API uint64_t CQIV_GetVarMapSize();
// Records nothing: keeps the code-block reserve and binds the address (first argument
// unused).
QIVO_API void CQIV_Assert(uint64_t unused, const double* value);
