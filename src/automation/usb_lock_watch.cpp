#include "automation/usb_lock_watch.hpp"
namespace zevo::automation {
void spawn_usb_lock_watch() {}
}  // namespace zevo::automation
