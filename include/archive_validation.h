// Checks of a kernel set read from an archive, before anything runs it.
//
// An archive holds machine code that runs as it is, so it must come from a trusted
// source, as any pickle must. What the checks catch is an archive that was cut short or
// altered: every table must agree with the others and every slot, offset and stage
// number must lie inside what it indexes, so that the kernel runs, the compute-block
// runner and the check pass read only memory of the kernel set and its work spaces. A
// kernel set that fails is refused with std::runtime_error and never runs.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive_input.h"
#include "check_tables.h"
#include "kernel_set.h"
#include "random_lower_bound.h"

namespace qivo::archivecheck {

using archiveinput::refuse;

// A code block of more than this is no recording's.
inline constexpr uint64_t kMaxCodeBlockBytes = uint64_t(1) << 32;

// A stored code-block size: whole pages, at least one, within the bound.
inline void codeBlockSize(uint64_t bytes) {
    if (bytes == 0 || bytes > kMaxCodeBlockBytes || CQIV_MemRoundToBlockSize(bytes) != bytes)
        refuse("code block size " + std::to_string(bytes) + " is not a whole number of pages");
}

// Check records are read into a mapping of the stored mapped size.
inline void areaFits(uint64_t used, uint64_t mapped, const char* area) {
    if (used > mapped) refuse(std::string(area) + " larger than their mapping");
}

inline void counterCount(uint64_t count) {
    if (count != kNumOpCounters) refuse("operation counters");
}

template <class Vec>
void slot(const QIVOFunctions<Vec>& k, uint64_t s, const char* what) {
    if (s >= uint64_t(k.workArraySize)) refuse(std::string(what) + " slot " + std::to_string(s) + " outside the work array");
}

// Sizes, checkpoints and stages.
template <class Vec>
void stages(const QIVOFunctions<Vec>& k) {
    if (k.workArraySize < 0 || k.stackSize < 0) refuse("negative work-array or stack size");
    const uint64_t n = k.numCheckPoints;
    // Stage numbers reach the runs as signed 32-bit numbers.
    if (n > uint64_t(std::numeric_limits<int32_t>::max()) || k.checkPointCodeBlocks.size() != n ||
        k.checkPointVars.size() != n || k.checkPointVarCounts.size() != n)
        refuse("checkpoint tables of different lengths");
    uint64_t total = 0, previous = 0;
    for (uint64_t c = 0; c < n; ++c) {
        if (k.checkPointCodeBlocks[c] < previous || k.checkPointCodeBlocks[c] > k.numCodeBlocks)
            refuse("checkpoint code blocks out of order");
        previous = k.checkPointCodeBlocks[c];
        if (k.checkPointVarCounts[c] != k.checkPointVars[c].size()) refuse("checkpoint variable counts");
        total += k.checkPointVarCounts[c];
        for (uint64_t s : k.checkPointVars[c]) slot(k, s, "checkpoint variable");
    }
    if (total != k.checkPointSize) refuse("checkpoint size");
    for (uint64_t s : k.updatedOutputSlots) slot(k, s, "updated output");
}

template <class Vec>
void registry(const QIVOFunctions<Vec>& k) {
    if (!k.argRegistry) return;
    for (const auto& [key, handle] : k.argRegistry->inputs) slot(k, handle.slot, "named input");
    for (const auto& [key, handle] : k.argRegistry->diffVariables) slot(k, handle.slot, "named diff variable");
    for (const auto& [key, handle] : k.argRegistry->outputs) slot(k, handle.slot, "named output");
}

// The slots that the lower-bound searches read and write (objects of other classes are
// refused when their calls are bound).
template <class Vec>
void externalFunctions(const QIVOFunctions<Vec>& k) {
    for (const std::shared_ptr<ConstStateExtFunc>& f : k.extFunctions) {
        const auto* search = dynamic_cast<const RandomLowerBoundLinearSearch*>(f.get());
        if (!search) continue;
        slot(k, search->value.index.slot, "searched value");
        slot(k, search->result.index.slot, "search result");
        for (const ExtVarIndex& e : search->table) slot(k, e.index.slot, "table entry");
    }
}

// The compute-block tree: sequential blocks only (a custom block is always of a derived
// class, which an archive cannot hold), each reached once, the top block spanning every
// stage and each child inside its parent's stages, after its previous sibling. A block
// reached twice may close a cycle of shared pointers: the tree is then taken apart, so
// that its blocks are freed with the refused kernel set.
template <class Vec>
void blockTree(QIVOFunctions<Vec>& k) {
    if (!k.topBlock) return;
    bool sound = k.topBlock->first == -1 && k.topBlock->last == int64_t(k.numCheckPoints);
    std::unordered_set<const ComputeBlock*> seen;
    std::vector<std::shared_ptr<ComputeBlock>> blocks;  // each once, kept alive until the end
    std::vector<std::shared_ptr<ComputeBlock>> pending{k.topBlock};
    while (!pending.empty()) {
        std::shared_ptr<ComputeBlock> block = std::move(pending.back());
        pending.pop_back();
        if (!seen.insert(block.get()).second) {
            sound = false;
            continue;
        }
        if (block->kind != ComputeBlock::Sequential) sound = false;
        int64_t previous = block->first;
        for (const std::shared_ptr<ComputeBlock>& child : block->children) {
            if (!child) {
                sound = false;
                continue;
            }
            if (child->first < previous || child->last < child->first || child->last > block->last) sound = false;
            previous = child->last;
            pending.push_back(child);
        }
        blocks.push_back(std::move(block));
    }
    if (sound) return;
    for (const std::shared_ptr<ComputeBlock>& block : blocks) block->children.clear();
    refuse("compute-block tree");
}

// A message item as the check pass reads it: a text by offset, a number, or a slot.
template <class Vec>
void item(const QIVOFunctions<Vec>& k, const uint8_t* item) {
    const uint64_t payload = checktables::read<uint64_t>(item + 1);
    switch (item[0]) {
        case DYNAMIC_MSG:
            if (!checktables::textAt(k.checkStrings, k.checkStringsSize, payload)) refuse("message text outside the string area");
            break;
        case INT_MSG:
        case DOUBLE_MSG:
            break;
        case IDOUBLE_MSG:
            slot(k, payload, "message value");
            break;
        default:
            refuse("message item of type " + std::to_string(item[0]));
    }
}

template <class Vec>
void items(const QIVOFunctions<Vec>& k, const uint8_t* record, checktables::RecordLayout layout) {
    for (uint64_t i = 0; i < record[layout.countAt]; ++i) item(k, checktables::itemAt(record, layout, i));
}

// The error-check tables: the string area ends its last text; the context records fill
// their bytes, each (but the root at 0) inside a context that starts before it, so no
// chain runs in a cycle; the check records fill theirs, each naming its file by offset
// (kind 1, a text address, only when null), its condition by slot and a context that
// exists; one check per record.
template <class Vec>
void checkTables(const QIVOFunctions<Vec>& k) {
    namespace ct = checktables;
    if (k.allPassedSlot != 0) slot(k, k.allPassedSlot, "check result");
    if (k.checkStringsSize != 0 && k.checkStrings[k.checkStringsSize - 1] != 0) refuse("unterminated string area");

    std::unordered_set<uint64_t> contexts;
    for (uint64_t offset = 0; offset < k.checkContextsUsed;) {
        const uint8_t* r = ct::recordAt(k.checkContexts, k.checkContextsUsed, offset, ct::kContextRecord);
        if (!r) refuse("context record past the end of its area");
        const uint64_t parent = ct::read<uint64_t>(r + contextrecord::kParent);
        if (offset == 0 ? parent != 0 : !contexts.contains(parent)) refuse("context parent");
        items(k, r, ct::kContextRecord);
        contexts.insert(offset);
        offset += ct::recordSize(r, ct::kContextRecord);
    }

    uint64_t checks = 0;
    for (uint64_t offset = 0; offset < k.checkRecordsUsed; ++checks) {
        const uint8_t* r = ct::recordAt(k.checkRecords, k.checkRecordsUsed, offset, ct::kCheckRecord);
        if (!r) refuse("check record past the end of its area");
        const uint64_t file = ct::read<uint64_t>(r + checkrecord::kFile);
        if (r[checkrecord::kKind] == checkrecord::kFileOffset) {
            if (!ct::textAt(k.checkStrings, k.checkStringsSize, file)) refuse("file name outside the string area");
        } else if (r[checkrecord::kKind] != checkrecord::kFileAddress || file != 0) {
            refuse("check record of kind " + std::to_string(r[checkrecord::kKind]));
        }
        slot(k, ct::read<uint64_t>(r + checkrecord::kCondition), "check condition");
        const uint64_t context = ct::read<uint64_t>(r + checkrecord::kContext);
        if (context != 0 && !contexts.contains(context)) refuse("check context");
        items(k, r, ct::kCheckRecord);
        offset += ct::recordSize(r, ct::kCheckRecord);
    }
    if (checks != k.numChecks) refuse("number of checks");
}

}  // namespace qivo::archivecheck

namespace qivo {

// Every check above; throws std::runtime_error "QIVO:Corrupted kernel archive: ...".
template <class Vec>
void checkLoadedKernelSet(QIVOFunctions<Vec>& k) {
    archivecheck::stages(k);
    archivecheck::registry(k);
    archivecheck::externalFunctions(k);
    archivecheck::blockTree(k);
    archivecheck::checkTables(k);
}

}  // namespace qivo
