/*
 * Makes, checks and serialises signed bundles. produce_at hashes label, time and payload with
 * compute_content_hash and signs that digest; verify recomputes the digest from the fields and
 * checks the claimed hash and the signature against it. Whether the key is one the owner accepts
 * is a separate question, answered by bundle_key_admitted, which verify does not call. The JSON
 * readers check only the record's shape, so a parsed bundle still has to go through verify.
 */
#include "shards/knowledge_bundle.hpp"

#include <algorithm>
#include <chrono>

#include "base/data_dir.hpp"
#include "base/hex.hpp"
#include "base/json_strict.hpp"
#include "shards/key_files.hpp"

namespace zevo::shards {

namespace {

namespace js = base::json_strict;

// Writes the low bytes of the value, most significant first: value 1 in 4 bytes gives 00 00 00 01.
// The caller provides room for that many bytes.
void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

std::uint64_t unix_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string lower_hex(const crypto::Blake3Digest& d) {
    return base::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace

// The names and kinds listed here must stay in step with from_record, which reads each field with
// the matching C++ type.
const js::Schema& knowledge_bundle_schema() {
    static const js::Schema schema{
        "struct SignedKnowledgeBundle",
        {
            {"version", js::Kind::U32},
            {"source_label", js::Kind::String},
            {"created_at_ms", js::Kind::U64},
            {"payload_json", js::Kind::String},
            {"content_hash_hex", js::Kind::String},
            {"signature_hex", js::Kind::String},
        },
        false,
    };
    return schema;
}

namespace {

// at() and get() throw on a missing or mistyped field, so this is called only on records that the
// schema reader has accepted.
SignedKnowledgeBundle from_record(const nlohmann::ordered_json& r) {
    SignedKnowledgeBundle b;
    b.version = r.at("version").get<std::uint32_t>();
    b.source_label = r.at("source_label").get<std::string>();
    b.created_at_ms = r.at("created_at_ms").get<std::uint64_t>();
    b.payload_json = r.at("payload_json").get<std::string>();
    b.content_hash_hex = r.at("content_hash_hex").get<std::string>();
    b.signature_hex = r.at("signature_hex").get<std::string>();
    return b;
}

}  // namespace

std::string BundleError::display() const {
    switch (kind) {
        case Kind::UnsupportedVersion: return "unsupported bundle version: " + std::to_string(version);
        case Kind::ContentHashMismatch: return "content hash mismatch";
        case Kind::BadHex: return "bad hex: " + detail;
        // The crypto error's own text is preferred; detail stands in when none is attached.
        case Kind::SignatureVerify: return "signature verify failed: " + (crypto ? crypto->display() : detail);
        case Kind::SignatureParse: return "signature parse: " + (crypto ? crypto->display() : detail);
        case Kind::Untrusted: return "untrusted signer: " + detail;
    }
    return detail;
}

crypto::Blake3Digest compute_content_hash(std::string_view source_label, std::uint64_t created_at_ms,
                                          std::string_view payload_json) {
    // Hashed in this order: 16 prefix bytes, 4 version bytes, 8 time bytes, "|", label, "|",
    // payload. Label "a" with payload "{}" makes 33 bytes. Changing the order or a width
    // invalidates every existing hash and signature.
    std::uint8_t fixed[4 + 8];
    put_be(fixed, 1, 4);  // the format version hashed is always 1
    put_be(fixed + 4, created_at_ms, 8);
    crypto::Blake3Hasher h;
    h.update(BUNDLE_HASH_PREFIX);
    h.update(std::span<const std::uint8_t>(fixed, sizeof fixed));
    h.update("|");
    h.update(source_label);
    h.update("|");
    h.update(payload_json);
    return h.finalize();
}

SignedKnowledgeBundle produce_at(const crypto::SignerIdentity& signer, std::string_view source_label,
                                 std::string_view payload_json, std::uint64_t created_at_ms) {
    SignedKnowledgeBundle b;
    b.source_label = std::string(source_label);
    b.created_at_ms = created_at_ms;
    b.payload_json = std::string(payload_json);
    const crypto::Blake3Digest hash = compute_content_hash(source_label, created_at_ms, payload_json);
    b.content_hash_hex = lower_hex(hash);
    // The signature covers the raw digest bytes, not their hex text. The version keeps its default
    // of 1, the value that was hashed.
    b.signature_hex = base::hex_encode(signer.sign(hash).to_bytes());
    return b;
}

SignedKnowledgeBundle produce(const crypto::SignerIdentity& signer, std::string_view source_label,
                              std::string_view payload_json) {
    return produce_at(signer, source_label, payload_json, unix_now_ms());
}

// An empty result means the bundle is good; a value is the first failure found. The signature
// check comes last, after version, hash and hex form have passed.
std::optional<BundleError> verify(const SignedKnowledgeBundle& b, const crypto::SignerPublicKey& key) {
    using Kind = BundleError::Kind;
    if (b.version != 1) return BundleError{Kind::UnsupportedVersion, b.version, {}, {}};
    const crypto::Blake3Digest hash = compute_content_hash(b.source_label, b.created_at_ms, b.payload_json);
    auto claimed = base::hex_decode_checked(b.content_hash_hex);
    if (!claimed) return BundleError{Kind::BadHex, 0, "content_hash: " + claimed.error(), {}};
    // The size is compared first because std::equal reads hash.size() bytes from the claimed
    // digest and would run past a shorter one.
    if (claimed->size() != hash.size() || !std::equal(hash.begin(), hash.end(), claimed->begin()))
        return BundleError{Kind::ContentHashMismatch, 0, {}, {}};
    auto sig_bytes = base::hex_decode_checked(b.signature_hex);
    if (!sig_bytes) return BundleError{Kind::BadHex, 0, "signature: " + sig_bytes.error(), {}};
    auto sig = crypto::HybridSignature::from_bytes(*sig_bytes);
    if (!sig) return BundleError{Kind::SignatureParse, 0, {}, sig.error()};
    // Checked against the recomputed hash, which ties the signature to the fields as they are now.
    auto checked = crypto::hsign::verify(key, hash, *sig);
    if (!checked) return BundleError{Kind::SignatureVerify, 0, {}, checked.error()};
    return std::nullopt;
}

std::string key_fingerprint(const crypto::SignerPublicKey& key) {
    const crypto::Bytes bytes = key.to_bytes();
    return lower_hex(crypto::blake3_hash(std::span<const std::uint8_t>(bytes)));
}

std::optional<BundleError> bundle_key_admitted(const crypto::SignerPublicKey& key) {
    const std::filesystem::path list = base::zevo_dir() / "trusted_bundle_keys.txt";
    std::error_code ec;
    // Only a file that is truly absent admits every key. A dangling link counts as present, and
    // read_owner_lines then yields no lines for it, so no key is admitted.
    if (std::filesystem::symlink_status(list, ec).type() == std::filesystem::file_type::not_found)
        return std::nullopt;  // the owner narrowed nothing
    const std::string fingerprint = key_fingerprint(key);
    for (const std::string& line : read_owner_lines(list)) {
        // Takes the first word: "ab12 laptop" becomes "ab12". Without a blank, find_first_of gives
        // npos and the whole line is kept.
        std::string listed = line.substr(0, line.find_first_of(" \t"));
        // Fingerprints are lower-case hex, so a line typed in capitals has to be lowered to match.
        std::transform(listed.begin(), listed.end(), listed.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (listed == fingerprint) return std::nullopt;
    }
    return BundleError{BundleError::Kind::Untrusted, 0, fingerprint, {}};
}

// ordered_json keeps the insertion order, so the keys are written in the order assigned here.
nlohmann::ordered_json to_json(const SignedKnowledgeBundle& b) {
    nlohmann::ordered_json j;
    j["version"] = b.version;
    j["source_label"] = b.source_label;
    j["created_at_ms"] = b.created_at_ms;
    j["payload_json"] = b.payload_json;
    j["content_hash_hex"] = b.content_hash_hex;
    j["signature_hex"] = b.signature_hex;
    return j;
}

Result<SignedKnowledgeBundle> bundle_from_json(std::string_view text) {
    auto record = js::read_record(text, knowledge_bundle_schema());
    if (!record) return Result<SignedKnowledgeBundle>::fail(record.error());
    return from_record(*record);
}

// For a bundle already parsed as part of a larger message; it goes through the same schema and
// from_record as the text form.
Result<SignedKnowledgeBundle> bundle_from_value(const nlohmann::json& value) {
    auto record = js::read_record_value(value, knowledge_bundle_schema());
    if (!record) return Result<SignedKnowledgeBundle>::fail(record.error());
    return from_record(*record);
}

}  // namespace zevo::shards
