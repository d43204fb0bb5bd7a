/*
 * On glibc, fixes the allocator's thresholds and arena limit once per process; elsewhere the
 * function does nothing.
 */
#include "base/allocator.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zevo::base {

void fix_allocator_thresholds() {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
        ::mallopt(M_TRIM_THRESHOLD, 128 << 10);
        ::mallopt(M_TOP_PAD, 64 << 10);
        // May be 0 when unknown; the clamp then gives 2.
        const unsigned cores = std::thread::hardware_concurrency();
        ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores, 2u, 8u)));
    });
#endif
}

}  // namespace zevo::base
