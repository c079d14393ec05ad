// Reading a kernel set's error checks after a forward run: the walker over its check
// records, the views of a record's message and of its contexts, and the rules that turn
// message items into text.
//
// A record's condition is a bool variable of the forward kernel: false in a lane when
// all 64 bits of the lane are zero. Item texts: a string by address (STATIC_MSG) or by
// offset into the string area (DYNAMIC_MSG); an integer; a double, written as a text
// stream writes it by default (1.5, 1e-07, 1.23457e+08); a variable's value in the
// walker's lane, or "[a, b, c, d]" for all lanes. Other item codes write nothing.
//
// Every read stays inside the tables and the value array: a record that does not fit
// ends the walk, a context chain longer than the context area can hold is a cycle, and
// a text, context or slot outside its area is an error of the item that names it.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "check_tables.h"
#include "kernel_set.h"
#include "stream_text.h"

namespace qivo {

class QIVOKernelMessage;

class QIVOErrorCheckIterator {
public:
    // Positioned at the first record, or with `failedOnly` at the first that failed.
    // `values` is the value array of a work space of `kernels` after a forward run, which
    // must outlive the walker; lane -1 looks at every lane. Throws while the kernel set
    // records.
    QIVOErrorCheckIterator(std::shared_ptr<const KernelSet> kernelSet, const double* valueArray, int32_t lane_,
                           bool failedOnly_)
        : QIVOErrorCheckIterator(kernelSet, std::make_shared<const KernelSet::Evaluation>(*kernelSet), valueArray,
                                 lane_, failedOnly_) {}
    // For a caller that holds an evaluation of the kernel set while the walker and its
    // views live (a check pass inside a batch run): the walker then takes none of its own.
    struct UnderEvaluation {};
    QIVOErrorCheckIterator(std::shared_ptr<const KernelSet> kernelSet, const double* valueArray, int32_t lane_,
                           bool failedOnly_, UnderEvaluation)
        : QIVOErrorCheckIterator(std::move(kernelSet), nullptr, valueArray, lane_, failedOnly_) {}

    bool atEnd() const { return record == nullptr; }
    // To the next record (with failedOnly, the next that failed); at the end it stays.
    void advance() {
        if (!record) return;
        record = checktables::recordAt(begin, size, uint64_t(record - begin) + checktables::recordSize(record, kRecord),
                                       kRecord);
        skipPassed();
    }

    // The condition is false in the walker's lane, or with lane -1 in some lane.
    bool isFailed() const {
        const uint64_t slot = checktables::read<uint64_t>(current() + checkrecord::kCondition);
        if (lane >= 0) return !laneTrue(slot, lane);
        for (int32_t l = 0; l < width; ++l)
            if (!laneTrue(slot, l)) return true;
        return false;
    }
    // The check's file name; null for a null address. Throws for a record of unknown kind.
    const char* filename() const {
        const uint8_t* r = current();
        const uint64_t field = checktables::read<uint64_t>(r + checkrecord::kFile);
        switch (r[checkrecord::kKind]) {
            case checkrecord::kFileAddress:
                return reinterpret_cast<const char*>(field);
            case checkrecord::kFileOffset:
                return text(field);
            default:
                throw std::runtime_error("QIVOErrorCheck: Unknown check type");
        }
    }
    uint16_t line() const { return checktables::read<uint16_t>(current() + checkrecord::kLine); }
    // Byte offset of the record in the record area.
    uint64_t getErrorID() const { return uint64_t(current() - begin); }
    // The innermost context open at registration (0: the root).
    uint64_t getCtxID() const { return checktables::read<uint64_t>(current() + checkrecord::kContext); }

    QIVOKernelMessage getErrorMessage() const;
    // The count byte of the record, followed by its items.
    const uint8_t* messageItems() const { return current() + checkrecord::kCount; }
    // Contexts around the check: 0 in the root.
    int64_t getContextDepth() const {
        int64_t depth = 0;
        ContextWalk walk(*this);
        for (uint64_t c = getCtxID(); c != 0; c = walk.parentOf(c)) ++depth;
        return depth;
    }
    // Level 0 is the outermost context, depth - 1 and above the innermost; a level below
    // 0 may end at the root. An empty message in the root.
    QIVOKernelMessage getContextMessage(int64_t level) const;
    // The count byte of that context's record, followed by its items; null in the root.
    const uint8_t* contextItems(int64_t level) const {
        uint64_t c = getCtxID();
        if (c == 0) return nullptr;
        ContextWalk walk(*this);
        for (int64_t up = getContextDepth() - 1 - level; up > 0; --up) {
            c = walk.parentOf(c);
            if (c == 0) break;
        }
        return contextRecord(c) + contextrecord::kCount;
    }

