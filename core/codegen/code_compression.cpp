#include "core/codegen/code_compression.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_set>


namespace qivo::compression {

namespace {

// Bytes a call costs, and what the cost model charges for every instruction that is not
// a copy.
constexpr uint64_t kCallBytes = 5;
// Rounds of the call choice that may drop hash matches found false before the block is
// kept as it is.
constexpr int kMaxChoiceRounds = 32;

// The throws are out of line, so that the checks around them stay small enough to inline.
[[noreturn, gnu::cold, gnu::noinline]] void throwBadTarget() {
    throw std::invalid_argument("QIVO:Instruction target outside the list");
}
[[noreturn, gnu::cold, gnu::noinline]] void throwBadKind() {
    throw std::invalid_argument("QIVO:Invalid instruction kind");
}

void checkTarget(const Inst& inst, std::size_t count) {
    if (inst.target < 0 || std::size_t(inst.target) >= count) throwBadTarget();
}

// GetInstSize, inlined into the loops over whole lists.
[[gnu::always_inline]] inline uint64_t instSize(const std::vector<Line>& lines, const Inst& inst) {
    switch (inst.kind) {
        case Inst::kCopy:
            checkTarget(inst, lines.size());
            return lines[std::size_t(inst.target)].bytes.size();
        case Inst::kJmp:
        case Inst::kCall:
            return kCallBytes;
        case Inst::kRet:
            return 1;
        default:
            throwBadKind();
    }
}

// Copies count bytes, kSize <= count <= 2 * kSize, as two moves of kSize that may overlap.
template <std::size_t kSize>
void putEnds(uint8_t* out, const uint8_t* from, std::size_t count) {
    std::memcpy(out, from, kSize);
    std::memcpy(out + count - kSize, from + count - kSize, kSize);
}

// Copies count bytes and returns the place after them. Most lines are a few bytes long:
// those take fixed-size moves instead of a call of memcpy.
uint8_t* putBytes(uint8_t* out, const uint8_t* from, std::size_t count) {
    if (count > 16) std::memcpy(out, from, count);
    else if (count >= 8) putEnds<8>(out, from, count);
    else if (count >= 4) putEnds<4>(out, from, count);
    else if (count >= 2) putEnds<2>(out, from, count);
    else if (count == 1) *out = *from;
    return out + count;
}

// Writes v little-endian at out and returns the place after it.
uint8_t* putLe32(uint8_t* out, uint32_t v) {
    for (int k = 0; k < 4; ++k) *out++ = uint8_t(v >> (8 * k));
    return out;
}

// The first count of at most eight bytes from p, when the code has fewer than eight
// bytes left from there.
[[gnu::noinline]] uint64_t loadNearEnd(const uint8_t* p, std::size_t count) {
    uint64_t word = 0;
    for (std::size_t k = 0; k < std::min<std::size_t>(count, 8); ++k) word |= uint64_t(p[k]) << (8 * k);
    return word;
}

// Up to eight bytes from p, of which only the first count are the line's, as a
// little-endian word padded with zeros. One load where the code has eight bytes left,
// because a copy of variable length is a library call.
inline uint64_t loadPadded(const uint8_t* p, std::size_t count, const uint8_t* codeEnd) {
    if (codeEnd - p < 8) return loadNearEnd(p, count);
    uint64_t word;
    std::memcpy(&word, p, 8);
    return count >= 8 ? word : word & ((uint64_t(1) << (8 * count)) - 1);
}

constexpr uint64_t kHashMul = 0x9E3779B97F4A7C15ull;

// The hash state h taken on over the bytes of a line after its first eight.
[[gnu::noinline]] uint64_t hashTail(uint64_t h, std::size_t size, const uint8_t* data, const uint8_t* codeEnd) {
    for (std::size_t k = 8; k < size; k += 8) h = (h * kHashMul) ^ loadPadded(data + k, size - k, codeEnd);
    return h;
}

// Hash of a line's bytes, from its length and first eight bytes (already loaded) and
// then eight at a time: most lines are at most eight bytes long.
inline uint64_t lineHash64(std::size_t size, uint64_t head, const uint8_t* data, const uint8_t* codeEnd) {
    uint64_t h = (size * kHashMul) ^ head;
    if (size > 8) h = hashTail(h, size, data, codeEnd);
    return h * kHashMul;
}
inline uint32_t lineHash(std::size_t size, uint64_t head, const uint8_t* data, const uint8_t* codeEnd) {
    return uint32_t(lineHash64(size, head, data, codeEnd) >> 32);
}

// A distinct line as the table and the sort see it: its length (lengths of 2^32 bytes
// and more all read 2^32 - 1) and its first eight bytes, big-endian and zero-padded, so
// that lines of at most eight bytes compare as two integers.
struct LineKey {
    uint64_t head;
    uint32_t size;
    uint32_t place;  // number of the distinct line in the order first seen
};

// Where a distinct line's bytes are, for the lines longer than eight bytes.
struct LineBytes {
    const uint8_t* data;
    std::size_t size;
};

// The distinct lines seen so far: open addressing with linear probing over slots that
// hold the keys, so that a lookup of a line of at most eight bytes touches one cache
// line and nothing else. Sized for half the block's lines to be distinct, more than
// recorded blocks have, so that it seldom doubles (at half load).
class DistinctLines {
public:
    DistinctLines(const uint8_t* codeEnd, std::size_t lineCount)
        : codeEnd_(codeEnd),
          slots_(std::max<std::size_t>(1024, std::bit_ceil(lineCount / 2)), Slot{0, 0, 0}),
          mask_(slots_.size() - 1) {}

    // The place of the line, which is entered with the next place when it is new.
    uint32_t placeOf(uint64_t head, std::span<const uint8_t> b) {
        const uint32_t size = uint32_t(std::min<std::size_t>(b.size(), UINT32_MAX));
        std::size_t slot = lineHash(b.size(), head, b.data(), codeEnd_) & mask_;
        for (;; slot = (slot + 1) & mask_) {
            const Slot& s = slots_[slot];
            if (s.place == 0) break;
            if (s.size == size && s.head == head) {
                if (b.size() <= 8) return s.place - 1;
                const LineBytes& other = bytes_[s.place - 1];
                if (other.size == b.size() && std::memcmp(other.data + 8, b.data() + 8, b.size() - 8) == 0)
                    return s.place - 1;
            }
        }
        const uint32_t place = uint32_t(keys_.size());
        slots_[slot] = Slot{head, size, place + 1};
        keys_.push_back(LineKey{head, size, place});
        bytes_.push_back(LineBytes{b.data(), b.size()});
        if (2 * keys_.size() > slots_.size()) grow();
        return place;
    }

    // In the order first seen, until the caller sorts them.
    std::vector<LineKey>& keys() { return keys_; }
    const std::vector<LineBytes>& bytes() const { return bytes_; }

private:
    // A key whose place counts from 1, so that 0 marks an empty slot.
    using Slot = LineKey;
    // Moves the keys in slot order: each lands at its old slot or that plus the old
    // size, so the new table is written almost in order.
    void grow() {
        std::vector<Slot> old(2 * slots_.size(), Slot{0, 0, 0});
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.place == 0) continue;
            const LineBytes& b = bytes_[s.place - 1];
            std::size_t at = lineHash(b.size, s.head, b.data, codeEnd_) & mask_;
            while (slots_[at].place != 0) at = (at + 1) & mask_;
            slots_[at] = s;
        }
    }

