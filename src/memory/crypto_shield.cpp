#include "memory/crypto_shield.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/stack_scrub.hpp"
#include "crypto/sodium_init.hpp"
#include "memory/envelope.hpp"
#include "memory/stores.hpp"
#include "platform/machine_id.hpp"
#include "platform/volumes.hpp"

namespace zevo::memory {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kKeyFileBytes = 64;
constexpr const char* kKeyA = "master_key_a.bin";
constexpr const char* kKeyB = "master_key_b.bin";
constexpr const char* kStickA = "ZEVO_USB_1";
constexpr const char* kStickB = "ZEVO_USB_2";
constexpr std::string_view kEnrolmentLabel = "zevo usb key enrolment";

std::mutex g_enrolment_mutex;

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

bool has_key_size(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return !ec && size == kKeyFileBytes;
}

// Reads a key file whole; only a file of exactly 64 bytes counts. Read with
// the system's calls straight into a buffer that is wiped: a stream would
// leave a copy of the key in its own heap buffer after it is freed.
bool read_key_file(const fs::path& path, std::uint8_t* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    unsigned char buf[kKeyFileBytes + 1];
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const bool exact = got == kKeyFileBytes;
    if (exact) std::memcpy(out, buf, kKeyFileBytes);
    sodium_memzero(buf, sizeof buf);
    return exact;
}

// The first readable 64-byte file named `name` in V, V/ZEVO_USB_1, V/ZEVO_USB_2.
bool find_key_on_volumes(const std::vector<fs::path>& volumes, const char* name, std::uint8_t* out) {
    for (const auto& v : volumes)
        for (const fs::path& candidate : {v / name, v / kStickA / name, v / kStickB / name})
            if (read_key_file(candidate, out)) return true;
    return false;
}

bool material_from_volumes(const std::vector<fs::path>& volumes, UsbKeyMaterial& out) {
    return find_key_on_volumes(volumes, kKeyA, out.data()) &&
           find_key_on_volumes(volumes, kKeyB, out.data() + kKeyFileBytes);
}

// The enrolment record: "v2:{salt hex}:{hash hex}", the hash a keyed
// BLAKE2b-256 (key: a random salt) over a label and the pair's 128 bytes. It
// depends on the key files alone, so a changed machine fingerprint never
// locks the owner out.
constexpr std::string_view kEnrolmentPrefix = "v2:";
constexpr std::size_t kSaltBytes = crypto_generichash_KEYBYTES;

std::string pair_hash_hex(const UsbKeyMaterial& material, std::string_view salt) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                            crypto_generichash_BYTES);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(kEnrolmentLabel.data()),
                              kEnrolmentLabel.size());
    crypto_generichash_update(&st, material.data(), material.size());
    unsigned char hash[crypto_generichash_BYTES];
    crypto_generichash_final(&st, hash, sizeof hash);
    sodium_memzero(&st, sizeof st);
    return base::hex_encode(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

std::string new_enrolment_record(const UsbKeyMaterial& material) {
    if (sodium_init() < 0) std::abort();
    std::string salt(kSaltBytes, '\0');
    randombytes_buf(salt.data(), salt.size());
    return std::string(kEnrolmentPrefix) + base::hex_encode(salt) + ":" + pair_hash_hex(material, salt);
}

// The record of older nodes: an HMAC of the pair under the machine-bound v1 key.
std::string legacy_enrolment_mac_hex(const UsbKeyMaterial& material) {
    const RecordKey& key = mem_key_v1();
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(kEnrolmentLabel.data()),
                                  kEnrolmentLabel.size());
    crypto_auth_hmacsha256_update(&st, material.data(), material.size());
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&st, mac);
    sodium_memzero(&st, sizeof st);
    return base::hex_encode(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool write_enrolment(const fs::path& file, const UsbKeyMaterial& material) {
    ensure_zevo_dir();
    if (auto st = base::write_file_atomic(file, new_enrolment_record(material), base::FileMode::Private); !st) {
        log::warn("[USB-CRYPTO] anahtar kaydı yazılamadı: " + st.error());
        return false;
    }
    return true;
}

// True when the pair is the enrolled one. With no enrolment yet, a pair read
// from the volumes is enrolled (`may_enrol`); a pair given only through the
// override passes without becoming the enrolled pair.
bool enrolled_pair(const UsbKeyMaterial& material, bool may_enrol) {
    const fs::path file = zevo_dir() / usb_enrolment_file_name();
    std::lock_guard lock(g_enrolment_mutex);
    std::error_code ec;
    if (fs::exists(file, ec) || ec) {
        auto stored = base::read_file(file);
        if (!stored) return false;
        const std::string_view record = trim(*stored);
        if (record.starts_with(kEnrolmentPrefix)) {
            const std::string_view rest = record.substr(kEnrolmentPrefix.size());
            const auto colon = rest.find(':');
            if (colon == std::string_view::npos) return false;
            auto salt = base::hex_decode(rest.substr(0, colon));
            if (!salt || salt->size() != kSaltBytes) return false;
            return same_text(rest.substr(colon + 1),
                             pair_hash_hex(material, std::string_view(reinterpret_cast<const char*>(salt->data()),
                                                                      salt->size())));
        }
        // An older node's record: when it still verifies, move it to the form
        // that no longer depends on this machine.
        if (!same_text(record, legacy_enrolment_mac_hex(material))) return false;
        if (write_enrolment(file, material)) log::info("[USB-CRYPTO] USB anahtar kaydı yenilendi.");
        return true;
    }
    if (!may_enrol) return true;
    if (write_enrolment(file, material)) log::info("[USB-CRYPTO] USB anahtar çifti kaydedildi.");
    return true;
}

}  // namespace

