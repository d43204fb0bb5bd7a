/*
 * Issues and checks signed credentials that tie a peer to its GPU, and loads the named Ed25519
 * keys that signing needs. attest_local_if_vip probes the GPU, obtains the key and passes both on
 * to sign_credential; that method and verify_credential_at build the signed bytes through the same
 * credential_payload, so the two cannot drift apart. The verify variants build on each other: a
 * check at a given time, the same with the system clock, and stricter ones that also compare the
 * sender and limit the expiry. The GPU probe is shared state, replaceable at run time and guarded
 * by a mutex.
 */
#include "shards/vip_credential.hpp"

#include <chrono>
#include <mutex>

#include <sodium.h>

#include "base/data_dir.hpp"
#include "base/hex.hpp"
#include "base/json_strict.hpp"
#include "crypto/sodium_init.hpp"
#include "shards/key_files.hpp"

namespace zevo::shards {

namespace {

namespace js = base::json_strict;

std::mutex g_probe_mutex;
std::function<core::GpuInfo()> g_probe;

// Writes the lowest byte first whatever the machine's own byte order, so the signed bytes do not
// depend on it: 24 in four bytes is 18 00 00 00 in hex.
void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string_view as_chars(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Accepts any mix of cases, yet the signed payload holds the text as given, so changing "VIP" to
// "vip" after signing breaks the signature.
bool is_vip_text(std::string_view tier) {
    if (tier.size() != 3) return false;
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    return lower(tier[0]) == 'v' && lower(tier[1]) == 'i' && lower(tier[2]) == 'p';
}

const char* class_of(std::uint32_t vram_gb) {
    if (vram_gb < 12) return "Bronze";
    if (vram_gb < 16) return "Silver";
    return "Gold";
}

const SecretFileKind& seed_file_kind() {
    static const SecretFileKind kind{
        [](std::string_view bytes) { return bytes.size() == 32; },
        [] {
            std::string seed(32, '\0');
            crypto::random_bytes({reinterpret_cast<std::uint8_t*>(seed.data()), seed.size()});
            return seed;
        },
    };
    return kind;
}

// Copies without a bounds check and so depends on the 32-byte test in seed_file_kind; longer input
// would overrun the array. The local seed is wiped because Ed25519Key clears just its own copies.
Ed25519Key key_from_bytes(std::string_view bytes) {
    std::array<std::uint8_t, 32> seed{};
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    Ed25519Key key = Ed25519Key::from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

}  // namespace

const js::Schema& vip_credential_schema() {
    static const js::Schema schema{
        "struct VipCredential",
        {
            {"peer_id", js::Kind::String},
            {"tier", js::Kind::String},
            {"gpu_model", js::Kind::String},
            {"gpu_vram_gb", js::Kind::U32},
            {"expires_at", js::Kind::U64},
            {"nonce", js::Kind::String},
            {"pubkey", js::Kind::String},
            {"signature", js::Kind::String},
            {"coordinator_pubkey", js::Kind::String, js::Presence::Optional},
            {"coordinator_signature", js::Kind::String, js::Presence::Optional},
        },
        false,
    };
    return schema;
}

namespace {

VipCredential from_record(const nlohmann::ordered_json& r) {
    VipCredential c;
    c.peer_id = r.at("peer_id").get<std::string>();
    c.tier = r.at("tier").get<std::string>();
    c.gpu_model = r.at("gpu_model").get<std::string>();
    c.gpu_vram_gb = r.at("gpu_vram_gb").get<std::uint32_t>();
    c.expires_at = r.at("expires_at").get<std::uint64_t>();
    c.nonce = r.at("nonce").get<std::string>();
    c.pubkey = r.at("pubkey").get<std::string>();
    c.signature = r.at("signature").get<std::string>();
    if (r.contains("coordinator_pubkey")) c.coordinator_pubkey = r.at("coordinator_pubkey").get<std::string>();
    if (r.contains("coordinator_signature")) c.coordinator_signature = r.at("coordinator_signature").get<std::string>();
    return c;
}

// Sets both times to 0, so it does not suit Expired and ExpiryTooFar, whose texts print them;
// those errors are built in place.
CredentialError error_of(CredentialError::Kind kind, std::string text = {}) { return CredentialError{kind, std::move(text), 0, 0}; }

}  // namespace

std::string CredentialError::display() const {
    switch (kind) {
        case Kind::NotVipTier: return "not VIP tier: got " + text;
        case Kind::Expired: return "expired at " + std::to_string(expires_at) + " (now " + std::to_string(now) + ")";
        case Kind::InvalidSignature: return "invalid signature";
        case Kind::InvalidPubkey: return "invalid pubkey: " + text;
        case Kind::Io: return "io: " + text;
        case Kind::WrongPeer: return "credential issued for " + text;
        case Kind::ExpiryTooFar:
            return "expiry too far ahead: " + std::to_string(expires_at) + " (now " + std::to_string(now) + ")";
    }
    return text;
}

// libsodium has to be initialised before use. The secret it derives contains the seed as well,
// which is why the destructor wipes both arrays.
Ed25519Key Ed25519Key::from_seed(const std::array<std::uint8_t, 32>& seed) {
    crypto::ensure_sodium();
    Ed25519Key key;
    key.seed = seed;
    crypto_sign_seed_keypair(key.public_key.data(), key.secret.data(), seed.data());
    return key;
}

Ed25519Key::~Ed25519Key() {
    sodium_memzero(seed.data(), seed.size());
    sodium_memzero(secret.data(), secret.size());
}

void set_gpu_probe(std::function<core::GpuInfo()> probe) {
    std::lock_guard lock(g_probe_mutex);
    g_probe = std::move(probe);
}

// The probe is copied under the lock and called after the lock is released, so a slow probe does
// not hold up set_gpu_probe and one that calls it cannot deadlock. With no probe set,
// core::detect_gpu answers.
core::GpuInfo probe_gpu() {
    std::function<core::GpuInfo()> probe;
    {
        std::lock_guard lock(g_probe_mutex);
        probe = g_probe;
    }
    return probe ? probe() : core::detect_gpu();
}

std::uint64_t unix_now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 counts as 0; cast directly, a negative value would become huge and
    // make credentials look expired.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// For whole gigabytes this is the same limit as the test for less than 20 in attest_local_if_vip;
// change the two together.
bool is_local_vip() { return probe_gpu().vram_gb > 19; }

Result<VipCredential> attest_local_if_vip(const std::string& peer_id) {
    const core::GpuInfo gpu = probe_gpu();
    // Tested before the key is touched, so a node with a smaller GPU creates no
    // vip_signing_key.bin through this call. With 16 GB the error reads "not VIP tier: got Gold".
    if (gpu.vram_gb < 20)
        return Result<VipCredential>::fail(error_of(CredentialError::Kind::NotVipTier, class_of(gpu.vram_gb)).display());
    auto key = load_or_create_named_key("vip_signing_key.bin");
    if (!key) return Result<VipCredential>::fail(error_of(CredentialError::Kind::Io, key.error()).display());
    return sign_credential(peer_id, "VIP", gpu.model, gpu.vram_gb, *key);
}

// The zero bytes mark where each text ends: "ab" and "c" give other bytes than "a" and "bc". The
// numbers and the nonce have fixed widths and need no separator. Order, widths and prefix are part
// of the signed format, so changing one makes existing signatures fail.
std::string credential_payload(std::string_view peer_id, std::string_view tier, std::string_view gpu_model,
                               std::uint32_t gpu_vram_gb, std::uint64_t expires_at,
                               const std::array<std::uint8_t, 16>& nonce) {
    std::string out;
    out.reserve(VIP_PAYLOAD_PREFIX.size() + peer_id.size() + tier.size() + gpu_model.size() + 3 + 4 + 8 + 16);
    out.append(VIP_PAYLOAD_PREFIX);
    out.append(peer_id).push_back('\0');
    out.append(tier).push_back('\0');
    out.append(gpu_model).push_back('\0');
    put_le(out, gpu_vram_gb, 4);
    put_le(out, expires_at, 8);
    out.append(as_chars(nonce.data(), nonce.size()));
    return out;
}

VipCredential sign_credential(const std::string& peer_id, const std::string& tier, const std::string& gpu_model,
                              std::uint32_t gpu_vram_gb, const Ed25519Key& key) {
    crypto::ensure_sodium();
    VipCredential c;
    c.peer_id = peer_id;
    c.tier = tier;
    c.gpu_model = gpu_model;
    c.gpu_vram_gb = gpu_vram_gb;
    // Read once and stored in the credential, since the payload below must carry the very same
    // expiry.
    c.expires_at = unix_now_secs() + kCredentialLifetimeSecs;
    std::array<std::uint8_t, 16> nonce{};
    crypto::random_bytes(nonce);
    const std::string payload = credential_payload(peer_id, tier, gpu_model, gpu_vram_gb, c.expires_at, nonce);
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         key.secret.data());
    c.nonce = base::hex_encode(as_chars(nonce.data(), nonce.size()));
    c.pubkey = base::hex_encode(as_chars(key.public_key.data(), key.public_key.size()));
    c.signature = base::hex_encode(as_chars(sig.data(), sig.size()));
    return c;
}

std::optional<CredentialError> verify_credential_at(const VipCredential& c, std::uint64_t now) {
    using Kind = CredentialError::Kind;
    if (!is_vip_text(c.tier)) return error_of(Kind::NotVipTier, c.tier);
    // The expiry second itself is already too late: with expires_at 1000, a now of 999 goes on and
    // 1000 fails.
    if (now >= c.expires_at) return CredentialError{Kind::Expired, {}, c.expires_at, now};
    auto pk = base::hex_decode_checked(c.pubkey);
    if (!pk) return error_of(Kind::InvalidPubkey, pk.error());
    if (pk->size() != 32) return error_of(Kind::InvalidPubkey, "expected 32 bytes");
    crypto::ensure_sodium();
    if (crypto_core_ed25519_is_valid_point(pk->data()) != 1)
        return error_of(Kind::InvalidPubkey, "not a valid Ed25519 public key point");
    auto sig = base::hex_decode(c.signature);
    if (!sig || sig->size() != 64) return error_of(Kind::InvalidSignature);
    auto nonce_bytes = base::hex_decode(c.nonce);
    // A nonce of the wrong length counts as a bad signature, and the length test also keeps the
    // copy below inside its 16 bytes.
    if (!nonce_bytes || nonce_bytes->size() != 16) return error_of(Kind::InvalidSignature);
    std::array<std::uint8_t, 16> nonce{};
    std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
    const std::string payload = credential_payload(c.peer_id, c.tier, c.gpu_model, c.gpu_vram_gb, c.expires_at, nonce);
    if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(payload.data()),
                                    payload.size(), pk->data()) != 0)
        return error_of(Kind::InvalidSignature);
    return std::nullopt;
}

