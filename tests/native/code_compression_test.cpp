// Code compression by outlining: the suffix structures against brute force, the chosen
// procedures and calls for planted repeats, the bytes of the output, and an independent
// simulator that runs the output and must see exactly the lines of the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/codegen/code_compression.h"
#include "support/bytes.h"

using namespace qivo::compression;
using namespace qivo::test;

namespace {

// ---- Inputs ------------------------------------------------------------------------------

// A test line: 0F, its total length, then payload. Self-delimiting, and never starting
// with the bytes of call, jmp or ret, so the simulator can tell them apart.
Bytes makeLine(uint8_t length, uint8_t tag) {
    Bytes b(length, tag);
    b[0] = 0x0F;
    b[1] = length;
    return b;
}

Bytes bytesOf(const Line& line) { return Bytes(line.bytes.begin(), line.bytes.end()); }

struct Block {
    Bytes code;
    std::vector<uint32_t> starts;
    void add(const Bytes& line) {
        starts.push_back(uint32_t(code.size()));
        code.insert(code.end(), line.begin(), line.end());
    }
};

// ---- Independent simulator of the output bytes --------------------------------------------

// Runs compressed bytes from their first byte: E8 call, E9 jmp, C3 ret, 0F a line. Returns
// the bytes of the lines executed, in order, or fails the test on anything unexpected
// (a stray byte, a jump outside the code, a ret with nothing to return to, a runaway).
Bytes simulate(const Bytes& out) {
    Bytes seen;
    std::vector<std::size_t> stack;
    std::size_t pc = 0, steps = 0;
    auto rel32 = [&](std::size_t at) {
        int32_t d;
        std::memcpy(&d, &out[at], 4);
        return d;
    };
    while (pc < out.size()) {
        if (++steps > 100 * (out.size() + 10)) {
            ADD_FAILURE() << "runaway";
            return seen;
        }
        switch (out[pc]) {
            case 0x0F: {
                const std::size_t n = out.at(pc + 1);
                seen.insert(seen.end(), out.begin() + pc, out.begin() + pc + n);
                pc += n;
                break;
            }
            case 0xE8:
                stack.push_back(pc + 5);
                [[fallthrough]];
            case 0xE9: {
                const int64_t to = int64_t(pc) + 5 + rel32(pc + 1);
                if (to < 0 || to >= int64_t(out.size())) {
                    ADD_FAILURE() << "jump outside the code from " << pc;
                    return seen;
                }
                pc = std::size_t(to);
                break;
            }
            case 0xC3:
                if (stack.empty()) {
                    ADD_FAILURE() << "ret with an empty stack at " << pc;
                    return seen;
                }
                pc = stack.back();
                stack.pop_back();
                break;
            default:
                ADD_FAILURE() << "stray byte at " << pc;
                return seen;
        }
    }
    EXPECT_EQ(pc, out.size());
    EXPECT_TRUE(stack.empty());
    return seen;
}

int countKind(const ProcTreeResult& r, int32_t kind, bool procedures) {
    const auto from = r.insts.begin() + (procedures ? 0 : std::ptrdiff_t(r.size));
    const auto to = procedures ? r.insts.begin() + std::ptrdiff_t(r.size) : r.insts.end();
    return int(std::count_if(from, to, [&](const Inst& i) { return i.kind == kind; }));
}

// ---- Brute-force suffix structures --------------------------------------------------------

std::vector<int> randomSymbols(std::mt19937& rng, int n, int alphabet) {
    std::vector<int> s(n);
    for (int i = 0; i + 1 < n; ++i) s[i] = 1 + int(rng() % unsigned(alphabet - 1));
    s.back() = 0;
    return s;
}

// The children of node v in their order.
std::vector<int32_t> childrenOf(const std::vector<SuffixTreeNode>& tree, std::size_t v) {
    std::vector<int32_t> children;
    for (int32_t c = tree[v].firstChild; c >= 0; c = tree[std::size_t(c)].nextSibling) children.push_back(c);
    return children;
}

// Each node as (path label, starts of the suffixes below it).
using NodeSet = std::map<std::vector<int>, std::vector<int>>;

NodeSet treeNodes(const std::vector<int>& s, const std::vector<SuffixTreeNode>& tree) {
    const int n = int(s.size());
    std::vector<int> depth(tree.size(), 0);
    // Parents come before the nodes that hang off them only after splits, so walk up.
    for (std::size_t v = 1; v < tree.size(); ++v)
        for (int u = int(v); u != 0; u = tree[std::size_t(u)].parent)
            depth[v] += tree[std::size_t(u)].end - tree[std::size_t(u)].start + 1;
    NodeSet nodes;
    for (std::size_t v = 0; v < tree.size(); ++v) {
        std::vector<int> leaves, todo{int(v)};
        while (!todo.empty()) {
            const int u = todo.back();
            todo.pop_back();
            const std::vector<int32_t> children = childrenOf(tree, std::size_t(u));
            if (children.empty() && u != 0) leaves.push_back(n - depth[std::size_t(u)]);
            todo.insert(todo.end(), children.begin(), children.end());
        }
        std::sort(leaves.begin(), leaves.end());
        std::vector<int> label;
        if (!leaves.empty()) label.assign(s.begin() + leaves[0], s.begin() + leaves[0] + depth[v]);
        EXPECT_TRUE(nodes.emplace(label, leaves).second) << "two nodes with one label";
    }
    return nodes;
}

NodeSet bruteNodes(const std::vector<int>& s) {
    const int n = int(s.size());
    std::map<std::vector<int>, std::vector<int>> occurrences;  // every substring, from each suffix but the sentinel
    for (int i = 0; i + 1 < n; ++i)
        for (int len = 0; i + len <= n; ++len) occurrences[std::vector<int>(s.begin() + i, s.begin() + i + len)].push_back(i);
    NodeSet nodes;
    std::vector<int> all;
    for (int i = 0; i + 1 < n; ++i) all.push_back(i);
    nodes.emplace(std::vector<int>{}, all);  // the root
    for (const auto& [label, at] : occurrences) {
        bool node = label.empty() || (at.size() == 1 && int(label.size()) + at[0] == n);  // root or a whole suffix
        if (!node && at.size() >= 2) {
            // Right-branching: the suffixes go on with different symbols.
            for (int i : at) node |= s[std::size_t(i) + label.size()] != s[std::size_t(at[0]) + label.size()];
        }
        if (node) nodes.emplace(label, at);
    }
    return nodes;
}

}  // namespace

