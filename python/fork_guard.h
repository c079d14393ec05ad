// Thread states and fork. Worker threads that call Python make a thread state for each call,
// without holding the interpreter; the interpreter's list of thread states is locked
// meanwhile. A fork taken at that moment copies the lock held into the child, where some
// interpreters (3.11 among them) wait for it forever as they clear the parent's thread states.
// The module's threads make their thread states under a lock of its own, which a fork takes
// first: no thread is then inside the interpreter's list when the process is copied.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <mutex>
#include <new>

#include "immortal.h"

namespace qivo::python {

// Never destroyed: worker threads may still take it while static destruction runs.
inline std::mutex& threadStateCreation() { return immortal<std::mutex>(); }

// For the binding library's acquisition of the interpreter on this thread: the thread state
// it would make without the interpreter, made here under threadStateCreation(). The library
// finds it where it keeps its own and ends it as if it had made it.
inline void makeThreadStateForFork() {
    pybind11::detail::internals& internals = pybind11::detail::get_internals();
    if (PYBIND11_TLS_GET_VALUE(internals.tstate) || PyGILState_GetThisThreadState()) return;
    PyThreadState* state;
    {
        const std::lock_guard<std::mutex> held(threadStateCreation());
        state = PyThreadState_New(internals.istate);
    }
    if (!state) throw std::bad_alloc();
    state->gilstate_counter = 0;
    PYBIND11_TLS_REPLACE_VALUE(internals.tstate, state);
}

// The forks of this thread between their handlers: a fork made inside another's (from a
// later handler, or a signal handler) holds the lock already.
inline thread_local int forksInProgress = 0;

// At module load. The fork waits for the lock without the interpreter, which a thread that
// holds the lock never waits for; the child is the one thread left and frees it.
inline void registerForkGuard() {
    namespace py = pybind11;
    const auto after = py::cpp_function([] {
        if (--forksInProgress == 0) threadStateCreation().unlock();
    });
    py::module_::import("os").attr("register_at_fork")(
        py::arg("before") = py::cpp_function([] {
            if (forksInProgress++ > 0) return;
            const py::gil_scoped_release released;
            threadStateCreation().lock();
        }),
        py::arg("after_in_parent") = after, py::arg("after_in_child") = after);
}

}  // namespace qivo::python
