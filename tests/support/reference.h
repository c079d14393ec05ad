// Helpers for comparing generated code with plain C++ reference values.
#pragma once

#include <bit>
#include <cstdint>

namespace qivo::test {

// Hides a function pointer from the optimiser: a call through it is neither folded at
// compile time (whose correctly rounded result may differ from the run-time library in
// the last bit) nor inlined.
template <class F>
F opaque(F f) {
    asm volatile("" : "+r"(f));
    return f;
}

// The bit pattern of a double, for exact comparisons that see the sign of zero and NaN payloads.
inline uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

}  // namespace qivo::test