std::optional<CredentialError> verify_credential(const VipCredential& c) { return verify_credential_at(c, unix_now_secs()); }

std::optional<CredentialError> verify_credential_for_peer_at(const VipCredential& c, std::string_view source,
                                                             std::uint64_t now) {
    // The signature is checked first, so the peer_id compared next is the signed one. An expiry
    // exactly kCredentialMaxAheadSecs ahead still passes; one second more does not.
    if (auto err = verify_credential_at(c, now)) return err;
    if (c.peer_id != source)
        return error_of(CredentialError::Kind::WrongPeer, c.peer_id + ", sent by " + std::string(source));
    if (c.expires_at > now + kCredentialMaxAheadSecs)
        return CredentialError{CredentialError::Kind::ExpiryTooFar, {}, c.expires_at, now};
    return std::nullopt;
}

std::optional<CredentialError> verify_credential_for_peer(const VipCredential& c, std::string_view source) {
    return verify_credential_for_peer_at(c, source, unix_now_secs());
}

Result<Ed25519Key> load_or_create_named_key(std::string_view name) {
    auto bytes = load_or_create_secret_file(base::zevo_dir(), name, seed_file_kind());
    if (!bytes) return Result<Ed25519Key>::fail(bytes.error());
    Ed25519Key key = key_from_bytes(*bytes);
    // The file's bytes are the private seed itself, so the buffer is wiped once the key is derived
    // from it.
    sodium_memzero(bytes->data(), bytes->size());
    return key;
}

