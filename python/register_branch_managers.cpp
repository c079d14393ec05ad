// Recorded branches from Python: FunctionBranchManager brackets one function that may
// return early, IfBranchManager one if/elif/else chain inside it, masked_assign assigns
// under the current branch mask, and _validate_branching_args checks the arguments of
// such a function.
//
// A kernel cannot jump on sample values, so a clause whose condition is active is recorded
// under a mask and the caller runs its body whenever some lane may take it; the answers
// of the managers say whether to run a body (or to return) now. Outside a recording they
// are plain Python control flow.
//
// A block's end is recorded when its manager is freed, restoring the mask saved at its
// beginning; so an if manager keeps its function manager alive. The order of beginnings
// and ends, and what a free or a use out of that order means, is kept by BranchBlock
// (python/branch_blocks.h, which states the rules). A manager ends its block only in the
// recording in which it began it: one made before the recording started, or left over
// from an earlier one, must not write its stale masks into the running recording.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "python/active_bool.h"
#include "python/active_double.h"
#include "python/active_integer.h"
#include "python/branch_blocks.h"
#include "python/holder_first_init.h"
#include "python/ibool_logic.h"
#include "python/keeps_argument_alive.h"
#include "python/registrations.h"
#include "python/sequences.h"

namespace py = pybind11;

namespace qivo {

class FunctionReturnBranchManager {
public:
    FunctionReturnBranchManager() : block_(state_) {}
    FunctionReturnBranchManager(const FunctionReturnBranchManager&) = delete;
    FunctionReturnBranchManager& operator=(const FunctionReturnBranchManager&) = delete;

    // Whether every lane that reaches this point returns (true outside a recording);
    // while recording, the lanes under the current mask are recorded as returned.
    bool shouldReturnNow() {
        uint8_t answer = 1;
        if (recordingHere()) {
            block_.use();
            CQIV_iVarBranchFunctionReturn(&state_, &answer);
        }
        return answer;
    }

    QIVO_FunctionBranchState* state() { return &state_; }
    python::BranchBlock& block() { return block_; }

private:
    QIVO_FunctionBranchState state_{};
    python::BranchBlock block_;  // after the state: its end reads the state
};

class IfBranchManager {
public:
    // The function manager outlives this object (the binding keeps it alive).
    explicit IfBranchManager(FunctionReturnBranchManager& function)
        : function_(&function), block_(function.block(), chain_) {}
    IfBranchManager(const IfBranchManager&) = delete;
    IfBranchManager& operator=(const IfBranchManager&) = delete;

    bool if_(const ibool& cond) {
        const bool recording = recordingHere();
        if (recording) block_.useFor(python::BranchBlock::Clause::If);
        uint8_t answer = cond.value();
        chain_.takenMask = cond.value();
        if (recording) CQIV_iVarBranchIf(cond.cell(), function_->state(), &chain_, &answer);
        return answer;
    }

    bool elif_(const ibool& cond) {
        const bool recording = recordingHere();
        if (recording) block_.useFor(python::BranchBlock::Clause::Elif);
        uint8_t answer = chain_.takenMask ? 0 : cond.value();
        if (recording) CQIV_iVarBranchIfElse(cond.cell(), function_->state(), &chain_, &answer);
        if (!chain_.takenMask) chain_.takenMask = cond.value();
        return answer;
    }

    bool else_() {
        const bool recording = recordingHere();
        if (recording) block_.useFor(python::BranchBlock::Clause::Else);
        uint8_t answer = !chain_.takenMask;
        if (recording) CQIV_iVarBranchElse(function_->state(), &chain_, &answer);
        return answer;
    }

private:
    FunctionReturnBranchManager* function_;
    QIVO_IfBranchState chain_{};  // the enclosing (saved) mask, then the taken mask
    python::BranchBlock block_;   // after the masks: its end reads them
};

}  // namespace qivo

QIVO_REFUSE_UNINITIALISED(qivo::FunctionReturnBranchManager)
QIVO_REFUSE_UNINITIALISED(qivo::IfBranchManager)

