// Steps every recorder shares: the address form's lookups and result binding, and the
// register requests of one forward instruction.
#pragma once

#include <cstdint>

#include "core/recording/recording_context.h"

namespace qivo {

// The variable of an operand address: a bound address yields its variable, its value
// refreshed from the object; an unbound one becomes a new passive variable.
inline uint64_t operandIndex(RecordingContext& c, const double* address) {
    return c.indexOf(c.getVar<double, false, false>(address, false, 0));
}

// Binds the result address to z unless it is bound already (the old binding then stays
// and z is reachable by index only).
inline void bindResult(RecordingContext& c, const double* result, uint64_t z) { c.addressMap.try_emplace(result, z); }

// Forward registers of out = f(x): the source loaded, then the result marked dirty. Each
// request names the instruction's other operands, which keep their registers.
struct UnaryRegs {
    int x, out;
};
inline UnaryRegs forwardRegs(IForwardCalc& f, VarInfo& x, VarInfo& out) {
    const int rx = f.reg<VarV, true, false>(x, x, out);
    const int rout = f.reg<VarV, false, true>(out, x, x);
    return {rx, rout};
}

// Forward registers of out = a op b (out may be one of the sources, as in x += y).
struct BinaryRegs {
    int a, b, out;
};
inline BinaryRegs forwardRegs(IForwardCalc& f, VarInfo& a, VarInfo& b, VarInfo& out) {
    const int ra = f.reg<VarV, true, false>(a, b, out);
    const int rb = f.reg<VarV, true, false>(b, a, out);
    const int rout = f.reg<VarV, false, true>(out, a, b);
    return {ra, rb, rout};
}

}  // namespace qivo
