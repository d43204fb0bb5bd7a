#pragma once
// The USB-key lock watch: a detached thread that keeps `GLOBAL_SLEEP` in step
// with the two USB key files every 2 seconds and re-seals the stored records
// with the USB-bound key whenever the keys come back. Every check also wipes
// the kept USB key material when the keys are gone or their files changed.
//
// The watch keeps its own previous reading, so every change from locked to
// unlocked that it sees leads to exactly one migration, also when another
// writer (the daemon monitor) has stored the new flag value first.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "base/result.hpp"

namespace zevo::automation {

struct UsbLockWatchOptions {
    std::function<bool()> check_keys;                              // default: CryptoShield::check_dual_usb_keys
    std::function<Result<std::uint64_t>()> migrate;                // default: migrate_memory_to_usb_bound
    std::function<void(std::chrono::milliseconds)> sleep;          // default: std::this_thread::sleep_for
    std::chrono::milliseconds interval{2000};
    std::atomic<bool>* flag = nullptr;                              // default: &memory::GLOBAL_SLEEP
    std::function<bool()> keep_running;                             // default: forever
};

class UsbLockWatch {
public:
    explicit UsbLockWatch(UsbLockWatchOptions options);
    // The start step: first check, flag, start line, migration when the keys are in.
    void start();
    // One pass of the loop (without its sleep).
    void check_once();
    // start(), then check_once() and sleep for as long as keep_running allows.
    void run();

private:
    UsbLockWatchOptions options_;
    bool locked_ = false;  // the watch's own previous reading
};

// Starts the watch with the default options on a detached thread; if the
// thread cannot be created the process stops with "failed to spawn thread".
void spawn_usb_lock_watch();
void spawn_usb_lock_watch(UsbLockWatchOptions options);

}  // namespace zevo::automation
