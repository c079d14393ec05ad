// Recorded branches: the current assign mask kept up to date while a function with if,
// elif, else and early returns is recorded. The masks live in the caller's branch states
// as active-bool bytes; every combination of them is recorded with the bool operations
// and also computed on the plain bytes, so that each mask's byte is its recording-time
// value. Invariant after every update: the assign mask is saved and not returned and
// current, of the innermost recorded function.
#include <cstdint>

#include "core/recording/bool_bytes.h"
#include "core/recording/flat_api_guard.h"
#include "core/recording/recording_context.h"
#include "qivo.h"

namespace qivo {
namespace {

// A mask is random when its flag says it holds a variable and that variable is random.
bool isRandomMask(RecordingContext& c, uint8_t isVar, const uint8_t* mask) { return isVar && isRandomAt(c, mask); }

// target = source with its flag: the variable is assigned when the source holds one;
// otherwise the target is the plain byte, and no variable stays bound to it.
void copyMask(RecordingContext& c, const uint8_t* source, uint8_t sourceIsVar, uint8_t* target, uint8_t& targetIsVar) {
    if (sourceIsVar) {
        recordAssign(source, target);
    } else {
        endBoolAt(c, target);
        *target = *source;
    }
    targetIsVar = sourceIsVar;
}

void updateAssignMask(RecordingContext& c, const QIVO_FunctionBranchState& f) {
    QIVOState& s = c.state;
    const bool r = isRandomMask(c, f.returnedMaskIsVar, &f.returnedMask);
    const bool saved = isRandomMask(c, f.savedMaskIsVar, &f.savedMask);
    const bool current = isRandomMask(c, f.currentMaskIsVar, &f.currentMask);
    if (!r && !saved && !current) {
        s.assignMask = !f.returnedMask && f.savedMask ? f.currentMask : 0;
        endBoolAt(c, &s.assignMask);
        s.maskActive = !s.assignMask;
        return;
    }
    uint8_t t = 0, u = 0, v = 0;
    recordNot(c, &f.returnedMask, &t);
    recordAnd(c, &t, &f.savedMask, &u);
    recordAnd(c, &u, &f.currentMask, &v);
    recordAssign(&v, &s.assignMask);
    s.maskActive = 1;
    endBoolAt(c, &t);
    endBoolAt(c, &u);
    endBoolAt(c, &v);
}

// currentMask = enclosing and not taken [and cond]: the mask of a later clause.
void laterClauseMask(RecordingContext& c, QIVO_FunctionBranchState& f, const QIVO_IfBranchState& i, const uint8_t* cond) {
    uint8_t t = 0, u = 0, v = 0;
    recordNot(c, &i.takenMask, &t);
    recordAnd(c, &i.enclosingMask, &t, &u);
    if (cond) {
        recordAnd(c, &u, cond, &v);
        recordAssign(&v, &f.currentMask);
        endBoolAt(c, &v);
    } else {
        recordAssign(&u, &f.currentMask);
    }
    f.currentMaskIsVar = 1;
    endBoolAt(c, &t);
    endBoolAt(c, &u);
}

// A clause certainly taken (a passive true condition): recorded under the enclosing mask.
void takeWholeClause(RecordingContext& c, QIVO_FunctionBranchState& f, QIVO_IfBranchState& i) {
    endBoolAt(c, &i.takenMask);
    i.takenMask = 1;
    i.takenMaskIsVar = 0;
    copyMask(c, &i.enclosingMask, i.enclosingMaskIsVar, &f.currentMask, f.currentMaskIsVar);
}

// The body of a branch function: only while the thread records.
template <class Body>
void whileRecording(const char* name, Body body) {
    guarded(name, [&] {
        if (RecordingContext* c = recordingContext()) body(*c);
    });
}

}  // namespace
}  // namespace qivo

using qivo::RecordingContext;

QIVO_API void UpdateCurrentAssignMask(const QIVO_FunctionBranchState* f) {
    qivo::whileRecording("UpdateCurrentAssignMask", [&](RecordingContext& c) { qivo::updateAssignMask(c, *f); });
}

QIVO_API void CQIV_iVarBranchFunctionBegin(QIVO_FunctionBranchState* f) {
    qivo::whileRecording("CQIV_iVarBranchFunctionBegin", [&](RecordingContext& c) {
        qivo::QIVOState& s = c.state;
        // A state's bytes may sit where an earlier state's masks were bound.
        qivo::endBoolAt(c, &f->returnedMask);
        qivo::endBoolAt(c, &f->currentMask);
        f->returnedMask = 0;
        f->returnedMaskIsVar = 0;
        f->currentMask = 1;
        f->currentMaskIsVar = 0;
        qivo::copyMask(c, &s.assignMask, s.maskActive, &f->savedMask, f->savedMaskIsVar);
    });
}

