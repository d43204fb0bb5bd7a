#pragma once
// VIP hardware credentials: a node with at least 20 GB of graphics memory
// states so to its peers in a signed record that expires after seven days.
// Also the loader of the Ed25519 key files of the data folder.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/hardware.hpp"

namespace zevo::base::json_strict {
struct Schema;
}

namespace zevo::shards {

// Put in front of every credential payload; part of the format.
inline constexpr std::string_view VIP_PAYLOAD_PREFIX = "ZEVO-VIP-v1";
static_assert(VIP_PAYLOAD_PREFIX.size() == 11);

inline constexpr std::uint64_t kCredentialLifetimeSecs = 604'800;  // seven days
// How far ahead of a receiver's clock a credential may expire: its lifetime
// plus some clock difference between nodes.
inline constexpr std::uint64_t kCredentialMaxAheadSecs = kCredentialLifetimeSecs + 300;

struct VipCredential {
    std::string peer_id;
    std::string tier;
    std::string gpu_model;
    std::uint32_t gpu_vram_gb = 0;
    std::uint64_t expires_at = 0;
    std::string nonce;      // 16 bytes as hex
    std::string pubkey;     // Ed25519, hex
    std::string signature;  // Ed25519, hex
    std::optional<std::string> coordinator_pubkey;
    std::optional<std::string> coordinator_signature;
};

struct CredentialError {
    enum class Kind { NotVipTier, Expired, InvalidSignature, InvalidPubkey, Io, WrongPeer, ExpiryTooFar };
    Kind kind;
    std::string text;  // NotVipTier: the tier; InvalidPubkey: detail; Io: system message; WrongPeer: whom for and by whom
    std::uint64_t expires_at = 0;
    std::uint64_t now = 0;
    std::string display() const;
};

// An Ed25519 signing key kept as its 32-byte seed.
struct Ed25519Key {
    std::array<std::uint8_t, 32> seed{};
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret{};  // libsodium's seed ‖ public key form
    static Ed25519Key from_seed(const std::array<std::uint8_t, 32>& seed);
    ~Ed25519Key();
    Ed25519Key() = default;
    Ed25519Key(const Ed25519Key&) = default;
    Ed25519Key& operator=(const Ed25519Key&) = default;
};

// The graphics probe these records use (the system's own by default).
void set_gpu_probe(std::function<core::GpuInfo()> probe);
core::GpuInfo probe_gpu();

// Seconds since the Unix epoch (0 before it).
std::uint64_t unix_now_secs();

bool is_local_vip();
// Fails with the CredentialError text.
Result<VipCredential> attest_local_if_vip(const std::string& peer_id);
VipCredential sign_credential(const std::string& peer_id, const std::string& tier, const std::string& gpu_model,
                              std::uint32_t gpu_vram_gb, const Ed25519Key& key);
std::string credential_payload(std::string_view peer_id, std::string_view tier, std::string_view gpu_model,
                               std::uint32_t gpu_vram_gb, std::uint64_t expires_at,
                               const std::array<std::uint8_t, 16>& nonce);
// Intact, unexpired, VIP and signed by the key it carries.
std::optional<CredentialError> verify_credential(const VipCredential& credential);
std::optional<CredentialError> verify_credential_at(const VipCredential& credential, std::uint64_t now);
// The same, and issued for `source` (the peer that sent it) with an expiry no
// further ahead than a credential made now could have.
std::optional<CredentialError> verify_credential_for_peer(const VipCredential& credential, std::string_view source);
std::optional<CredentialError> verify_credential_for_peer_at(const VipCredential& credential, std::string_view source,
                                                             std::uint64_t now);

// The key of `name` in the data folder, created when missing; a malformed
// file is kept aside and replaced. The error is the system's message.
Result<Ed25519Key> load_or_create_named_key(std::string_view name);
// The key of an existing, well-formed file, else nothing; creates nothing.
std::optional<Ed25519Key> read_named_key(std::string_view name);

// Declared key order, absent options as null.
nlohmann::ordered_json to_json(const VipCredential& credential);
// Any key order; the coordinator fields may be missing or null; repeated keys are refused.
Result<VipCredential> vip_credential_from_json(std::string_view text);
Result<VipCredential> vip_credential_from_value(const nlohmann::json& value);
// The reader's record description, for messages that carry a credential.
const base::json_strict::Schema& vip_credential_schema();

}  // namespace zevo::shards
