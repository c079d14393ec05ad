// The archive of a kernel set: everything a kernel set loaded from it needs to run and to
// report on itself, compiled code included, in one text archive.
//
// One operation serves both directions; the archive library passes the class version,
// 4 when writing and the stored one when reading, and fields that came later in the
// history of the form are read only from archives that have them:
//
//   options, code-generator options word, argument registry, code sizes of both
//   kernels, work-array and stack size, number of code blocks N, checkpoint size,
//   checkpoint code blocks, constant memory (up to version 1 a list of doubles, from
//   version 2 its count and one raw block, so that addresses and integer patterns keep
//   their bits), number of checkpoints, required random variables, checkpoint
//   variables and their counts, external-function objects (from version 4, when there
//   are any, followed by the list of the constant-memory entries at which the kernels
//   find each of them: its address, then its forward and reverse callbacks; no archive
//   without that list ever loaded with such objects, so every archive that did still
//   reads as it was written), first and last operation,
//   start and end time (8 raw bytes each), both counter arrays (98, then the counters),
//   the compute-block tree; then for each block its forward size and code, its reverse
//   size and code (whole pages, raw); from version 1 seven variable statistics, from 3
//   the number of operations, from 4 the second random-variable count; from version 2
//   the error-check tables: the check-result slot, the check records' used and mapped
//   bytes, the number of checks, the used record bytes, the string area's size and
//   bytes, the context records' used and mapped bytes and the used context bytes; last,
//   only when there are any, the slots of outputs updated in place (so that the archive
//   of every other kernel set keeps its form, and a reader that does not know them
//   stops before them). Whether they are there is whether the text goes on: a kernel set
//   is the last object of its archive, read through readTextArchive. Nor does the form
//   say the lane width: an archive is read at the width that wrote it.
//
// Kernels that call the vector math functions or a caller's vector function reach them by
// an address valid only in the writing process: writing refuses such a kernel set, and
// reading refuses an archive whose counters say its kernels do. Writing also refuses a
// kernel set that records; otherwise it only reads the kernel set, whose check texts were
// packed into its string area when its recording stopped, so it may run while the kernel
// set is evaluated. Reading fills a kernel set that has
// never held code, sizes nothing by a stored count before checking it against what is
// left of the text (archive_input.h), maps fresh executable memory for the code and
// checks every table (archive_validation.h) before the kernel set can run.
//
// An archive holds machine code that runs as it is, so it must come from a trusted
// source, as any pickle must. The external-function objects' and callbacks' addresses
// in the constant memory are the writing process's: reading binds them anew to the
// objects read and to this process's callbacks, which only the lower-bound search has
// (archived_types.h); a kernel set that calls another external function is refused.
#pragma once

#include <boost/serialization/binary_object.hpp>
#include <boost/serialization/version.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "archive_validation.h"
#include "archived_types.h"
#include "kernel_set.h"

