// std::vector whose data starts on a cache line. Large blocks from malloc start 16 bytes into
// a page, so every 64-byte row of a matrix would straddle two lines: AMX tile loads and
// oneDNN's products over such rows run about 25 % slower.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "HugePages.h"

namespace engine {

template <class T>
struct CacheAlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};

    CacheAlignedAllocator() = default;
    template <class U>
    CacheAlignedAllocator(const CacheAlignedAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        T* p = static_cast<T*>(::operator new(n * sizeof(T), kAlignment));
        adviseHugePages(p, n * sizeof(T));
        return p;
    }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p, kAlignment); }

    template <class U>
    bool operator==(const CacheAlignedAllocator<U>&) const noexcept { return true; }
};

template <class T>
using AlignedVector = std::vector<T, CacheAlignedAllocator<T>>;

}  // namespace engine