// ---- Suffix array, LCP and tree -------------------------------------------------------------

TEST(SuffixStructures, EqualBruteForceUpTo200Symbols) {
    std::mt19937 rng(12345);
    for (int trial = 0; trial < 60; ++trial) {
        const int n = trial < 5 ? trial + 1 : 2 + int(rng() % 199);
        const int alphabet = 2 + int(rng() % (trial % 3 == 0 ? 2 : 8));
        const std::vector<int> s = randomSymbols(rng, n, alphabet);

        std::vector<int> sa(n);
        for (int i = 0; i < n; ++i) sa[i] = i;
        std::sort(sa.begin(), sa.end(), [&](int a, int b) {
            return std::lexicographical_compare(s.begin() + a, s.end(), s.begin() + b, s.end());
        });
        ASSERT_EQ(BuildSuffixArray(s, alphabet), sa) << "n " << n;

        std::vector<int> lcp(n, 0);
        for (int i = 0; i + 1 < n; ++i) {
            const int a = sa[i], b = sa[i + 1];
            while (a + lcp[i] < n && b + lcp[i] < n && s[a + lcp[i]] == s[b + lcp[i]]) ++lcp[i];
        }
        ASSERT_EQ(GetLcp(s, sa), lcp) << "n " << n;

        const std::vector<SuffixTreeNode> tree = BuildSuffixTree(s, alphabet);
        EXPECT_LE(tree.size(), std::size_t(std::max(1, 2 * n - 1)));
        EXPECT_EQ(tree[0].start, 0);
        EXPECT_EQ(tree[0].end, -1);
        for (std::size_t v = 0; v < tree.size(); ++v) {
            const std::vector<int32_t> ch = childrenOf(tree, v);
            for (std::size_t k = 0; k < ch.size(); ++k) {
                EXPECT_EQ(tree[ch[k]].parent, int(v));
                if (k) {
                    EXPECT_LT(s[tree[ch[k - 1]].start], s[tree[ch[k]].start]) << "children in symbol order";
                }
            }
            if (ch.empty() && v) {
                EXPECT_EQ(tree[v].end, n - 1) << "leaves end at the sentinel";
            }
        }
        EXPECT_EQ(treeNodes(s, tree), bruteNodes(s)) << "n " << n;
    }
}

// ---- Lines and candidates --------------------------------------------------------------------

