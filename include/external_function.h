// Objects that generated code calls back at run time (external functions), and the list
// through which a recording hands them to the kernel set that compiles it.
#pragma once

#include <memory>
#include <vector>

namespace qivo {

// Base of every external-function object. Generated code reaches an object by its
// address, so the kernel set that compiled the calls keeps it alive.
class ConstStateExtFunc {
public:
    virtual ~ConstStateExtFunc() = default;
};

// The external-function objects made on this thread since its last start of a
// recording: every start empties the list and every stop copies it into the kernel set.
// One list per thread, so that a start on one thread never frees the objects of a
// recording still running on another.
inline thread_local std::vector<std::shared_ptr<ConstStateExtFunc>> pendingExtFunctions;

}  // namespace qivo
