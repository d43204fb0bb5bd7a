#pragma once
// Signed expert-model manifests: the canonical JSON of a stub manifest, its
// content identifier (CIDv1, raw codec, SHA-256), an Ed25519 signature over
// the identifier and a hybrid one beside it; verification, and publishing to
// a local IPFS node.
//
// A record proves itself intact under the keys it names, and that is all a
// verification asks. An owner who wants to accept only some signers creates
// "trusted_manifest_keys.txt" in the data folder: one Ed25519 key in hex per
// line, optionally followed by the BLAKE3 fingerprint (hex) of a hybrid key
// the record must then carry and be signed with. Once that file exists only
// this node's own key and the listed ones pass.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shards/expert_stubs.hpp"
#include "shards/vip_credential.hpp"

namespace zevo::shards {

struct SignedManifest {
    std::string model;
    std::string cid;
    std::string manifest_json;
    std::string pubkey;
    std::string signature;
    std::optional<std::string> pq_pubkey;
    std::optional<std::string> pq_signature;
};

struct PublishResult {
    std::string model;
    std::string cid;
    bool published = false;
    std::string content_id;
    std::string detail;
};

// Compact JSON with the manifest's keys in declared order.
std::string canonical_json(const ShardManifest& manifest);
// RFC 4648 base32, lower case, no padding.
std::string base32_lower_nopad(std::string_view bytes);
// "b" + base32 of 0x01 0x55 0x12 0x20 ‖ SHA-256(bytes): 59 characters.
std::string cid_v1_raw(std::string_view bytes);

// The Ed25519 part only. Errors: "unknown model: {model}".
Result<SignedManifest> sign_manifest_with_key(std::string_view model, const Ed25519Key& key);
// With this node's keys ("manifest_signing_key.bin", "manifest_hsign_key.bin"),
// both created when missing. Errors: "unknown model: …", "io: …".
Result<SignedManifest> sign_manifest(std::string_view model);

// Intact under the keys it carries: "cid mismatch: …", "invalid pubkey: …",
// "invalid signature".
Status check_signed_manifest(const SignedManifest& record);
// Intact; and when the owner keeps a list of keys, signed by this node's key
// or a listed one: else also "untrusted signer: {pubkey}".
Status verify_signed_manifest(const SignedManifest& record);

// The base address of the IPFS API (IPFS_API_URL, else http://127.0.0.1:5001).
std::string ipfs_api_base();
// Signs, then offers the manifest to the IPFS node; network trouble is told in
// the result. Errors: those of sign_manifest.
Result<PublishResult> publish_manifest_ipfs(std::string_view model);

nlohmann::ordered_json to_json(const SignedManifest& record);
nlohmann::ordered_json to_json(const PublishResult& result);
// The five first keys required, the pq ones optional (null is absent),
// repeated keys refused, unknown keys ignored.
Result<SignedManifest> signed_manifest_from_json(std::string_view text);
Result<SignedManifest> signed_manifest_from_value(const nlohmann::json& value);

}  // namespace zevo::shards
