// The memory of one kernel run: value, adjoint and stack arrays and one buffer per
// checkpoint. A work space belongs to the thread that made it; the kernel set it runs is
// shared by every worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "arg_registry.h"

namespace qivo {

// One work-array slot: one double per lane, aligned like the vector registers that
// generated code moves it with. Lane l of slot s is the double at index lanes * s + l.
template <std::size_t Lanes>
struct alignas(Lanes * sizeof(double)) LaneSlot {
    double lane[Lanes];
};

// Slot memory aligned by hand within a plain allocation: an aligned operator new goes
// through the C library's memalign, which cost a call on a few samples as much as the
// rest of its work space. The byte before the data holds its distance from the start.
template <class T>
struct SlotAllocator {
    static_assert(alignof(T) <= 128, "the distance to the data must fit in a byte");
    using value_type = T;

    SlotAllocator() = default;
    template <class U>
    SlotAllocator(const SlotAllocator<U>&) {}

    T* allocate(std::size_t n) {
        if (n > (std::numeric_limits<std::size_t>::max() - alignof(T)) / sizeof(T)) throw std::bad_array_new_length();
        auto* raw = static_cast<unsigned char*>(::operator new(n * sizeof(T) + alignof(T)));
        const std::size_t shift = alignof(T) - reinterpret_cast<std::uintptr_t>(raw) % alignof(T);
        raw[shift - 1] = static_cast<unsigned char>(shift);
        return reinterpret_cast<T*>(raw + shift);
    }
    void deallocate(T* p, std::size_t) noexcept {
        auto* data = reinterpret_cast<unsigned char*>(p);
        ::operator delete(data - data[-1]);
    }

    template <class U>
    bool operator==(const SlotAllocator<U>&) const {
        return true;
    }
};

// Vec is the kernels' vector type (__m256d: 4 lanes); only its size is used, so the
// layout is the same in units compiled with and without AVX.
template <class Vec>
class QIVOWorkSpace {
public:
    static constexpr std::size_t kLanes = sizeof(Vec) / sizeof(double);
    using Slot = LaneSlot<kLanes>;
    // Zero-filled at creation; a failed allocation throws std::bad_alloc.
    using Slots = std::vector<Slot, SlotAllocator<Slot>>;

    // The sizes of a compiled kernel set: work-array slots, stack slots (one more is
    // allocated), and the number of variables saved at each checkpoint.
    QIVOWorkSpace(int64_t workArraySize, int64_t stackSize, std::shared_ptr<QIVOFunctionArgRegistry> registry,
                  const std::vector<uint64_t>& checkPointVarCounts)
        : values(std::size_t(workArraySize)),
          adjoints(std::size_t(workArraySize)),
          stack(std::size_t(stackSize) + 1),
          argRegistry(std::move(registry)) {
        checkPointBuffers.reserve(checkPointVarCounts.size());
        for (uint64_t count : checkPointVarCounts) checkPointBuffers.emplace_back(std::size_t(count));
        finalValues = checkPointBuffers;
    }

    // The arrays as the kernels see them: lanes of consecutive slots.
    double* valueData() { return reinterpret_cast<double*>(values.data()); }
    double* adjointData() { return reinterpret_cast<double*>(adjoints.data()); }
    double* stackData() { return reinterpret_cast<double*>(stack.data()); }

    Slots values;    // first argument of every kernel call
    Slots adjoints;  // second argument
    Slots stack;     // fourth argument
    std::vector<Slots> checkPointBuffers;
    // The checkpoints' slots as a forward run through the last stage left them, put back
    // after every reverse run: the restored checkpoints hold values of earlier stages, and
    // the caller reads outputs after reverse runs as well.
    std::vector<Slots> finalValues;
    // The same for the slots of outputs updated in place, which the adjoint kernel takes
    // back to earlier values.
    Slots finalOutputValues;
    bool finalValuesSaved = false;
    // reverse runs since the last forward run: the first reverse run after a forward run
    // finds the last stage's forward state in place, later ones rebuild it.
    int64_t reverseCount = 0;
    std::shared_ptr<QIVOFunctionArgRegistry> argRegistry;
};

}  // namespace qivo