    const uint8_t* codeEnd_;
    std::vector<Slot> slots_;
    std::size_t mask_;
    std::vector<LineKey> keys_;
    std::vector<LineBytes> bytes_;
};

// Sorts count keys of lines of the same length, at most eight bytes, by their heads:
// a radix sort by bytes from the last significant one, which skips every byte that all
// the keys share (encodings repeat most of their bytes); buffer has room for count.
void radixSortHeads(LineKey* keys, LineKey* buffer, std::size_t count, uint32_t size) {
    std::array<std::array<std::size_t, 256>, 8> counts{};
    for (std::size_t k = 0; k < count; ++k)
        for (uint32_t b = 0; b < size; ++b) ++counts[b][(keys[k].head >> (56 - 8 * b)) & 255];
    LineKey* from = keys;
    LineKey* to = buffer;
    for (uint32_t b = size; b-- > 0;) {
        const unsigned shift = 56 - 8 * b;
        std::array<std::size_t, 256>& at = counts[b];
        if (at[(from[0].head >> shift) & 255] == count) continue;
        std::size_t sum = 0;
        for (std::size_t& c : at) sum += std::exchange(c, sum);
        for (std::size_t k = 0; k < count; ++k) to[at[(from[k].head >> shift) & 255]++] = from[k];
        std::swap(from, to);
    }
    if (from != keys) std::copy(from, from + count, keys);
}

// Sorts the distinct lines into operator< order: a counting sort by length, the
// lengths of at most eight bytes (nearly all lines) by their heads alone, and the
// longer lines by comparing them.
void sortKeys(std::vector<LineKey>& keys, const std::vector<LineBytes>& bytes, const uint8_t* codeEnd) {
    constexpr uint32_t kLong = 9;  // the class of every longer line
    std::array<std::size_t, kLong + 2> first{};
    for (const LineKey& key : keys) ++first[std::min(key.size, kLong) + 1];
    for (std::size_t c = 1; c < first.size(); ++c) first[c] += first[c - 1];
    std::vector<LineKey> sorted(keys.size());
    std::array<std::size_t, kLong + 2> at = first;
    for (const LineKey& key : keys) sorted[at[std::min(key.size, kLong)]++] = key;
    for (uint32_t size = 1; size < kLong; ++size)
        if (first[size + 1] > first[size])
            radixSortHeads(sorted.data() + first[size], keys.data() + first[size], first[size + 1] - first[size], size);
    // The longer lines, with their next eight bytes as an integer too: many share their
    // first eight (long operations start alike).
    struct LongKey {
        LineKey key;
        uint64_t next;  // bytes 8 to 15, big-endian and zero-padded
    };
    std::vector<LongKey> longKeys;
    longKeys.reserve(keys.size() - first[kLong]);
    for (std::size_t k = first[kLong]; k < keys.size(); ++k) {
        const LineBytes& b = bytes[sorted[k].place];
        longKeys.push_back(LongKey{sorted[k], __builtin_bswap64(loadPadded(b.data + 8, b.size - 8, codeEnd))});
    }
    // The bytes are looked up only where the keys cannot tell.
    std::sort(longKeys.begin(), longKeys.end(), [&](const LongKey& a, const LongKey& b) {
        if (a.key.size != b.key.size) return a.key.size < b.key.size;
        if (a.key.size == UINT32_MAX && bytes[a.key.place].size != bytes[b.key.place].size)
            return bytes[a.key.place].size < bytes[b.key.place].size;
        if (a.key.head != b.key.head) return a.key.head < b.key.head;
        if (a.next != b.next) return a.next < b.next;
        const LineBytes& x = bytes[a.key.place];
        const LineBytes& y = bytes[b.key.place];
        return x.size > 16 && std::memcmp(x.data + 16, y.data + 16, x.size - 16) < 0;
    });
    for (std::size_t k = 0; k < longKeys.size(); ++k) sorted[first[kLong] + k] = longKeys[k].key;
    keys.swap(sorted);
}

}  // namespace

bool operator<(const Line& a, const Line& b) {
    if (a.bytes.size() != b.bytes.size()) return a.bytes.size() < b.bytes.size();
    return !a.bytes.empty() && std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) < 0;
}

namespace {

// Refuses operation offsets that do not cut the block into lines, as AsmBinaryFile
// describes them.
void checkOffsets(const std::vector<uint8_t>& block, const std::vector<uint32_t>& opOffsets) {
    const std::size_t n = opOffsets.size();
    if (n == 0 ? !block.empty() : opOffsets[0] != 0)
        throw std::invalid_argument("QIVO:Operation offsets must start at 0 and cover the code");
    for (std::size_t i = 1; i < n; ++i)
        if (opOffsets[i] < opOffsets[i - 1]) throw std::length_error("QIVO:Operation offsets must ascend");
    if (n && opOffsets.back() > block.size()) throw std::invalid_argument("QIVO:Operation offset beyond the code");
}

}  // namespace

AsmBinaryFile::AsmBinaryFile(const std::vector<uint8_t>& block, const std::vector<uint32_t>& opOffsets) {
    const std::size_t n = opOffsets.size();
    checkOffsets(block, opOffsets);

    code = block;
    totalSize = code.size();
    const uint8_t* const codeEnd = code.data() + code.size();

    // Ids in operator< order: equal lines found by hashing, then only the distinct ones
    // sorted. The arrays of the block are filled by appending, never cleared first.
    cumSizes.reserve(n);
    std::vector<uint32_t> distinctOf;  // per line, its place among the distinct lines
    distinctOf.reserve(n);
    DistinctLines seen(codeEnd, n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t end = i + 1 < n ? opOffsets[i + 1] : code.size();
        cumSizes.push_back(end);  // the first line starts at 0
        const std::span<const uint8_t> b(code.data() + opOffsets[i], end - opOffsets[i]);
        distinctOf.push_back(seen.placeOf(__builtin_bswap64(loadPadded(b.data(), b.size(), codeEnd)), b));
    }
    std::vector<LineKey>& keys = seen.keys();
    sortKeys(keys, seen.bytes(), codeEnd);
    std::vector<uint32_t> idOf(keys.size());  // by place
    for (std::size_t k = 0; k < keys.size(); ++k) idOf[keys[k].place] = uint32_t(k);
    lines.reserve(n);
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const uint64_t id = idOf[distinctOf[i]];
        const std::size_t start = opOffsets[i];
        lines.push_back(Line{std::span<const uint8_t>(code.data() + start, cumSizes[i] - start), id});
        ids.push_back(id);
    }
    distinctCount = keys.size();
}

ProcTreeResult::ProcTreeResult(const std::vector<Line>& lines) {
    insts.resize(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) insts[i] = Inst{Inst::kCopy, int32_t(i), -1};
}

namespace {

// Bucket of every symbol in a suffix array, from the symbols' counts: its first place,
// or one past its last.
void bucketBounds(const std::vector<int>& counts, std::vector<int>& bucket, bool ends) {
    int sum = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        sum += counts[k];
        bucket[k] = ends ? sum : sum - counts[k];
    }
}

