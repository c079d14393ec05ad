// Error checks and their messages: the check records, the context records and the
// interned texts of a recording, and the accumulated bool of all checks. Nothing is
// written into the kernels for a check beyond the bool operations that combine its
// condition with the branch mask and with the other checks; the kernel set reads the
// lanes of the slots the records name after each forward run.
#include <cstring>
#include <iostream>
#include <new>
#include <vector>

#include "core/codegen/op_stats.h"
#include "core/recording/bool_bytes.h"
#include "core/recording/flat_api_guard.h"
#include "core/recording/recorder_steps.h"
#include "core/recording/recording_context.h"
#include "core/recording/variable_lifecycle.h"
#include "qivo.h"

namespace qivo {
namespace {

// The bytes of one record, appended to its stream as a whole.
class RecordBytes {
public:
    template <class T>
    void put(const T& v) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        bytes_.insert(bytes_.end(), b, b + sizeof(T));
    }
    void put(uint8_t type, uint64_t payload) { put(QIVOErrorMsgInfo{type, payload}); }

    // Appends the record, growing the stream by doubling its capacity. A record is never
    // written in part: a stream that cannot grow fails the recording instead.
    void appendTo(LazyVector<unsigned char>& stream) const {
        if (!stream.makeRoom(bytes_.size())) throw std::bad_alloc();
        for (unsigned char b : bytes_) stream.push_back(b);
    }

private:
    std::vector<unsigned char> bytes_;
};

// A variable that a record names by its slot: the slot is never given to another
// variable, and the variable's last store is never patched away, so the slot holds the
// value at the end of the forward run.
uint64_t keepSlot(QIVOState& s, VarInfo& v) {
    v.ownsAddress = 0;
    v.checkpointed = 0;
    v.allowPatch = 0;
    return s.varAddress(v);
}

// A copy of random double variable x that a message reads: a vector variable of its own
// that nothing changes later, so the message shows the value at registration even when x
// is updated in place afterwards, or lives outside the vector slots (a scalar or an array
// element). Forward code only: the message needs no adjoint.
uint64_t messageValue(RecordingContext& c, uint64_t ix) {
    const uint64_t in = c.getNextVarIndex<false, false>(false, 0);
    VarInfo& x = c.state.vars[ix];
    VarInfo& n = c.state.vars[in];
    n.value = x.value;
    n.isRandom = 1;
    const UnaryRegs r = forwardRegs(c.forwardCalc, x, n);
    c.forwardCalc.writer.assign(r.out, r.x);
    return in;
}

void reportUnknownItem(const char* writer, uint8_t type) {
    std::cerr << writer << ": Unknown error type " << char(type) << '\n' << std::flush;
}

// The caller's items in their stored form: texts interned, active doubles (only where
// `activeDoubles`) as the slots of their copies, or as their values when passive. An item
// a writer does not accept is reported and left out, so that the count stays the number
// of items. Returns that count.
uint8_t putItems(RecordingContext& c, const char* writer, uint8_t count, const QIVOErrorMsgInfo* items,
                 bool activeDoubles, RecordBytes& out) {
    QIVOState& s = c.state;
    uint8_t stored = 0;
    for (uint8_t k = 0; k < count; ++k) {
        const QIVOErrorMsgInfo item = items[k];
        switch (item.type) {
            case STATIC_MSG:
            case DYNAMIC_MSG_REC:
                out.put(DYNAMIC_MSG, s.stringCache.addString(reinterpret_cast<const char*>(item.payload)));
                break;
            case INT_MSG:
            case DOUBLE_MSG:
                out.put(item);
                break;
            case IDOUBLE_MSG_REC: {
                if (!activeDoubles) {
                    reportUnknownItem(writer, item.type);
                    continue;
                }
                const auto* x = reinterpret_cast<const double*>(item.payload);
                if (c.getVarRO(x).isRandom) {
                    const uint64_t copy = messageValue(c, operandIndex(c, x));
                    out.put(IDOUBLE_MSG, keepSlot(s, s.vars[copy]));
                    endVariable(c, copy);
                } else {
                    uint64_t bits;
                    std::memcpy(&bits, x, sizeof bits);
                    out.put(DOUBLE_MSG, bits);
                }
                break;
            }
            default:
                reportUnknownItem(writer, item.type);
                continue;
        }
        ++stored;
    }
    return stored;
}

void countStrings(RecordingContext& c) {
    c.forwardCalc.writer.opStats()[QIVO_STAT_ERROR_CHECK_STRINGS] = c.state.stringCache.buffer().size();
}

void registerCheck(const QIVOErrorCheck& check, uint8_t count, const QIVOErrorMsgInfo* items) {
    RecordingContext* c = recordingContext();
    if (!c || !count) return;
    QIVOState& s = c->state;
    ++c->forwardCalc.writer.opStats()[QIVO_STAT_ERROR_CHECKS];
    const auto* cond = reinterpret_cast<const uint8_t*>(check.condition);
    if (!cond) return;

    // Left out are only the checks that no sample can fail: a condition that is not
    // random and true, and every check inside a clause that no sample takes (a passive
    // false mask). A condition that is not random and false fails in every sample: it is
    // registered as a random bool with false lanes (inside a random mask, its lanes
    // become the mask's complement below).
    const bool random = isRandomAt(*c, cond);
    if (!random && *cond) return;
    const bool masked = s.maskActive && isRandomAt(*c, &s.assignMask);
    if (s.maskActive && !masked && !s.assignMask) return;
    uint8_t failing = 0;
    const uint8_t* condition = cond;
    if (!random && !masked) {
        makeRandom<VarB>(*c, c->getVar<bool, false, false>(asBool(&failing), false, 0));
        condition = &failing;
    }
    ++s.errorCheckCount;

    // checksPassed &= the registered condition, which inside a recorded branch passes
    // in the lanes outside the branch.
    uint8_t t = 0, u = 0, w = 0;
    const uint8_t* registered = condition;
    if (masked) {
        recordNot(*c, &s.assignMask, &t);
        recordOr(*c, &t, condition, &u);
        endBoolAt(*c, &t);
        recordAnd(*c, &u, &s.checksPassed, &w);
        registered = &u;
    } else {
        recordAnd(*c, condition, &s.checksPassed, &w);
    }
    const uint64_t iv = operandIndex(*c, asBool(registered));
    recordAssign(&w, &s.checksPassed);
    endBoolAt(*c, &w);

    RecordBytes record;
    record.put(checkrecord::kFileAddress);
    record.put(keepSlot(s, s.vars[iv]));
    record.put(reinterpret_cast<uint64_t>(check.filename));
    const int16_t line = check.line;  // a packed field binds to no reference
    record.put(line);
    record.put(s.contextStack.empty() ? uint64_t(0) : s.contextStack.back());
    if (masked) endBoolAt(*c, &u);
    if (condition == &failing) endBoolAt(*c, &failing);
    RecordBytes stored;
    const uint8_t n = putItems(*c, "CQIV_RegisterErrorCheck", count, items, true, stored);
    record.put(n);
    record.appendTo(s.errorChecks);
    stored.appendTo(s.errorChecks);
    countStrings(*c);
}

uint64_t beginContext(uint8_t count, const QIVOErrorMsgInfo* items) {
    RecordingContext* c = recordingContext();
    if (!c || !count) return 0;
    QIVOState& s = c->state;
    const uint64_t id = s.errorContexts.size();
    const std::size_t open = s.contextStack.size();
    RecordBytes record;
    record.put(open ? s.contextStack.back() : uint64_t(0));  // the parent: innermost open context
    RecordBytes stored;
    record.put(putItems(*c, "CQIV_RegisterErrorCheckContextBegin", count, items, false, stored));
    record.appendTo(s.errorContexts);
    stored.appendTo(s.errorContexts);
    s.contextStack.push_back(id);
    countStrings(*c);
    return id;
}

}  // namespace
}  // namespace qivo

