// The kernel-check types as the bindings see them. Binding code includes this header
// rather than kernel_errors.h alone, so that it shares the types' casters.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "error_check_iterator.h"
#include "kernel_errors.h"
#include "python/initialised_caster.h"
#include "qivo.h"

namespace qivo::qivocore {

// An open error-check context of the calling thread's recording, closed when the object
// goes (a context whose object was never constructed closes nothing). Context ids count
// within a recording, so the same id names a context of every other recording as well:
// the object closes its id only in the recording it was made in, never in the one that
// happens to run where it goes (another thread's, a later one, the garbage collector's).
struct QIVOContext {
    explicit QIVOContext(uint64_t contextId) : id(contextId), recording(CQIV_RecordingSerial()) {}
    QIVOContext(const QIVOContext&) = delete;
    QIVOContext& operator=(const QIVOContext&) = delete;
    // The object may go while Python is propagating an error; that error stays as it was.
    ~QIVOContext() {
        if (recording == 0 || CQIV_RecordingSerial() != recording) return;
        pybind11::error_scope pending;
        CQIV_RegisterErrorCheckContextEnd(id);
    }

    uint64_t id;
    uint64_t recording;  // the serial of the recording it was made in, 0 outside one
};

}  // namespace qivo::qivocore

namespace qivo::python {

// Refuses (ValueError) an evaluator's error mode that is none of the three members: like
// any of the binding library's enumerations, ErrorCollectionMode can be made from any
// integer, and another value would collect nothing without a word.
inline void requireKnownErrorMode(qivoPythonErrors::ErrorCollectionMode mode) {
    const auto value = static_cast<int32_t>(mode);
    if (value < 0 || value > 2)
        throw pybind11::value_error("error_mode must be ErrorCollectionMode.NONE, ERRORS_ONLY or ALL_CHECKS, not " +
                                    std::to_string(value));
}

}  // namespace qivo::python

QIVO_REFUSE_UNINITIALISED(qivo::QIVOErrorCheckIterator)
QIVO_REFUSE_UNINITIALISED(qivo::QIVOKernelMessage)
QIVO_REFUSE_UNINITIALISED(qivo::QIVOKernelErrorMessageItem)
QIVO_REFUSE_UNINITIALISED(QIVOErrorType)
QIVO_REFUSE_UNINITIALISED(qivo::QIVOErrorCheck)
QIVO_REFUSE_UNINITIALISED(qivo::qivocore::QIVOContext)

QIVO_REFUSE_UNINITIALISED(qivoPythonErrors::ErrorCollectionMode)
QIVO_REFUSE_UNINITIALISED(qivoPythonErrors::ErrorBuffer)
