#pragma once
// The record envelope: protected text fields are stored as
//   "enc:v2:" | "enc:v1:"  followed by lower-case hex of nonce(24) ‖ ciphertext ‖ tag(16)
// sealed with XChaCha20-Poly1305. v1 key: SHA-256 of the machine fingerprint
// (derived once per process). v2 key: keyed BLAKE3 of the USB key material
// under the v1 key (looked up anew for every call, or once for a batch read
// through one RecordOpener; absent without both keys).
// Each version has its own fixed associated-data label, never stored.
#include <optional>
#include <string>
#include <string_view>

#include "memory/secret.hpp"

namespace zevo::memory {

inline constexpr std::string_view ENVELOPE_V1_PREFIX = "enc:v1:";
inline constexpr std::string_view ENVELOPE_V2_PREFIX = "enc:v2:";
// Associated-data labels (11 and 15 ASCII bytes), shared by every writer and reader.
inline constexpr std::string_view ENVELOPE_V1_LABEL = "zevo-mem-v1";
inline constexpr std::string_view ENVELOPE_V2_LABEL = "zevo-mem-usb-v2";

// Texts `mem_decrypt` returns in place of a record it cannot give back.
inline constexpr std::string_view MARKER_CORRUPT = "[bozuk şifreli kayıt]";
inline constexpr std::string_view MARKER_USB_KEY_REQUIRED = "[USB güvenlik anahtarı gerekli]";
inline constexpr std::string_view MARKER_DECRYPT_FAILED = "[şifre çözülemedi]";

// Seals with the v2 key when both USB keys are present, else the v1 key. Never fails.
std::string mem_encrypt(std::string_view plain);
// Opens an envelope; text without a prefix comes back unchanged; a record
// that cannot be opened becomes one of the three markers. Never fails.
std::string mem_decrypt(std::string_view stored);

// The USB-bound key, looked up on first use and kept for this object's life
// (one read or one write, never longer). Going away, it wipes the key and
// the stack below its owner, where sealing and opening with it left copies.
class UsbKeyOnce {
public:
    UsbKeyOnce() = default;
    ~UsbKeyOnce();
    UsbKeyOnce(const UsbKeyOnce&) = delete;
    UsbKeyOnce& operator=(const UsbKeyOnce&) = delete;
    // The key, or null without the USB keys.
    const RecordKey* get();

private:
    bool looked_ = false;
    bool have_ = false;
    RecordKey key_;
};

// Opens the records of one read, as mem_decrypt does, looking for the USB
// keys at most once: on the first v2 record. A list of many records costs one
// look at the volumes, not one per record.
class RecordOpener {
public:
    std::string open(std::string_view stored);

private:
    UsbKeyOnce v2_;
};

// Seals the fields of one write, as mem_encrypt does, with one look for the
// USB keys (on the first field).
class RecordSealer {
public:
    std::string seal(std::string_view plain);

private:
    UsbKeyOnce v2_;
};

// The machine-bound key, derived on first use and kept for the process.
const RecordKey& mem_key_v1();
// The USB-bound key, or nothing without the enrolled key material.
std::optional<RecordKey> mem_key_v2();
// The same, derived straight into `out` (wiped when there is no key). The key
// material read for it and the hash code's copies are wiped before it returns.
bool mem_key_v2(RecordKey& out);

}  // namespace zevo::memory
