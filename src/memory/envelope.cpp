#include "memory/envelope.hpp"

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "crypto/seal.hpp"
#include "memory/crypto_shield.hpp"

namespace zevo::memory {

namespace {

std::string seal(const RecordKey& key, std::string_view prefix, std::string_view label, std::string_view plain,
                 bool& ok) {
    auto sealed = crypto::seal_with_key(key.view(), crypto::bytes_of(plain), crypto::bytes_of(label));
    ok = sealed.ok();
    if (!ok) return {};
    return std::string(prefix) + base::hex_encode(*sealed);
}

// Invalid UTF-8 becomes U+FFFD, so the result is always text.
std::string lossy_utf8(const crypto::Bytes& bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t c = bytes[i];
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) len = 1;
        else if ((c & 0xE0) == 0xC0) len = 2, min = 0x80;
        else if ((c & 0xF0) == 0xE0) len = 3, min = 0x800;
        else if ((c & 0xF8) == 0xF0) len = 4, min = 0x10000;
        bool valid = len > 0 && i + len <= n;
        std::uint32_t cp = len == 1 ? c : (len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07);
        std::size_t taken = 1;
        if (len > 1) {
            for (std::size_t k = 1; k < len; ++k) {
                if (i + k >= n || (bytes[i + k] & 0xC0) != 0x80) {
                    valid = false;
                    taken = k;
                    break;
                }
                cp = (cp << 6) | (bytes[i + k] & 0x3F);
            }
            if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        }
        if (valid) {
            out.append(reinterpret_cast<const char*>(&bytes[i]), len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += taken;
        }
    }
    return out;
}

}  // namespace

const RecordKey& mem_key_v1() {
    static const RecordKey key = CryptoShield{}.derive_polymorphic_key();
    return key;
}

std::optional<RecordKey> mem_key_v2() {
    auto material = CryptoShield::usb_key_material();
    if (!material) return std::nullopt;
    const auto digest = crypto::blake3_keyed_hash(mem_key_v1().view(), std::span<const std::uint8_t>(material->bytes));
    RecordKey key;
    std::copy(digest.begin(), digest.end(), key.bytes.begin());
    auto wipe = digest;
    sodium_memzero(wipe.data(), wipe.size());
    return key;
}

std::string mem_encrypt(std::string_view plain) {
    bool ok = false;
    if (auto v2 = mem_key_v2()) {
        std::string sealed = seal(*v2, ENVELOPE_V2_PREFIX, ENVELOPE_V2_LABEL, plain, ok);
        if (ok) return sealed;
    }
    std::string sealed = seal(mem_key_v1(), ENVELOPE_V1_PREFIX, ENVELOPE_V1_LABEL, plain, ok);
    // Only a text beyond the cipher's length limit (about 256 GiB) fails here;
    // it is never stored unsealed: the caller gets a record that reads as corrupt.
    if (!ok) return std::string(ENVELOPE_V1_PREFIX) + "!";
    return sealed;
}

std::string mem_decrypt(std::string_view stored) {
    const bool v2 = stored.starts_with(ENVELOPE_V2_PREFIX);
    if (!v2 && !stored.starts_with(ENVELOPE_V1_PREFIX)) return std::string(stored);
    const auto sealed = base::hex_decode(stored.substr(ENVELOPE_V1_PREFIX.size()));
    if (!sealed) return std::string(MARKER_CORRUPT);
    std::optional<RecordKey> v2_key;
    if (v2) {
        v2_key = mem_key_v2();
        if (!v2_key) return std::string(MARKER_USB_KEY_REQUIRED);
    }
    const RecordKey& key = v2 ? *v2_key : mem_key_v1();
    const std::string_view label = v2 ? ENVELOPE_V2_LABEL : ENVELOPE_V1_LABEL;
    auto opened = crypto::open_with_key(key.view(), *sealed, crypto::bytes_of(label));
    if (!opened) return std::string(MARKER_DECRYPT_FAILED);
    std::string text = lossy_utf8(*opened);
    sodium_memzero(opened->data(), opened->size());
    return text;
}

}  // namespace zevo::memory
