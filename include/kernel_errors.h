// Kernel checks and messages collected by one evaluation: the entries each worker
// reports, the byte budget all workers of the evaluation share, and the join of the
// workers' entries into the one buffer handed to Python.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
};

}  // namespace qivoPythonErrors