    // The text at `offset` of the string area, or an error when it does not lie there.
    const char* text(uint64_t offset) const {
        const char* t = checktables::textAt(strings, kernels->checkStringsSize, offset);
        if (!t) throw std::out_of_range("QIVOErrorCheck: text outside the string area");
        return t;
    }
    // The value of `slot` in lane l, or an error outside the value array.
    double value(uint64_t slot, int32_t l) const {
        if (slot >= uint64_t(kernels->workArraySize)) throw std::out_of_range("QIVOErrorCheck: slot outside the work array");
        return values[slot * uint64_t(width) + uint64_t(l)];
    }

    friend bool operator!=(const QIVOErrorCheckIterator& a, const QIVOErrorCheckIterator& b) {
        return a.record != b.record;
    }

    // Keep the tables alive while the walker or a view of it exists, and the kernel set
    // from being recorded again meanwhile, which would release them. First: the tables
    // are read once the evaluation holds them.
    std::shared_ptr<const KernelSet> kernels;
    std::shared_ptr<const KernelSet::Evaluation> evaluation;
    const uint8_t* record = nullptr;  // null at the end
    const double* values;
    int32_t lane;
    int32_t width = KernelSet::kLanes;
    const uint8_t* begin;
    uint64_t size;
    const uint8_t* strings;
    const uint8_t* contexts;
    bool failedOnly;

private:
    QIVOErrorCheckIterator(std::shared_ptr<const KernelSet> kernelSet,
                           std::shared_ptr<const KernelSet::Evaluation> held, const double* valueArray,
                           int32_t lane_, bool failedOnly_)
        : kernels(std::move(kernelSet)),
          evaluation(std::move(held)),
          values(valueArray),
          lane(lane_),
          begin(kernels->checkRecords),
          size(kernels->checkRecordsUsed),
          strings(kernels->checkStrings),
          contexts(kernels->checkContexts),
          failedOnly(failedOnly_) {
        record = checktables::recordAt(begin, size, 0, checktables::kCheckRecord);
        skipPassed();
    }

    static constexpr checktables::RecordLayout kRecord = checktables::kCheckRecord;
    static constexpr checktables::RecordLayout kContext = checktables::kContextRecord;

    const uint8_t* current() const {
        if (!record) throw std::out_of_range("QIVOErrorCheck: the iterator is at its end");
        return record;
    }
    // The context record at `offset`, or an error when it does not lie in the area.
    const uint8_t* contextRecord(uint64_t offset) const {
        const uint8_t* c = checktables::recordAt(contexts, kernels->checkContextsUsed, offset, kContext);
        if (!c) throw std::out_of_range("QIVOErrorCheck: context outside the context area");
        return c;
    }
    // One walk up a context chain: more steps than the area has room for records mean
    // that the chain runs in a cycle.
    class ContextWalk {
    public:
        explicit ContextWalk(const QIVOErrorCheckIterator& it) : it_(it) {}
        uint64_t parentOf(uint64_t offset) {
            if (++steps_ > it_.kernels->checkContextsUsed / contextrecord::kHeaderSize)
                throw std::runtime_error("QIVOErrorCheck: cyclic context chain");
            return checktables::read<uint64_t>(it_.contextRecord(offset) + contextrecord::kParent);
        }

