// The stack scrub zeroes what a finished call left below its caller, and
// stays inside the thread's own stack however much it is asked to zero.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "base/stack_scrub.hpp"

namespace zevo::base {
namespace {

constexpr std::size_t kMarkerBytes = 8 * 1024;
constexpr std::uint8_t kMarker = 0xA7;

// A call that leaves a marked buffer in its dead frame, below some padding
// so that the small calls made afterwards do not reach it. Returns where it was.
__attribute__((noinline)) std::uintptr_t leave_marker_deep() {
    volatile std::uint8_t buf[kMarkerBytes];
    for (std::size_t i = 0; i < kMarkerBytes; ++i) buf[i] = kMarker;
    return reinterpret_cast<std::uintptr_t>(&buf[0]);
}

__attribute__((noinline)) std::uintptr_t leave_marker() {
    volatile std::uint8_t padding[16 * 1024];
    padding[0] = 1;
    const std::uintptr_t at = leave_marker_deep();
    padding[1] = padding[0];
    return at;
}

// The marker bytes still at `at`, read through the kernel (no access to a
// dead frame from this code).
std::size_t markers_at(std::uintptr_t at) {
    std::vector<std::uint8_t> copy(kMarkerBytes);
    const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = ::pread(fd, copy.data(), copy.size(), static_cast<off_t>(at));
    ::close(fd);
    std::size_t count = 0;
    for (ssize_t i = 0; i < n; ++i) count += copy[static_cast<std::size_t>(i)] == kMarker;
    return count;
}

TEST(StackScrub, ZeroesWhatAFinishedCallLeft) {
    const std::uintptr_t at = leave_marker();
    ASSERT_GT(markers_at(at), kMarkerBytes / 2) << "the dead frame was already overwritten";
    scrub_stack();
    EXPECT_EQ(markers_at(at), 0u);
}

TEST(StackScrub, OnlyMarkedThreadsAreScrubbedAtTheEndOfWork) {
    std::uintptr_t at = leave_marker();
    scrub_stack_if_marked();
    EXPECT_GT(markers_at(at), kMarkerBytes / 2) << "an unmarked thread was scrubbed";
    {
        StackScrub armed(true);
    }
    EXPECT_TRUE(stack_marked_secret());
    at = leave_marker();
    scrub_stack_if_marked();
    EXPECT_EQ(markers_at(at), 0u);
    EXPECT_FALSE(stack_marked_secret());
}

// A thread with a small stack: asked for far more than it has, the scrub
// stops short of the stack's end instead of running past it.
TEST(StackScrub, StaysInsideASmallStack) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void*) -> void* {
                      scrub_stack(64 << 20);
                      mark_stack_secret();
                      scrub_stack_if_marked(64 << 20);
                      return nullptr;
                  },
                  nullptr),
              0);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
}

// Pages of the current thread's stack below `here` that are in memory.
std::size_t resident_stack_pages_below(std::uintptr_t here) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* addr = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t low = reinterpret_cast<std::uintptr_t>(addr);
    const std::uintptr_t top = here & ~(page - 1);
    std::vector<unsigned char> in_memory((top - low) / page);
    if (::mincore(addr, top - low, in_memory.data()) != 0) return 0;
    std::size_t n = 0;
    for (unsigned char c : in_memory) n += c & 1;
    return n;
}

// A deep scrub on a thread that never went deep brings in none of the stack
// it never used (64 route threads would otherwise each hold megabytes more).
TEST(StackScrub, BringsInNoStackTheThreadNeverUsed) {
    std::size_t before = 0, after = 0;
    std::thread([&] {
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        before = resident_stack_pages_below(here);
        mark_stack_secret();
        scrub_stack_if_marked(4 << 20);
        after = resident_stack_pages_below(here);
    }).join();
    EXPECT_LE(after, before + 4) << "pages in memory below the caller: " << before << " before, " << after
                                  << " after";
}

}  // namespace
}  // namespace zevo::base