// Suffix array by induced sorting, in linear time: the sorted LMS suffixes (an S-type
// suffix after an L-type one) place every L-type suffix in a left-to-right sweep, and
// those every S-type suffix in a right-to-left sweep. The LMS suffixes are sorted by
// naming their substrings and, while names repeat, sorting the string of names the same
// way. s[n-1] is the unique smallest symbol; sa has room for n entries.
void inducedSort(const int* s, int* sa, int n, int alphabetSize) {
    // Types one place on (1 for S), after an S that makes position 0 no LMS position,
    // so that neither computing nor testing them branches on the symbols.
    std::vector<uint8_t> typeBefore(std::size_t(n) + 1);
    typeBefore[0] = 1;
    typeBefore[std::size_t(n)] = 1;
    for (int i = n - 2; i >= 0; --i)
        typeBefore[std::size_t(i + 1)] = uint8_t((s[i] < s[i + 1]) | ((s[i] == s[i + 1]) & typeBefore[std::size_t(i + 2)]));
    const uint8_t* const sType = typeBefore.data() + 1;
    auto lms = [&](int i) { return sType[i] > sType[i - 1]; };
    std::vector<int> counts(static_cast<std::size_t>(alphabetSize), 0), bucket(counts.size());
    for (int i = 0; i < n; ++i) ++counts[std::size_t(s[i])];
    // s, sa, n and the types captured by value, so that the sweeps keep them in registers
    // across their stores to sa.
    auto induce = [=, &counts, &bucket] {
        bucketBounds(counts, bucket, false);
        for (int i = 0; i < n; ++i) {
            const int j = sa[i] - 1;
            if (sa[i] > 0 && !sType[j]) sa[bucket[std::size_t(s[j])]++] = j;
        }
        bucketBounds(counts, bucket, true);
        for (int i = n - 1; i >= 0; --i) {
            const int j = sa[i] - 1;
            if (sa[i] > 0 && sType[j]) sa[--bucket[std::size_t(s[j])]] = j;
        }
    };

    // The LMS positions in text order, gathered without branching on their types (they
    // are at least two apart, and 0 is none).
    std::vector<int> lmsPositions(std::size_t(n / 2 + 1));
    int n1 = 0;
    for (int i = 1; i < n; ++i) {
        lmsPositions[std::size_t(n1)] = i;
        n1 += lms(i);
    }

    // LMS substrings sorted: the LMS positions at their buckets' ends, then induced.
    bucketBounds(counts, bucket, true);
    std::fill(sa, sa + n, -1);
    for (int k = 0; k < n1; ++k) {
        const int i = lmsPositions[std::size_t(k)];
        sa[--bucket[std::size_t(s[i])]] = i;
    }
    induce();

    // Names of the LMS substrings in sorted order, equal substrings one name; stored at
    // n1 + position / 2 (LMS positions are at least two apart), then packed to the end.
    // Two LMS substrings are equal when their lengths (to the next LMS position
    // inclusive, kept in the same places first) and their symbols are.
    for (int i = 0, k = 0; i < n; ++i) {
        const int at = sa[i];
        sa[k] = at;
        k += at >= 0 && lms(at);
    }
    std::fill(sa + n1, sa + n, -1);
    for (int k = 0; k < n1; ++k) {
        const int at = lmsPositions[std::size_t(k)];
        const int next = k + 1 < n1 ? lmsPositions[std::size_t(k + 1)] : at;
        sa[n1 + at / 2] = next - at + 1;
    }
    int names = 0, previous = -1, previousLength = 0;
    for (int i = 0; i < n1; ++i) {
        const int at = sa[i];
        const int length = sa[n1 + at / 2];
        if (length != previousLength || !std::equal(s + at, s + at + length, s + previous)) {
            ++names;
            previous = at;
            previousLength = length;
        }
        sa[n1 + at / 2] = names - 1;
    }
    for (int i = n - 1, j = n - 1; i >= n1; --i)
        if (sa[i] >= 0) sa[j--] = sa[i];

    // The LMS suffixes in order: from the names directly when they differ, else by
    // sorting the string of names.
    int* reduced = sa + n - n1;
    if (names < n1) {
        inducedSort(reduced, sa, n1, names);
    } else {
        for (int i = 0; i < n1; ++i) sa[reduced[i]] = i;
    }
    for (int i = 0; i < n1; ++i) sa[i] = lmsPositions[std::size_t(sa[i])];

    // Every suffix induced from the sorted LMS suffixes at their buckets' ends.
    std::fill(sa + n1, sa + n, -1);
    bucketBounds(counts, bucket, true);
    for (int i = n1 - 1; i >= 0; --i) {
        const int j = sa[i];
        sa[i] = -1;
        sa[--bucket[std::size_t(s[j])]] = j;
    }
    induce();
}

}  // namespace

std::vector<int> BuildSuffixArray(const std::vector<int>& s, int alphabetSize) {
    const int n = int(s.size());
    std::vector<int> sa(static_cast<std::size_t>(n));
    if (n == 1) sa[0] = 0;
    if (n > 1) inducedSort(s.data(), sa.data(), n, alphabetSize);
    return sa;
}

namespace {

// plcp[p]: common prefix length of the suffix at p and the one before it in sorted
// order (0 for the smallest), by walking the suffixes in text order: each is at most
// one shorter than the one before, and the array is read and written in order.
std::vector<int> permutedLcp(const std::vector<int>& s, const std::vector<int>& sa) {
    const int n = int(s.size());
    std::vector<int> plcp(static_cast<std::size_t>(n));
    if (n == 0) return plcp;
    // The suffix before each one in sorted order, kept in plcp until overwritten.
    plcp[std::size_t(sa[0])] = -1;
    for (int i = 1; i < n; ++i) plcp[std::size_t(sa[std::size_t(i)])] = sa[std::size_t(i - 1)];
    int k = 0;
    for (int i = 0; i < n; ++i) {
        const int j = plcp[std::size_t(i)];
        if (j < 0) {
            k = 0;
        } else {
            while (i + k < n && j + k < n && s[std::size_t(i + k)] == s[std::size_t(j + k)]) ++k;
        }
        plcp[std::size_t(i)] = k;
        if (k) --k;
    }
    return plcp;
}

}  // namespace

std::vector<int> GetLcp(const std::vector<int>& s, const std::vector<int>& sa) {
    const std::size_t n = s.size();
    const std::vector<int> plcp = permutedLcp(s, sa);
    std::vector<int> lcp(n, 0);
    for (std::size_t i = 0; i + 1 < n; ++i) lcp[i] = plcp[std::size_t(sa[i + 1])];
    return lcp;
}

