// Calls from kernels into native callbacks: golden bytes in both directions and widths,
// lengths by immediate class, decoding, and calls run from real kernels entered with both
// stack alignments, with every register the sequence keeps checked after the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <functional>
#include <string>

#include "core/emitters/external_calls.h"
#include "core/emitters/value_moves.h"
#include "support/bytes.h"
#include "support/call_thunk.h"
#include "support/cpu.h"
#include "support/disasm.h"
#include "support/kernel.h"

using namespace qivo::emit;
using namespace qivo::test;

namespace {

constexpr int64_t P28 = int64_t(1) << 28, P56 = int64_t(1) << 56;

// The fixed parts of the System V sequence around its two immediates.
const char* kSaveAndArgs = "57 56 52 53 41 51 41 53 41 54 41 55 41 56 41 57 49 89 D6 48 89 F2 48 89 FE";
const char* kLoadObject = "4B 8B 3C 31";
const char* kLoadCallback = "4B 8B 04 31";
const char* kAlignCallRestore =
    "49 89 E7 49 83 E7 0F 4C 29 FC 41 57 41 57 FF D0 41 5F 41 5F 4C 01 FC "
    "41 5F 41 5E 41 5D 41 5C 41 5B 41 59 5B 5A 5E 5F";

std::string linuxSequence(const char* objImm, const char* fnImm) {
    return std::string(kSaveAndArgs) + " " + objImm + " " + kLoadObject + " " + fnImm + " " + kLoadCallback + " " +
           kAlignCallRestore;
}

struct Golden {
    const char* what;
    std::function<Bytes()> emit;
    std::string bytes;  // "": writes nothing
};

#define ROW(E, A, bytes, ...) Golden{#E "<" #A ">(" #__VA_ARGS__ ")", [] { return emitBoth<E, A>(__VA_ARGS__); }, bytes}
#define ROW2(E, bytes, ...) ROW(E, false, bytes, __VA_ARGS__), ROW(E, true, bytes, __VA_ARGS__)

const Golden kGolden[] = {
    ROW2(ExtFuncLinux,
         "57 56 52 53 41 51 41 53 41 54 41 55 41 56 41 57 49 89 D6 48 89 F2 48 89 FE 49 C7 C1 28 00 00 00 4B 8B 3C "
         "31 49 C7 C1 30 00 00 00 4B 8B 04 31 49 89 E7 49 83 E7 0F 4C 29 FC 41 57 41 57 FF D0 41 5F 41 5F 4C 01 FC "
         "41 5F 41 5E 41 5D 41 5C 41 5B 41 59 5B 5A 5E 5F",
         5, 6),
    ROW2(ExtFuncLinux, linuxSequence("49 C7 C1 F8 FF FF 7F", "49 C7 C1 00 00 00 00"), P28 - 1, 0),
    ROW2(ExtFuncLinux, linuxSequence("49 B9 00 00 00 80 00 00 00 00", "49 C7 C1 08 00 00 00"), P28, 1),
    ROW2(ExtFuncLinux, linuxSequence("49 C7 C1 10 00 00 00", "49 B9 08 00 00 80 00 00 00 00"), 2, P28 + 1),
    ROW2(ExtFuncLinux, linuxSequence("49 B9 F8 FF FF FF FF FF FF 07", "49 B9 00 00 00 80 00 00 00 00"), P56 - 1,
         P28),
    ROW2(ExtFuncWin,
         "57 56 52 53 41 51 41 53 41 54 41 55 41 56 41 57 49 89 D6 49 89 F0 48 89 FA 49 C7 C1 28 00 00 00 4B 8B 0C "
         "31 49 C7 C1 30 00 00 00 4B 8B 04 31 49 89 E7 49 83 E7 0F 4C 29 FC 41 57 41 57 48 83 EC 30 FF D0 48 83 C4 "
         "30 41 5F 41 5F 4C 01 FC 41 5F 41 5E 41 5D 41 5C 41 5B 41 59 5B 5A 5E 5F",
         5, 6),
    // beyond the encodable entries, and entries that are negative as signed numbers
    ROW2(ExtFuncLinux, "", P56, 6),
    ROW2(ExtFuncLinux, "", 5, P56),
    ROW2(ExtFuncWin, "", P56, P56),
    ROW2(ExtFuncLinux, "", -1, 6),
    ROW2(ExtFuncWin, "", 5, INT64_MIN),
};

}  // namespace

