// Whether Python objects may still be released. Native objects that hold Python
// references can be destroyed after the interpreter has begun to finalise (thread-local
// lists emptied at process exit, kernel sets collected during shutdown); they then leave
// their references alone, since taking the interpreter is no longer possible.
#pragma once

#include <Python.h>

namespace qivo::python {

inline bool interpreterFinalising() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

}  // namespace qivo::python
