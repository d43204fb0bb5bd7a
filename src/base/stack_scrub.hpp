#pragma once
// Zeroing what secret work leaves behind on a thread's stack.
//
// Code that handles key bytes wipes its own buffers, but the functions it
// calls (hash and cipher code, copies the compiler makes) leave copies in
// their stack frames, and those stay in memory after the call returns until
// some later call happens to write over the same place. `scrub_stack` zeroes
// a region of the current thread's stack below the caller's frame, where
// those dead frames lie; it is bounded by the thread's own stack.
//
// Two levels use it:
// - right after the secret work: the function that derived or read the key
//   scrubs what its callees left (`StackScrub`, `kSecretScrubBytes`);
// - at the end of a unit of work on a long-lived thread (one HTTP request,
//   one lock-watch pass): a deeper scrub, only on threads marked as having
//   handled secrets since the last one (`scrub_stack_if_marked`).
#include <cstddef>

namespace zevo::base {

// Below a function that handled secrets: covers the frames of the hash,
// cipher and file code it called.
inline constexpr std::size_t kSecretScrubBytes = 64 * 1024;
// At the end of a unit of work: covers everything a request's call chain
// may have reached below its top frame.
inline constexpr std::size_t kWorkScrubBytes = 512 * 1024;
// Never scrubbed: the lowest part of a thread's stack, left for signal
// handlers and the guard area.
inline constexpr std::size_t kStackReserveBytes = 64 * 1024;

// Zeroes `n` bytes at `p` in a way the compiler cannot leave out.
void wipe(void* p, std::size_t n) noexcept;

// Zeroes up to `bytes` of the current thread's stack just below the caller's
// frame (less when the thread's stack ends sooner, and never below the
// lowest page the thread has in memory: pages it never reached hold nothing,
// and are not brought in). Never inlined.
void scrub_stack(std::size_t bytes = kSecretScrubBytes) noexcept;

// The current thread handled secrets since its last end-of-work scrub.
void mark_stack_secret() noexcept;
bool stack_marked_secret() noexcept;
// At the end of a unit of work: when the thread is marked, scrubs `bytes`
// below the caller and clears the mark; otherwise does nothing.
void scrub_stack_if_marked(std::size_t bytes = kWorkScrubBytes) noexcept;

// Scrubs below the frame that owns it when it goes away, once armed (and
// marks the thread). Declare it first in the function, so that it runs after
// every other local there has been destroyed.
class StackScrub {
public:
    explicit StackScrub(bool armed = false) noexcept : armed_(armed) {}
    ~StackScrub() {
        if (armed_) {
            mark_stack_secret();
            scrub_stack(kSecretScrubBytes);
        }
    }
    StackScrub(const StackScrub&) = delete;
    StackScrub& operator=(const StackScrub&) = delete;
    void arm() noexcept { armed_ = true; }

private:
    bool armed_;
};

}  // namespace zevo::base
