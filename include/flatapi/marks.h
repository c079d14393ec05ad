// Marks that make a recording a function: inputs the caller feeds, adjoints it reads
// (diff variables and inputs with derivatives), outputs it reads, and inputs taken from
// the caller's array by position; the registries of named marks and the flag queries.
//
// A mark names its variable under a key: a name (null for none) and three positions of
// the caller's own (-1 for none). A key with no name and every position -1 is anonymous
// and never registered. Marks act only while the thread records.
#pragma once

#include "flatapi/export.h"

// Input with derivative: registered as an input and as a diff variable. Marking another
// variable under a key already taken replaces it by a copy of the registered one, whose
// slot its CQIV_iVarIndex then answers; also after the registered one has ended, when the
// key's input is taken up again on its slot. (A diff variable, a scalar or array input,
// or an input that is also an output leaves no input there: marking under its key after
// it has ended fails the recording.)
QIVO_API void CQIV_aVarMarkAsInput(uint64_t index, const char* name, int64_t i1, int64_t i2, int64_t i3);
QIVO_API void CQIV_iVarMarkAsInput(const double* value, const char* name, int64_t i1, int64_t i2, int64_t i3);
QIVO_API void CQIV_aVarMarkAsInputNoDiff(uint64_t index, const char* name, int64_t i1, int64_t i2, int64_t i3);
QIVO_API void CQIV_iVarMarkAsInputNoDiff(const double* value, const char* name, int64_t i1, int64_t i2, int64_t i3);
// A variable whose adjoint the caller reads after a reverse run.
QIVO_API void CQIV_aVarMarkAsDiff(uint64_t index, const char* name, int64_t i1, int64_t i2, int64_t i3);
QIVO_API void CQIV_iVarMarkAsDiff(const double* value, const char* name, int64_t i1, int64_t i2, int64_t i3);
// A value the caller reads after a forward run; its slot is kept for the whole
// recording. A second variable under a key already taken (even by an output that has
// ended) is still made an output but not registered, and the recording notes the
// location "WARNING: Registering same output more than once" once among its passive
// conversions.
QIVO_API void CQIV_aVarMarkAsOutput(uint64_t index, const char* name, int64_t i1, int64_t i2, int64_t i3);
QIVO_API void CQIV_iVarMarkAsOutput(const double* value, const char* name, int64_t i1, int64_t i2, int64_t i3);

// Unregistered inputs: a scalar (one double broadcast to every lane) on a fresh lane,
// and elements of the caller's array input at `position`, counted in whole vectors from
// its base: position p reads the lanes of doubles p × lanes to p × lanes + lanes - 1.
QIVO_API void CQIV_iVarMarkAsScalarInput(const double* value);
QIVO_API void CQIV_iVarMarkAsArrayInput(const double* value, int32_t position);
QIVO_API void CQIV_iVarMarkAsArrayInputNoDiff(const double* value, int32_t position);
// The next position of the caller's array of random inputs, without derivative.
QIVO_API void CQIV_iVarMarkVariableAsRandomInput(const double* value);
// Random inputs marked so far; needs a recording, not its flag.
QIVO_API uint64_t CQIV_RecordingNumberOfRequiredRandomVariables();

// New anonymous inputs and diff variables on fresh slots; return their indices.
QIVO_API uint64_t CQIV_aGraphVarMarkAsInput();
QIVO_API uint64_t CQIV_aGraphVarMarkAsInputNoDiff();
QIVO_API uint64_t CQIV_aGraphVarMarkAsDiff(double value);
// Every live diff variable owning its slot keeps slot and adjoint to the end of the
// adjoint kernel, unzeroed.
QIVO_API void CQIV_DoNotZeroInitAllCurrentDiffVariables();

// Registry kind: 0 inputs, 1 diff variables, any other value outputs. The count rewinds
// the registry; each CQIV_GetRegisteredVar then reads the next entry: its name (null
// when none; valid until finalisation), has-name flag, positions and work-array slot.
QIVO_API uint64_t CQIV_GetNumRegistredVars(int32_t kind);
QIVO_API void CQIV_GetRegisteredVar(int32_t kind, const char** name, uint8_t* hasName, int64_t* i1, int64_t* i2,
                                    int64_t* i3, uint64_t* slot);

// Flags of the variable bound to an address (false when unbound) or of an index.
QIVO_API bool CQIV_iVarIsRandom(const double* value);
QIVO_API bool CQIV_iVarIsDiff(const double* value);
QIVO_API bool CQIV_iBoolVarIsRandom(const bool* value);
QIVO_API bool CQIV_aVarIsRandom(uint64_t index);
QIVO_API bool CQIV_aVarIsDiff(uint64_t index);
QIVO_API bool CQIV_aBoolVarIsRandom(uint64_t index);
// The first of the addresses first, first + stride, ... not above last that is bound to
// a variable, with its flags (either out-pointer may be null); 0 and flags 0 when none,
// or when the stride is not positive. NextActive starts one stride after `current`.
QIVO_API const void* CQIV_iVarFirstActive(const void* first, const void* last, uint8_t* random, uint8_t* diff,
                                          int32_t stride);
QIVO_API const void* CQIV_iVarNextActive(const void* current, const void* last, uint8_t* random, uint8_t* diff,
                                         int32_t stride);
