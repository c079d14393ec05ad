// Steps every recorder shares: the result variable, the address form's lookups and result
// binding, and the register requests of one forward instruction.
#pragma once

#include <array>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "core/recording/recording_context.h"
#include "core/recording/variable_lifecycle.h"
#include "flatapi/debug.h"

namespace qivo {

// The result variable of a new operation, made after the room check (a switch of code
// blocks comes before the operation's first instruction). References into the variable
// table are taken after it, since the creation may move the table.
inline uint64_t newResult(RecordingContext& c) {
    c.checkCodeBlocks();
    return c.getNextVarIndex<false, false>(false, 0);
}

// The new result z of an operation on variables a and b, with the three records.
struct BinaryResult {
    uint64_t iz;
    VarInfo& a;
    VarInfo& b;
    VarInfo& z;
};
inline BinaryResult newBinaryResult(RecordingContext& c, uint64_t ia, uint64_t ib) {
    const uint64_t iz = newResult(c);
    return {iz, c.state.vars[ia], c.state.vars[ib], c.state.vars[iz]};
}

// The variable of an operand address (an active double, integer or bool): a bound
// address yields its variable, its value refreshed from the object; an unbound one
// becomes a new passive variable. Inlined, as the look-up is: every address form makes
// one per operand.
template <class T>
[[gnu::always_inline]] inline uint64_t operandIndex(RecordingContext& c, const T* address) {
    return c.binding<T, false, false>(address, false, 0).first->second;
}

// Binds the result address to z unless it is bound already (the old binding then stays
// and z is reachable by index only).
inline void bindResult(RecordingContext& c, const void* result, uint64_t z) { c.addressMap.try_emplace(result, z); }

// The address form's steps in the thread's recording c, found by the caller: the
// operands' variables looked up (unbound addresses become passive variables), `record`
// run on their indices, and the result address bound unless it is bound already. A
// recorder that takes the recording is handed c, so that it tests for it no second time.
template <class> using OperandIndex = uint64_t;
template <class Record, class... T>
void recordAddressed(RecordingContext& c, const void* result, Record record, const T*... operands) {
    // The braces look the operands up left to right: the order numbers new variables.
    const std::array<uint64_t, sizeof...(T)> indices{operandIndex(c, operands)...};
    uint64_t z;
    if constexpr (std::is_invocable_v<Record&, RecordingContext&, OperandIndex<T>...>)
        z = std::apply([&](auto... i) { return record(c, i...); }, indices);
    else
        z = std::apply(record, indices);
    bindResult(c, result, z);
}

// The address form of an index-form recorder. Nothing while the thread does not record.
template <class Record, class... T>
void recordByAddress(const void* result, Record record, const T*... operands) {
    RecordingContext* c = recordingContext();
    if (!c) return;
    recordAddressed(*c, result, record, operands...);
}

// The address form of assigning a bool or an integer (View VarB, VarI): the destination
// address names a new variable holding the source's value, its old variable ended.
template <class View, class T>
void assignByAddress(RecordingContext& c, const T* source, const T* destination) {
    c.checkCodeBlocks();
    const uint64_t d = operandIndex(c, destination);
    const uint64_t s = operandIndex(c, source);
    // Two addresses of one variable: ending the destination would end the source.
    if (s == d) return;
    const uint64_t n = assignVariable<View>(c, s, d, false);
    c.addressMap.insert_or_assign(destination, n);
}

// The address form of an operation that instrumentation may print: while the operation
// about to be numbered is instrumented and the debug interface prints, each operand is
// reported first (under `name`, its position and that number), so that its prints run
// ahead of the operation in both kernels. A null name: an operation never instrumented.
template <class Record, class... T>
void recordInstrumentedByAddress(const char* name, const void* result, Record record, const T*... operands) {
    RecordingContext* c = recordingContext();
    if (!c) return;
    if (name && c->state.instrumentCurrentOp() && QIVOIsDebugPrintNow()) [[unlikely]] {
        const auto n = int32_t(c->state.opNumber + 1);
        int32_t position = 0;
        (QIVODebugAssignmentOp(operands, name, ++position, n), ...);
        // A print that failed has failed the recording: it is tested again.
        c = recordingContext();
        if (!c) return;
    }
    recordAddressed(*c, result, record, operands...);
}

// Records a result into the result address: record() creates the new variable, then the
// variable the address was bound to ends and the address names the new one. Ending the
// old variable properly keeps what earlier adjoint code still reads of it (a pending
// stack save, a select's mask), which writing over it in place would lose.
template <class View, class Record>
void recordIntoResult(RecordingContext& c, const void* result, Record record) {
    const uint64_t z = record();
    const auto found = c.addressMap.find(result);
    if (found == c.addressMap.end()) {
        bindResult(c, result, z);
        return;
    }
    // A binding to an index that has ended already (and may now be z's) is only replaced.
    if (found->second != z && !c.state.vars[found->second].isFreed) endVariable<View>(c, found->second);
    // Ending a variable binds no address: the entry is still the result's.
    found->second = z;
}

// Forward registers of out = f(x): the source loaded, then the result marked dirty. Each
// request names the instruction's other operands, which keep their registers. The views
// say how a register is filled: sources of Src (VarV doubles, VarB bools, VarI integers),
// the result of Out (a comparison reads doubles and writes a bool).
struct UnaryRegs {
    int x, out;
};
// Inlined, as the requests are: a call would only pass their registers through.
template <class Src = VarV, class Out = Src>
[[gnu::always_inline]] inline UnaryRegs forwardRegs(IForwardCalc& f, VarInfo& x, VarInfo& out) {
    const int rx = f.reg<Src, true, false>(x, x, out);
    const int rout = f.reg<Out, false, true>(out, x, x);
    return {rx, rout};
}

// Forward registers of out = a op b (out may be one of the sources, as in x += y).
struct BinaryRegs {
    int a, b, out;
};
template <class Src = VarV, class Out = Src>
[[gnu::always_inline]] inline BinaryRegs forwardRegs(IForwardCalc& f, VarInfo& a, VarInfo& b, VarInfo& out) {
    const int ra = f.reg<Src, true, false>(a, b, out);
    const int rb = f.reg<Src, true, false>(b, a, out);
    const int rout = f.reg<Out, false, true>(out, a, b);
    return {ra, rb, rout};
}

}  // namespace qivo