TEST(AsmBinaryFile, IdsFollowLineOrder) {
    Block b;
    b.add(hex("0F 03 02"));
    b.add(hex("0F 02"));
    b.add(hex("0F 03 01"));
    b.add(hex("0F 03 02"));
    b.add(hex("01 02 03 04"));
    const AsmBinaryFile f(b.code, b.starts);
    // Shortest first, then by bytes: 0F 02 < 0F 03 01 < 0F 03 02 < 01 02 03 04.
    EXPECT_EQ(f.ids, (std::vector<uint64_t>{2, 0, 1, 2, 3}));
    EXPECT_EQ(f.distinctCount, 4u);
    EXPECT_EQ(f.cumSizes, (std::vector<uint64_t>{3, 5, 8, 11, 15}));
    EXPECT_EQ(f.totalSize, 15u);
    EXPECT_EQ(f.bytes(1, 3), 8u);
    EXPECT_FALSE(f.lines[0] < f.lines[3]);
    EXPECT_TRUE(f.lines[2] < f.lines[0]);
}

// Lines that differ only past their first eight or sixteen bytes, only by trailing zero
// bytes, or only in length, and a short last line at the very end of the code: the ids
// must still rank the distinct lines by length and then bytes.
TEST(AsmBinaryFile, IdsRankLinesThatShareTheirFirstBytes) {
    std::mt19937 rng(11);
    std::vector<Bytes> pool;
    for (std::size_t length : {0, 1, 2, 7, 8, 9, 15, 16, 17, 24, 40}) {
        for (int variant = 0; variant < 6; ++variant) {
            Bytes line(length, 0);
            for (std::size_t k = 0; k < length; ++k) line[k] = uint8_t(variant < 2 ? 0 : 0xA0 + k % 3);
            // One byte changed, at most near the end: the first 8 or 16 bytes are shared.
            if (length && variant % 2) line[length - 1 - std::min<std::size_t>(length - 1, variant / 2)] ^= 0x41;
            pool.push_back(line);
        }
    }
    for (int trial = 0; trial < 20; ++trial) {
        Block b;
        for (int k = 0; k < 300; ++k) b.add(pool[rng() % pool.size()]);
        b.add(pool[rng() % 12 + 6]);  // a line of one or two bytes ends the code
        const AsmBinaryFile f(b.code, b.starts);
        std::vector<Bytes> lines;
        for (const Line& line : f.lines) lines.push_back(bytesOf(line));
        auto less = [](const Bytes& x, const Bytes& y) {
            return x.size() != y.size() ? x.size() < y.size() : std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
        };
        std::vector<Bytes> distinct = lines;
        std::sort(distinct.begin(), distinct.end(), less);
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        ASSERT_EQ(f.distinctCount, distinct.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto rank = std::lower_bound(distinct.begin(), distinct.end(), lines[i], less) - distinct.begin();
            ASSERT_EQ(f.ids[i], uint64_t(rank)) << "line " << i;
            ASSERT_EQ(f.lines[i].id, f.ids[i]);
        }
    }
}

TEST(AsmBinaryFile, RejectsOffsetsThatDoNotCutTheCode) {
    const Bytes code = hex("0F 03 02 0F 02");
    EXPECT_THROW(AsmBinaryFile(code, {0, 3, 2}), std::length_error);
    EXPECT_THROW(AsmBinaryFile(code, {1, 3}), std::invalid_argument);
    EXPECT_THROW(AsmBinaryFile(code, {0, 6}), std::invalid_argument);
    EXPECT_THROW(AsmBinaryFile(code, {}), std::invalid_argument);
    EXPECT_NO_THROW(AsmBinaryFile(code, {0, 3, 5}));  // an empty last line
    EXPECT_NO_THROW(AsmBinaryFile({}, {}));
}

// One line repeated n times: the run of k lines occurs n - k + 1 times, and its node lies
// k levels deep. The walk visits no children below kMaxTreeLevel levels, so a run then
// counts only the kMaxTreeLevel - k occurrences whose leaves it reaches. Candidates come
// deepest first (post-order).
TEST(Candidates, RunsOfOneRepeatedLineCountedDownToTheLevelLimit) {
    for (const int n : {20, 1000, 1100}) {
        Block b;
        for (int k = 0; k < n; ++k) b.add(makeLine(3, 0x11));
        const AsmBinaryFile f(b.code, b.starts);
        std::vector<int> s(f.ids.begin(), f.ids.end());
        for (int& symbol : s) ++symbol;
        s.push_back(0);
        std::vector<SuffixTreeNode> tree = BuildSuffixTree(s, int(f.distinctCount + 1));
        std::vector<Info> infos;
        DfsOnSuffixTree(f, 0, 0, tree, infos, 0, 0);
        std::vector<std::array<uint64_t, 4>> expected, seen;
        for (int64_t k = n; k >= 1; --k) {
            const int64_t occurrences = std::min<int64_t>(n - k + 1, kMaxTreeLevel - k);
            if (occurrences >= int64_t(kMinOccurrences))
                expected.push_back({uint64_t(k), uint64_t(occurrences), uint64_t(3 * k), 3});
        }
        for (const Info& info : infos) seen.push_back({info.depthLines, info.occurrences, info.depthBytes, info.edgeBytes});
        EXPECT_EQ(seen, expected) << n << " lines";
    }
}

