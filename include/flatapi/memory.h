// Executable code memory and the process-wide recording flags.
#pragma once

#include "flatapi/export.h"

// Page-size record, filled on first use.
struct QIVOMemInfo {
    uint64_t pageSize;
    uint8_t filled;
};

QIVO_API uint64_t CQIV_MemRoundToBlockSize(uint64_t bytes);
// A fresh private anonymous mapping (read, write, execute); null when mapping fails.
QIVO_API void* CQIV_AllocMem(uint64_t bytes);
// Takes over a mapping of CQIV_AllocMem (bytes long, of any protection) for new contents:
// resized to newBytes (moved when it cannot grow in place), readable, writable and
// executable again, its first bytes kept and any added ones zero. Null when that fails,
// the old mapping then released.
QIVO_API void* CQIV_ReuseMem(void* p, uint64_t bytes, uint64_t newBytes);
// Makes the mapping read-execute: 0, or -1 after reporting and unmapping the block.
QIVO_API int32_t CQIV_ProtectMem(void* p, uint64_t bytes);
QIVO_API int32_t CQIV_ReleaseMem(void* p, uint64_t bytes);
// Mappings of CQIV_AllocMem (of any protection) that a stop no longer needs, the kernels
// its recording replaced: the calling thread keeps them, writable, to place the code of
// its next recording in, and releases those it kept before, which the recording since
// did not need. The mappings are the thread's from here on.
QIVO_API void CQIV_KeepCodeMemory(void* const* memory, const uint64_t* bytes, uint64_t count);
QIVO_API QIVOMemInfo* CQIV_OSUtilsGetMemInfo();

// Each unit with inline active-type code owns one flag byte, set while any thread records.
QIVO_API void CQIV_RegisterRecordingFlag(uint8_t* flag);
QIVO_API void CQIV_UnregisterRecordingFlag(uint8_t* flag);
QIVO_API void CQIV_OneMoreThreadStartedRecording();
QIVO_API void CQIV_OneThreadStoppedRecording();