std::optional<Ed25519Key> read_named_key(std::string_view name) {
    auto bytes = read_secret_file(base::zevo_dir() / std::string(name), seed_file_kind());
    if (!bytes) return std::nullopt;
    Ed25519Key key = key_from_bytes(*bytes);
    sodium_memzero(bytes->data(), bytes->size());
    return key;
}

nlohmann::ordered_json to_json(const VipCredential& c) {
    auto opt = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    // Keys keep their order of insertion, and the optional coordinator fields appear as null
    // instead of being left out.
    nlohmann::ordered_json j;
    j["peer_id"] = c.peer_id;
    j["tier"] = c.tier;
    j["gpu_model"] = c.gpu_model;
    j["gpu_vram_gb"] = c.gpu_vram_gb;
    j["expires_at"] = c.expires_at;
    j["nonce"] = c.nonce;
    j["pubkey"] = c.pubkey;
    j["signature"] = c.signature;
    j["coordinator_pubkey"] = opt(c.coordinator_pubkey);
    j["coordinator_signature"] = opt(c.coordinator_signature);
    return j;
}

Result<VipCredential> vip_credential_from_json(std::string_view text) {
    auto record = js::read_record(text, vip_credential_schema());
    if (!record) return Result<VipCredential>::fail(record.error());
    return from_record(*record);
}

// Takes JSON that is already parsed; the schema check is the same as for text, and from_record
// depends on it for the required keys.
Result<VipCredential> vip_credential_from_value(const nlohmann::json& value) {
    auto record = js::read_record_value(value, vip_credential_schema());
    if (!record) return Result<VipCredential>::fail(record.error());
    return from_record(*record);
}

}  // namespace zevo::shards