// Flattened: with the suffix array, the common prefixes and the node appends inlined
// into it, the whole build is measurably faster.
[[gnu::flatten]] std::vector<SuffixTreeNode> BuildSuffixTree(const std::vector<int>& s, int alphabetSize) {
    const int n = int(s.size());
    std::vector<SuffixTreeNode> tree;
    tree.reserve(std::size_t(2 * std::max(n, 1)));
    tree.push_back(SuffixTreeNode{});
    if (n < 2) return tree;
    const std::vector<int> sa = BuildSuffixArray(s, alphabetSize);
    const std::vector<int> plcp = permutedLcp(s, sa);

    // Suffixes in sorted order (the sentinel alone, sa[0], is left out): each new leaf
    // hangs off the path to the previous one at the depth of their common prefix. Only
    // that path, the tree's rightmost one, ever changes, so it is kept on a stack with
    // every node's path-label length and previous sibling; each of its nodes is its
    // parent's last child, and appending keeps children in ascending order.
    struct PathNode {
        int32_t node;
        int depth;
        int32_t previous;  // -1 for a first child
    };
    std::vector<PathNode> path{{0, 0, -1}};
    // Appends a node as the last child of its parent, after previous, and puts it on the
    // path.
    auto append = [&](const SuffixTreeNode& node, int depth, int32_t previous) {
        const int32_t v = int32_t(tree.size());
        tree.push_back(node);
        if (previous < 0) tree[std::size_t(node.parent)].firstChild = v;
        else tree[std::size_t(previous)].nextSibling = v;
        path.push_back(PathNode{v, depth, previous});
    };
    append(SuffixTreeNode{sa[1], n - 1, 0, 0, -1, -1}, n - sa[1], -1);
    for (int i = 2; i < n; ++i) {
        const int suffix = sa[std::size_t(i)];
        const int l = plcp[std::size_t(suffix)];
        while (path[path.size() - 2].depth > l) path.pop_back();
        const PathNode c = path.back();
        path.pop_back();
        const PathNode u = path.back();
        if (u.depth < l) {
            // The common prefix ends inside the edge into c: split it, the upper part
            // taking c's place as u's last child and c as its only child.
            SuffixTreeNode& below = tree[std::size_t(c.node)];
            const int32_t splitEnd = below.start + (l - u.depth) - 1;
            const SuffixTreeNode upper{below.start, splitEnd, u.node, 0, c.node, -1};
            below.start = splitEnd + 1;
            below.parent = int32_t(tree.size());
            append(upper, l, c.previous);
        }
        append(SuffixTreeNode{suffix + l, n - 1, path.back().node, 0, -1, -1}, n - suffix, c.node);
    }
    return tree;
}

// A walk with a stack of its own, which costs less than a call per node; leaves, most of
// the children, take no frame at all.
void DfsOnSuffixTree(const AsmBinaryFile& file, int32_t node, uint64_t depthLines, std::vector<SuffixTreeNode>& tree,
                     std::vector<Info>& infos, uint64_t depthBytes, int level) {
    struct Frame {
        int32_t node;
        int32_t child;  // the next child to visit, -1 when none is left
        int level;
        uint64_t depthLines, depthBytes, edgeBytes;
    };
    std::vector<Frame> stack;
    // Visits a node by a frame: the first node, and every child that is no leaf.
    auto enter = [&](int32_t v, uint64_t lines, uint64_t bytes, int at) {
        SuffixTreeNode& t = tree[std::size_t(v)];
        const bool leaf = t.firstChild < 0;
        t.leafCount = leaf ? 1 : 0;
        const uint64_t edgeBytes = !leaf && v != 0 ? file.bytes(std::size_t(t.start), std::size_t(t.end)) : 0;
        // Below the level limit nothing is visited: those subtrees add no leaves.
        stack.push_back(Frame{v, at < kMaxTreeLevel ? t.firstChild : -1, at,
                              lines + uint64_t(int64_t(t.end) - t.start + 1), bytes + edgeBytes, edgeBytes});
    };
    enter(node, depthLines, depthBytes, level);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.child >= 0) {
            const int32_t child = f.child;
            f.child = tree[std::size_t(child)].nextSibling;
            SuffixTreeNode& c = tree[std::size_t(child)];
            if (c.firstChild < 0) {
                c.leafCount = 1;
                ++tree[std::size_t(f.node)].leafCount;
            } else {
                enter(child, f.depthLines, f.depthBytes, f.level + 1);
            }
            continue;
        }
        const Frame done = f;
        stack.pop_back();
        const SuffixTreeNode& t = tree[std::size_t(done.node)];
        if (t.firstChild >= 0 && done.node != 0 && uint64_t(t.leafCount) >= kMinOccurrences)
            infos.push_back(Info{done.depthLines, uint64_t(done.node), uint64_t(t.leafCount), done.depthBytes, done.edgeBytes});
        if (!stack.empty()) tree[std::size_t(stack.back().node)].leafCount += t.leafCount;
    }
}

uint64_t GetInfoFunction(const Info& info) { return (info.occurrences - 1) * info.edgeBytes; }

bool OppsComp(const Info& a, const Info& b) {
    const uint64_t fa = GetInfoFunction(a), fb = GetInfoFunction(b);
    if (fa != fb) return fa > fb;
    return a.depthLines < b.depthLines;
}

std::vector<Inst> RecoverProcTree(const AsmBinaryFile& file, const std::vector<Node>& procTree,
                                  const std::vector<uint64_t>& calls) {
    const std::size_t count = procTree.size();
    // Any line with a node's id has its bytes; the last one is as good as any.
    std::vector<int32_t> lastPos(file.distinctCount, -1);
    for (std::size_t i = 0; i < file.ids.size(); ++i) lastPos[file.ids[i]] = int32_t(i);

    // A node is needed when it or a node below it is called.
    std::vector<uint64_t> needed(calls);
    needed.resize(count, 0);
    for (std::size_t v = count; v-- > 1;) needed[std::size_t(procTree[v].parent)] += needed[v];

    std::vector<Inst> out;
    std::vector<char> emitted(count, 0);
    for (std::size_t v = count; v-- > 1;) {
        if (!needed[v] || emitted[v]) continue;
        std::size_t u = v;
        while (u != 0 && !emitted[u]) {
            out.push_back(Inst{Inst::kCopy, lastPos[procTree[u].lineId], int32_t(u)});
            emitted[u] = 1;
            u = std::size_t(procTree[u].parent);
        }
        // An ancestor emitted already lies in another procedure: continue in its code.
        if (u == 0) out.push_back(Inst{Inst::kRet, 0, -1});
        else out.push_back(Inst{Inst::kJmp, int32_t(u), -1});
    }
    std::vector<int32_t> at(count, -1);
    for (std::size_t k = 0; k < out.size(); ++k)
        if (out[k].kind == Inst::kCopy) at[std::size_t(out[k].procNode)] = int32_t(k);
    for (Inst& inst : out)
        if (inst.kind == Inst::kJmp) inst.target = at[std::size_t(inst.target)];
    return out;
}

namespace {

// A procedure-tree node as the call choice reads it.
struct Candidate {
    uint64_t hash;
    uint32_t depth;
    int32_t node;
};

// The inverse of kHashBase modulo 2^64 (it is odd): each Newton step doubles the bits
// that are right, and an odd number is its own inverse to three bits.
constexpr uint64_t inverseHashBase() {
    uint64_t x = kHashBase;
    for (int k = 0; k < 5; ++k) x *= 2 - kHashBase * x;
    return x;
}
constexpr uint64_t kInverseHashBase = inverseHashBase();
static_assert(kHashBase * kInverseHashBase == 1);

// The candidates of every line id side by side, ids in ascending order: those of id k
// are all[first[k]] to all[first[k+1]-1].
struct CandidateTable {
    std::vector<uint32_t> first;
    std::vector<Candidate> all;