std::string usb_enrolment_file_name() { return "usb_keys.enrolled"; }

std::string CryptoShield::get_system_fingerprint() {
    if (auto id = platform::platform_machine_id()) return *id;
    const fs::path folder = zevo_dir();
    const fs::path file = folder / "hardware_fingerprint.uuid";
    if (auto content = base::read_file(file)) {
        const std::string_view value = trim(*content);
        if (!value.empty()) return std::string(value);
    }
    const std::string uuid = crypto::random_uuid_v4();
    ensure_zevo_dir();
    (void)base::write_file_atomic(file, uuid, base::FileMode::Private);
    return uuid;
}

RecordKey CryptoShield::derive_polymorphic_key() const {
    const std::string fingerprint = get_system_fingerprint();
    if (sodium_init() < 0) std::abort();
    RecordKey key;
    crypto_hash_sha256(key.data(), reinterpret_cast<const unsigned char*>(fingerprint.data()), fingerprint.size());
    return key;
}

bool CryptoShield::check_dual_usb_keys() { return key_check() == KeyCheck::Open; }

CryptoShield::KeyCheck CryptoShield::key_check() {
    // Checking a pair against the enrolment reads both key files and hashes
    // them: what that leaves below this frame is wiped on the way out.
    base::StackScrub scrub;
    const auto volumes = platform::mounted_volumes();
    bool found_a = false, found_b = false, other_pair = false;
    for (const auto& v : volumes) {
        if (!found_a) found_a = has_key_size(v / kKeyA) || has_key_size(v / kStickA / kKeyA);
        if (!found_b) found_b = has_key_size(v / kKeyB) || has_key_size(v / kStickB / kKeyB);
    }
    if (found_a && found_b) {
        scrub.arm();
        UsbKeyMaterial material;
        if (material_from_volumes(volumes, material)) {
            if (enrolled_pair(material, true)) return KeyCheck::Open;
            other_pair = true;
        }
    }
    if (env::equals("ZEVO_ALLOW_ENV_KEYS", "1")) {
        const auto a = env::get("ZEVO_KEY_A_PATH");
        const auto b = env::get("ZEVO_KEY_B_PATH");
        if (a && b && has_key_size(*a) && has_key_size(*b)) {
            scrub.arm();
            UsbKeyMaterial material;
            if (read_key_file(*a, material.data()) && read_key_file(*b, material.data() + kKeyFileBytes)) {
                if (enrolled_pair(material, false)) return KeyCheck::Open;
                other_pair = true;
            }
        }
    }
    return other_pair ? KeyCheck::NotEnrolledPair : KeyCheck::Missing;
}

