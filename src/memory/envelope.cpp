/*
 * Turns plain text into prefixed hex records and back, choosing between a machine-bound v1 key and
 * a USB-bound v2 key. Sealing asks UsbKeyOnce for the v2 key and falls back to v1; opening lets
 * the record's prefix pick the key and answers failures with marker texts rather than errors. The
 * v2 key is hashed from the USB material under the v1 key, so it needs both. The v1 key is shared
 * by the whole process, while a sealer or opener keeps its own v2 key.
 */
#include "memory/envelope.hpp"

#include "base/hex.hpp"
#include "base/stack_scrub.hpp"
#include "crypto/blake3.hpp"
#include "crypto/seal.hpp"
#include "memory/crypto_shield.hpp"
#include "memory/text.hpp"

namespace zevo::memory {

namespace {

std::string seal_with(const RecordKey& key, std::string_view prefix, std::string_view label, std::string_view plain,
                 bool& ok) {
    auto sealed = crypto::seal_with_key(key.view(), crypto::bytes_of(plain), crypto::bytes_of(label));
    ok = sealed.ok();
    if (!ok) return {};
    return std::string(prefix) + base::hex_encode(*sealed);
}

}  // namespace

const RecordKey& mem_key_v1() {
    static const RecordKey key = CryptoShield{}.derive_polymorphic_key();
    return key;
}

bool mem_key_v2(RecordKey& out) {
    base::StackScrub scrub;
    UsbKeyMaterial material;
    if (!CryptoShield::usb_key_material(material)) {
        sodium_memzero(out.data(), out.size());
        return false;
    }
    scrub.arm();
    crypto::blake3_keyed_hash_secret(mem_key_v1().view(), material.view(), out.bytes);
    return true;
}

std::optional<RecordKey> mem_key_v2() {
    std::optional<RecordKey> key(std::in_place);
    if (!mem_key_v2(*key)) return std::nullopt;
    return key;
}

std::string mem_encrypt(std::string_view plain) { return RecordSealer{}.seal(plain); }

const RecordKey* UsbKeyOnce::get() {
    if (!looked_) {
        have_ = mem_key_v2(key_);
        // Set after a failed look-up too, so one object gives the same answer for its whole life:
        // keys mounted halfway through a read are not noticed until the next one.
        looked_ = true;
    }
    return have_ ? &key_ : nullptr;
}

UsbKeyOnce::~UsbKeyOnce() {
    if (!have_) return;
    sodium_memzero(key_.data(), key_.size());
    base::mark_stack_secret();
    base::scrub_stack();
}

std::string RecordSealer::seal(std::string_view plain) {
    bool ok = false;
    if (const RecordKey* v2 = v2_.get()) {
        std::string sealed = seal_with(*v2, ENVELOPE_V2_PREFIX, ENVELOPE_V2_LABEL, plain, ok);
        // A failed v2 seal does not end the write; the text is sealed again under v1.
        if (ok) return sealed;
    }
    std::string sealed = seal_with(mem_key_v1(), ENVELOPE_V1_PREFIX, ENVELOPE_V1_LABEL, plain, ok);
    // Only a text beyond the cipher's length limit (about 256 GiB) fails here;
    // it is never stored unsealed: the caller gets a record that reads as corrupt.
    if (!ok) return std::string(ENVELOPE_V1_PREFIX) + "!";
    return sealed;
}

std::string mem_decrypt(std::string_view stored) { return RecordOpener{}.open(stored); }

std::string RecordOpener::open(std::string_view stored) {
    const bool v2 = stored.starts_with(ENVELOPE_V2_PREFIX);
    if (!v2 && !stored.starts_with(ENVELOPE_V1_PREFIX)) return std::string(stored);
    // Both prefixes are 7 bytes long, so the v1 length cuts either: "enc:v2:0aff" leaves "0aff".
    const auto sealed = base::hex_decode(stored.substr(ENVELOPE_V1_PREFIX.size()));
    if (!sealed) return std::string(MARKER_CORRUPT);
    if (v2 && !v2_.get()) return std::string(MARKER_USB_KEY_REQUIRED);
    const RecordKey& key = v2 ? *v2_.get() : mem_key_v1();
    const std::string_view label = v2 ? ENVELOPE_V2_LABEL : ENVELOPE_V1_LABEL;
    // The label is authenticated with the text, so a wrong key, a wrong label or altered bytes all
    // end in the same marker.
    auto opened = crypto::open_with_key(key.view(), *sealed, crypto::bytes_of(label));
    if (!opened) return std::string(MARKER_DECRYPT_FAILED);
    std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
    sodium_memzero(opened->data(), opened->size());
    return text;
}

}  // namespace zevo::memory
