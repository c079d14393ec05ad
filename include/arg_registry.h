// The named inputs, diff variables and outputs of a compiled kernel set, as the
// recording registered them. They travel with the kernel set (and its archive); work
// spaces share the registry of the recording they were made for.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>

#include "qivo_handles.h"

namespace qivo {

// The key a variable was marked under: an optional name and three positions of the
// caller's own. Input keys (true) and output keys (false) are different types. The key
// owns a copy of its name: the caller's text may be gone before the recording stops.
template <bool Input>
struct VarID {
    std::string name;  // empty when the key has none
    uint8_t hasName = 0;
    int64_t key1 = -1, key2 = -1, key3 = -1;

    // By the has-name byte, then the positions, and only for named keys by the name.
    friend std::strong_ordering operator<=>(const VarID& a, const VarID& b) {
        if (auto c = a.hasName <=> b.hasName; c != 0) return c;
        if (auto c = a.key1 <=> b.key1; c != 0) return c;
        if (auto c = a.key2 <=> b.key2; c != 0) return c;
        if (auto c = a.key3 <=> b.key3; c != 0) return c;
        if (!a.hasName) return std::strong_ordering::equal;
        return a.name.compare(b.name) <=> 0;
    }
    friend bool operator==(const VarID& a, const VarID& b) { return (a <=> b) == 0; }
};

struct QIVOFunctionArgRegistry {
    std::map<VarID<true>, QIVOArgument> inputs;
    std::map<VarID<true>, QIVOArgument> diffVariables;
    std::map<VarID<false>, QIVOResult> outputs;
};

}  // namespace qivo
