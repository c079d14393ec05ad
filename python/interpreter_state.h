// Native code and the interpreter's lifetime: releasing and taking the interpreter,
// calling user functions, and releasing Python references from native destructors,
// whatever thread runs them. Before 3.14 a finalising interpreter ends a thread that takes
// it back by unwinding it, which native frames cannot take; every way back in here stops
// that unwinding where nothing of ours is on the way, and the thread waits for the process
// to end.
//
// Native objects that hold Python references can end where taking the interpreter is not
// possible or not safe: after it has begun to finalise (kernel sets collected during
// shutdown), or on a thread that has no Python thread state any more (a thread's own
// recording lists emptied at its exit). Taking the interpreter there makes a new thread
// state, and an interpreter that begins to finalise meanwhile ends the thread inside the
// destructor, which aborts the process. Such references are therefore left to the next
// owner that holds the interpreter; at shutdown they are left alone.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "immortal.h"
#include "python/fork_guard.h"

namespace qivo::python {

inline bool interpreterFinalising() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

// For a thread that the finalising interpreter would end as it takes the interpreter back:
// before 3.14 it ends the thread by unwinding it, which native frames cannot take (kernel
// code cannot be unwound at all, and Python references would be released without the
// interpreter). The thread waits for the process to end instead, as 3.14 makes such
// threads do itself.
[[noreturn]] inline void waitForProcessExit() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

namespace detail {
// Set on the thread that finalises the interpreter while it runs native work begun during
// the finalisation (a __del__ that evaluates at exit): no other thread holds the
// interpreter then, and this one takes it back as usual instead of waiting for an exit
// that waits for it.
inline thread_local bool finalisingHere = false;

struct DeferredReferences {
    std::mutex lock;
    std::vector<PyObject*> objects;
    std::vector<pybind11::error_already_set*> errors;
};
// Never destroyed: threads may still end, and push, after static destruction has begun.
inline DeferredReferences& deferredReferences() { return immortal<DeferredReferences>(); }

// Leaves `item` on one of the lists for the next owner that holds the interpreter.
template <class T>
void defer(std::vector<T*> DeferredReferences::*list, T* item) noexcept {
    try {
        DeferredReferences& d = deferredReferences();
        const std::lock_guard<std::mutex> held(d.lock);
        (d.*list).push_back(item);
    } catch (...) {
        // Out of memory: the item stays alive, which is all that is lost.
    }
}
}  // namespace detail

// Whether this thread is stopped for good by a finalising interpreter.
inline bool interpreterEndsThisThread() { return interpreterFinalising() && !detail::finalisingHere; }

// With the interpreter held: releases what owners on threads without it left behind.
inline void releaseDeferredReferences() {
    std::vector<PyObject*> objects;
    std::vector<pybind11::error_already_set*> errors;
    {
        detail::DeferredReferences& d = detail::deferredReferences();
        const std::lock_guard<std::mutex> held(d.lock);
        objects.swap(d.objects);
        errors.swap(d.errors);
    }
    for (PyObject* object : objects) Py_DECREF(object);
    for (pybind11::error_already_set* error : errors) delete error;
}

// Releases a Python error that native code held: at once on a thread that holds the
// interpreter, else by the next owner that holds it (taking it here could wait for an
// interpreter that begins to exit meanwhile, and then end the thread inside a
// destructor); at shutdown it is left alone.
inline void releaseError(pybind11::error_already_set* error) noexcept {
    if (interpreterFinalising()) return;
    if (PyGILState_Check()) delete error;
    else detail::defer(&detail::DeferredReferences::errors, error);
}

// The interpreter released for native work, taken back at the end of the scope. Past the
// check, finalisation may still begin while the thread waits for the interpreter; the
// unwinding that ends it then is stopped here, in a frame that can take it (a destructor
// cannot), and the thread waits for the process to end.
class InterpreterReleased {
public:
    // Made with the interpreter held: during the finalisation only its own thread can.
    InterpreterReleased() : outer_(std::exchange(detail::finalisingHere, detail::finalisingHere || interpreterFinalising())),
                            state_(PyEval_SaveThread()) {}
    InterpreterReleased(const InterpreterReleased&) = delete;
    InterpreterReleased& operator=(const InterpreterReleased&) = delete;
    ~InterpreterReleased() {
        if (interpreterEndsThisThread()) waitForProcessExit();
        try {
            PyEval_RestoreThread(state_);
        } catch (abi::__forced_unwind&) {
            waitForProcessExit();
        }
        detail::finalisingHere = outer_;
        // What the native work dropped without the interpreter (the failures of its other
        // workers, say) goes now.
        if (!interpreterFinalising()) releaseDeferredReferences();
    }

private:
    bool outer_;
    PyThreadState* state_;
};

// The interpreter taken for the scope, by a thread that may not hold it (a worker, or a
// native destructor), with the same guard against a finalisation that begins meanwhile.
class InterpreterHeld {
public:
    InterpreterHeld() {
        if (interpreterEndsThisThread()) waitForProcessExit();
        makeThreadStateForFork();
        try {
            held_.emplace();
        } catch (abi::__forced_unwind&) {
            waitForProcessExit();
        }
    }

private:
    std::optional<pybind11::gil_scoped_acquire> held_;
};

// Calls a Python callable with one argument, for native code that calls user functions.
// A plain C call: a finalising interpreter may end the thread inside it by unwinding
// (before 3.14), and nothing of ours may be released on the way out without the
// interpreter, nor recording state be left half-done. The thread waits for the process to
// end instead.
inline pybind11::object callUserFunction(const pybind11::handle& callable, const pybind11::handle& argument) {
    PyObject* result = nullptr;
    try {
        result = PyObject_CallOneArg(callable.ptr(), argument.ptr());
    } catch (abi::__forced_unwind&) {
        waitForProcessExit();
    }
    if (!result) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

// Releases `reference` at the end of its native owner.
inline void releaseReference(pybind11::object& reference) noexcept {
    if (interpreterFinalising()) {
        reference.release();
        return;
    }
    if (!PyGILState_GetThisThreadState()) {
        detail::defer(&detail::DeferredReferences::objects, reference.release().ptr());
        return;
    }
    const InterpreterHeld held;
    releaseDeferredReferences();
    reference = pybind11::object();
}

}  // namespace qivo::python