    // Filled with the nodes of every id in creation order, sorts them by depth, keeping
    // that order within a depth. A run at a given place and depth can match only the
    // candidates of one hash, so the choice computes that hash once per depth and
    // compares it with each candidate's.
    void orderByDepth() {
        for (std::size_t id = 0; id + 1 < first.size(); ++id)
            if (first[id + 1] - first[id] > 1)
                std::stable_sort(all.begin() + first[id], all.begin() + first[id + 1],
                                 [](const Candidate& a, const Candidate& b) { return a.depth < b.depth; });
    }
};

// DPOnProcedureTree on a candidate table; nothing when the list fails its check. For
// compressCode, which passes its inlining threshold, also nothing when the list does not
// pay, before or after InlineByThreshold: that is known before the block is written.
std::optional<std::pair<uint64_t, ProcTreeResult>> chooseCalls(const AsmBinaryFile& file,
                                                               const std::vector<Node>& procTree,
                                                               const CandidateTable& table,
                                                               const int* inlineThreshold) {
    const std::size_t n = file.ids.size();
    const std::vector<uint64_t>& ids = file.ids;

    const std::vector<Candidate>& all = table.all;
    const uint64_t* const cumSizes = file.cumSizes.data();
    // Window hashes: lines p .. p+D-1 match node v when D = depth(v) and
    // H[p+D] - H[p] = hash(v) * M^p, that is hash(v) = (H[p+D] - H[p]) * M^-p (all modulo
    // 2^64, where the odd M has an inverse). With H, the
    // best saving up to every line end is read and written at most maxDepth line ends
    // ahead of p, so both live in rings of line ends p to p+maxDepth rather than in
    // arrays over the block.
    std::size_t maxDepth = 0;
    for (const Candidate& c : all) maxDepth = std::max<std::size_t>(maxDepth, c.depth);
    maxDepth = std::min(maxDepth, n);
    const std::size_t mask = std::bit_ceil(maxDepth + 2) - 1;
    std::vector<uint64_t> H(mask + 1);
    std::vector<int64_t> best(mask + 1);
    // How the best way gets to every line end: kCopy (the line before is copied) or the
    // candidate whose call ends there.
    constexpr int32_t kCopy = -1;
    std::vector<int32_t> back;
    // The line ends of the chosen calls, last first. Room for one per line is reserved,
    // but only what the calls use is ever touched.
    std::vector<uint32_t> callEnds;
    callEnds.reserve(n);
    // A hash match is not proof: matches that turned out false are remembered by
    // position and node and left out of the next round.
    std::unordered_set<uint64_t> falseMatches;
    auto key = [](std::size_t p, int32_t v) { return (uint64_t(p) << 32) ^ uint64_t(int64_t(v)); };
    // What confirming a call reads of the tree, side by side.
    struct Link {
        uint64_t lineId;
        int64_t parent;
    };
    std::vector<Link> links(procTree.size());
    for (std::size_t v = 0; v < procTree.size(); ++v) links[v] = Link{procTree[v].lineId, procTree[v].parent};
    std::vector<uint64_t> calls(procTree.size(), 0);
    std::size_t callCount = 0, covered = 0;
    uint64_t coveredBytes = 0;

    for (int round = 0;; ++round) {
        if (round == kMaxChoiceRounds) return std::nullopt;
        back.assign(n + 1, kCopy);
        std::fill(best.begin(), best.end(), 0);
        H[0] = 0;
        std::size_t hashed = 0;    // H is known up to line end hashed
        uint64_t hashedPower = 1;  // M^hashed
        auto hashTo = [&](std::size_t end) {
            for (; hashed < end; ++hashed, hashedPower *= kHashBase)
                H[(hashed + 1) & mask] = H[hashed & mask] + hashedPower * ids[hashed];
        };
        hashTo(maxDepth);
        const bool anyFalseMatch = !falseMatches.empty();
        uint64_t inversePower = 1;  // M^-p
        for (std::size_t p = 0; p < n; ++p, inversePower *= kInverseHashBase) {
            if (p > 0) {
                // Line end p+maxDepth enters the rings in the place of one long passed.
                best[(p + maxDepth) & mask] = 0;
                hashTo(std::min(p + maxDepth, n));
            }
            const int64_t here = best[p & mask];
            const uint64_t hashHere = H[p & mask];
            // Ties keep the earlier choice: a call ending at p+1 survives an equal copy.
            if (here > best[(p + 1) & mask]) {
                best[(p + 1) & mask] = here;
                back[p + 1] = kCopy;
            }
            // A call of lines p to p+d-1 gets to line end p+d with this plus cumSizes[p+d-1].
            const int64_t callFrom = here - int64_t(p ? cumSizes[p - 1] : 0) - int64_t(kCallBytes);
            std::size_t d = 0;
            uint64_t hash = 0;  // the one hash a match of depth d has: the window's, over M^p
            for (uint32_t c = table.first[ids[p]], end = table.first[ids[p] + 1]; c < end; ++c) {
                if (all[c].depth != d) {
                    d = all[c].depth;
                    if (p + d > n) break;  // so are the deeper ones
                    hash = (H[(p + d) & mask] - hashHere) * inversePower;
                }
                if (all[c].hash != hash) continue;
                if (anyFalseMatch && falseMatches.count(key(p, all[c].node))) continue;
                const int64_t s = callFrom + int64_t(cumSizes[p + d - 1]);
                if (s > best[(p + d) & mask]) {
                    best[(p + d) & mask] = s;
                    back[p + d] = int32_t(c);
                }
            }
        }
        // The chosen calls, from the end; each is confirmed against the lines themselves
        // (at most n steps in all).
        std::fill(calls.begin(), calls.end(), 0);
        callEnds.clear();
        callCount = covered = 0;
        coveredBytes = 0;
        bool confirmed = true;
        for (std::size_t p = n; p > 0;) {
            if (back[p] == kCopy) {
                --p;
                continue;
            }
            const Candidate& c = all[std::size_t(back[p])];
            const std::size_t from = p - c.depth;
            std::size_t u = std::size_t(c.node);
            for (std::size_t q = from; u != 0; ++q, u = std::size_t(links[u].parent)) {
                if (ids[q] != links[u].lineId) {
                    falseMatches.insert(key(from, c.node));
                    confirmed = false;
                    break;
                }
            }
            ++calls[std::size_t(c.node)];
            ++callCount;
            covered += c.depth;
            coveredBytes += file.bytes(from, p - 1);
            callEnds.push_back(uint32_t(p));
            p = from;
        }
        if (confirmed) break;
    }

    ProcTreeResult result;
    result.insts = RecoverProcTree(file, procTree, calls);
    result.size = result.insts.size();
    std::vector<int32_t> entry(procTree.size(), -1);
    for (std::size_t k = 0; k < result.insts.size(); ++k)
        if (result.insts[k].procNode >= 0) entry[std::size_t(result.insts[k].procNode)] = int32_t(k);
    // The cost as GetRealSizeFromAns counts it, without a pass over the block: the lines
    // not called are copies, and every call costs kCallBytes.
    const uint64_t cost =
        GetRealSizeFromAns(result.insts, file.lines) + file.totalSize - coveredBytes + kCallBytes * callCount;
    bool inlining = false;  // whether compressCode will inline calls of this list
    if (inlineThreshold) {
        if (cost >= file.totalSize) return std::nullopt;
        // Inlining puts calls back but leaves the procedures and the jump over them, so
        // the result can outgrow the block, and mostly does. The bytes GetRes would write
        // then: the jump, the procedures, the lines not called, and per call 5 bytes or,
        // inlined, its lines. (Bytes too many for 32-bit displacements go on, for GetRes
        // to refuse.)
        const std::vector<uint64_t> callSize = CalcCallSizes(result, file.lines);
        const uint64_t limit = uint64_t(int64_t(*inlineThreshold));
        uint64_t bytes = kCallBytes + file.totalSize - coveredBytes;
        for (const Inst& inst : result.insts) bytes += instSize(file.lines, inst);
        for (const uint32_t end : callEnds) {
            const Candidate& c = all[std::size_t(back[end])];
            const bool inlined = callSize[std::size_t(entry[std::size_t(c.node)])] < limit;
            bytes += inlined ? file.bytes(end - c.depth, end - 1) : kCallBytes;
            inlining |= inlined;
        }
        if (bytes >= file.totalSize && bytes - kCallBytes <= uint64_t(std::numeric_limits<int32_t>::max()))
            return std::nullopt;
    }

    // The block itself, a call in the place of its lines, written at its final size.
    const std::size_t procedures = result.insts.size();
    result.insts.resize(procedures + n - covered + callCount);
    Inst* out = result.insts.data() + procedures;
    std::size_t line = 0;  // the next line to copy
    auto copyUpTo = [&](std::size_t end) {
        for (; line < end; ++line) *out++ = Inst{Inst::kCopy, int32_t(line), -1};
    };
    for (auto end = callEnds.rbegin(); end != callEnds.rend(); ++end) {
        const Candidate& c = all[std::size_t(back[*end])];
        copyUpTo(*end - c.depth);
        *out++ = Inst{Inst::kCall, entry[std::size_t(c.node)], -1};
        line = *end;
    }
    copyUpTo(n);

    // The list that becomes the kernel is checked once: here, unless compressCode will
    // inline calls and check the list it makes. Procedures here call nothing, so inlining
    // runs the same copies and one check tells what the other would.
    if (!inlining && !CheckSum(result.insts, file.lines, result.size)) return std::nullopt;
    return std::pair{cost, std::move(result)};
}

}  // namespace

