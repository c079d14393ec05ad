// Compression of a finished code block by outlining repeated runs of operations.
//
// A kernel is straight-line code: every iteration of a recorded loop and every repeated
// call of a user function is emitted again. The compressor works on whole operations
// ("lines": the bytes the writer emitted for one recorded operation), finds runs of
// lines that repeat at least five times, emits each chosen run once as a procedure that
// ends in ret and replaces its occurrences by 5-byte calls. Lines are never split, so
// every instruction keeps its bytes. This is sound for kernel code because no operation
// refers to the address of another one, and the call sequences of the emitters align
// the stack themselves, so the return address pushed by an outlining call does no harm.
//
// Pipeline (compressCode runs all of it):
//   AsmBinaryFile          lines with ids: equal bytes, equal id
//   SuffixTreeCompression  repeated runs from a suffix tree over the ids, a procedure
//                          tree of candidate runs, and a dynamic programme that chooses
//                          which occurrences become calls
//   InlineByThreshold      calls of procedures cheaper than the threshold become copies
//   GetRes                 the bytes: a jump over the procedures, then the list
// Every function is pure: it allocates its own working data and shares nothing, so any
// number of compressions may run on different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qivo::compression {

// One operation's code.
struct Line {
    // In memory order: a view into the code of the AsmBinaryFile that made the line, so
    // that cutting a block into lines allocates nothing per line.
    std::span<const uint8_t> bytes;
    uint64_t id = 0;  // number of the distinct line: equal bytes, equal id
};
// A shorter line is smaller; lines of equal length compare their bytes as unsigned
// values from the first byte.
bool operator<(const Line& a, const Line& b);

// A code block cut into lines.
struct AsmBinaryFile {
    // Line i spans [opOffsets[i], opOffsets[i+1]) of code, the last one runs to the end.
    // The offsets must start at 0, never decrease (a decrease throws std::length_error)
    // and stay within the code, and there is a line exactly when there is code; anything
    // else throws std::invalid_argument.
    AsmBinaryFile(const std::vector<uint8_t>& code, const std::vector<uint32_t>& opOffsets);
    // The lines view the file's own bytes: a copy would view the original's, so there is
    // none; moving keeps the bytes where they are.
    AsmBinaryFile(const AsmBinaryFile&) = delete;
    AsmBinaryFile& operator=(const AsmBinaryFile&) = delete;
    AsmBinaryFile(AsmBinaryFile&&) = default;
    AsmBinaryFile& operator=(AsmBinaryFile&&) = default;

    // Total size of lines a to b inclusive.
    uint64_t bytes(std::size_t a, std::size_t b) const { return cumSizes[b] - (a ? cumSizes[a - 1] : 0); }

    std::vector<uint8_t> code;  // the block's bytes, which the lines view
    std::vector<Line> lines;
    std::vector<uint64_t> ids;       // ids[i] = lines[i].id
    std::vector<uint64_t> cumSizes;  // size of lines 0 to i inclusive
    uint64_t totalSize = 0;
    // Ids number the distinct lines in ascending operator< order, from 0.
    uint64_t distinctCount = 0;
};

// Node of the suffix tree over a symbol sequence. The edge into it is labelled by the
// symbols at positions start to end inclusive; the root has start 0 and end -1.
struct SuffixTreeNode {
    int32_t start = 0;
    int32_t end = -1;
    int32_t parent = -1;
    int32_t leafCount = 0;  // suffixes below the node (filled by DfsOnSuffixTree)
    // The children in ascending order of the first symbol of their edges, as a list from
    // the first child through its siblings (-1 ends it), so that no node allocates.
    int32_t firstChild = -1;
    int32_t nextSibling = -1;
};

// A run of lines repeated at least five times: an inner node of the suffix tree.
struct Info {
    uint64_t depthLines = 0;   // length of the node's path label
    uint64_t node = 0;
    uint64_t occurrences = 0;  // its leaf count
    uint64_t depthBytes = 0;   // bytes of the lines on the path from the root
    uint64_t edgeBytes = 0;    // bytes of the lines on the node's own edge
};

// Node of the procedure tree. A node stands for the run of lines read from it up to the
// root: its own line first, its parent's next, the root's child last. Node 0 is the root
// (depth 0, hash 0); children always have larger numbers than their parents. The tree
// keeps no child lists: only its construction looks children up, in a table of its own.
struct Node {
    uint64_t lineId = 0;
    int64_t parent = -1;
    uint64_t depth = 0;  // lines from this node up to the root
    uint64_t hash = 0;   // parent hash * kHashBase + lineId, modulo 2^64
};

// One instruction of a compressed block.
struct Inst {
    static constexpr int32_t kCopy = 0;  // the bytes of line `target`
    static constexpr int32_t kJmp = 1;   // jmp rel32 to instruction `target`
    static constexpr int32_t kCall = 2;  // call rel32 to instruction `target`
    static constexpr int32_t kRet = 3;
    static constexpr uint8_t kJmpByte = 0xE9;
    static constexpr uint8_t kCallByte = 0xE8;
    static constexpr uint8_t kRetByte = 0xC3;

    int32_t kind = kCopy;
    int32_t target = 0;
    int32_t procNode = -1;  // the procedure-tree node a procedure copy implements
};