using qivo::RecordingContext;

QIVO_API uint64_t CQIV_RegisterErrorCheckContextBegin(uint8_t count, const QIVOErrorMsgInfo* items) {
    return qivo::guarded("CQIV_RegisterErrorCheckContextBegin", [&] { return qivo::beginContext(count, items); });
}

QIVO_API void CQIV_RegisterErrorCheckContextEnd(uint64_t id) {
    qivo::guarded("CQIV_RegisterErrorCheckContextEnd", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        std::vector<uint64_t>& open = c->state.contextStack;
        if (!open.empty() && open.back() == id) {
            open.pop_back();
            return;
        }
        std::cerr << "CQIV_RegisterErrorCheckContextEnd: Mismatched context end " << id << '\n' << std::flush;
    });
}

QIVO_API void CQIV_RegisterErrorCheck(const qivo::QIVOErrorCheck* check, uint8_t count,
                                      const QIVOErrorMsgInfo* items) {
    qivo::guarded("CQIV_RegisterErrorCheck", [&] {
        if (check) qivo::registerCheck(*check, count, items);
    });
}

QIVO_API void CQIV_GetRegisteredChecks(uint64_t* allPassedSlot, uint8_t** checks, uint64_t* checksUsed,
                                       uint64_t* checksMapped, uint64_t* checkCount, uint8_t** strings,
                                       uint64_t* stringsMapped, uint8_t** contexts, uint64_t* contextsUsed,
                                       uint64_t* contextsMapped) {
    RecordingContext* c = qivo::currentRecordingContext;
    if (!c) return;
    qivo::QIVOState& s = c->state;
    *allPassedSlot = s.checksPassedSlot;
    *checksUsed = s.errorChecks.size();
    *checksMapped = s.errorChecks.capacity();
    *checks = s.errorChecks.detach();
    *checkCount = s.errorCheckCount;
    *stringsMapped = s.stringCache.buffer().capacity();
    *strings = s.stringCache.buffer().detach();
    s.stringCache.clear();
    *contextsUsed = s.errorContexts.size();
    *contextsMapped = s.errorContexts.capacity();
    *contexts = s.errorContexts.detach();
}

QIVO_API int64_t CQIV_GetVarConstructedAt(const double* value) {
    RecordingContext* c = qivo::currentRecordingContext;
    if (!c) return -1;
    const auto found = c->addressMap.find(value);
    return found == c->addressMap.end() ? -1 : int64_t(c->state.vars[found->second].createdAt);
}

QIVO_API uint64_t CQIV_GetVarMapSize() {
    RecordingContext* c = qivo::currentRecordingContext;
    return c ? c->addressMap.size() : 0;
}

QIVO_API void CQIV_Assert(uint64_t, const double* value) {
    qivo::guarded("CQIV_Assert", [&] {
        RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        c->state.reportUseIR("CQIV_Assert");
        c->checkCodeBlocks();
        qivo::operandIndex(*c, value);
    });
}
