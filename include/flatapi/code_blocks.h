// Code blocks, checkpoints and finalisation of a recording, and the queries through which
// the kernel object reads the finished kernels back.
//
// Each recording writes a forward and an adjoint kernel as two sequences of code blocks
// that always switch together: block i of the adjoint kernel undoes exactly block i of the
// forward kernel. A kernel set runs the forward blocks in ascending order and later the
// reverse blocks in descending order, each block one KernelFunction (values, adjoints,
// constants, stack). Checkpoints cut the recording into stages of whole blocks.
//
// After CQIV_FinalizeRecording the variables are gone: until CQIV_RecordingOff only the
// queries below, those of the constant memory, of the passive conversions and of the
// error checks act; every function that touches variables returns at once.
#pragma once

#include "flatapi/export.h"

// While recording: both kernels' registers are flushed at the current point.
QIVO_API void CQIV_CodeFlush();
// Flushes and opens a new block in both kernels; returns its number (blocks - 1).
QIVO_API uint32_t CQIV_NextCodeBlock();
// Ends the current stage in a new pair of blocks; returns the number of checkpoints - 1
// (0 without a recording).
QIVO_API uint64_t CQIV_CheckPoint();
QIVO_API uint64_t CQIV_GetNumCheckPoints();
// Per checkpoint, the first block of the stage it opened; `blocks` holds
// CQIV_GetNumCheckPoints entries.
QIVO_API void CQIV_GetCheckPointCodeBlocks(int64_t* blocks);
// Work-array slots that stage `stage` hands to the next: 0 and nothing written for a
// stage at or beyond CQIV_GetNumCheckPoints.
QIVO_API uint64_t CQIV_GetNumCheckPointVars(uint64_t stage);
QIVO_API void CQIV_GetCheckPointVars(uint64_t stage, uint64_t* slots);
// Work-array slots of outputs updated in place, whose final values a reverse run must
// leave in place: the adjoint kernel writes their earlier values back for the rules that
// read them.
QIVO_API uint64_t CQIV_GetNumUpdatedOutputSlots();
QIVO_API void CQIV_GetUpdatedOutputSlots(uint64_t* slots);

// Completes both kernels: pending stack saves, adjoint zeroing, the last blocks closed,
// statistics; then the variable table and the registries are released.
QIVO_API void CQIV_FinalizeRecording();
// Variable statistics of finalisation, then the last operation number: variables whose
// adjoint the caller reads, outputs, random, diff, passive (neither), live and freed.
QIVO_API void CQIV_GetVarStats(uint64_t* adjointRequested, uint64_t* outputs, uint64_t* random, uint64_t* diff,
                               uint64_t* passive, uint64_t* live, uint64_t* freed, uint64_t* opNumber);
QIVO_API uint64_t CQIV_GetNumCodeBlocks();
// Lanes per vector of the kernels (4 or 8); 0 without a recording.
QIVO_API int32_t CQIV_GetAVXSize();
// Bytes of block `block` of one kernel as a callable function, and the function itself
// written at `destination`. 0, and nothing written, for a block that does not exist.
QIVO_API uint64_t CQIV_GetCodeSize(bool forward, uint64_t block);
QIVO_API void CQIV_ExtractCode(bool forward, void* destination, uint64_t block);
// A recording places each block as it finishes, or its compressed copy once compressed:
// 1, and the mapping (of CQIV_AllocMem, writable, whole pages) handed over in memory and
// bytes, when block `block` of one kernel was placed (a compression is waited for); it
// holds the function CQIV_ExtractCode writes, then zeros. 0, and nothing handed over, for
// any other block or one taken before; the caller then extracts it. What was placed is no
// longer the block's code after.
QIVO_API int32_t CQIV_TakePlacedCode(bool forward, uint64_t block, void** memory, uint64_t* bytes);
// Vector slots the values and adjoint arrays of a run need, reserved slots included.
QIVO_API uint64_t CQIV_VDWorkArraySize();
// Vector slots the stack area of a run needs: the largest use of any stage.
QIVO_API uint64_t CQIV_StackSize();
// Writes the base address of the caller's array inputs into every lane of value slot 5,
// where the kernel prologue reads it: slotBytes 32 (4 lanes, the array 32-byte aligned)
// or 64 (8 lanes, 64-byte aligned); other sizes write nothing.
QIVO_API void CQIV_WorkSpaceSetArray(int32_t slotBytes, double* values, const void* base);

// Listing output is not produced: a comment is accepted and dropped, the writers of
// listings do nothing.
QIVO_API void CQIV_Comment(const char* text);
QIVO_API int32_t CQIV_Output_Asm();
QIVO_API int32_t CQIV_Output_Cpp();
QIVO_API void Output_Asm(bool, const char*, const char*, int32_t);
// The thread's forward (Processor<true>) and adjoint (Processor<false>) code writers;
// the thread must have a recording.
QIVO_API void* CQIV_ProcessorAccess();
QIVO_API void* CQIV_RProcessorAccess();
