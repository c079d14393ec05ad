// Named marks of a recording: which variable the caller registered as an input, a diff
// variable or an output under a key of its own (a name and up to three positions), so
// that the kernel object can find each one's work-array slot when the recording stops.
#pragma once

#include <parallel_hashmap/phmap.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace qivo {

// Key of a registered mark. The key owns a copy of its name (the caller's text may die
// before the recording stops). Unnamed keys order before named ones, then by the three
// positions as signed numbers, then by the name.
template <bool OwnsName>
struct VarID;

template <>
struct VarID<true> {
    std::string name;  // empty when none
    uint8_t hasName = 0;
    int64_t i1 = -1, i2 = -1, i3 = -1;

    // Null when the key has no name.
    const char* namePointer() const { return hasName ? name.c_str() : nullptr; }

    friend bool operator<(const VarID& a, const VarID& b) {
        return std::tie(a.hasName, a.i1, a.i2, a.i3, a.name) < std::tie(b.hasName, b.i1, b.i2, b.i3, b.name);
    }
};

// The key of a mark's arguments. A mark with no name and every position -1 is anonymous:
// it is never looked up nor registered.
inline bool isAnonymousMark(const char* name, int64_t i1, int64_t i2, int64_t i3) {
    return !name && i1 == -1 && i2 == -1 && i3 == -1;
}
inline VarID<true> markKey(const char* name, int64_t i1, int64_t i2, int64_t i3) {
    return VarID<true>{name ? std::string(name) : std::string(), uint8_t(name != nullptr), i1, i2, i3};
}

// A registered mark: its variable while the variable lives; once it has died (and its
// index may serve another variable), the slot it had, which marked variables never give
// back, so the kernel object still finds the mark's data there.
struct RegisteredVar {
    uint64_t index = 0;  // 0 once the variable has died
    uint64_t slot = 0;   // the slot it died with
};

// One registry: key to registered variable, in key order, with the position from which
// CQIV_GetRegisteredVar reads its next entry, and the indices it refers to.
struct VarRegistry {
    std::map<VarID<true>, RegisteredVar> entries;
    std::map<VarID<true>, RegisteredVar>::const_iterator position = entries.end();
    phmap::flat_hash_set<uint64_t> indices;

    void clear() {
        entries.clear();
        position = entries.end();
        indices.clear();
    }

    // The records of variables i and j were exchanged: entries follow their variables.
    void exchange(uint64_t i, uint64_t j) {
        const bool hasI = indices.erase(i) != 0, hasJ = indices.erase(j) != 0;
        if (hasI) indices.insert(j);
        if (hasJ) indices.insert(i);
        if (!hasI && !hasJ) return;
        for (auto& [key, v] : entries) {
            if (v.index == i) v.index = j;
            else if (v.index == j) v.index = i;
        }
    }

    // Variable i dies with slot `slot`: entries naming it keep the slot instead.
    void variableEnded(uint64_t i, uint64_t slot) {
        indices.erase(i);
        for (auto& [key, v] : entries)
            if (v.index == i) v = {0, slot};
    }

    // Whether an entry keeps `slot` for a variable that has died.
    bool keepsEndedSlot(uint64_t slot) const {
        for (const auto& [key, v] : entries)
            if (!v.index && v.slot == slot) return true;
        return false;
    }

    // The slots that entries keep for variables that have died, each once.
    std::vector<uint64_t> endedSlots() const {
        std::vector<uint64_t> slots;
        for (const auto& [key, v] : entries)
            if (!v.index && std::find(slots.begin(), slots.end(), v.slot) == slots.end()) slots.push_back(v.slot);
        return slots;
    }

    // The entries that keep `slot` for a variable that has died name variable i instead.
    void revive(uint64_t slot, uint64_t i) {
        for (auto& [key, v] : entries) {
            if (v.index || v.slot != slot) continue;
            v = {i, 0};
            indices.insert(i);
        }
    }
};

// The entry of the mark's key; null when the key is anonymous or not registered.
inline const RegisteredVar* argRegistryFind(const VarRegistry& r, const char* name, int64_t i1, int64_t i2,
                                            int64_t i3) {
    if (isAnonymousMark(name, i1, i2, i3)) return nullptr;
    const auto found = r.entries.find(markKey(name, i1, i2, i3));
    return found == r.entries.end() ? nullptr : &found->second;
}

// Registers index under the mark's key, replacing an earlier entry; anonymous marks are
// not registered. The first argument is not used.
inline void argRegistrySave(int32_t, VarRegistry& r, uint64_t index, const char* name, int64_t i1, int64_t i2,
                            int64_t i3) {
    if (isAnonymousMark(name, i1, i2, i3)) return;
    r.entries.insert_or_assign(markKey(name, i1, i2, i3), RegisteredVar{index, 0});
    r.indices.insert(index);
}

}  // namespace qivo
