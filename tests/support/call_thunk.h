// Runs a code fragment under controlled register and stack state, and a probe function
// that records what a called vector function receives (tests of call sequences).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qivo::test {

// In/out image of one thunk run. General registers are indexed by hardware number
// (rax and rsp are neither loaded nor meaningful on the way out).
struct alignas(64) CallState {
    uint64_t gpIn[16];
    uint64_t gpOut[16];
    uint64_t code;           // fragment to call; it must end in ret
    uint64_t entryRemainder;  // rsp mod 16 at the fragment's first instruction: 0 or 8
    uint64_t rspBeforeCall;  // rsp right before the thunk's call of the fragment
    uint64_t rspAfterCall;   // rsp right after the fragment returned
    uint64_t savedRsp;       // the thunk's own frame
    uint64_t reserved[3];
    double vecIn[32][8];   // loaded into ymm0..15 (AVX2) or zmm0..31 (AVX-512) before the call
    double vecOut[32][8];  // the vector registers after the call
};

// What the probe saw at its entry; `target` is the function it continues into.
struct alignas(64) ProbeRecord {
    uint64_t rspAtEntry;
    uint64_t target;
    uint64_t calls;
    uint64_t reserved[5];
    double arg0[8];
    double arg1[8];
};

static_assert(offsetof(CallState, gpOut) == 128 && offsetof(CallState, code) == 256 &&
              offsetof(CallState, entryRemainder) == 264 && offsetof(CallState, rspBeforeCall) == 272 &&
              offsetof(CallState, rspAfterCall) == 280 && offsetof(CallState, savedRsp) == 288 &&
              offsetof(CallState, vecIn) == 320 && offsetof(CallState, vecOut) == 2368);
static_assert(offsetof(ProbeRecord, target) == 8 && offsetof(ProbeRecord, calls) == 16 &&
              offsetof(ProbeRecord, arg0) == 64 && offsetof(ProbeRecord, arg1) == 128);

// What the callback probe saw at its entry; `target`, when set, is a
// void(void*, double*, double*) that it calls with the same arguments.
struct alignas(64) CallbackRecord {
    uint64_t rspAtEntry;
    uint64_t target;
    uint64_t calls;
    uint64_t args[3];  // rdi, rsi, rdx
    uint64_t reserved[2];
};

static_assert(offsetof(CallbackRecord, target) == 8 && offsetof(CallbackRecord, calls) == 16 &&
              offsetof(CallbackRecord, args) == 24 && sizeof(CallbackRecord) == 64);

// Value the probe writes into every general register it may clobber.
inline constexpr uint64_t kProbePoison = 0xBAD0BAD0BAD0BAD0ull;

}  // namespace qivo::test

extern "C" {
// Calls st->code with every general register but rax and rsp set from st->gpIn and the
// vector registers from st->vecIn, then records them in gpOut/vecOut. The AVX-512 form
// loads and stores zmm0..31 and needs a CPU with AVX-512 F.
void qivo_test_run_call_avx2(qivo::test::CallState* st);
void qivo_test_run_call_avx512(qivo::test::CallState* st);

// Vector functions for the fragment to call: they record rsp and the argument registers
// (ymm0/ymm1, or zmm0/zmm1) in qivo_test_probe_record, overwrite rcx, rdx, rbx, rsi, rdi
// and r8..r15 with kProbePoison and continue into qivo_test_probe_record.target.
void qivo_test_probe_avx2();
void qivo_test_probe_avx512();
extern qivo::test::ProbeRecord qivo_test_probe_record;

// A callback(object, values, adjoints) in the System V convention for external-function
// calls: records rsp and its three arguments in qivo_test_callback_record, calls the
// target (only when the stack is aligned as the convention requires, so a misaligned
// call shows in the record instead of crashing the target), then overwrites every
// general register but rsp and rbp with kProbePoison before it returns.
void qivo_test_probe_callback(void* object, double* values, double* adjoints);
extern qivo::test::CallbackRecord qivo_test_callback_record;
}
