#if defined(__APPLE__)
#define __STDC_WANT_LIB_EXT1__ 1  // memset_s
#endif
#include "base/stack_scrub.hpp"

#include <alloca.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <string.h>

#include <algorithm>
#include <cstdint>

namespace zevo::base {

namespace {

// The lowest address of the current thread's stack (0 when unknown), looked
// up once per thread.
thread_local std::uintptr_t t_stack_low = 0;
thread_local bool t_stack_known = false;
thread_local bool t_marked = false;

std::uintptr_t stack_low() noexcept {
    if (!t_stack_known) {
        t_stack_known = true;
#if defined(__APPLE__)
        const auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(pthread_self()));
        t_stack_low = top - pthread_get_stacksize_np(pthread_self());
#else
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) t_stack_low = reinterpret_cast<std::uintptr_t>(addr);
            pthread_attr_destroy(&attr);
        }
#endif
    }
    return t_stack_low;
}

// Bytes that may be scrubbed below `here` without reaching the reserve at
// the end of the stack. An unknown stack gets the plain secret-scrub size,
// which every thread of this program has to spare.
std::size_t room_below(std::uintptr_t here) noexcept {
    const std::uintptr_t low = stack_low();
    if (low == 0) return kSecretScrubBytes;
    if (here <= low + kStackReserveBytes) return 0;
    return here - low - kStackReserveBytes;
}

std::uintptr_t page_size() noexcept {
    static const std::uintptr_t size = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<std::uintptr_t>(n) : std::uintptr_t{4096};
    }();
    return size;
}

// Whether each of `pages` pages from `at` is in memory. A page that is not
// mapped (the main thread's stack not grown that far) counts as not in memory.
int mincore_of(std::uintptr_t at, std::size_t bytes, unsigned char* out) noexcept {
#if defined(__APPLE__)
    return ::mincore(reinterpret_cast<void*>(at), bytes, reinterpret_cast<char*>(out));
#else
    return ::mincore(reinterpret_cast<void*>(at), bytes, out);
#endif
}

void pages_in_memory(std::uintptr_t at, std::size_t pages, unsigned char* out) noexcept {
    const std::uintptr_t page = page_size();
    if (mincore_of(at, pages * page, out) == 0) return;
    for (std::size_t i = 0; i < pages; ++i)
        if (mincore_of(at + i * page, page, out + i) != 0) out[i] = 0;
}

// The lowest address in [from, to) on a page that is in memory: below it
// the stack was never reached (a page never touched holds nothing) or has
// been swapped out. Zeroing only down to there keeps the scrub from bringing
// in stack pages the thread never used.
__attribute__((noinline)) std::uintptr_t lowest_used(std::uintptr_t from, std::uintptr_t to) noexcept {
    const std::uintptr_t page = page_size();
    std::uintptr_t at = from & ~(page - 1);
    unsigned char in_memory[256];
    while (at < to) {
        const std::size_t pages = std::min<std::size_t>(sizeof in_memory, (to - at + page - 1) / page);
        pages_in_memory(at, pages, in_memory);
        for (std::size_t i = 0; i < pages; ++i)
            if (in_memory[i] & 1) return std::max(from, at + i * page);
        at += pages * page;
    }
    return to;
}

}  // namespace

void wipe(void* p, std::size_t n) noexcept {
    if (p == nullptr || n == 0) return;
#if defined(__APPLE__)
    memset_s(p, n, 0, n);
#else
    explicit_bzero(p, n);
#endif
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

__attribute__((noinline)) void scrub_stack(std::size_t bytes) noexcept {
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::size_t most = std::min(bytes, room_below(here));
    if (most == 0) return;
    const std::size_t n = here - lowest_used(here - most, here);
    if (n == 0) return;
    // The region just below this frame: where the caller's callees had theirs.
    void* region = alloca(n);
    wipe(region, n);
}

void mark_stack_secret() noexcept { t_marked = true; }

bool stack_marked_secret() noexcept { return t_marked; }

void scrub_stack_if_marked(std::size_t bytes) noexcept {
    if (!t_marked) return;
    scrub_stack(bytes);
    t_marked = false;
}

}  // namespace zevo::base