TEST(Candidates, OrderedBySavingThenShorterRun) {
    const Info small{3, 1, 5, 30, 10}, big{2, 2, 9, 30, 10}, deep{4, 3, 9, 30, 10};
    EXPECT_EQ(GetInfoFunction(small), 40u);
    EXPECT_EQ(GetInfoFunction(big), 80u);
    EXPECT_TRUE(OppsComp(big, small));
    EXPECT_FALSE(OppsComp(small, big));
    EXPECT_TRUE(OppsComp(big, deep));
    EXPECT_FALSE(OppsComp(deep, big));
}

namespace {

// A run of three lines (x, y, z) between distinct filler lines, `times` times.
Block plantedRun(int times, uint8_t lineLength) {
    Block b;
    uint8_t tag = 0x40;
    for (int k = 0; k < times; ++k) {
        b.add(makeLine(4, tag++));
        b.add(makeLine(lineLength, 0x11));
        b.add(makeLine(lineLength, 0x22));
        b.add(makeLine(lineLength, 0x33));
    }
    b.add(makeLine(4, tag));
    return b;
}

// The pipeline stage by stage, as the header describes it; compressCode must give the
// same bytes, whatever it leaves out on the way.
Bytes stagedCompression(const Block& b, int threshold) {
    const AsmBinaryFile f(b.code, b.starts);
    CompressionResult c = SuffixTreeCompression(f);
    if (c.result.size == 0) return b.code;
    InlineByThreshold(f.lines, &c.result, threshold);
    if (!CheckSum(c.result.insts, f.lines, c.result.size)) return b.code;
    const Bytes out = GetRes(c.result, f.lines);
    return out.size() < b.code.size() ? out : b.code;
}

}  // namespace

TEST(Compression, RunOfThreeLinesFiveTimesBecomesOneProcedureAndFiveCalls) {
    const Block b = plantedRun(5, 10);
    const AsmBinaryFile f(b.code, b.starts);
    const CompressionResult c = SuffixTreeCompression(f);
    ASSERT_EQ(c.result.size, 4u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(c.result.insts[std::size_t(k)].kind, Inst::kCopy);
        EXPECT_EQ(toHex(bytesOf(f.lines[std::size_t(c.result.insts[std::size_t(k)].target)])),
                  toHex(makeLine(10, uint8_t(0x11 * (k + 1)))));
    }
    EXPECT_EQ(c.result.insts[3].kind, Inst::kRet);
    EXPECT_EQ(countKind(c.result, Inst::kCall, false), 5);
    EXPECT_EQ(countKind(c.result, Inst::kCopy, false), 6);
    EXPECT_LT(c.bestSize, f.totalSize);
    EXPECT_EQ(c.bestSize, 6 * 4 + 5 * 5 + 30 + 5);

    // E9 over the procedure (31 bytes), the procedure, then fillers and calls; every call
    // is E8 and the distance from its end back to the procedure's start.
    Bytes expected = hex("E9 1F 00 00 00");
    const Bytes proc = concat({makeLine(10, 0x11), makeLine(10, 0x22), makeLine(10, 0x33), hex("C3")});
    expected.insert(expected.end(), proc.begin(), proc.end());
    std::size_t at = proc.size();  // offsets count from after the leading jump
    for (int k = 0; k < 5; ++k) {
        const Bytes filler = makeLine(4, uint8_t(0x40 + k));
        expected.insert(expected.end(), filler.begin(), filler.end());
        at += filler.size() + 5;
        const int32_t d = -int32_t(at);
        expected.push_back(0xE8);
        for (int s = 0; s < 4; ++s) expected.push_back(uint8_t(uint32_t(d) >> (8 * s)));
    }
    const Bytes last = makeLine(4, 0x45);
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(toHex(GetRes(c.result, f.lines)), toHex(expected));
    EXPECT_EQ(toHex(compressCode(b.code, b.starts, 0)), toHex(expected));
    EXPECT_EQ(simulate(expected), b.code);
}