namespace qivo::python {
namespace {

// A plain condition takes part as a constant for the one call.
template <bool (IfBranchManager::*clause)(const ibool&)>
bool withPlainCondition(IfBranchManager& self, bool cond) {
    const BoolConstant k(cond);
    return (self.*clause)(k);
}

// A copy of target that takes value in the lanes of the current branch mask and keeps
// target's value in the others (all lanes outside any branch); target itself is unchanged.
std::unique_ptr<idouble> maskedAssign(const idouble& target, const idouble& value) {
    // The masks of a function that has returned or raised must not reach this assignment.
    settleBeforeMaskedRecording();
    idouble copy(target);
    copy = value;
    return std::make_unique<idouble>(std::move(copy));
}

std::unique_ptr<idouble> maskedAssignFloat(const idouble& target, double value) {
    settleBeforeMaskedRecording();
    idouble copy(target);
    {
        const idouble v(value);
        copy = v;
    }
    return std::make_unique<idouble>(std::move(copy));
}

// Python numbers (int and float and their subclasses, bool among them) or active scalars.
bool isScalar(py::handle item) {
    return PyLong_Check(item.ptr()) || PyFloat_Check(item.ptr()) || py::isinstance(item, py::type::of<idouble>()) ||
           py::isinstance(item, py::type::of<ibool>()) || py::isinstance(item, py::type::of<iint>());
}

constexpr const char* kAllowedScalars =
    "Only Python scalars (int, float, bool) or QIVO scalars (idouble, ibool, iint) are allowed.";

// The first positional argument that is no scalar raises, then the first keyword value.
void validateBranchingArgs(const py::tuple& args, const py::dict& kwargs, const std::string& name) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (!isScalar(args[i]))
            throw py::type_error("@branching_function '" + name + "' argument " + std::to_string(i) +
                                 " has invalid type '" + typeName(args[i]) + "'. " + kAllowedScalars);
    }
    for (const auto [key, value] : kwargs) {
        if (!isScalar(value))
            throw py::type_error("@branching_function '" + name + "' keyword argument '" + std::string(py::str(key)) +
                                 "' has invalid type '" + typeName(value) + "'. " + kAllowedScalars);
    }
}

}  // namespace

bool isBranchManager(py::handle object) {
    return py::isinstance<FunctionReturnBranchManager>(object) || py::isinstance<IfBranchManager>(object);
}

// In the module's order: FunctionBranchManager, IfBranchManager (if_, elif_, each with an
// ibool and then a plain condition, and else_), masked_assign with an idouble and with a
// float, _validate_branching_args.
void define_branch_managers(py::module_& m) {
    py::class_<FunctionReturnBranchManager>(m, "FunctionBranchManager")
        .def(py::init<>())
        .def("should_return_now", &FunctionReturnBranchManager::shouldReturnNow,
             "Check if early return should happen now (False during recording, True during execution)");
    initHolderFirst<FunctionReturnBranchManager>();

    // The if manager keeps its function manager alive: its block must end first, and it
    // writes into the function manager's state.
    py::class_<IfBranchManager>(m, "IfBranchManager")
        .def(py::init<FunctionReturnBranchManager&>(), py::arg("func_bm"), KeepsArgumentAlive())
        .def("if_", &IfBranchManager::if_, py::arg("cond"), "Start an if branch with the given condition")
        .def("if_", &withPlainCondition<&IfBranchManager::if_>, py::arg("cond"),
             "Start an if branch with a plain bool condition")
        .def("elif_", &IfBranchManager::elif_, py::arg("cond"), "Add an elif branch with the given condition")
        .def("elif_", &withPlainCondition<&IfBranchManager::elif_>, py::arg("cond"),
             "Add an elif branch with a plain bool condition")
        .def("else_", &IfBranchManager::else_, "Add an else branch");
    initHolderFirst<IfBranchManager>();

    m.def("masked_assign", &maskedAssign, py::arg("target"), py::arg("value"),
          "Assign value to a copy of target using the current branch mask");
    m.def("masked_assign", &maskedAssignFloat, py::arg("target"), py::arg("value"),
          "Assign double value to a copy of target using the current branch mask");
    m.def("_validate_branching_args", &validateBranchingArgs, py::arg("args"), py::arg("kwargs"), py::arg("func_name"),
          "Validate that all arguments are Python scalars or QIVO scalars");
}

}  // namespace qivo::python
