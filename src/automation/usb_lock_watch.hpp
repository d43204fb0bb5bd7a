#pragma once
namespace zevo::automation {
// Starts the thread that keeps the lock flag in step with the USB keys.
void spawn_usb_lock_watch();
}  // namespace zevo::automation