TEST(Compression, RunOfThreeLinesFourTimesIsNoCandidate) {
    const Block b = plantedRun(4, 10);
    const AsmBinaryFile f(b.code, b.starts);
    const CompressionResult c = SuffixTreeCompression(f);
    EXPECT_EQ(c.result.size, 0u);
    EXPECT_EQ(c.bestSize, f.totalSize);
    EXPECT_EQ(GetRes(c.result, f.lines), b.code);
    EXPECT_EQ(compressCode(b.code, b.starts, 40), b.code);
}

TEST(Compression, SingleLineAndEmptyBlockStayAsTheyAre) {
    const Bytes one = makeLine(7, 0x55);
    EXPECT_EQ(compressCode(one, {0}, 40), one);
    EXPECT_TRUE(compressCode({}, {}, 40).empty());
}

// Lines of 13 bytes: the procedure runs 3 * 13 + 1 = 40 bytes; of 12 bytes, 37.
TEST(Compression, CallsOfProceduresBelowTheThresholdAreInlined) {
    struct Row {
        uint8_t lineLength;
        int threshold;
        int calls;  // calls left after inlining
    };
    for (const Row& row : {Row{13, 40, 5}, Row{12, 40, 0}, Row{12, 37, 5}, Row{12, 38, 0}, Row{13, -1, 0},
                           Row{13, 0, 5}}) {
        const Block b = plantedRun(5, row.lineLength);
        const AsmBinaryFile f(b.code, b.starts);
        CompressionResult c = SuffixTreeCompression(f);
        ASSERT_EQ(c.result.size, 4u);
        EXPECT_EQ(CalcCallSizes(c.result, f.lines),
                  (std::vector<uint64_t>{3u * row.lineLength + 1, 2u * row.lineLength + 1, row.lineLength + 1u, 1}));
        InlineByThreshold(f.lines, &c.result, row.threshold);
        const std::string where = "line " + std::to_string(row.lineLength) + " threshold " + std::to_string(row.threshold);
        EXPECT_EQ(c.result.size, 4u) << where << ": the procedure stays";
        EXPECT_EQ(countKind(c.result, Inst::kCall, false), row.calls) << where;
        EXPECT_TRUE(CheckSum(c.result.insts, f.lines, c.result.size)) << where;
        EXPECT_EQ(simulate(GetRes(c.result, f.lines)), b.code) << where;
    }
}

// The outliner keeps five calls of a procedure of three lines; a threshold above the
// procedure's 37 bytes inlines them all again, which leaves the procedure and the jump
// over it as pure overhead: the block then stays as it is. Below the procedure's size the
// calls stay and the block shrinks.
TEST(Compression, ABlockThatInliningWouldGrowStaysAsItIs) {
    const Block b = plantedRun(5, 12);
    const AsmBinaryFile f(b.code, b.starts);
    CompressionResult c = SuffixTreeCompression(f);
    ASSERT_LT(c.bestSize, f.totalSize) << "the outliner keeps the calls";
    InlineByThreshold(f.lines, &c.result, 40);
    ASSERT_GT(GetRes(c.result, f.lines).size(), b.code.size()) << "inlined, the list outgrows the block";
    for (int threshold : {38, 40, 1000, -1}) EXPECT_EQ(toHex(compressCode(b.code, b.starts, threshold)), toHex(b.code)) << threshold;
    for (int threshold : {0, 37}) {
        const Bytes out = compressCode(b.code, b.starts, threshold);
        EXPECT_LT(out.size(), b.code.size()) << threshold;
        EXPECT_EQ(simulate(out), b.code) << threshold;
    }
}

// Runs (a b c) and (d b c), five times each: both procedures end in b c, which is written
// once; the second procedure reaches it by a jmp.
TEST(Compression, ProceduresSharingTheirTailShareItsCode) {
    Block b;
    const Bytes a = makeLine(12, 0xA1), d = makeLine(12, 0xD1), x = makeLine(12, 0xB1), y = makeLine(12, 0xC1);
    uint8_t tag = 0x40;
    for (int k = 0; k < 5; ++k) {
        for (const Bytes& l : {makeLine(3, tag++), a, x, y, makeLine(3, tag++), d, x, y}) b.add(l);
    }
    const AsmBinaryFile f(b.code, b.starts);
    const CompressionResult c = SuffixTreeCompression(f);
    ASSERT_EQ(c.result.size, 6u);
    EXPECT_EQ(countKind(c.result, Inst::kRet, true), 1);
    EXPECT_EQ(countKind(c.result, Inst::kCopy, true), 4);
    ASSERT_EQ(countKind(c.result, Inst::kJmp, true), 1);
    const Inst& jmp = *std::find_if(c.result.insts.begin(), c.result.insts.end(), [](const Inst& i) { return i.kind == Inst::kJmp; });
    EXPECT_EQ(toHex(bytesOf(f.lines[std::size_t(c.result.insts[std::size_t(jmp.target)].target)])), toHex(x));
    EXPECT_EQ(countKind(c.result, Inst::kCall, false), 10);
    // The jumping procedure: its own line, the jmp, then b c and the ret.
    const std::vector<uint64_t> sizes = CalcCallSizes(c.result, f.lines);
    EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 12u + 5u + 12u + 12u + 1u);
    EXPECT_EQ(simulate(GetRes(c.result, f.lines)), b.code);
}

