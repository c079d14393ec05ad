/*
 * Turns the setting's text into an InstrumentationSetting: exact "0" or "1" switch it off or on,
 * blank text stays invalid, and other text is split at commas into up to three numeric fields that
 * replace the defaults from the left; any failed check returns with valid still false.
 */
#include "core/recording/instrumentation_setting.h"

#include <string_view>

namespace qivo {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// A field: empty (keeps `value`) or digits whose number fits in 64 bits.
bool parseField(std::string_view field, uint64_t& value) {
    field = trimBlanks(field);
    if (field.empty()) return true;
    uint64_t n = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = uint64_t(c - '0');
        // n * 10 + d fits only while n <= (2^64 - 1 - d) / 10, so "18446744073709551616" fails at
        // its last digit.
        if (n > (~uint64_t(0) - d) / 10) return false;
        n = n * 10 + d;
    }
    value = n;
    return true;
}

}  // namespace

InstrumentationSetting parseInstrumentationSetting(const char* text) {
    InstrumentationSetting s;
    const std::string_view t(text);
    if (t == "0" || t == "1") {
        s.valid = true;
        s.on = t == "1";
        return s;
    }
    // "0" and "1" were matched untrimmed, so " 1" reaches the fields and means start 1.
    if (trimBlanks(t).empty()) return s;

    std::string_view fields[4];
    std::size_t count = 0;
    for (std::string_view rest = t;;) {
        const std::size_t comma = rest.find(',');
        // A fifth field rejects the text.
        if (count == 4) return s;
        fields[count++] = rest.substr(0, comma);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // A fourth field may only be the nothing after a closing comma.
    if (count == 4 && !trimBlanks(fields[3]).empty()) return s;

    uint64_t* const targets[3] = {&s.start, &s.end, &s.step};
    for (std::size_t i = 0; i < count && i < 3; ++i)
        if (!parseField(fields[i], *targets[i])) return s;
    // "5,3" fails here; ",,2" keeps start 0 and the unlimited end with step 2.
    if (s.step == 0 || s.end < s.start) return s;
    s.valid = s.on = true;
    return s;
}

}  // namespace qivo
