// Deallocation of the Python objects whose values hold active cells (the active numbers,
// and objects that keep active values of their own).
//
// The value's destructor tells the recording of the calling thread, if it records, that
// its cells are gone. Any other recording that may have bound them (a recording on another
// thread, or this thread's own while it is paused) hears nothing; the value is then kept,
// its destructor put off, until every recording that may have bound them has closed its
// address map, so that no new object is given its memory while a recording would take
// that object for the dead one.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <memory>
#include <new>
#include <typeinfo>
#include <utility>

#include "core/recording/retained_cells.h"
#include "unit_recording_flag.h"

namespace qivo::python {
// In each unit's own namespace, as the test of what the destructor tells reads the unit's
// flag.
namespace {

// The cell of an active number.
template <class T>
std::array<const void*, 1> ownCell(const T& value) {
    return {value.cell()};
}

// pybind11's deallocation of a value held by its default holder, with the value handed to
// the retention when a recording may still name one of its cells (`cellsOf` lists them).
template <class T, auto cellsOf>
void deallocRetainingNamedCells(pybind11::detail::value_and_holder& v_h) {
    namespace d = pybind11::detail;
    // A pending Python error is set aside while the destructor runs, as pybind11 does.
    pybind11::error_scope scope;
    if (!v_h.holder_constructed()) {
        d::call_operator_delete(v_h.value_ptr<T>(), v_h.type->type_size, v_h.type->type_align);
        v_h.value_ptr() = nullptr;
        return;
    }
    auto& holder = v_h.holder<std::unique_ptr<T>>();
    std::unique_ptr<T> value = std::move(holder);
    holder.~unique_ptr<T>();
    v_h.set_holder_constructed(false);
    v_h.value_ptr() = nullptr;
    const bool told = recordingHere();
    if (!value || !cellsMayStayNamed(told)) return;
    try {
        const auto cells = cellsOf(*value);
        retainWhileNamed(std::shared_ptr<void>(std::move(value)), cells, told);
    } catch (const std::bad_alloc&) {
        // No memory to look or keep: freed at once, as the value still owns itself.
    }
}

// Installs that deallocation for the bound class T, once its class object exists.
template <class T, auto cellsOf = &ownCell<T>>
void retainNamedCellsOnDealloc() {
    pybind11::detail::get_type_info(typeid(T))->dealloc = &deallocRetainingNamedCells<T, cellsOf>;
}

}  // namespace
}  // namespace qivo::python