// Around the sizes of the procedures, whether calls are inlined decides whether the block
// shrinks: compressCode must agree with the stages at every threshold there, for a lone
// procedure and for one that reaches its shared tail by a jmp (41 and 42 bytes).
TEST(Compression, ThresholdsAroundProcedureSizesGiveTheStagedBytes) {
    Block lone = plantedRun(5, 12);
    Block shared;
    const Bytes a = makeLine(12, 0xA1), d = makeLine(12, 0xD1), x = makeLine(12, 0xB1), y = makeLine(12, 0xC1);
    uint8_t tag = 0x40;
    for (int k = 0; k < 5; ++k)
        for (const Bytes& l : {makeLine(3, tag++), a, x, y, makeLine(3, tag++), d, x, y}) shared.add(l);
    for (const Block* b : {&lone, &shared}) {
        bool shrinks = false, stays = false;
        for (int threshold = 30; threshold <= 56; ++threshold) {
            const Bytes out = compressCode(b->code, b->starts, threshold);
            EXPECT_EQ(toHex(out), toHex(stagedCompression(*b, threshold))) << "threshold " << threshold;
            EXPECT_EQ(simulate(out), b->code) << "threshold " << threshold;
            shrinks |= out.size() < b->code.size();
            stays |= out == b->code;
        }
        EXPECT_TRUE(shrinks && stays) << "the thresholds cover both outcomes";
    }
}

// Whether any call can escape inlining is decided from runs that overlap, repeat just too
// seldom or just often enough: compressCode must agree with the stages on each.
TEST(Compression, RepeatsAroundFiveOccurrencesGiveTheStagedBytes) {
    struct Row {
        const char* what;
        Block block;
    };
    std::vector<Row> rows{{"run four times", plantedRun(4, 12)}, {"run five times", plantedRun(5, 12)}};
    Block same, alternating, lone;
    for (int k = 0; k < 7; ++k) same.add(makeLine(12, 0x11));
    for (int k = 0; k < 11; ++k) alternating.add(makeLine(k % 2 ? 9 : 14, uint8_t(0x21 + k % 2)));
    // A procedure of one line of 12 bytes runs exactly 13 bytes.
    for (int k = 0; k < 5; ++k) {
        lone.add(makeLine(4, uint8_t(0x40 + k)));
        lone.add(makeLine(12, 0x11));
    }
    rows.push_back({"seven equal lines", same});
    rows.push_back({"two lines alternating", alternating});
    rows.push_back({"one line between fillers", lone});
    for (const Row& row : rows)
        for (int threshold : {-1, 0, 1, 13, 20, 36, 37, 38, 40, 47, 48, 61, 1000}) {
            const Bytes out = compressCode(row.block.code, row.block.starts, threshold);
            EXPECT_EQ(toHex(out), toHex(stagedCompression(row.block, threshold))) << row.what << ", threshold " << threshold;
            EXPECT_EQ(simulate(out), row.block.code) << row.what << ", threshold " << threshold;
        }
}

