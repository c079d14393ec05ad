/*
 * Implements the logging kernel set: each code block is a template instance that records its call
 * in a process-wide log before changing value slots 6 and 7. The take functions read that log into
 * one line and clear it. The constructor checks the checkpoint shape and fills the kernel set's
 * fields, and the two getters look up compile-time tables of 16 block instances by index.
 */
#include "support/logged_kernel_set.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace qivo::test {

std::vector<std::string>& blockLog() {
    static std::vector<std::string> log;
    return log;
}

std::string takeBlockLog() {
    std::string line;
    // Joins entries with single blanks, e.g. {"F0:0,0", "R0:1,100"} gives "F0:0,0 R0:1,100".
    for (const std::string& entry : blockLog()) line += (line.empty() ? "" : " ") + entry;
    blockLog().clear();
    return line;
}

std::string takeBlockOrder() {
    std::string line;
    // Keeps the text before ':', so "F1:2,200" becomes "F1"; an entry without ':' is kept whole,
    // since find returns npos.
    for (const std::string& entry : blockLog()) line += (line.empty() ? "" : " ") + entry.substr(0, entry.find(':'));
    blockLog().clear();
    return line;
}

namespace {

constexpr std::size_t kLanes = 4;

void logCall(char direction, int block, const double* values) {
    char entry[64];
    // Values are stored slot by slot with kLanes lanes each, so slot s, lane l sits at s * kLanes
    // + l; only lane 0 is logged.
    std::snprintf(entry, sizeof entry, "%c%d:%g,%g", direction, block, values[6 * kLanes], values[7 * kLanes]);
    blockLog().push_back(entry);
}

template <int J>
void forwardBlock(double* values, double*, const double*, double*) {
    logCall('F', J, values);
    for (std::size_t l = 0; l < kLanes; ++l) {
        // Block 1, for example, adds 2 to slot 6 and writes 200 to slot 7 in every lane.
        values[6 * kLanes + l] += J + 1;
        values[7 * kLanes + l] = 100 * (J + 1);
    }
}

template <int J>
void reverseBlock(double* values, double*, const double*, double*) {
    logCall('R', J, values);
    for (std::size_t l = 0; l < kLanes; ++l) values[6 * kLanes + l] = -(J + 1);
}

template <std::size_t... J>
constexpr std::array<KernelFunction, sizeof...(J)> forwardTable(std::index_sequence<J...>) {
    // Entry i is the block instantiated with J = i.
    return {&forwardBlock<int(J)>...};
}
template <std::size_t... J>
constexpr std::array<KernelFunction, sizeof...(J)> reverseTable(std::index_sequence<J...>) {
    return {&reverseBlock<int(J)>...};
}

constexpr auto kForward = forwardTable(std::make_index_sequence<LoggedKernelSet::kMaxBlocks>());
constexpr auto kReverse = reverseTable(std::make_index_sequence<LoggedKernelSet::kMaxBlocks>());

}  // namespace

LoggedKernelSet::LoggedKernelSet(uint64_t blocks, std::vector<uint64_t> checkPointBlocks,
                                 std::vector<std::vector<uint64_t>> checkPointSlots) {
    // Throws before any member is set.
    if (blocks > kMaxBlocks || checkPointBlocks.size() != checkPointSlots.size())
        throw std::invalid_argument("LoggedKernelSet: bad shape");
    numCodeBlocks = blocks;
    numCheckPoints = checkPointBlocks.size();
    checkPointCodeBlocks = std::move(checkPointBlocks);
    for (const auto& slots : checkPointSlots) {
        checkPointVarCounts.push_back(slots.size());
        checkPointSize += slots.size();
    }
    checkPointVars = std::move(checkPointSlots);
    workArraySize = 8;
    topBlock = currentBlock = makeSequentialBlock(-1);
    topBlock->last = int64_t(numCheckPoints);
}

// at() throws std::out_of_range for i >= kMaxBlocks, even when i is below that but not below
// numCodeBlocks.
KernelFunction LoggedKernelSet::getForwardFunction(uint64_t i) const { return kForward.at(i); }
KernelFunction LoggedKernelSet::getReverseFunction(uint64_t i) const { return kReverse.at(i); }

}  // namespace qivo::test
