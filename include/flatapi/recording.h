// A recording's life on one thread: option slots, initialisation, the recording flag.
//
// Order of calls: CQIV_ResetOptions, any CQIV_SetOption, CQIV_Init, CQIV_StartRecording,
// the recorded operations, finalisation, CQIV_RecordingOff, CQIV_ReleaseRecordingContext.
// Each thread has its own recording; without one, every function here returns at once.
#pragma once

#include "flatapi/export.h"

// 1 while the calling thread records. Inline code of the active types tests it, after
// its own unit's flag, before calling the recorders.
QIVO_API __thread uint8_t QIVO_idouble_is_recording;

namespace qivo {

// The twenty option slots of a recording, with their defaults.
enum CompilerOption : int32_t {
    PatchStackOps = 0,           // 1: stack saves, loads and adjoint zeroing may patch earlier code
    AssignByRegMove = 1,         // 1: an assignment with move may hand over the source's register
    CompressInThreads = 2,       // 1: finished code blocks are compressed in the background
    MaxCompressionThreads = 3,   // 3: per code writer
    CodeBlockSize = 4,           // 1048576 bytes, read as a signed 32-bit number
    CompressionThreshold = 5,    // 40
    StoredOption6 = 6,           // 1: stored only
    StoredOption7 = 7,           // 1: stored only
    VarTableReserve = 8,         // 10000000 records reserved in the variable table
    ZeroInitRequestedAdjoints = 9,  // 1: finalisation also zeroes adjoints the caller reads
    KeepCompressedOnly = 10,     // 1
    SkipPendingStackSaves = 11,  // 0: 1 leaves out the stack saves still pending at the end,
                                 // and with them the adjoints that read those values
                                 // (wrong ones in repeated reverse runs, masked clauses)
    StopOnActiveToPassive = 12,  // 0: trap at an active-to-passive conversion
    Instrument = 13,             // 0: per-operation instrumentation
    DebugStopRecordingAt = 14,   // -1: debug print id at which recording traps
    UseIR = 15,                  // 0: experimental intermediate-representation mode
    DebugStopOp = 16,            // -1: operation number at which recording traps
    InstrumentStart = 17,        // 0: first instrumented operation number
    InstrumentEnd = 18,          // -1: last instrumented operation number (unlimited)
    InstrumentStep = 19,         // 1: step between instrumented operation numbers
    NumCompilerOptions = 20
};

}  // namespace qivo

// Replaces the thread's recording by a fresh one with the default option slots. A
// recording that is still on is switched off first.
QIVO_API void CQIV_ResetOptions();
// Writes one option slot, creating the thread's recording first when it has none. A slot
// number of 20 or more is reported on standard error and ignored.
QIVO_API void CQIV_SetOption(uint64_t slot, uint64_t value);
// Sets the recording up from its option slots for `width` lanes (4 or 8; 8-lane kernels
// are for native code generation only) and reads the environment settings
// QIVO_INSTRUMENT_CODE and QIVO_DEBUG_STOP_RECORDING_AT. Bit 0x10 of the options word
// must be set for complete kernels (see kWriteAllOps). Misuse throws (callers are C++):
// std::invalid_argument for another width, std::logic_error while the thread records.
QIVO_API void CQIV_Init(int32_t optionsWord, int32_t width);
// Opens the root context of the error checks again; later checks sit inside it.
QIVO_API void CQIV_InitRootErrorCheckContext();
// Switches the thread's recording flag on and opens the first code block of both kernels.
// Before CQIV_Init it throws std::logic_error.
QIVO_API int32_t CQIV_StartRecording();
// Switches the flag off and forgets the custom active-to-passive handler.
QIVO_API void CQIV_RecordingOff();
// Ends the thread's recording (switching its flag off first) and frees it.
QIVO_API void CQIV_ReleaseRecordingContext();
// Null while the thread's recording is sound; after a flat-API function failed (an
// exhausted resource, an internal error), the first failure's message. A failed
// recording records nothing more and reads no kernels back; it stays failed until the
// next CQIV_Init.
QIVO_API const char* CQIV_RecordingFailure();
// Marks the thread's recording failed with the caller's message, as a failing flat-API
// function would (`function` names the failing part): for misuse found where no exception
// can be raised, such as a destructor.
QIVO_API void CQIV_FailRecording(const char* function, const char* what);
// Operation number of the first recorded operation; 0 without a recording.
QIVO_API uint64_t CQIV_RecordingStartAt();
// A number that tells the thread's recording apart from every other recording of the
// process, given at each CQIV_StartRecording (never 0); 0 while the thread does not record.
// Objects that span a recording's operations (branch states) tell by it whether their
// beginning was recorded in the recording that now runs.
QIVO_API uint64_t CQIV_RecordingSerial();
// Suspends (false) or resumes (true) recording on this thread without ending it.
QIVO_API void CQIV_SwitchRecordingFlag(bool on);
QIVO_API void CQIV_SwitchRecordingFlagNew(bool on);
QIVO_API bool CQIV_IsRecording();
QIVO_API bool CQIV_checkTL();
// Per-operation instrumentation on or off while the thread records.
QIVO_API void QIVODebugInstrumentationOn();
QIVO_API void QIVODebugInstrumentationOff();

// Reserves `count` contiguous work-array positions at the bump pointer: vector slots, or
// scalar lanes rounded up to whole vector slots. Returns the first vector slot (first
// double index for scalars); 0 when the thread does not record.
QIVO_API uint64_t CQIV_iReserveContinuousAddressSpace(bool scalar, uint64_t count);