TEST(Compression, RandomInputsWithPlantedRepeatsRunAsTheInput) {
    std::mt19937 rng(2024);
    int shrunk = 0;
    constexpr int kInputs = 10000;
    for (int trial = 0; trial < kInputs; ++trial) {
        // A pool of distinct lines, a random sequence over it, and a run planted many times.
        std::vector<Bytes> pool;
        const int kinds = 2 + int(rng() % 20);
        for (int k = 0; k < kinds; ++k) pool.push_back(makeLine(uint8_t(2 + rng() % 18), uint8_t(k)));
        std::vector<int> seq;
        const int length = 1 + int(rng() % 120);
        for (int k = 0; k < length; ++k) seq.push_back(int(rng() % unsigned(kinds)));
        std::vector<int> run;
        const int runLength = 1 + int(rng() % 8);
        for (int k = 0; k < runLength; ++k) run.push_back(int(rng() % unsigned(kinds)));
        const int times = int(rng() % 12);
        for (int k = 0; k < times; ++k) {
            const auto at = seq.begin() + std::ptrdiff_t(rng() % (seq.size() + 1));
            seq.insert(at, run.begin(), run.end());
        }
        Block b;
        for (int k : seq) b.add(pool[std::size_t(k)]);
        const int threshold = std::array<int, 8>{-1, 0, 13, 25, 40, 55, 80, 1000}[std::size_t(trial % 8)];
        const Bytes out = compressCode(b.code, b.starts, threshold);
        ASSERT_EQ(simulate(out), b.code) << "input " << trial;
        ASSERT_EQ(out, stagedCompression(b, threshold)) << "input " << trial;
        ASSERT_LE(out.size(), b.code.size()) << "input " << trial << ": compression never makes a block larger";
        shrunk += out.size() < b.code.size();
    }
    // The planted runs are found: most inputs with a paying repeat come out smaller.
    EXPECT_GT(shrunk, kInputs / 4);
}

namespace {

// Thue–Morse sequence of n lines of two kinds.
std::vector<uint64_t> thueMorse(std::size_t n) {
    std::vector<uint64_t> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = uint64_t(__builtin_popcountll(i) & 1);
    return t;
}

uint64_t runHash(const std::vector<uint64_t>& ids, std::size_t from, std::size_t length) {
    uint64_t h = 0;
    for (std::size_t k = length; k-- > 0;) h = h * kHashBase + ids[from + k];
    return h;
}

}  // namespace

// The first 2048 lines of a Thue–Morse sequence and the next 2048 (their complement) have
// the same 64-bit polynomial hash, and so do both halves behind one common line c. A
// procedure for c and the first half must not be called for c and the second.
TEST(Compression, ThueMorseHashCollisionNeverYieldsAWrongCall) {
    constexpr std::size_t kHalf = 2048, kRun = kHalf + 1;
    const Bytes kinds[3] = {makeLine(9, 0x01), makeLine(9, 0x02), makeLine(9, 0x03)};
    const std::vector<uint64_t> tm = thueMorse(2 * kHalf);
    std::vector<uint64_t> ids{2};
    ids.insert(ids.end(), tm.begin(), tm.begin() + kHalf);
    ids.push_back(2);
    ids.insert(ids.end(), tm.begin() + kHalf, tm.end());
    Block b;
    for (uint64_t k : ids) b.add(kinds[k]);
    const AsmBinaryFile f(b.code, b.starts);
    ASSERT_EQ(f.ids, ids);
    ASSERT_NE(std::vector<uint64_t>(ids.begin(), ids.begin() + kRun), std::vector<uint64_t>(ids.begin() + kRun, ids.end()));
    ASSERT_EQ(runHash(ids, 0, kRun), runHash(ids, kRun, kRun)) << "the inputs no longer collide";

    // A procedure tree holding c and the first half as one run (read from its last line).
    std::vector<Node> tree(1);
    std::vector<std::vector<int64_t>> idLists(f.distinctCount + 1);
    for (std::size_t k = kRun; k-- > 0;) {
        Node n;
        n.lineId = ids[k];
        n.parent = int64_t(tree.size() - 1);
        n.depth = tree.back().depth + 1;
        n.hash = tree.back().hash * kHashBase + n.lineId;
        idLists[n.lineId].push_back(int64_t(tree.size()));
        tree.push_back(n);
    }
    const auto [cost, list] = DPOnProcedureTree(f, tree, idLists);
    ASSERT_LT(cost, f.totalSize) << "the true occurrence is still called";
    EXPECT_EQ(list.insts[list.size].kind, Inst::kCall);
    EXPECT_TRUE(CheckSum(list.insts, f.lines, list.size));
    EXPECT_EQ(simulate(GetRes(list, f.lines)), b.code);

    // And the whole pipeline on such sequences.
    for (int threshold : {-1, 40}) EXPECT_EQ(simulate(compressCode(b.code, b.starts, threshold)), b.code);
    Block plain;
    for (uint64_t k : tm) plain.add(kinds[k]);
    EXPECT_EQ(simulate(compressCode(plain.code, plain.starts, 40)), plain.code);
}