TEST(ExternalCalls, GoldenBytesBothDirectionsAndWidths) {
    for (const Golden& g : kGolden) EXPECT_EQ(toHex(g.emit()), toHex(hex(g.bytes))) << g.what;
}

TEST(ExternalCalls, LengthsByImmediateClass) {
    const int64_t near[] = {0, 5, P28 - 1}, far[] = {P28, int64_t(1) << 40, P56 - 1};
    for (int64_t a : near)
        for (int64_t b : near) {
            EXPECT_EQ((emitBoth<ExtFuncLinux, false>(a, b).size()), 86u);
            EXPECT_EQ((emitBoth<ExtFuncWin, true>(a, b).size()), 94u);
        }
    for (int64_t a : near)
        for (int64_t b : far) {
            EXPECT_EQ((emitBoth<ExtFuncLinux, true>(a, b).size()), 89u);
            EXPECT_EQ((emitBoth<ExtFuncLinux, false>(b, a).size()), 89u);
            EXPECT_EQ((emitBoth<ExtFuncWin, false>(b, a).size()), 97u);
        }
    for (int64_t a : far)
        for (int64_t b : far) {
            EXPECT_EQ((emitBoth<ExtFuncLinux, false>(a, b).size()), 92u);
            EXPECT_EQ((emitBoth<ExtFuncWin, true>(a, b).size()), 100u);
        }
}

TEST(ExternalCalls, SequencesDecode) {
    const std::string saves = "push rdi|push rsi|push rdx|push rbx|push r9|push r11|push r12|push r13|push r14|push r15|";
    const std::string align = "mov r15,rsp|and r15,0xf|sub rsp,r15|push r15|push r15|";
    const std::string restores =
        "pop r15|pop r15|add rsp,r15|pop r15|pop r14|pop r13|pop r12|pop r11|pop r9|pop rbx|pop rdx|pop rsi|pop rdi";
    const std::vector<Bytes> items = {emitBoth<ExtFuncLinux, false>(5, P28 + 1),
                                      emitBoth<ExtFuncWin, true>(P56 - 1, 6)};
    const std::vector<std::string> expect = {
        saves + "mov r14,rdx|mov rdx,rsi|mov rsi,rdi|mov r9,0x28|mov rdi,QWORD PTR [r9+r14*1]|"
                "movabs r9,0x80000008|mov rax,QWORD PTR [r9+r14*1]|" + align + "call rax|" + restores,
        saves + "mov r14,rdx|mov r8,rsi|mov rdx,rdi|movabs r9,0x7fffffffffffff8|mov rcx,QWORD PTR [r9+r14*1]|"
                "mov r9,0x30|mov rax,QWORD PTR [r9+r14*1]|" + align + "sub rsp,0x30|call rax|add rsp,0x30|" + restores,
    };
    const auto got = disassembleMany(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string text;
        for (const auto& l : got[i]) text += (text.empty() ? "" : "|") + l;
        EXPECT_EQ(text, expect[i]) << toHex(items[i]);
    }
}

// ---------------------------------------------------------------------------------------
// Calls at run time
// ---------------------------------------------------------------------------------------

namespace {

// What the C++ callbacks saw; the object handed to them is one of these.
struct CallRecord {
    int calls = 0;
    void* self = nullptr;
    double* values = nullptr;
    double* adjoints = nullptr;
};

constexpr int kLanes = 8;  // the callbacks write a whole AVX-512 slot; AVX2 reads half

// Records its arguments and writes into both arrays: value slot 2 and adjoint entry 1.
void recordingCallback(void* object, double* values, double* adjoints) {
    auto* r = static_cast<CallRecord*>(object);
    ++r->calls;
    r->self = object;
    r->values = values;
    r->adjoints = adjoints;
    for (int l = 0; l < kLanes; ++l) values[2 * kLanes + l] = 42.0 + l;
    adjoints[1] += 1.0;
}

__attribute__((ms_abi)) void recordingCallbackWin(void* object, double* values, double* adjoints) {
    recordingCallback(object, values, adjoints);
}

void putAddress(double* entry, const void* p) { std::memcpy(entry, &p, sizeof p); }

template <bool Avx512>
void runThunk(CallState& st) {
    if constexpr (Avx512) qivo_test_run_call_avx512(&st);
    else qivo_test_run_call_avx2(&st);
}

// Arrays of one call: constant entries obj and fn are the first two doubles of a small
// array, reached through a constant-memory base that lies below it for far entries.
struct CallArrays {
    GuardedArray values{8 * kLanes}, adjoints{8 * kLanes}, constants{2}, stack{2 * kLanes};
    CallRecord record;
    uint64_t base = 0;

