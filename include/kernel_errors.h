// Kernel checks and messages collected by one evaluation: the check pass each worker
// runs after a forward run, the entries it reports, the byte budget all workers of the
// evaluation share, and the join of the workers' entries into the one buffer handed to
// Python.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error_check_iterator.h"
#include "kernel_set.h"

namespace qivoPythonErrors {

// Which checks an evaluation reports after each forward run.
enum class ErrorCollectionMode : int32_t {
    NONE = 0,         // none: the check pass does not run
    ERRORS_ONLY = 1,  // the failed checks of the samples in which some check failed
    ALL_CHECKS = 2,   // every check of every sample, with its pass or fail flag
};

// One reported check in one sample.
struct ErrorEntry {
    std::string message;
    std::string filename;
    int32_t line = 0;
    bool is_error = false;  // the check's condition was false
    int32_t batch_element = 0;
    std::string context_chain;
};

// The entries of one evaluation, or of one worker while it runs.
struct ErrorBuffer {
    std::vector<ErrorEntry> entries;
    // Bytes charged for the entries: their three texts plus kEntryOverhead each.
    uint64_t memory_used = 0;
    // Samples evaluated (0 in a worker's slot).
    uint64_t total_elements = 0;
    // Some entry was dropped because the evaluation's budget was spent.
    bool memory_limit_reached = false;
};

// Charged per entry besides its texts.
inline constexpr uint64_t kEntryOverhead = 64;
// The texts of one evaluation's entries never take more than this, whatever the number
// of samples and workers.
inline constexpr uint64_t kEvaluationByteBudget = uint64_t(1) << 31;

// The collection of one evaluation: one slot per worker, each written only by its own
// worker, and the bytes charged so far, shared by all of them.
class KernelErrorCollector {
public:
    explicit KernelErrorCollector(int32_t threads) : slots(std::size_t(threads)), threadCount(threads) {}

    // The check pass of one batch, right after its forward run and before any reverse
    // run: reports the checks of lanes 0 to laneCount - 1 into the worker's slot, lane by
    // lane and within a lane in registration order. ERRORS_ONLY looks only at the lanes
    // in which not every check passed and reports their failed checks; ALL_CHECKS reports
    // every check of every lane. Nothing once the slot has been refused for lack of
    // budget. Texts that cannot be built are reported as such; only an allocation
    // failure while storing an entry leaves. The caller holds an evaluation of the kernel
    // set, as a batch run does.
    void checkBatch(int32_t threadIndex, qivo::WorkSpace& workSpace, int32_t batchIndex, int32_t laneCount,
                    int32_t lanesPerBatch, ErrorCollectionMode mode,
                    const std::shared_ptr<const qivo::KernelSet>& kernel) {
        if (slots[std::size_t(threadIndex)].memory_limit_reached) return;
        const qivo::KernelSet& k = *kernel;
        const double* values = workSpace.valueData();
        auto report = [&](int32_t lane, bool failedOnly) {
            using Walker = qivo::QIVOErrorCheckIterator;
            for (Walker it(kernel, values, lane, failedOnly, Walker::UnderEvaluation{}); !it.atEnd(); it.advance()) {
                std::string chain = qivo::formatContextChain(it);
                std::string file = fileName(it);
                addEntry(threadIndex, qivo::formatCheckMessage(it), std::move(file), it.line(), it.isFailed(),
                         batchIndex * lanesPerBatch + lane, std::move(chain));
            }
        };
        if (mode == ErrorCollectionMode::ERRORS_ONLY) {
            if (k.allPassedSlot == 0) return;
            const bool readable = k.allPassedSlot < uint64_t(k.workArraySize);
            for (int32_t n = 0; n < laneCount; ++n) {
                if (readable && std::bit_cast<uint64_t>(workSpace.values[k.allPassedSlot].lane[n]) != 0) continue;
                report(n, true);
            }
        } else if (mode == ErrorCollectionMode::ALL_CHECKS) {
            if (!k.checkRecords || k.checkRecordsUsed == 0) return;
            for (int32_t n = 0; n < laneCount; ++n) report(n, false);
        }
    }

    // Appends an entry to the worker's slot if the budget has room for it; otherwise the
    // entry is dropped and the slot marked. A compare-exchange claims the bytes, so a
    // worker that is refused never makes another worker's entry fail.
    void addEntry(int32_t threadIndex, std::string message, std::string filename, int32_t line, bool isError,
                  int32_t batchElement, std::string contextChain) {
        ErrorBuffer& slot = slots[std::size_t(threadIndex)];
        const uint64_t amount = message.size() + filename.size() + contextChain.size() + kEntryOverhead;
        uint64_t used = totalBytes.load();
        do {
            if (amount > kEvaluationByteBudget - used) {
                slot.memory_limit_reached = true;
                return;
            }
        } while (!totalBytes.compare_exchange_weak(used, used + amount));
        slot.entries.push_back(
            {std::move(message), std::move(filename), line, isError, batchElement, std::move(contextChain)});
        slot.memory_used += amount;
    }

    // The slots in worker order, after every worker has finished. Every slot's
    // limit flag reaches the result, also that of a slot refused before it accepted
    // anything: an entry was dropped all the same.
    ErrorBuffer join(uint64_t totalElements) {
        ErrorBuffer joined;
        joined.total_elements = totalElements;
        std::size_t count = 0;
        for (const ErrorBuffer& slot : slots) count += slot.entries.size();
        joined.entries.reserve(count);
        for (ErrorBuffer& slot : slots) {
            for (ErrorEntry& entry : slot.entries) joined.entries.push_back(std::move(entry));
            joined.memory_used += slot.memory_used;
            joined.memory_limit_reached = joined.memory_limit_reached || slot.memory_limit_reached;
        }
        return joined;
    }

    std::atomic<uint64_t> totalBytes = 0;
    std::vector<ErrorBuffer> slots;
    int32_t threadCount;

private:
    // "[unknown]" for a record of unknown kind, a null name or a name that cannot be read.
    static std::string fileName(const qivo::QIVOErrorCheckIterator& it) {
        try {
            const char* name = it.filename();
            return name ? name : "[unknown]";
        } catch (const std::exception&) {
            return "[unknown]";
        }
    }
};

}  // namespace qivoPythonErrors
