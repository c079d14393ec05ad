// ThreadPool: the Python face of an evaluation's thread count.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "python/holder_first_init.h"
#include "python/registrations.h"
#include "python/thread_pool.h"

namespace py = pybind11;

namespace qivo::python {

// The count is an int of the signed 32-bit range (or an object with an index conversion);
// floats and wider integers match no overload and raise TypeError.
void registerThreadPool(py::module_& m) {
    py::class_<ThreadPool>(m, "ThreadPool")
        .def(py::init([](int32_t n) { return ThreadPool{n}; }))
        .def("num_threads", [](const ThreadPool& pool) { return pool.num_threads; });
    initHolderFirst<ThreadPool>();
}

}  // namespace qivo::python
