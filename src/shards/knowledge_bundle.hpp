#pragma once
// Signed knowledge bundles: small records of learned knowledge that nodes
// share, hashed with BLAKE3 and signed with a hybrid identity. A good bundle
// proves integrity and possession of the key it is checked with. The node
// learns from any such bundle unless its owner narrowed that down to listed
// keys (bundle_key_admitted).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "crypto/blake3.hpp"
#include "crypto/hybrid.hpp"

namespace zevo::base::json_strict {
struct Schema;
}

namespace zevo::shards {

// Put in front of every bundle's hashed bytes; part of the format.
inline constexpr std::string_view BUNDLE_HASH_PREFIX = "ZEVO-KBUNDLE-v01";
static_assert(BUNDLE_HASH_PREFIX.size() == 16);

struct SignedKnowledgeBundle {
    std::uint32_t version = 1;
    std::string source_label;
    std::uint64_t created_at_ms = 0;
    std::string payload_json;
    std::string content_hash_hex;
    std::string signature_hex;
};

struct BundleError {
    enum class Kind { UnsupportedVersion, ContentHashMismatch, BadHex, SignatureVerify, SignatureParse, Untrusted };
    Kind kind;
    std::uint32_t version = 0;  // UnsupportedVersion
    std::string detail;         // BadHex; Untrusted: the key's fingerprint
    std::optional<crypto::CryptoError> crypto;  // SignatureVerify, SignatureParse
    std::string display() const;
};

crypto::Blake3Digest compute_content_hash(std::string_view source_label, std::uint64_t created_at_ms,
                                          std::string_view payload_json);
// The label and the payload are hashed as given: a "|" in either is hashed
// like any other character.
SignedKnowledgeBundle produce(const crypto::SignerIdentity& signer, std::string_view source_label,
                              std::string_view payload_json);
// The same at a given time (milliseconds since the Unix epoch).
SignedKnowledgeBundle produce_at(const crypto::SignerIdentity& signer, std::string_view source_label,
                                 std::string_view payload_json, std::uint64_t created_at_ms);
std::optional<BundleError> verify(const SignedKnowledgeBundle& bundle, const crypto::SignerPublicKey& key);

// BLAKE3 of the key's byte form, lower-case hex: how owners name a bundle key.
std::string key_fingerprint(const crypto::SignerPublicKey& key);
// Whether this node stores what a key signed. Without "trusted_bundle_keys.txt"
// in the data folder every key is admitted; once the owner creates that file
// (one fingerprint a line, anything after it on the line ignored; it must
// not be writable by others) only the keys it lists are: else Untrusted
// with the key's fingerprint.
std::optional<BundleError> bundle_key_admitted(const crypto::SignerPublicKey& key);

nlohmann::ordered_json to_json(const SignedKnowledgeBundle& bundle);
// All six keys required, repeated keys refused, unknown keys ignored.
Result<SignedKnowledgeBundle> bundle_from_json(std::string_view text);
Result<SignedKnowledgeBundle> bundle_from_value(const nlohmann::json& value);
// The reader's record description, for messages that carry a bundle.
const base::json_strict::Schema& knowledge_bundle_schema();

}  // namespace zevo::shards
