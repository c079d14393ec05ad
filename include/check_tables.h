// The stored error-check tables of a kernel set, as bytes: check records and context
// records (layouts in flatapi/error_checks.h), each a header followed by its message
// items, one record after the other. Reading never goes past the bytes in use: a record
// that does not fit ends its area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qivo.h"

namespace qivo::checktables {

template <class T>
T read(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void write(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// The layout of one kind of record: header size and position of the item count.
struct RecordLayout {
    std::size_t headerSize;
    std::size_t countAt;
};
inline constexpr RecordLayout kCheckRecord{checkrecord::kHeaderSize, checkrecord::kCount};
inline constexpr RecordLayout kContextRecord{contextrecord::kHeaderSize, contextrecord::kCount};

// The record at `offset` of an area with `used` bytes, or null when it does not fit.
inline const uint8_t* recordAt(const uint8_t* area, uint64_t used, uint64_t offset, RecordLayout layout) {
    if (!area || offset > used || used - offset < layout.headerSize) return nullptr;
    const uint8_t* r = area + offset;
    if (used - offset - layout.headerSize < uint64_t(r[layout.countAt]) * kErrorItemSize) return nullptr;
    return r;
}

inline uint64_t recordSize(const uint8_t* r, RecordLayout layout) {
    return layout.headerSize + uint64_t(r[layout.countAt]) * kErrorItemSize;
}

inline const uint8_t* itemAt(const uint8_t* r, RecordLayout layout, uint64_t i) {
    return r + layout.headerSize + i * kErrorItemSize;
}

// Calls visit(record) for every record of an area, in order.
template <class Visit>
void forEachRecord(uint8_t* area, uint64_t used, RecordLayout layout, Visit&& visit) {
    for (uint64_t offset = 0;;) {
        const uint8_t* r = recordAt(area, used, offset, layout);
        if (!r) return;
        visit(area + offset);
        offset += recordSize(r, layout);
    }
}

// The zero-terminated text at `offset` of a string area, or null when it does not lie
// within the area.
inline const char* textAt(const uint8_t* strings, uint64_t size, uint64_t offset) {
    if (!strings || offset >= size || !std::memchr(strings + offset, 0, size - offset)) return nullptr;
    return reinterpret_cast<const char*>(strings + offset);
}

}  // namespace qivo::checktables