QIVO_API void CQIV_iVarBranchFunctionReturn(QIVO_FunctionBranchState* f, uint8_t* out) {
    qivo::whileRecording("CQIV_iVarBranchFunctionReturn", [&](RecordingContext& c) {
        if (qivo::isRandomMask(c, f->currentMaskIsVar, &f->currentMask)) {
            // The clause's lanes have returned; recording goes on for the others.
            uint8_t r = 0;
            qivo::recordOr(c, &f->returnedMask, &f->currentMask, &r);
            qivo::recordAssign(&r, &f->returnedMask);
            f->returnedMaskIsVar = 1;
            qivo::endBoolAt(c, &r);
            qivo::updateAssignMask(c, *f);
            *out = 0;
        } else if (f->currentMask) {
            // Every sample that reaches this point returns.
            qivo::endBoolAt(c, &f->returnedMask);
            f->returnedMask = 1;
            f->returnedMaskIsVar = 1;
            *out = 1;
        } else {
            *out = 0;  // a clause no sample takes
        }
    });
}

QIVO_API void CQIV_iVarBranchFunctionEnd(QIVO_FunctionBranchState* f) {
    qivo::whileRecording("CQIV_iVarBranchFunctionEnd", [&](RecordingContext& c) {
        qivo::QIVOState& s = c.state;
        qivo::copyMask(c, &f->savedMask, f->savedMaskIsVar, &s.assignMask, s.maskActive);
        qivo::endBoolAt(c, &f->savedMask);
        qivo::endBoolAt(c, &f->returnedMask);
        qivo::endBoolAt(c, &f->currentMask);
    });
}

QIVO_API void CQIV_iVarBranchIfBegin(QIVO_IfBranchState* i, QIVO_FunctionBranchState* f) {
    qivo::whileRecording("CQIV_iVarBranchIfBegin", [&](RecordingContext& c) {
        qivo::copyMask(c, &f->currentMask, f->currentMaskIsVar, &i->enclosingMask, i->enclosingMaskIsVar);
        qivo::endBoolAt(c, &i->takenMask);
        i->takenMask = 0;
        i->takenMaskIsVar = 0;
    });
}

QIVO_API void CQIV_iVarBranchIf(const bool* cond, QIVO_FunctionBranchState* f, QIVO_IfBranchState* i, uint8_t* out) {
    qivo::whileRecording("CQIV_iVarBranchIf", [&](RecordingContext& c) {
        const auto* k = reinterpret_cast<const uint8_t*>(cond);
        *out = *k != 0;
        if (qivo::isRandomAt(c, k)) {
            uint8_t v = 0;
            qivo::recordAnd(c, &i->enclosingMask, k, &v);
            qivo::recordAssign(&v, &f->currentMask);
            f->currentMaskIsVar = 1;
            qivo::endBoolAt(c, &v);
            qivo::recordAssign(k, &i->takenMask);
            i->takenMaskIsVar = 1;
            qivo::updateAssignMask(c, *f);
            *out = 1;
        } else if (*k) {
            qivo::takeWholeClause(c, *f, *i);
        }
    });
}

QIVO_API void CQIV_iVarBranchIfElse(const bool* cond, QIVO_FunctionBranchState* f, QIVO_IfBranchState* i,
                                    uint8_t* out) {
    qivo::whileRecording("CQIV_iVarBranchIfElse", [&](RecordingContext& c) {
        const auto* k = reinterpret_cast<const uint8_t*>(cond);
        *out = i->takenMask ? 0 : *k != 0;
        if (!i->takenMaskIsVar && i->takenMask) return;  // an earlier clause was certainly taken
        if (i->takenMaskIsVar || qivo::isRandomAt(c, k)) {
            qivo::laterClauseMask(c, *f, *i, k);
            uint8_t w = 0;
            qivo::recordOr(c, &i->takenMask, k, &w);
            qivo::recordAssign(&w, &i->takenMask);
            i->takenMaskIsVar = 1;
            qivo::endBoolAt(c, &w);
            qivo::updateAssignMask(c, *f);
            *out = 1;
        } else if (*k) {
            qivo::takeWholeClause(c, *f, *i);
        }
    });
}

QIVO_API void CQIV_iVarBranchElse(QIVO_FunctionBranchState* f, QIVO_IfBranchState* i, uint8_t* out) {
    qivo::whileRecording("CQIV_iVarBranchElse", [&](RecordingContext& c) {
        *out = !i->takenMask;
        if (i->takenMaskIsVar) {
            qivo::laterClauseMask(c, *f, *i, nullptr);
            qivo::updateAssignMask(c, *f);
            *out = 1;
        } else if (!i->takenMask) {
            qivo::copyMask(c, &i->enclosingMask, i->enclosingMaskIsVar, &f->currentMask, f->currentMaskIsVar);
        }
    });
}

QIVO_API void CQIV_iVarBranchIfEnd(QIVO_FunctionBranchState* f, QIVO_IfBranchState* i) {
    qivo::whileRecording("CQIV_iVarBranchIfEnd", [&](RecordingContext& c) {
        qivo::endBoolAt(c, &f->currentMask);
        qivo::copyMask(c, &i->enclosingMask, i->enclosingMaskIsVar, &f->currentMask, f->currentMaskIsVar);
        qivo::updateAssignMask(c, *f);
        qivo::endBoolAt(c, &i->enclosingMask);
        qivo::endBoolAt(c, &i->takenMask);
    });
}