    CallArrays(int64_t obj, int64_t fn, const void* callback) {
        for (int i = 0; i < 8 * kLanes; ++i) values[i] = 0.5 * i, adjoints[i] = -1.0 * i;
        const int64_t first = std::min(obj, fn);
        base = reinterpret_cast<uint64_t>(constants.data()) - uint64_t(first) * 8;
        putAddress(&constants[obj - first], &record);
        putAddress(&constants[fn - first], callback);
    }
    void expectCallbackRan() {
        EXPECT_EQ(record.calls, 1);
        EXPECT_EQ(record.self, &record);
        EXPECT_EQ(record.values, values.data());
        EXPECT_EQ(record.adjoints, adjoints.data());
        EXPECT_EQ(adjoints[1], 0.0);
    }
    void expectProbeSaw() {
        const CallbackRecord& p = qivo_test_callback_record;
        EXPECT_EQ(p.calls, 1u);
        EXPECT_EQ(p.rspAtEntry % 16, 8u) << "the stack must be 16-byte aligned at the call";
        EXPECT_EQ(p.args[0], reinterpret_cast<uint64_t>(&record));
        EXPECT_EQ(p.args[1], reinterpret_cast<uint64_t>(values.data()));
        EXPECT_EQ(p.args[2], reinterpret_cast<uint64_t>(adjoints.data()));
    }
};

void fillCanaries(CallState& st) {
    for (int r = 0; r < 16; ++r) st.gpIn[r] = 0x0101010101010101ull * uint64_t(r + 1) ^ 0x8000000000000000ull;
}

// The thunk's state for a run of `code` on the arrays, entered with rsp = remainder
// (mod 16): the kernel's three arguments, canaries in every other general register.
CallState entryState(CallArrays& a, const ExecBuffer& code, uint64_t remainder) {
    CallState st{};
    fillCanaries(st);
    st.gpIn[rdi] = reinterpret_cast<uint64_t>(a.values.data());
    st.gpIn[rsi] = reinterpret_cast<uint64_t>(a.adjoints.data());
    st.gpIn[rdx] = a.base;
    st.code = reinterpret_cast<uint64_t>(code.as<void*>());
    st.entryRemainder = remainder;
    return st;
}

// The sequence alone, entered at both stack alignments, calling the clobbering probe (which
// goes on into the C++ callback): the ten registers it keeps come back, rsp too.
template <bool Avx512>
void linuxSequence(int64_t obj, int64_t fn, uint64_t remainder) {
    SCOPED_TRACE(std::string(Avx512 ? "AVX-512" : "AVX2") + " obj " + std::to_string(obj) + " fn " +
                 std::to_string(fn) + " rsp mod 16 = " + std::to_string(remainder));
    CallArrays a(obj, fn, reinterpret_cast<const void*>(&qivo_test_probe_callback));
    ExecBuffer code(concat({emitBoth<ExtFuncLinux, Avx512>(obj, fn), Bytes{0xC3}}));
    CallState st = entryState(a, code, remainder);
    qivo_test_callback_record = CallbackRecord{};
    qivo_test_callback_record.target = reinterpret_cast<uint64_t>(&recordingCallback);
    runThunk<Avx512>(st);

    a.expectProbeSaw();
    a.expectCallbackRan();
    for (int l = 0; l < kLanes; ++l) EXPECT_EQ(a.values[2 * kLanes + l], 42.0 + l);
    for (Gp r : {rdi, rsi, rdx, rbx, r9, r11, r12, r13, r14, r15})
        EXPECT_EQ(st.gpOut[r], st.gpIn[r]) << "general register " << int(r) << " not restored";
    EXPECT_EQ(st.rspAfterCall, st.rspBeforeCall);
}

// A whole kernel: the call, then code that reads what the callback wrote through the
// kept rdi and stores it through the kept rbx. Entered as a conforming caller does (rsp
// 8 above a multiple of 16, so the sequence starts aligned) and 8 bytes off.
template <bool Avx512>
void linuxKernel(int64_t obj, int64_t fn, uint64_t remainder, bool viaProbe) {
    constexpr int L = Width<Avx512>::lanes;
    SCOPED_TRACE(std::string(Avx512 ? "AVX-512" : "AVX2") + " kernel, obj " + std::to_string(obj) + " fn " +
                 std::to_string(fn) + " entry rsp mod 16 = " + std::to_string(remainder) +
                 (viaProbe ? " through the probe" : ""));
    CallArrays a(obj, fn,
                 viaProbe ? reinterpret_cast<const void*>(&qivo_test_probe_callback)
                          : reinterpret_cast<const void*>(&recordingCallback));
    ExecBuffer code(frameKernel<Avx512>(concat({emitBoth<ExtFuncLinux, Avx512>(obj, fn),
                                                emitBoth<LoadValueVALY, Avx512>(3, 2 * kLanes / L),
                                                emitBoth<SaveValueStack, Avx512>(3, 1)})));
    CallState st = entryState(a, code, remainder);
    st.gpIn[rcx] = reinterpret_cast<uint64_t>(a.stack.data());
    qivo_test_callback_record = CallbackRecord{};
    qivo_test_callback_record.target = reinterpret_cast<uint64_t>(&recordingCallback);
    runThunk<Avx512>(st);

    if (viaProbe) a.expectProbeSaw();
    a.expectCallbackRan();
    for (int l = 0; l < L; ++l) EXPECT_EQ(a.stack.lane(1, l, L), 42.0 + l);
    for (Gp r : {rbx, rbp, r12, r13, r14, r15})
        EXPECT_EQ(st.gpOut[r], st.gpIn[r]) << "callee-saved register " << int(r) << " of the kernel's caller";
}

template <bool Avx512>
void linuxCalls() {
    const std::pair<int64_t, int64_t> entries[] = {{5, 6}, {6, 5}, {P28 - 1, P28}, {P28 + 2, P28 + 3}};
    for (uint64_t remainder : {0u, 8u})
        for (auto [obj, fn] : entries) {
            linuxSequence<Avx512>(obj, fn, remainder);
            linuxKernel<Avx512>(obj, fn, remainder, true);
            linuxKernel<Avx512>(obj, fn, remainder, false);
        }
}

}  // namespace

