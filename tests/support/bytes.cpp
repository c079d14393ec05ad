/*
 * Converts between hex text and byte strings and joins byte strings; hex reads two digits per byte
 * and skips blanks, and toHex writes upper-case pairs separated by single spaces.
 */
#include "support/bytes.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace qivo::test {

Bytes hex(const std::string& text) {
    Bytes out;
    // This is the pending high nibble, or -1 when there is none: for "C5", 'C' sets hi to 12 and
    // '5' pushes 0xC5.
    int hi = -1;
    for (char ch : text) {
        if (std::isspace(static_cast<unsigned char>(ch))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(ch))) throw std::invalid_argument("hex: bad digit in " + text);
        const int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::toupper(ch) - 'A' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("hex: odd digit count in " + text);
    return out;
}

std::string toHex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Only the later bytes get a leading space.
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace qivo::test