// An instruction list: the procedures come first (insts[0, size)) and are entered only
// through calls; the block runs from insts[size] on.
struct ProcTreeResult {
    ProcTreeResult() = default;
    // The block as it is: one copy per line, no procedures.
    explicit ProcTreeResult(const std::vector<Line>& lines);

    std::vector<Inst> insts;
    uint64_t size = 0;
};

struct CompressionResult {
    uint64_t bestSize = 0;  // cost of the chosen list, or the block size when kept as it is
    ProcTreeResult result;
};

// Base of the polynomial hashes of runs of line ids.
inline constexpr uint64_t kHashBase = 1000000007;
// Smallest number of occurrences that makes a run a candidate.
inline constexpr uint64_t kMinOccurrences = 5;
// Deepest suffix-tree level that candidate collection visits.
inline constexpr int kMaxTreeLevel = 1024;
// Lines of a candidate's tail that decide whether it is in the procedure tree already.
inline constexpr std::size_t kPresenceLines = 100;

// Suffix array of s in linear time (induced sorting); s must end with a unique smallest
// symbol. Symbols lie in [0, alphabetSize).
std::vector<int> BuildSuffixArray(const std::vector<int>& s, int alphabetSize);
// lcp[i]: common prefix length of the suffixes at sorted positions i and i+1 (Kasai);
// 0 for the last.
std::vector<int> GetLcp(const std::vector<int>& s, const std::vector<int>& sa);
// Suffix tree of s (ending with a unique smallest symbol): node 0 is the root, every
// leaf's edge ends at the last position. Leaf counts are left 0.
std::vector<SuffixTreeNode> BuildSuffixTree(const std::vector<int>& s, int alphabetSize);

// Depth-first walk from node (children in ascending order, nodes below kMaxTreeLevel not
// visited): sets leaf counts and appends, in post-order, every inner node with at least
// kMinOccurrences leaves as a candidate.
void DfsOnSuffixTree(const AsmBinaryFile& file, int32_t node, uint64_t depthLines, std::vector<SuffixTreeNode>& tree,
                     std::vector<Info>& infos, uint64_t depthBytes, int level);
// Bytes a candidate's edge would save: (occurrences - 1) * edge bytes.
uint64_t GetInfoFunction(const Info& info);
// Candidate order: larger saving first, then the shorter run.
bool OppsComp(const Info& a, const Info& b);

// Chooses the calls: the largest saving over the block when runs matching procedure-tree
// nodes become calls. Returns the cost of the chosen list (its copies by line size, every
// other instruction as 5 bytes) and the list; the cost is UINT64_MAX when the list fails
// its check. idLists[id] holds the nodes whose own line has that id, in creation order.
std::pair<uint64_t, ProcTreeResult> DPOnProcedureTree(const AsmBinaryFile& file, const std::vector<Node>& procTree,
                                                      const std::vector<std::vector<int64_t>>& idLists);
// The procedure section for the given number of calls per node: one procedure per called
// node, running up the tree to a ret and sharing common tails by fall-through or a jmp.
std::vector<Inst> RecoverProcTree(const AsmBinaryFile& file, const std::vector<Node>& procTree,
                                  const std::vector<uint64_t>& calls);

// The whole search: the chosen list when it is smaller than the block, else the block as
// it is (bestSize = totalSize).
CompressionResult SuffixTreeCompression(const AsmBinaryFile& file);

// For every instruction of the procedure section: the bytes executed from it to the end
// of its procedure (copies by line size, jmps 5, the final ret 1).
std::vector<uint64_t> CalcCallSizes(const ProcTreeResult& result, const std::vector<Line>& lines);
// Replaces every call whose procedure runs fewer than threshold bytes by the procedure's
// copies; a negative threshold inlines every call. The procedure section stays.
void InlineByThreshold(const std::vector<Line>& lines, ProcTreeResult* result, int threshold);

// Runs the list from start with a call stack and tells whether it executes exactly the
// lines of the block in order and then leaves the list with nothing left on the stack.
// The walk is bounded, so a malformed list is rejected rather than followed for ever.
bool CheckSum(const std::vector<Inst>& insts, const std::vector<Line>& lines, uint64_t start);

// Byte size of one instruction; an invalid kind throws std::invalid_argument.
uint64_t GetInstSize(const std::vector<Line>& lines, const Inst& inst);
// Copies by line size, every other instruction as 5 bytes.
uint64_t GetRealSizeFromAns(const std::vector<Inst>& insts, const std::vector<Line>& lines);
// The bytes of the list: when there are procedures, E9 and the 32-bit distance over them
// first; then each instruction (calls and jmps with rel32 to their target).
std::vector<uint8_t> GetRes(const ProcTreeResult& result, const std::vector<Line>& lines);
// Writes bytes to the named file; prints "Can't open output file!" when it cannot.
void PrintRes(const std::vector<uint8_t>& bytes, const std::string& fileName);

// The compressed form of a code block whose operations start at lineStarts (ascending,
// from 0): the whole pipeline, with the final list checked once more. A block for which
// no set of calls pays, whose list fails the check, or whose compressed bytes would not be
// fewer than its own (inlining can undo the saving), comes back as it is.
std::vector<uint8_t> compressCode(const std::vector<uint8_t>& code, const std::vector<uint32_t>& lineStarts,
                                  int inlineThreshold);

}  // namespace qivo::compression
