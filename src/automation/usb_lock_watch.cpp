#include "automation/usb_lock_watch.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/stack_scrub.hpp"
#include "memory/crypto_shield.hpp"
#include "memory/migration.hpp"

namespace zevo::automation {

UsbLockWatch::UsbLockWatch(UsbLockWatchOptions options) : options_(std::move(options)) {
    if (!options_.check_keys) {
        // The key-check object of this thread.
        options_.check_keys = [shield = memory::CryptoShield{}] { return shield.check_dual_usb_keys(); };
    }
    if (!options_.migrate) options_.migrate = memory::migrate_memory_to_usb_bound;
    if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!options_.flag) options_.flag = &memory::GLOBAL_SLEEP;
    if (!options_.keep_running) options_.keep_running = [] { return true; };
}

void UsbLockWatch::start() {
    const bool keys = options_.check_keys();
    memory::CryptoShield::settle_usb_key_material(keys);
    locked_ = !keys;
    options_.flag->store(!keys);
    log::info("[USB-LOCK] Çift-USB kilit izleyicisi başladı (2s).");
    if (keys) {
        if (auto migrated = options_.migrate(); !migrated)
            log::warn("[USB-CRYPTO] başlangıç migrasyonu: " + migrated.error());
    }
    // The check read the key files and the migration sealed with the key:
    // nothing of them stays on this thread's stack until the next pass.
    base::scrub_stack_if_marked();
}

void UsbLockWatch::check_once() {
    const bool keys = options_.check_keys();
    // A pulled or changed stick takes the kept key material with it now, not
    // at the next record sealed or opened (a locked node opens none).
    memory::CryptoShield::settle_usb_key_material(keys);
    const bool was_locked = locked_;
    options_.flag->store(!keys);
    locked_ = !keys;
    if (was_locked && keys) {
        log::warn("[USB-LOCK] AÇIK — USB'ler takılı, sistem geri döndü.");
        (void)options_.migrate();  // the flag is already stored: the system unlocks even if this fails
    } else if (!was_locked && !keys) {
        log::warn("[USB-LOCK] KİLİTLİ — USB yok, sistem öldü.");
    }
    base::scrub_stack_if_marked();
}

void UsbLockWatch::run() {
    start();
    while (options_.keep_running()) {
        check_once();
        options_.sleep(options_.interval);
    }
}

void spawn_usb_lock_watch() { spawn_usb_lock_watch(UsbLockWatchOptions{}); }

void spawn_usb_lock_watch(UsbLockWatchOptions options) {
    try {
        std::thread([options = std::move(options)]() mutable { UsbLockWatch(std::move(options)).run(); }).detach();
    } catch (const std::system_error&) {
        std::fprintf(stderr, "failed to spawn thread\n");
        std::abort();
    }
}

}  // namespace zevo::automation