std::pair<uint64_t, ProcTreeResult> DPOnProcedureTree(const AsmBinaryFile& file, const std::vector<Node>& procTree,
                                                      const std::vector<std::vector<int64_t>>& idLists) {
    CandidateTable table;
    table.first.assign(idLists.size() + 1, 0);
    for (std::size_t id = 0; id < idLists.size(); ++id)
        table.first[id + 1] = table.first[id] + uint32_t(idLists[id].size());
    table.all.reserve(table.first.back());
    for (const std::vector<int64_t>& list : idLists)
        for (int64_t v : list) {
            const Node& node = procTree[std::size_t(v)];
            table.all.push_back(Candidate{node.hash, uint32_t(node.depth), int32_t(v)});
        }
    table.orderByDepth();
    auto chosen = chooseCalls(file, procTree, table, nullptr);
    if (!chosen) return {std::numeric_limits<uint64_t>::max(), ProcTreeResult(file.lines)};
    return std::move(*chosen);
}

namespace {

// The children of the procedure tree by parent and line id, for building the tree: open
// addressing with linear probing over (key, child) slots, doubled at half load, so that
// a node costs no allocation and a lookup mostly one cache line. Child 0 (the root, never
// anyone's child) marks an empty slot.
class ProcTreeChildren {
public:
    // The child of parent with the line id, else -1.
    int32_t find(int32_t parent, uint64_t id) const {
        const uint64_t key = keyOf(parent, id);
        for (std::size_t at = start(key);; at = (at + 1) & mask_) {
            const Slot& s = slots_[at];
            if (s.child == 0) return -1;
            if (s.key == key) return s.child;
        }
    }
    // Enters a child that find does not know yet.
    void insert(int32_t parent, uint64_t id, int32_t child) {
        const uint64_t key = keyOf(parent, id);
        std::size_t at = start(key);
        while (slots_[at].child != 0) at = (at + 1) & mask_;
        slots_[at] = Slot{key, child};
        if (2 * ++count_ > slots_.size()) grow();
    }

private:
    struct Slot {
        uint64_t key = 0;
        int32_t child = 0;
    };
    // Ids fit in 32 bits: the suffix array holds them as int.
    static uint64_t keyOf(int32_t parent, uint64_t id) { return (uint64_t(uint32_t(parent)) << 32) | id; }
    std::size_t start(uint64_t key) const { return std::size_t((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_; }
    void grow() {
        std::vector<Slot> old(2 * slots_.size());
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.child == 0) continue;
            std::size_t at = start(s.key);
            while (slots_[at].child != 0) at = (at + 1) & mask_;
            slots_[at] = s;
        }
    }

    std::vector<Slot> slots_ = std::vector<Slot>(1024);
    std::size_t mask_ = 1023;
    std::size_t count_ = 0;
};

// SuffixTreeCompression, with nothing where it keeps the block as it is; with an inlining
// threshold, as chooseCalls takes it.
std::optional<CompressionResult> searchCalls(const AsmBinaryFile& file, const int* inlineThreshold) {
    const std::size_t n = file.ids.size();
    if (n == 0) return std::nullopt;

    // Line ids shifted up by one, then a sentinel smaller than every line.
    std::vector<int> s(n + 1);
    for (std::size_t i = 0; i < n; ++i) s[i] = int(file.ids[i] + 1);
    s[n] = 0;
    std::vector<SuffixTreeNode> tree = BuildSuffixTree(s, int(file.distinctCount + 1));
    std::vector<Info> infos;
    DfsOnSuffixTree(file, 0, 0, tree, infos, 0, 0);
    if (infos.empty()) return std::nullopt;
    // Equal keys and depths keep their post-order, so the result never depends on the
    // sort's whims.
    std::stable_sort(infos.begin(), infos.end(), OppsComp);

    // Procedure tree: a trie over the candidates' runs read from their last line to
    // their first, so that runs sharing a tail share nodes. A candidate whose last
    // kPresenceLines lines (or all, when fewer) are in the tree already adds nothing;
    // otherwise the rest of its run hangs below the deepest node found.
    std::vector<Node> procTree(1);
    ProcTreeChildren children;
    for (const Info& info : infos) {
        if (info.node == 0) continue;
        int32_t at = 0;
        std::size_t found = 0;
        bool adding = false;
        for (std::size_t v = info.node; v != 0; v = std::size_t(tree[v].parent)) {
            for (int32_t p = tree[v].end; p >= tree[v].start; --p) {
                const uint64_t id = file.ids[std::size_t(p)];
                if (!adding) {
                    if (found == kPresenceLines) break;
                    const int32_t child = children.find(at, id);
                    if (child >= 0) {
                        at = child;
                        ++found;
                        continue;
                    }
                    // Below here every node is new: nothing more to find.
                    adding = true;
                }
                const int32_t fresh = int32_t(procTree.size());
                Node& node = procTree.emplace_back();
                const Node& parent = procTree[std::size_t(at)];
                node.lineId = id;
                node.parent = at;
                node.depth = parent.depth + 1;
                node.hash = parent.hash * kHashBase + id;
                children.insert(at, id, fresh);
                at = fresh;
            }
            if (!adding && found == kPresenceLines) break;
        }
    }

    // The candidates of every line id in creation order: counted, then placed.
    CandidateTable table;
    table.first.assign(file.distinctCount + 1, 0);
    for (std::size_t v = 1; v < procTree.size(); ++v) ++table.first[procTree[v].lineId + 1];
    for (std::size_t id = 0; id < file.distinctCount; ++id) table.first[id + 1] += table.first[id];
    table.all.resize(procTree.size() - 1);
    std::vector<uint32_t> next(table.first.begin(), table.first.end() - 1);
    for (std::size_t v = 1; v < procTree.size(); ++v) {
        const Node& node = procTree[v];
        table.all[next[node.lineId]++] = Candidate{node.hash, uint32_t(node.depth), int32_t(v)};
    }
    table.orderByDepth();

    auto chosen = chooseCalls(file, procTree, table, inlineThreshold);
    if (!chosen || chosen->first >= file.totalSize) return std::nullopt;
    return CompressionResult{chosen->first, std::move(chosen->second)};
}

}  // namespace