TEST(Compression, OutputIsDeterministic) {
    std::mt19937 rng(7);
    Block b;
    for (int k = 0; k < 20000; ++k) {
        const int kind = k % 37 < 30 ? k % 37 : int(rng() % 50);
        b.add(makeLine(uint8_t(3 + kind % 11), uint8_t(kind)));
    }
    const Bytes first = compressCode(b.code, b.starts, 40);
    EXPECT_LT(first.size(), b.code.size());
    EXPECT_EQ(compressCode(b.code, b.starts, 40), first);
    EXPECT_EQ(simulate(first), b.code);
}

TEST(CheckSum, RejectsListsThatDoNotRunTheBlock) {
    Block b;
    b.add(makeLine(3, 1));
    b.add(makeLine(3, 2));
    const AsmBinaryFile f(b.code, b.starts);
    using I = Inst;
    struct Row {
        const char* what;
        ProcTreeResult r;
        bool ok;
    };
    auto list = [](std::vector<Inst> insts, uint64_t size) {
        ProcTreeResult r;
        r.insts = std::move(insts);
        r.size = size;
        return r;
    };
    const Row rows[] = {
        {"plain", ProcTreeResult(f.lines), true},
        {"procedure", list({{I::kCopy, 1, 1}, {I::kRet, 0, -1}, {I::kCopy, 0, -1}, {I::kCall, 0, -1}}, 2), true},
        {"lines swapped", list({{I::kCopy, 1, -1}, {I::kCopy, 0, -1}}, 0), false},
        {"line missing", list({{I::kCopy, 0, -1}}, 0), false},
        {"line twice", list({{I::kCopy, 0, -1}, {I::kCopy, 1, -1}, {I::kCopy, 1, -1}}, 0), false},
        {"jmp loop", list({{I::kJmp, 0, -1}, {I::kCopy, 0, -1}, {I::kCopy, 1, -1}}, 0), false},
        {"call loop", list({{I::kCall, 0, -1}, {I::kCopy, 0, -1}, {I::kCopy, 1, -1}}, 0), false},
        {"ret without call", list({{I::kCopy, 0, -1}, {I::kCopy, 1, -1}, {I::kRet, 0, -1}}, 0), false},
        {"procedure without ret", list({{I::kCopy, 1, 1}, {I::kCopy, 0, -1}, {I::kCall, 0, -1}}, 1), false},
        {"target outside", list({{I::kCopy, 0, -1}, {I::kJmp, 9, -1}}, 0), false},
        {"line outside", list({{I::kCopy, 0, -1}, {I::kCopy, 5, -1}}, 0), false},
        {"invalid kind", list({{I::kCopy, 0, -1}, {7, 1, -1}}, 0), false},
    };
    for (const Row& row : rows) EXPECT_EQ(CheckSum(row.r.insts, f.lines, row.r.size), row.ok) << row.what;
}

TEST(Instructions, SizesAndInvalidKinds) {
    Block b;
    b.add(makeLine(6, 1));
    const AsmBinaryFile f(b.code, b.starts);
    EXPECT_EQ(GetInstSize(f.lines, Inst{Inst::kCopy, 0, -1}), 6u);
    EXPECT_EQ(GetInstSize(f.lines, Inst{Inst::kJmp, 0, -1}), 5u);
    EXPECT_EQ(GetInstSize(f.lines, Inst{Inst::kCall, 0, -1}), 5u);
    EXPECT_EQ(GetInstSize(f.lines, Inst{Inst::kRet, 0, -1}), 1u);
    EXPECT_THROW(GetInstSize(f.lines, Inst{4, 0, -1}), std::invalid_argument);
    EXPECT_EQ(GetRealSizeFromAns({{Inst::kCopy, 0, -1}, {Inst::kRet, 0, -1}, {Inst::kCall, 0, -1}}, f.lines), 16u);
    ProcTreeResult bad;
    bad.insts = {{Inst::kCopy, 0, -1}, {-1, 0, -1}};
    EXPECT_THROW(GetRes(bad, f.lines), std::invalid_argument);
    bad.size = 2;
    EXPECT_THROW(CalcCallSizes(bad, f.lines), std::invalid_argument);
}

TEST(PrintRes, WritesTheBytesOrSaysItCannot) {
    const Bytes bytes = hex("E9 01 00 00 00 C3 0F 02");
    const std::string path = ::testing::TempDir() + "compressed_block.bin";
    PrintRes(bytes, path);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), bytes);
    std::remove(path.c_str());

    ::testing::internal::CaptureStdout();
    PrintRes(bytes, ::testing::TempDir() + "no such directory/x.bin");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Can't open output file!\n");
}
