// Large buffers that are streamed through (weights, key/value caches) on 2 MB pages where the
// kernel allows it: the hardware reads them faster than over 4 KB pages (about 20 % on a plain
// two-thread read here), and fewer page faults fill them.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace engine {

// Asks for huge pages over the whole 2 MB pages inside [p, p + bytes); call it before the
// memory is first written. Harmless where unsupported.
inline void adviseHugePages(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t(1) << 21;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace engine