namespace qivo::kernelarchive {

template <class Archive>
void rawBlock(Archive& archive, const void* bytes, uint64_t size) {
    archive & boost::serialization::make_binary_object(bytes, size);
}

template <class Archive, class TimePoint>
void timePoint(Archive& archive, TimePoint& t) {
    int64_t nanoseconds = t.time_since_epoch().count();
    rawBlock(archive, &nanoseconds, sizeof nanoseconds);
    if constexpr (Archive::is_loading::value) t = TimePoint(typename TimePoint::duration(nanoseconds));
}

// Their number, then the counters: exactly 98 when read.
template <class Archive>
void counters(Archive& archive, OpCounters& counters) {
    uint64_t count = counters.size();
    archive & count;
    if constexpr (Archive::is_loading::value) archivecheck::counterCount(count);
    for (uint64_t& c : counters) archive & c;
}

template <class Archive>
void constants(Archive& archive, std::vector<double>& constants, unsigned version) {
    if (version < 2) {
        archive & constants;
        return;
    }
    uint64_t count = constants.size();
    archive & count;
    if constexpr (Archive::is_loading::value) {
        archiveinput::fits(count, "constants");
        archiveinput::fits(8 * count, "constants");
        constants.assign(count, 0.0);
    }
    if (count) rawBlock(archive, constants.data(), 8 * count);
}

// One code block read into fresh memory: `function` and `size` hold the mapping as soon
// as it exists, so that a read that fails leaves it to the kernel set to release, and
// are cleared when making it executable fails, which has unmapped it already.
template <class Archive>
void loadCodeBlock(Archive& archive, KernelFunction& function, uint64_t& size, const char* allocationFailure) {
    uint64_t bytes = 0;
    archive & bytes;
    archivecheck::codeBlockSize(bytes);
    archiveinput::fits(bytes, "code block");
    void* memory = CQIV_AllocMem(bytes);
    if (!memory) throw std::runtime_error(allocationFailure);
    function = reinterpret_cast<KernelFunction>(memory);
    size = bytes;
    rawBlock(archive, memory, bytes);
    if (CQIV_ProtectMem(memory, bytes) != 0) {
        function = nullptr;
        size = 0;
        throw std::runtime_error("QIVO:Failed to protect loaded code memory");
    }
}

template <class Archive, class Vec>
void codeBlocks(Archive& archive, QIVOFunctions<Vec>& k) {
    if constexpr (Archive::is_saving::value) {
        for (uint64_t i = 0; i < k.numCodeBlocks; ++i) {
            archive & k.forwardBlockSizes[i];
            rawBlock(archive, reinterpret_cast<const void*>(k.forwardFunctions[i]), k.forwardBlockSizes[i]);
            archive & k.reverseBlockSizes[i];
            rawBlock(archive, reinterpret_cast<const void*>(k.reverseFunctions[i]), k.reverseBlockSizes[i]);
        }
    } else {
        // Block by block rather than sized up front: the stored count is not trusted.
        for (uint64_t i = 0; i < k.numCodeBlocks; ++i) {
            k.forwardFunctions.push_back(nullptr);
            k.reverseFunctions.push_back(nullptr);
            k.forwardBlockSizes.push_back(0);
            k.reverseBlockSizes.push_back(0);
            loadCodeBlock(archive, k.forwardFunctions[i], k.forwardBlockSizes[i], "Failed to allocate forward code memory");
            loadCodeBlock(archive, k.reverseFunctions[i], k.reverseBlockSizes[i], "Failed to allocate reverse code memory");
        }
    }
}

// One check area read into a fresh mapping of `mapped` bytes, which must hold the `used`
// bytes; nothing is mapped when none are used.
template <class Archive>
void loadCheckArea(Archive& archive, uint8_t*& area, uint64_t used, uint64_t mapped, const char* allocationFailure) {
    if (used == 0) return;
    archiveinput::fits(used, "check table");
    area = static_cast<uint8_t*>(CQIV_AllocMem(mapped));
    if (!area) throw std::runtime_error(allocationFailure);
    rawBlock(archive, area, used);
}

template <class Archive, class Vec>
void checkTables(Archive& archive, QIVOFunctions<Vec>& k) {
    archive & k.allPassedSlot;
    if constexpr (Archive::is_saving::value) {
        // The texts were packed into the string area at the stop, so writing only reads.
        archive & k.checkRecordsUsed & k.checkRecordsMapped & k.numChecks;
        if (k.checkRecordsUsed) rawBlock(archive, k.checkRecords, k.checkRecordsUsed);
        archive & k.checkStringsSize;
        if (k.checkStringsSize) rawBlock(archive, k.checkStrings, k.checkStringsSize);
        archive & k.checkContextsUsed & k.checkContextsMapped;
        if (k.checkContextsUsed) rawBlock(archive, k.checkContexts, k.checkContextsUsed);
    } else {
        // Each area's size is set with its mapping, which the kernel set releases by it.
        uint64_t used = 0, mapped = 0;
        archive & used & mapped & k.numChecks;
        archivecheck::areaFits(used, mapped, "check records");
        k.checkRecordsMapped = mapped;
        k.checkRecordsUsed = used;
        loadCheckArea(archive, k.checkRecords, used, mapped, "Failed to allocate error checks memory");
        archive & used;
        k.checkStringsSize = used;
        loadCheckArea(archive, k.checkStrings, used, used, "QIVO:Failed to allocate memory for error strings");
        archive & used & mapped;
        archivecheck::areaFits(used, mapped, "check contexts");
        k.checkContextsMapped = mapped;
        k.checkContextsUsed = used;
        loadCheckArea(archive, k.checkContexts, used, mapped, "QIVO:Failed to allocate memory for error context");
    }
}

inline constexpr const char* kRecordingRefusal =
    "QIVO:Cannot serialize while recording is active. Please stop recording first.";

// Kernels that call a function by its address in the writing process, which another
// process maps elsewhere: the vector math functions, or a caller's vector function.
template <class Vec>
bool callsMathByAddress(const QIVOFunctions<Vec>& k) {
    for (const OpCounters* c : {&k.forwardOpCounters, &k.reverseOpCounters})
        if ((*c)[opcounter::kUnaryMath] || (*c)[opcounter::kBinaryMath]) return true;
    return false;
}
template <class Vec>
bool callsCallersFunction(const QIVOFunctions<Vec>& k) {
    return k.forwardOpCounters[opcounter::kUnaryFunc] || k.reverseOpCounters[opcounter::kUnaryFunc];
}

template <class Vec>
void refuseWriting(const QIVOFunctions<Vec>& k) {
    if (callsMathByAddress(k))
        throw std::runtime_error("QIVO:Serialization of unary and binary math operations is not supported yet.");
    if (callsCallersFunction(k))
        throw std::runtime_error("QIVO:Serialization of calls of a caller's vector function is not supported: the "
                                 "kernels call it by its address in this process.");
    if (k.recording)
        throw std::runtime_error(kRecordingRefusal);
}

template <class Vec>
void refuseReading(const QIVOFunctions<Vec>& k) {
    // The checks of stored counts against the text and the end of the optional last field
    // need the text itself, which readTextArchive gives.
    if (!archiveInput)
        throw std::runtime_error("QIVO:A kernel set is read only through readTextArchive, as the last object of its "
                                 "archive");
    if (k.recording)
        throw std::runtime_error(kRecordingRefusal);
    if (!k.forwardFunctions.empty() || k.checkRecords || k.checkStrings || k.checkContexts)
        throw std::runtime_error("QIVO:An archive is read only into a new kernel set");
}

// A pointer or a callback as the 8 bytes of a constant-memory entry.
template <class P>
uint64_t word(P* p) {
    return uint64_t(reinterpret_cast<uintptr_t>(p));
}

// The constant-memory entry at which the kernels find `object`: the first of three
// entries that hold its address and its callbacks for the kernel set's width, as the
// recording put them there; past the constants when there is none, which never loads.
template <class Vec>
uint64_t entryOf(const QIVOFunctions<Vec>& k, const ConstStateExtFunc& object) {
    const ExtCallbacks callbacks = archivedCallbacks(object, QIVOFunctions<Vec>::kLanes);
    const std::array<uint64_t, 3> words = {word(&object), word(callbacks.forward), word(callbacks.reverse)};
    for (uint64_t e = 0; e + 3 <= k.constants.size(); ++e)
        if (std::memcmp(k.constants.data() + e, words.data(), sizeof words) == 0) return e;
    return k.constants.size();
}

// The entry of each external-function object, in the order of the objects.
template <class Archive, class Vec>
void externalEntries(Archive& archive, const QIVOFunctions<Vec>& k, std::vector<uint64_t>& entries) {
    if constexpr (Archive::is_saving::value)
        for (const std::shared_ptr<ConstStateExtFunc>& f : k.extFunctions) entries.push_back(entryOf(k, *f));
    archive & entries;
}

// The kernels find their external-function objects and callbacks at the addresses that
// the recording put into the constant memory, those of the writing process; the objects
// read from the archive are new ones. Each object, called once by each kernel, is bound
// anew at its entries: its own address and this process's callbacks of its class. Archives
// before version 4 cannot say where, and only archivable classes have callbacks here.
template <class Vec>
void bindExternalFunctions(QIVOFunctions<Vec>& k, unsigned version, const std::vector<uint64_t>& entries) {
    const uint64_t n = k.extFunctions.size();
    const bool calls = n || k.forwardOpCounters[opcounter::kExtFunc] || k.reverseOpCounters[opcounter::kExtFunc];
    if (!calls) return;
    if (version < 4) throw std::runtime_error("QIVO:Cannot load a kernel set that calls external functions");
    if (entries.size() != n || k.forwardOpCounters[opcounter::kExtFunc] != n || k.reverseOpCounters[opcounter::kExtFunc] != n)
        archiveinput::refuse("external-function calls");
    std::vector<uint64_t> sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (sorted[i] > k.constants.size() || k.constants.size() - sorted[i] < 3 || (i && sorted[i] - sorted[i - 1] < 3))
            archiveinput::refuse("external-function entries");
    for (uint64_t i = 0; i < n; ++i) {
        const ConstStateExtFunc* object = k.extFunctions[i].get();
        const ExtCallbacks callbacks = object ? archivedCallbacks(*object, QIVOFunctions<Vec>::kLanes) : ExtCallbacks{};
        if (!callbacks.forward) archiveinput::refuse("external function of a class that cannot be bound");
        const std::array<uint64_t, 3> words = {word(object), word(callbacks.forward), word(callbacks.reverse)};
        std::memcpy(k.constants.data() + entries[i], words.data(), sizeof words);
    }
}

}  // namespace qivo::kernelarchive

