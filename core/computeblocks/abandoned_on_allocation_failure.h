// Eigen objects used where an allocation may fail.
//
// Eigen's resize frees a matrix's memory before it allocates the new size and, when that
// allocation throws, keeps the freed pointer, which the object's destructor then frees a
// second time. An object that resizes while in use (the Levenberg-Marquardt solver, the
// singular value decomposition) is therefore made on the heap and, after a failed
// allocation, abandoned: its memory stays taken, a few vectors of the problem's size,
// instead of being freed twice.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace qivo {

// use(object) on a new T made from args, which ends with the call; a std::bad_alloc
// from the call leaves T undestroyed.
template <class T, class Use, class... Args>
decltype(auto) abandonedOnAllocationFailure(Use&& use, Args&&... args) {
    auto object = std::make_unique<T>(std::forward<Args>(args)...);
    try {
        return std::forward<Use>(use)(*object);
    } catch (const std::bad_alloc&) {
        static_cast<void>(object.release());
        throw;
    }
}

}  // namespace qivo
