#include "core/recording/string_cache.h"

#include <cstring>
#include <new>

namespace qivo::qivocore {

namespace {
// Length and the first 16 bytes: cheap for long texts, which differ early in practice;
// texts that share both are still told apart by their bytes.
uint64_t textHash(const char* text, uint64_t length) {
    uint64_t h = length;
    for (uint64_t i = 0; i < length && i < 16; ++i) h = h * 31 + uint8_t(text[i]);
    return h;
}
}  // namespace

uint64_t StringCache::addString(const char* text) {
    if (!text) return 0;
    const uint64_t length = std::strlen(text);
    const uint64_t h = textHash(text, length);
    ++lookups;
    auto found = index_.find(h);
    if (found != index_.end()) {
        for (uint32_t e : found->second) {
            const Entry& entry = entries_[e];
            if (entry.length == length && std::memcmp(buffer_.data() + entry.offset, text, length) == 0) {
                ++hits;
                return entry.offset;
            }
        }
        ++hashMatchesWithoutText;
    }
    // A text is stored whole or not at all: the recording fails instead.
    if (!buffer_.makeRoom(length + 1)) throw std::bad_alloc();
    ++textsAdded;
    bytesAdded += length + 1;
    const uint64_t offset = buffer_.size();
    for (uint64_t i = 0; i < length; ++i) buffer_.push_back((unsigned char)text[i]);
    buffer_.push_back(0);
    index_[h].push_back(uint32_t(entries_.size()));
    entries_.push_back({offset, uint32_t(length)});
    return offset;
}

void StringCache::clear() {
    buffer_.release();
    entries_.clear();
    index_.clear();
    lookups = bytesAdded = hits = textsAdded = hashMatchesWithoutText = 0;
}

}  // namespace qivo::qivocore