namespace qivo {

namespace kernelarchive {

// The kernel set's fields, read or written in archive order.
template <class Archive, class Vec>
void transfer(Archive& archive, QIVOFunctions<Vec>& k, unsigned version) {
    constexpr bool loading = Archive::is_loading::value;
    archive & k.options & k.initFlags & k.argRegistry & k.codeSizeForward & k.codeSizeReverse & k.workArraySize & k.stackSize &
        k.numCodeBlocks & k.checkPointSize;
    archive & k.checkPointCodeBlocks;
    constants(archive, k.constants, version);
    archive & k.numCheckPoints & k.numRequiredRandomVariables;
    archive & k.checkPointVars;
    archive & k.checkPointVarCounts;
    archive & k.extFunctions;
    std::vector<uint64_t> entries;
    if (version >= 4 && !k.extFunctions.empty()) externalEntries(archive, k, entries);
    archive & k.startOp & k.endOp;
    timePoint(archive, k.startTime);
    timePoint(archive, k.endTime);
    counters(archive, k.forwardOpCounters);
    counters(archive, k.reverseOpCounters);
    if (loading && (callsMathByAddress(k) || callsCallersFunction(k)))
        throw std::runtime_error("QIVO:Cannot load a kernel set whose kernels call functions by their address in the "
                                 "writing process");
    archive & k.topBlock;
    codeBlocks(archive, k);

    if constexpr (loading) {
        k.numInputs = k.numOutputs = k.numRandomVariables = k.numDiffVariables = 0;
        k.numConstants = k.numMapRegistered = k.numMapFree = k.numOps = k.randomInputCount = 0;
        k.updatedOutputSlots.clear();
    }
    if (version >= 1)
        archive & k.numInputs & k.numOutputs & k.numRandomVariables & k.numDiffVariables & k.numConstants &
            k.numMapRegistered & k.numMapFree;
    if (version >= 3) archive & k.numOps;
    if (version >= 4) archive & k.randomInputCount;
    if (version >= 2) checkTables(archive, k);
    if (loading ? version >= 4 && archiveinput::moreToRead() : !k.updatedOutputSlots.empty())
        archive & k.updatedOutputSlots;

    if constexpr (loading) {
        checkLoadedKernelSet(k);
        bindExternalFunctions(k, version, entries);
    }
}

}  // namespace kernelarchive

// The archive operation of the kernel set (found by the archive library through
// argument-dependent lookup).
template <class Archive, class Vec>
void serialize(Archive& archive, QIVOFunctions<Vec>& k, unsigned version) {
    namespace ka = kernelarchive;
    if constexpr (Archive::is_loading::value) {
        ka::refuseReading(k);
        // A read cut short or refused by the checks would leave sizes and tables that the
        // code read so far does not match: nothing of it stays.
        try {
            ka::transfer(archive, k, version);
        } catch (...) {
            k.forgetFailedRead();
            throw;
        }
    } else {
        ka::refuseWriting(k);
        // Held while writing: a recording cannot start and rewrite the tables meanwhile.
        std::optional<typename QIVOFunctions<Vec>::Evaluation> hold;
        try {
            hold.emplace(k);
        } catch (const std::runtime_error&) {
            throw std::runtime_error(ka::kRecordingRefusal);
        }
        ka::transfer(archive, k, version);
    }
}

}  // namespace qivo

// The one class template of the program whose version is not 0, at every lane width.
namespace boost::serialization {
template <class Vec>
struct version<qivo::QIVOFunctions<Vec>> {
    typedef mpl::int_<4> type;
    typedef mpl::integral_c_tag tag;
    BOOST_STATIC_CONSTANT(int, value = version::type::value);
};
}  // namespace boost::serialization
