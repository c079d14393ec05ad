// Protection of the common base class of all bound classes against direct instantiation.
#pragma once

namespace qivo::python {

// pybind11's base class `pybind11_object` cannot hold a native value: called on its own
// (or on a Python class derived from it alone) its constructor throws a C++ exception
// through the interpreter, which ends the process. Pickle protocols 0 and 1 call it for
// every bound class. After this call such a construction raises TypeError instead, and a
// construction of a bound class whose allocation fails raises MemoryError.
void guardInstanceBaseConstruction();

}  // namespace qivo::python
