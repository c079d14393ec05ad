// Source locations at which active values became plain numbers during a recording,
// counted per location, and reported by the kernel object when the recording stops.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <tuple>

namespace qivo {

// The file text is the caller's (normally a string literal) and is not copied. Keys
// order by the file texts byte-wise, then by line, then by column.
struct SourceLocation {
    const char* file;
    uint64_t line;
    uint64_t column;

    friend bool operator<(const SourceLocation& a, const SourceLocation& b) {
        const int files = std::strcmp(a.file, b.file);
        if (files != 0) return files < 0;
        return std::tie(a.line, a.column) < std::tie(b.line, b.column);
    }
};

using PassiveLocations = std::map<SourceLocation, uint64_t>;

}  // namespace qivo
