#pragma once
// The machine fingerprint, the dual USB-key check and the lock flag.
//
// The owner's records are bound to this computer (the fingerprint gives the
// v1 record key) and, while two USB sticks carrying one 64-byte key file each
// are mounted, to those two files (they give the v2 record key). The same two
// files are the owner's lock: while they are absent `GLOBAL_SLEEP` is true
// and the HTTP API answers only its lock status.
//
// Key files: "master_key_a.bin" (accepted at the root of a volume or in its
// "ZEVO_USB_1" folder) and "master_key_b.bin" (root or "ZEVO_USB_2"), exactly
// 64 bytes each. Volumes are the entries of the mount roots
// (platform/volumes.hpp). Override: ZEVO_ALLOW_ENV_KEYS=1 with
// ZEVO_KEY_A_PATH and ZEVO_KEY_B_PATH naming the two files.
//
// Enrolment: the first pair seen on the volumes is enrolled (a salted hash of
// its 128 bytes is kept in the data folder as "usb_keys.enrolled", mode 0600;
// it depends on the key files alone, not on this machine); from then on only
// that pair passes the check, through the volumes or the override alike. The
// override never enrols: with no enrolment it unlocks without binding a pair.
// Removing the enrolment file enrols the next pair seen on the volumes.
#include <atomic>
#include <optional>
#include <string>

#include "memory/secret.hpp"

namespace zevo::memory {

// The process-wide lock flag: true = locked (the two key files are not both
// present). False from process start until the lock watch's first store.
// Written by the lock watch and the daemon monitor, read by the HTTP lock gate
// and the telemetry; sequentially consistent loads and stores.
inline std::atomic<bool> GLOBAL_SLEEP{false};

struct CryptoShield {
    std::string label = "Software-Enclave-Simulation";
    bool enabled = true;

    // The machine fingerprint: the platform's machine id, else the data
    // folder's "hardware_fingerprint.uuid", else a new random UUID written
    // there (0600). An empty id or file counts as absent. Never fails.
    static std::string get_system_fingerprint();
    // SHA-256 over the fingerprint's bytes: the v1 record key.
    RecordKey derive_polymorphic_key() const;
    // True when both enrolled key files are present (or given by the override).
    static bool check_dual_usb_keys();
    // Why the lock is closed or open: both key files missing (or one of
    // them), both found but not the enrolled pair, or open.
    enum class KeyCheck { Open, Missing, NotEnrolledPair };
    static KeyCheck key_check();
    // The enrolled pair's 128 bytes read from the mounted volumes, or nothing.
    static std::optional<UsbKeyMaterial> usb_key_material();
    // The same into `out` (wiped when there is none). What reading the files
    // and checking the pair left on the stack is wiped before it returns.
    static bool usb_key_material(UsbKeyMaterial& out);
    // The last material read is kept (in one place only) while the volumes,
    // key files and enrolment record stay exactly as they were. The lock
    // watch calls this after every check: with the keys gone, or with the
    // sticks' files changed since that read, the kept copy is wiped at once,
    // not at the next record sealed or opened.
    static void settle_usb_key_material(bool keys_present);
    // True while a copy of the material is kept.
    static bool usb_key_material_is_kept();
};

// The enrolment file's path in the data folder.
std::string usb_enrolment_file_name();

}  // namespace zevo::memory