CompressionResult SuffixTreeCompression(const AsmBinaryFile& file) {
    if (std::optional<CompressionResult> c = searchCalls(file, nullptr)) return std::move(*c);
    return CompressionResult{file.totalSize, ProcTreeResult(file.lines)};
}

uint64_t GetInstSize(const std::vector<Line>& lines, const Inst& inst) { return instSize(lines, inst); }

uint64_t GetRealSizeFromAns(const std::vector<Inst>& insts, const std::vector<Line>& lines) {
    uint64_t total = 0;
    for (const Inst& inst : insts) total += inst.kind == Inst::kCopy ? instSize(lines, inst) : kCallBytes;
    return total;
}

std::vector<uint64_t> CalcCallSizes(const ProcTreeResult& result, const std::vector<Line>& lines) {
    const std::size_t size = std::size_t(result.size);
    if (size > result.insts.size()) throw std::invalid_argument("QIVO:Procedure section longer than the list");
    std::vector<uint64_t> callSize(size, 0);
    enum : uint8_t { kUnknown, kOnPath, kKnown };
    std::vector<uint8_t> state(size, kUnknown);
    std::vector<std::size_t> path;
    for (std::size_t k = 0; k < size; ++k) {
        // Follow the procedure from k to an instruction whose size is known (a ret ends
        // it), then sum backwards.
        path.clear();
        std::size_t j = k;
        while (state[j] != kKnown) {
            if (state[j] == kOnPath) throw std::invalid_argument("QIVO:Procedure without a ret");
            const Inst& inst = result.insts[j];
            const uint64_t own = instSize(lines, inst);
            if (inst.kind == Inst::kRet) {
                callSize[j] = own;
                state[j] = kKnown;
                break;
            }
            state[j] = kOnPath;
            path.push_back(j);
            if (inst.kind != Inst::kCopy) checkTarget(inst, size);
            j = inst.kind == Inst::kCopy ? j + 1 : std::size_t(inst.target);
            if (j >= size) throw std::invalid_argument("QIVO:Procedure runs out of its section");
        }
        for (std::size_t x = path.size(); x-- > 0;) {
            const std::size_t next = x + 1 < path.size() ? path[x + 1] : j;
            callSize[path[x]] = instSize(lines, result.insts[path[x]]) + callSize[next];
            state[path[x]] = kKnown;
        }
    }
    return callSize;
}

namespace {

// InlineByThreshold; tells whether it inlined any call, else the list is as it was.
bool inlineCalls(const std::vector<Line>& lines, ProcTreeResult* result, int threshold) {
    const std::vector<uint64_t> callSize = CalcCallSizes(*result, lines);
    // Compared unsigned, with the threshold's sign widened: a negative one inlines all.
    const uint64_t limit = uint64_t(int64_t(threshold));
    const std::size_t size = std::size_t(result->size);
    // Up to the first call to inline the list stays as it is; when there is none, the
    // list is not copied at all.
    std::size_t first = size;
    for (; first < result->insts.size(); ++first) {
        const Inst& inst = result->insts[first];
        if (inst.kind != Inst::kCall) continue;
        checkTarget(inst, size);
        if (callSize[std::size_t(inst.target)] < limit) break;
    }
    if (first == result->insts.size()) return false;
    std::vector<Inst> out(result->insts.begin(), result->insts.begin() + std::ptrdiff_t(first));
    out.reserve(result->insts.size());
    for (std::size_t k = first; k < result->insts.size(); ++k) {
        const Inst& inst = result->insts[k];
        if (inst.kind == Inst::kCall) checkTarget(inst, size);
        if (inst.kind != Inst::kCall || callSize[std::size_t(inst.target)] >= limit) {
            out.push_back(inst);
            continue;
        }
        // CalcCallSizes has followed every procedure to its ret, so this walk ends.
        for (std::size_t j = std::size_t(inst.target); result->insts[j].kind != Inst::kRet;) {
            const Inst& step = result->insts[j];
            if (step.kind == Inst::kCopy) {
                out.push_back(step);
                ++j;
            } else {
                j = std::size_t(step.target);
            }
        }
    }
    result->insts = std::move(out);
    return true;
}

}  // namespace

void InlineByThreshold(const std::vector<Line>& lines, ProcTreeResult* result, int threshold) {
    inlineCalls(lines, result, threshold);
}

bool CheckSum(const std::vector<Inst>& insts, const std::vector<Line>& lines, uint64_t start) {
    const std::size_t count = insts.size(), lineCount = lines.size();
    // Between two copies a sound list runs at most a few calls, jmps and rets; any longer
    // stretch without a copy is a loop.
    const std::size_t maxIdle = 2 * count + 2;
    std::vector<std::size_t> stack;
    std::size_t pc = std::size_t(start), done = 0, idle = 0;
    while (pc < count) {
        const Inst& inst = insts[pc];
        if (inst.kind == Inst::kCopy) {
            if (done == lineCount || inst.target < 0 || std::size_t(inst.target) >= lineCount ||
                lines[std::size_t(inst.target)].id != lines[done].id)
                return false;
            ++done;
            idle = 0;
            ++pc;
            continue;
        }
        if (++idle > maxIdle) return false;
        switch (inst.kind) {
            case Inst::kCall:
                if (stack.size() >= count) return false;
                stack.push_back(pc + 1);
                [[fallthrough]];
            case Inst::kJmp:
                if (inst.target < 0 || std::size_t(inst.target) >= count) return false;
                pc = std::size_t(inst.target);
                break;
            case Inst::kRet:
                if (stack.empty()) return false;
                pc = stack.back();
                stack.pop_back();
                break;
            default:
                return false;
        }
    }
    return pc == count && stack.empty() && done == lineCount;
}