namespace {

// What a file was when the keys were last read: a key file rewritten,
// replaced, removed or put in a new place, and a changed enrolment record,
// all change it.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true,
            st.st_dev,
            st.st_ino,
            st.st_size,
            st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

// The mounted volumes and every place a key file may lie on them, with the
// enrolment record: while all of it is unchanged, so is the key material the
// volumes give.
struct KeySighting {
    std::vector<fs::path> volumes;
    fs::path enrolment;
    std::vector<FileStamp> stamps;
    bool operator==(const KeySighting&) const = default;
};

KeySighting sight_keys() {
    KeySighting s;
    s.volumes = platform::mounted_volumes();
    for (const auto& v : s.volumes)
        for (const char* name : {kKeyA, kKeyB})
            for (const fs::path& candidate : {v / name, v / kStickA / name, v / kStickB / name})
                s.stamps.push_back(stamp_of(candidate));
    s.enrolment = zevo_dir() / usb_enrolment_file_name();
    s.stamps.push_back(stamp_of(s.enrolment));
    return s;
}

// The last key material read from the volumes and what they looked like
// then. Wiped as soon as a look finds them changed.
std::mutex g_sighting_mutex;
std::optional<KeySighting> g_sighting;
std::optional<UsbKeyMaterial> g_sighted_material;

void wipe_sighting_locked() {
    g_sighting.reset();
    g_sighted_material.reset();  // the material's destructor wipes its bytes
}

bool material_as_sighted(const KeySighting& now, UsbKeyMaterial& out) {
    std::lock_guard lock(g_sighting_mutex);
    if (g_sighting && *g_sighting == now && g_sighted_material) {
        out = *g_sighted_material;
        return true;
    }
    wipe_sighting_locked();
    return false;
}

// Keeps the material only when the volumes still look as they did before it
// was read (an enrolment written by this read shows up as a change, and the
// next look keeps it). Looked at under the lock, so that a wipe by the lock
// watch is never undone by a read that began before the pull.
void remember_sighting(KeySighting before, const UsbKeyMaterial& material) {
    std::lock_guard lock(g_sighting_mutex);
    if (sight_keys() != before) return;
    g_sighting = std::move(before);
    if (g_sighted_material) *g_sighted_material = material;
    else g_sighted_material.emplace(material);
}

bool read_material_from_volumes(UsbKeyMaterial& out) {
    if (!CryptoShield::check_dual_usb_keys()) return false;
    base::StackScrub scrub(true);
    return material_from_volumes(platform::mounted_volumes(), out) && enrolled_pair(out, true);
}

}  // namespace

bool CryptoShield::usb_key_material(UsbKeyMaterial& out) {
    base::StackScrub scrub;
    // Reading the key files and checking them against the enrolment record
    // is dozens of calls into the kernel; every stored record opened or
    // sealed asks for the material. While the volumes, the key files and the
    // record are exactly as at the last read, that read's result stands.
    KeySighting before = sight_keys();
    if (material_as_sighted(before, out)) {
        scrub.arm();
        return true;
    }
    if (read_material_from_volumes(out)) {
        scrub.arm();
        remember_sighting(std::move(before), out);
        return true;
    }
    sodium_memzero(out.data(), out.size());
    return false;
}

std::optional<UsbKeyMaterial> CryptoShield::usb_key_material() {
    std::optional<UsbKeyMaterial> material(std::in_place);
    if (!usb_key_material(*material)) return std::nullopt;
    return material;
}

void CryptoShield::settle_usb_key_material(bool keys_present) {
    if (!keys_present) {
        std::lock_guard lock(g_sighting_mutex);
        wipe_sighting_locked();
        return;
    }
    if (!usb_key_material_is_kept()) return;
    // Looked at outside the lock; wiped only when the volumes changed since the last read.
    const KeySighting now = sight_keys();
    std::lock_guard lock(g_sighting_mutex);
    if (g_sighting && *g_sighting != now) wipe_sighting_locked();
}

bool CryptoShield::usb_key_material_is_kept() {
    std::lock_guard lock(g_sighting_mutex);
    return g_sighted_material.has_value();
}

}  // namespace zevo::memory
