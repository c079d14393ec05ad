// Named marks of a recording: which variable the caller registered as an input, a diff
// variable or an output under a key of its own (a name and up to three positions), so
// that the kernel object can find each one's work-array slot when the recording stops.
#pragma once

#include <parallel_hashmap/phmap.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "arg_registry.h"

namespace qivo {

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
    double value = 0;    // and its recording-time value then
};

// One registry: key to registered variable, in key order, with the position from which
// CQIV_GetRegisteredVar reads its next entry. Beside it, the entries of every live
// registered variable, and those that keep the vector slot of an input that died there
// with the caller's value in it, which a later mark under the key may take up again.
struct VarRegistry {
    using Entries = std::map<VarID<true>, RegisteredVar>;
    using EntryList = std::vector<Entries::iterator>;
    Entries entries;
    Entries::const_iterator position = entries.end();

    void clear() {
        entries.clear();
        position = entries.end();
        live_.clear();
        endedInputs_.clear();
    }

    bool holdsLiveVariables() const { return !live_.empty(); }
    bool registers(uint64_t i) const { return live_.contains(i); }

    // Registers variable i under the key, replacing an earlier entry.
    void save(VarID<true> key, uint64_t i) {
        const auto [entry, made] = entries.try_emplace(std::move(key), RegisteredVar{i, 0, 0});
        if (!made) {
            const RegisteredVar old = entry->second;
            if (old.index) leave(live_, old.index, entry);
            else leave(endedInputs_, old.slot, entry);
            entry->second = {i, 0, 0};
        }
        live_[i].push_back(entry);
    }

    // The records of variables i and j were exchanged: entries follow their variables.
    void exchange(uint64_t i, uint64_t j) {
        auto fi = live_.find(i), fj = live_.find(j);
        if (fi == live_.end() && fj == live_.end()) return;
        EntryList li = fi == live_.end() ? EntryList() : std::move(fi->second);
        EntryList lj = fj == live_.end() ? EntryList() : std::move(fj->second);
        live_.erase(i);
        live_.erase(j);
        for (const auto& e : li) e->second.index = j;
        for (const auto& e : lj) e->second.index = i;
        if (!li.empty()) live_[j] = std::move(li);
        if (!lj.empty()) live_[i] = std::move(lj);
    }

    // Variable i dies with slot `slot` and recording-time value `value`: entries naming it
    // keep both instead, and an input that leaves the caller's value in the slot
    // (`keepsInput`) may be taken up again.
    void variableEnded(uint64_t i, uint64_t slot, double value, bool keepsInput) {
        const auto found = live_.find(i);
        if (found == live_.end()) return;
        EntryList list = std::move(found->second);
        live_.erase(found);
        for (const auto& e : list) e->second = {0, slot, value};
        if (keepsInput) {
            EntryList& ended = endedInputs_[slot];
            ended.insert(ended.end(), list.begin(), list.end());
        }
    }

    // The entry that keeps `slot` for an input that may be taken up again; null if none.
    const RegisteredVar* endedInput(uint64_t slot) const {
        const auto found = endedInputs_.find(slot);
        return found == endedInputs_.end() ? nullptr : &found->second.front()->second;
    }

    // The slots of the inputs that may be taken up again, in ascending order.
    std::vector<uint64_t> endedInputSlots() const {
        std::vector<uint64_t> slots;
        slots.reserve(endedInputs_.size());
        for (const auto& [slot, list] : endedInputs_) slots.push_back(slot);
        std::sort(slots.begin(), slots.end());
        return slots;
    }

    // The entries that keep `slot` for an input that died name variable i instead.
    void revive(uint64_t slot, uint64_t i) {
        const auto found = endedInputs_.find(slot);
        if (found == endedInputs_.end()) return;
        for (const auto& e : found->second) e->second = {i, 0, 0};
        EntryList& list = live_[i];
        list.insert(list.end(), found->second.begin(), found->second.end());
        endedInputs_.erase(found);
    }

private:
    using Lists = phmap::flat_hash_map<uint64_t, EntryList>;

    // Takes the entry out of the list at `at`, if it is there.
    static void leave(Lists& lists, uint64_t at, Entries::iterator entry) {
        const auto found = lists.find(at);
        if (found == lists.end()) return;
        std::erase(found->second, entry);
        if (found->second.empty()) lists.erase(found);
    }

    Lists live_;
    Lists endedInputs_;
};

// The entry of the mark's key; null when the key is anonymous or not registered.
inline const RegisteredVar* argRegistryFind(const VarRegistry& r, const char* name, int64_t i1, int64_t i2,
                                            int64_t i3) {
    if (isAnonymousMark(name, i1, i2, i3)) return nullptr;
    const auto found = r.entries.find(markKey(name, i1, i2, i3));
    return found == r.entries.end() ? nullptr : &found->second;
}

// Registers index under the mark's key, which has no entry; anonymous marks are not
// registered. The first argument is not used.
inline void argRegistrySave(int32_t, VarRegistry& r, uint64_t index, const char* name, int64_t i1, int64_t i2,
                            int64_t i3) {
    if (isAnonymousMark(name, i1, i2, i3)) return;
    r.save(markKey(name, i1, i2, i3), index);
}

}  // namespace qivo