std::vector<uint8_t> GetRes(const ProcTreeResult& result, const std::vector<Line>& lines) {
    const std::vector<Inst>& insts = result.insts;
    const std::size_t count = insts.size();
    if (result.size > count) throw std::invalid_argument("QIVO:Procedure section longer than the list");
    // Offsets are needed where jumps and calls lead and at the end of the procedures; in
    // lists made here that is all within the procedure section, so only the offsets up to
    // the furthest such place are kept, and the others are counted while writing.
    uint64_t total = 0;
    std::size_t reach = std::size_t(result.size);
    for (const Inst& inst : insts) {
        total += instSize(lines, inst);
        if ((inst.kind == Inst::kJmp || inst.kind == Inst::kCall) && inst.target >= 0)
            reach = std::max(reach, std::min(std::size_t(inst.target) + 1, count));
    }
    if (total > uint64_t(std::numeric_limits<int32_t>::max()))
        throw std::length_error("QIVO:Compressed block too large for 32-bit displacements");
    std::vector<uint32_t> offset(reach + 1, 0);
    for (std::size_t k = 0; k < reach; ++k) offset[k + 1] = offset[k] + uint32_t(instSize(lines, insts[k]));

    const std::size_t jumpBytes = result.size ? kCallBytes : 0;
    std::vector<uint8_t> out(std::size_t(total) + jumpBytes);
    uint8_t* at = out.data();
    const uint8_t* const start = out.data() + jumpBytes;  // where offset 0 is
    if (result.size) {
        // Offsets count from after this jump, so it jumps over the procedures exactly.
        *at++ = Inst::kJmpByte;
        at = putLe32(at, offset[std::size_t(result.size)]);
    }
    for (std::size_t k = 0; k < count;) {
        const Inst& inst = insts[k];
        switch (inst.kind) {
            case Inst::kCopy: {
                // Copies of lines that lie back to back in memory (most of the block) are
                // copied at once.
                const std::span<const uint8_t> b = lines[std::size_t(inst.target)].bytes;
                const uint8_t* const from = b.data();
                const uint8_t* end = from + b.size();
                for (++k; k < count && insts[k].kind == Inst::kCopy; ++k) {
                    const std::span<const uint8_t> next = lines[std::size_t(insts[k].target)].bytes;
                    if (next.data() != end) break;
                    end += next.size();
                }
                at = putBytes(at, from, std::size_t(end - from));
                continue;
            }
            case Inst::kJmp:
            case Inst::kCall:
                checkTarget(inst, count);
                *at++ = inst.kind == Inst::kJmp ? Inst::kJmpByte : Inst::kCallByte;
                // The distance counts from the end of this instruction.
                at = putLe32(at, offset[std::size_t(inst.target)] - uint32_t(at + 4 - start));
                break;
            default:  // kRet; GetInstSize has refused every other kind
                *at++ = Inst::kRetByte;
                break;
        }
        ++k;
    }
    return out;
}

void PrintRes(const std::vector<uint8_t>& bytes, const std::string& fileName) {
    std::ofstream file(fileName, std::ios::binary);
    if (!file) {
        std::cout << "Can't open output file!" << std::endl;
        return;
    }
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

namespace {

// Whether compressCode would inline every call that any choice among the candidates can
// make: then the procedures and the jump over them are pure overhead and the block stays
// as it is, which is known before the lines are even numbered. A procedure runs a tail of
// some candidate's run, at most one jmp between two of its lines, and a ret: at most the
// run's bytes + 5 * (its lines - 1) + 1, a cost that only grows with the run. So calls of
// a cost of the threshold or more need a run that occurs kMinOccurrences times and
// starts with the shortest run from the same line whose cost reaches the threshold; those
// shortest runs are counted by a hash of their lines' hashes, where a collision can only
// make the answer no. chooseCalls keeps the block only while the bytes fit 32-bit
// displacements: the procedures hold each tree node once and one jmp or ret per node at
// most, each candidate adds at most its own lines and costs less than the threshold, and
// there are fewer candidates than lines. A negative threshold (inline all) is left to the
// search. The offsets are checked already.
bool everyCallInlined(const std::vector<uint8_t>& code, const std::vector<uint32_t>& lineStarts, int threshold) {
    const std::size_t n = lineStarts.size();
    const uint64_t limit = uint64_t(threshold), int32Max = uint64_t(std::numeric_limits<int32_t>::max());
    if (threshold < 0 || n == 0 || code.size() > int32Max || limit + kCallBytes - 2 > (int32Max - code.size()) / n)
        return false;
    const uint8_t* const codeEnd = code.data() + code.size();
    auto sizeOf = [&](std::size_t i) { return (i + 1 < n ? lineStarts[i + 1] : code.size()) - lineStarts[i]; };
    // Equal lines, equal hashes; computed as lines enter the run and again as they leave.
    auto hashOf = [&](std::size_t i) {
        const uint8_t* const data = code.data() + lineStarts[i];
        const std::size_t size = sizeOf(i);
        return lineHash64(size, __builtin_bswap64(loadPadded(data, size, codeEnd)), data, codeEnd);
    };
    // The runs seen: a tag of the run's hash with the low three bits holding how often
    // (up to kMinOccurrences), at a slot found from the whole hash; 0 is an empty slot.
    // Tags of 32 bits keep the table small enough to stay in cache longer.
    static_assert(kMinOccurrences < 8);
    std::vector<uint32_t> seen(std::bit_ceil(2 * n));
    const std::size_t mask = seen.size() - 1;
    // A run's slot is read kLookAhead runs after its key is known, its line prefetched
    // when the key is: the slots are spread over the table, and a read that waits for
    // memory each time would cost more than the hashing.
    constexpr std::size_t kLookAhead = 16;
    struct Pending {
        std::size_t at;
        uint32_t tag;
    };
    std::array<Pending, kLookAhead> pending;
    std::size_t queued = 0;
    // Counts the run, true when it is the kMinOccurrences-th.
    auto count = [&](Pending r) {
        std::size_t at = r.at;
        while (seen[at] != 0 && (seen[at] & ~uint32_t(7)) != r.tag) at = (at + 1) & mask;
        if (seen[at] == 0) seen[at] = r.tag;
        return (++seen[at] & 7) == kMinOccurrences;
    };
    // The run is lines p to end - 1; its hash is the sum of the line hashes h[p + k] * M^k
    // modulo 2^64, with M^(end - p) alongside, so that lines enter at the end and leave at
    // the start. Its cost is its weight (its bytes and 5 per line) less 4, so it reaches
    // the threshold when the weight reaches `reach`.
    const uint64_t reach = limit + kCallBytes - 1;
    uint64_t hash = 0, power = 1, weight = 0;
    std::size_t end = 0;
    for (std::size_t p = 0; p < n; ++p) {
        for (; end < n && weight < reach; ++end) {
            weight += sizeOf(end) + kCallBytes;
            hash += hashOf(end) * power;
            power *= kHashBase;
        }
        if (weight < reach) break;
        const uint64_t key = hash * kHashBase + (end - p);
        const Pending run{std::size_t((key * kHashMul) >> 32) & mask,
                          std::max<uint32_t>(uint32_t(key >> 32) & ~uint32_t(7), 8)};
        __builtin_prefetch(&seen[run.at], 1);
        Pending& slot = pending[queued++ % kLookAhead];
        if (queued > kLookAhead && count(slot)) return false;
        slot = run;
        weight -= sizeOf(p) + kCallBytes;
        hash = (hash - hashOf(p)) * kInverseHashBase;
        power *= kInverseHashBase;
    }
    // The runs still waiting, oldest first.
    for (std::size_t k = queued > kLookAhead ? queued - kLookAhead : 0; k < queued; ++k)
        if (count(pending[k % kLookAhead])) return false;
    return true;
}

}  // namespace

std::vector<uint8_t> compressCode(const std::vector<uint8_t>& code, const std::vector<uint32_t>& lineStarts,
                                  int inlineThreshold) {
    checkOffsets(code, lineStarts);
    if (everyCallInlined(code, lineStarts, inlineThreshold)) return code;
    const AsmBinaryFile file(code, lineStarts);
    // Nothing outlined, or nothing gained once calls are inlined: the block stays as it is.
    std::optional<CompressionResult> c = searchCalls(file, &inlineThreshold);
    if (!c) return code;
    // The list that becomes the kernel is checked here when inlining changed it; as it
    // is, it has passed the same check when the calls were chosen.
    if (inlineCalls(file.lines, &c->result, inlineThreshold) && !CheckSum(c->result.insts, file.lines, c->result.size))
        return code;
    return GetRes(c->result, file.lines);
}

}  // namespace qivo::compression