TEST(ExternalCalls, LinuxCallKeepsRegistersAndAlignsAvx2) {
    QIVO_REQUIRE_CPU(false);
    linuxCalls<false>();
}

TEST(ExternalCalls, LinuxCallKeepsRegistersAndAlignsAvx512) {
    QIVO_REQUIRE_CPU(true);
    linuxCalls<true>();
}

// The Windows sequence runs here too: gcc calls a function in that convention on request.
TEST(ExternalCalls, WindowsCallPassesArgumentsAndKeepsRegisters) {
    QIVO_REQUIRE_CPU(false);
    for (uint64_t remainder : {0u, 8u}) {
        SCOPED_TRACE("rsp mod 16 = " + std::to_string(remainder));
        CallArrays a(5, 6, reinterpret_cast<const void*>(&recordingCallbackWin));
        ExecBuffer code(concat({emitBoth<ExtFuncWin, false>(5, 6), Bytes{0xC3}}));
        CallState st = entryState(a, code, remainder);
        runThunk<false>(st);
        a.expectCallbackRan();
        for (Gp r : {rdi, rsi, rdx, rbx, r9, r11, r12, r13, r14, r15})
            EXPECT_EQ(st.gpOut[r], st.gpIn[r]) << "general register " << int(r) << " not restored";
        EXPECT_EQ(st.rspAfterCall, st.rspBeforeCall);
    }
}
