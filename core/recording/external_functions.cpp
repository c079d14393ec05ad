// Recording of external-function calls: three raw constant-memory entries and one call
// sequence in each kernel, with both register allocators flushed around it so that the
// callbacks find every value and adjoint in the arrays and later code reloads whatever
// they wrote.
#include <cstdint>
#include <stdexcept>

#include "core/recording/flat_api_guard.h"
#include "core/recording/recording_context.h"
#include "qivo.h"

namespace qivo {
namespace {

void recordExtFunction(RecordingContext& c, const void* object, QIVOExtFunctionCallback forward,
                       QIVOExtFunctionCallback reverse) {
    c.checkCodeBlocks();
    Constants& constants = c.state.constants;
    const uint64_t k = constants.append(reinterpret_cast<uintptr_t>(object));
    constants.append(reinterpret_cast<uintptr_t>(forward));
    constants.append(reinterpret_cast<uintptr_t>(reverse));
    c.forwardCalc.saveRegisters(0);
    c.forwardCalc.writer.extFuncLinux(k, k + 1);
    c.reverseCalc.loadRegisters(0);
    c.reverseCalc.writer.extFuncLinux(k, k + 2);
}

}  // namespace
}  // namespace qivo

QIVO_API void CQIV_ExtFunction(const void* object, QIVOExtFunctionCallback forward4, QIVOExtFunctionCallback reverse4,
                               QIVOExtFunctionCallback forward8, QIVOExtFunctionCallback reverse8) {
    qivo::guarded("CQIV_ExtFunction", [&] {
        qivo::RecordingContext* c = qivo::recordingContext();
        if (!c) return;
        c->state.reportUseIR("CQIV_ExtFunction");
        const bool wide = c->forwardCalc.writer.vectorWidth() != 4;
        // A kernel would jump to address 0, or run callbacks that take 8-lane slots for
        // 4-lane ones: the recording cannot be compiled soundly.
        if (wide && (forward8 == forward4 || reverse8 == reverse4))
            throw std::invalid_argument("an 8-lane recording needs 8-lane callbacks");
        QIVOExtFunctionCallback forward = wide ? forward8 : forward4, reverse = wide ? reverse8 : reverse4;
        if (!forward || !reverse) throw std::invalid_argument("a callback is missing");
        qivo::recordExtFunction(*c, object, forward, reverse);
    });
}
