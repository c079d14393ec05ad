// The address map of a recording: the address of each live active value's plain value
// (double, bool or integer) to its variable's index. Every address bound goes into the
// note of bound cells as well, which other threads read to learn whether the recording
// may still name the cells of a value they destroy.
#pragma once

#include <parallel_hashmap/phmap.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "core/recording/retained_cells.h"

namespace qivo {

class AddressMap : public phmap::flat_hash_map<const void*, uint64_t> {
    using Base = phmap::flat_hash_map<const void*, uint64_t>;

public:
    // Bindings go into `bound` from here on; null while the map is closed.
    void noteBindingsIn(std::shared_ptr<BoundCells> bound) { bound_ = std::move(bound); }

    // The forms that bind an address.
    template <class... V>
    auto emplace(const void* address, V&&... v) {
        note(address);
        return Base::emplace(address, std::forward<V>(v)...);
    }
    template <class... V>
    auto try_emplace(const void* address, V&&... v) {
        note(address);
        return Base::try_emplace(address, std::forward<V>(v)...);
    }
    template <class V>
    auto insert_or_assign(const void* address, V&& v) {
        note(address);
        return Base::insert_or_assign(address, std::forward<V>(v));
    }

private:
    void note(const void* address) noexcept {
        if (bound_) bound_->note(address);
    }
    std::shared_ptr<BoundCells> bound_;
};

}  // namespace qivo