    private:
        const QIVOErrorCheckIterator& it_;
        uint64_t steps_ = 0;
    };
    // A slot outside the value array cannot have passed.
    bool laneTrue(uint64_t slot, int32_t l) const {
        if (slot >= uint64_t(kernels->workArraySize)) return false;
        return checktables::read<uint64_t>(reinterpret_cast<const uint8_t*>(values + slot * uint64_t(width) + l)) != 0;
    }
    void skipPassed() {
        while (failedOnly && record && !isFailed())
            record = checktables::recordAt(begin, size, uint64_t(record - begin) + checktables::recordSize(record, kRecord),
                                           kRecord);
    }
};

// One message item of a record or context, read through the walker that found it.
class QIVOKernelErrorMessageItem {
public:
    QIVOKernelErrorMessageItem(const uint8_t* item, QIVOErrorCheckIterator source)
        : item_(item), source_(std::move(source)) {}
    QIVOErrorType getType() const { return QIVOErrorType(item_[0]); }
    const uint8_t* bytes() const { return item_; }
    const QIVOErrorCheckIterator& source() const { return source_; }

private:
    const uint8_t* item_;
    QIVOErrorCheckIterator source_;
};

// The items of a record or of a context: the address of the count byte (null for an
// empty message), read through the walker that found it.
class QIVOKernelMessage {
public:
    QIVOKernelMessage(const uint8_t* count, QIVOErrorCheckIterator source) : count_(count), source_(std::move(source)) {}
    uint8_t numItems() const { return count_ ? *count_ : 0; }
    QIVOKernelErrorMessageItem getItem(int64_t index) const {
        if (index < 0 || index >= numItems()) throw std::out_of_range("message item index out of range");
        return {count_ + 1 + uint64_t(index) * kErrorItemSize, source_};
    }

private:
    const uint8_t* count_;
    QIVOErrorCheckIterator source_;
};

inline QIVOKernelMessage QIVOErrorCheckIterator::getErrorMessage() const { return {messageItems(), *this}; }

inline QIVOKernelMessage QIVOErrorCheckIterator::getContextMessage(int64_t level) const {
    return {contextItems(level), *this};
}

namespace detail {

// Writes the text of the item at `item`, read through `it`. A null text address stops
// the stream, as writing a null string does: nothing more is appended after it; false
// then.
inline bool writeItem(std::ostream& out, const uint8_t* item, const QIVOErrorCheckIterator& it) {
    const uint64_t payload = checktables::read<uint64_t>(item + 1);
    bool stopped = false;
    auto writeText = [&](const char* t) {
        if (t) {
            out << t;
        } else {
            out.setstate(std::ios_base::badbit);
            stopped = true;
        }
    };
    switch (item[0]) {
        case STATIC_MSG:
            writeText(reinterpret_cast<const char*>(payload));
            break;
        case DYNAMIC_MSG:
            writeText(it.text(payload));
            break;
        case INT_MSG:
            out << int64_t(payload);
            break;
        case DOUBLE_MSG:
            out << std::bit_cast<double>(payload);
            break;
        case IDOUBLE_MSG:
            if (it.lane >= 0) {
                out << it.value(payload, it.lane);
            } else {
                out << '[';
                for (int32_t l = 0; l < it.width; ++l) out << (l ? ", " : "") << it.value(payload, l);
                out << ']';
            }
            break;
        default:
            break;
    }
    return !stopped;
}

// The items of the record or context whose count byte is at `count`, without separator;
// false when a null text stopped the stream.
inline bool writeItems(std::ostream& out, const uint8_t* count, const QIVOErrorCheckIterator& it) {
    bool whole = true;
    for (uint8_t i = 0; i < *count; ++i) whole &= writeItem(out, count + 1 + uint64_t(i) * kErrorItemSize, it);
    return whole;
}

// "[items]" for each context level, outermost first. With `fallback` a level that
// fails is followed by "[Context Error]" and the next level; without, the error leaves.
inline void writeContextLevels(std::ostream& out, const QIVOErrorCheckIterator& it, bool fallback) {
    const int64_t depth = it.getContextDepth();
    for (int64_t level = 0; level < depth; ++level) {
        try {
            const uint8_t* count = it.contextItems(level);
            out << '[';
            writeItems(out, count, it);
            out << ']';
        } catch (const std::bad_alloc&) {
            throw;  // no text for a level without memory
        } catch (...) {
            if (!fallback) throw;
            out << "[Context Error]";
        }
    }
}

}  // namespace detail

// The text of one message item.
inline void writeMessageItem(std::ostream& out, const QIVOKernelErrorMessageItem& item) {
    detail::writeItem(out, item.bytes(), item.source());
}

// The current record's message in the walker's lane; a failure while writing it makes
// the message "[Message extraction error: <what>]", except a want of memory, which leaves.
inline std::string formatCheckMessage(const QIVOErrorCheckIterator& it) {
    try {
        std::ostringstream out;
        if (!detail::writeItems(out, it.messageItems(), it)) return out.str();
        return completeText(std::move(out));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return std::string("[Message extraction error: ") + e.what() + "]";
    }
}

// The current record's contexts, "[outermost]...[innermost]", empty in the root. A
// level that fails is written as "[Context Error]" after what it wrote.
inline std::string formatContextChain(const QIVOErrorCheckIterator& it) {
    std::ostringstream out;
    try {
        detail::writeContextLevels(out, it, true);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // The chain itself cannot be followed.
        out << "[Context Error]";
    }
    return out.str();
}

// The text form of a walker: "[contexts]file:line {Error ID: i Context ID: c Ctx Depth:
// d} message". Failures leave, as an unknown kind of record does.
inline void formatErrorCheck(std::ostream& out, const QIVOErrorCheckIterator& it) {
    detail::writeContextLevels(out, it, false);
    const char* file = it.filename();
    if (file)
        out << file;
    else
        out.setstate(std::ios_base::badbit);
    out << ':' << it.line() << " {Error ID: " << it.getErrorID() << " Context ID: " << it.getCtxID()
        << " Ctx Depth: " << it.getContextDepth() << "} ";
    detail::writeItems(out, it.messageItems(), it);
}

}  // namespace qivo
