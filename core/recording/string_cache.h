// The interned texts of a recording's error checks: one buffer of NUL-terminated texts,
// each distinct text stored once and named by the offset of its first byte.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/recording/lazy_vector.h"

namespace qivo::qivocore {

class StringCache {
public:
    struct Entry {
        uint64_t offset;
        uint32_t length;
    };

    StringCache() = default;
    StringCache(const StringCache&) = delete;
    StringCache& operator=(const StringCache&) = delete;

    // Offset of the text in the buffer, appending it when it is new; a null text is
    // offset 0 and changes nothing.
    uint64_t addString(const char* text);

    // Forgets every text: buffer unmapped, entries, index and counters emptied.
    void clear();

    LazyVector<unsigned char>& buffer() { return buffer_; }
    const LazyVector<unsigned char>& buffer() const { return buffer_; }
    const std::vector<Entry>& entries() const { return entries_; }

    // Statistics only.
    uint64_t lookups = 0;
    uint64_t bytesAdded = 0;
    uint64_t hits = 0;
    uint64_t textsAdded = 0;
    uint64_t hashMatchesWithoutText = 0;

private:
    LazyVector<unsigned char> buffer_;
    std::vector<Entry> entries_;
    std::unordered_map<uint64_t, std::vector<uint32_t>> index_;
};

}  // namespace qivo::qivocore
