// Recorded branches driven as the bindings' branch managers drive them, for tests that
// record functions with if, elif, else and early returns through the flat API.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "qivo.h"
#include "support/active_bool.h"

namespace qivo::test {

// A recorded function and its if-chains, driven as the bindings' branch managers drive
// them: each call answers whether to run the clause (or to return now).
class Function {
public:
    Function() { CQIV_iVarBranchFunctionBegin(&state_); }
    ~Function() { CQIV_iVarBranchFunctionEnd(&state_); }
    bool returnNow() {
        uint8_t out = 2;
        CQIV_iVarBranchFunctionReturn(&state_, &out);
        EXPECT_LE(out, 1);
        return out;
    }
    QIVO_FunctionBranchState& state() { return state_; }

private:
    QIVO_FunctionBranchState state_;
};

class IfChain {
public:
    explicit IfChain(Function& f) : f_(f) { CQIV_iVarBranchIfBegin(&state_, &f_.state()); }
    ~IfChain() { CQIV_iVarBranchIfEnd(&f_.state(), &state_); }
    bool when(const ABool& c) { return answer(CQIV_iVarBranchIf, c.address()); }
    bool when(const bool* c) { return answer(CQIV_iVarBranchIf, c); }
    bool orWhen(const ABool& c) { return answer(CQIV_iVarBranchIfElse, c.address()); }
    bool otherwise() {
        uint8_t out = 2;
        CQIV_iVarBranchElse(&f_.state(), &state_, &out);
        EXPECT_LE(out, 1);
        return out;
    }

private:
    bool answer(void (*call)(const bool*, QIVO_FunctionBranchState*, QIVO_IfBranchState*, uint8_t*), const bool* c) {
        uint8_t out = 2;
        call(c, &f_.state(), &state_, &out);
        EXPECT_LE(out, 1);
        return out;
    }
    Function& f_;
    QIVO_IfBranchState state_;
};

}  // namespace qivo::test
