/*
 * Turns an expert model's manifest into a signed record and checks such records again.
 * canonical_json fixes the manifest's bytes, cid_v1_raw hashes them into an identifier, and both
 * signatures cover the text of that identifier, so the chain is built and checked in that order.
 * verify_signed_manifest adds the owner's list of accepted keys to the integrity check.
 * publish_manifest_ipfs signs first and then uploads the same JSON, keeping the local identifier
 * when the node gives no usable answer. The JSON readers share one schema, so text and already
 * parsed values obey the same rules.
 */
#include "shards/signed_manifest.hpp"

#include <algorithm>
#include <chrono>

#include <sodium.h>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/hex.hpp"
#include "base/http_client.hpp"
#include "base/json_compact.hpp"
#include "base/json_strict.hpp"
#include "crypto/blake3.hpp"
#include "crypto/hybrid.hpp"
#include "crypto/sodium_init.hpp"
#include "shards/key_files.hpp"
#include "web/text.hpp"

namespace zevo::shards {

namespace {

namespace js = base::json_strict;

constexpr std::size_t kMaxIpfsAnswerBytes = 1 << 20;

using base::append_json_string;

void append_tiers(std::string& out, const TierFilter& f) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    out += "{\"bronze\":";
    out += b(f.bronze);
    out += ",\"silver\":";
    out += b(f.silver);
    out += ",\"gold\":";
    out += b(f.gold);
    out += ",\"vip\":";
    out += b(f.vip);
    out += '}';
}

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

std::string_view chars(const std::uint8_t* data, std::size_t size) { return {reinterpret_cast<const char*>(data), size}; }

const js::Schema& record_schema() {
    static const js::Schema schema{
        "struct SignedManifest",
        {
            {"model", js::Kind::String},
            {"cid", js::Kind::String},
            {"manifest_json", js::Kind::String},
            {"pubkey", js::Kind::String},
            {"signature", js::Kind::String},
            {"pq_pubkey", js::Kind::String, js::Presence::Optional},
            {"pq_signature", js::Kind::String, js::Presence::Optional},
        },
        false,
    };
    return schema;
}

// The schema has already established that the five required keys exist as strings, so at() and
// get() find what they expect; pass in checked records only.
SignedManifest from_record(const nlohmann::ordered_json& r) {
    SignedManifest m;
    m.model = r.at("model").get<std::string>();
    m.cid = r.at("cid").get<std::string>();
    m.manifest_json = r.at("manifest_json").get<std::string>();
    m.pubkey = r.at("pubkey").get<std::string>();
    m.signature = r.at("signature").get<std::string>();
    if (r.contains("pq_pubkey")) m.pq_pubkey = r.at("pq_pubkey").get<std::string>();
    if (r.contains("pq_signature")) m.pq_signature = r.at("pq_signature").get<std::string>();
    return m;
}

// The base as it may be shown: without any user:password part.
std::string shown_base(const std::string& base) {
    const auto scheme = base.find("://");
    const std::size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t host_end = base.find_first_of("/?#", host_start);
    const std::size_t at = base.rfind('@', host_end == std::string::npos ? std::string::npos : host_end);
    if (at == std::string::npos || at < host_start) return base;
    return base.substr(0, host_start) + base.substr(at + 1);
}

// Sixteen random bytes give "zevo-" plus 32 hex digits, so the boundary will practically not occur
// inside the JSON it has to delimit.
std::string random_boundary() {
    std::uint8_t r[16];
    crypto::random_bytes(r);
    return "zevo-" + base::hex_encode(chars(r, sizeof r));
}

}  // namespace

// The exact bytes decide the cid, so a changed key order, an added space or a different number
// format gives the same manifest another identifier. Shards are written in their stored order,
// without sorting.
std::string canonical_json(const ShardManifest& m) {
    std::string out;
    out.reserve(256 + m.shards.size() * 240);
    out += "{\"model\":";
    append_json_string(out, m.model);
    out += ",\"version\":";
    append_json_string(out, m.version);
    out += ",\"total_shards\":" + std::to_string(m.total_shards);
    out += ",\"shard_size_bytes\":" + std::to_string(m.shard_size_bytes);
    out += ",\"experts_total\":" + std::to_string(m.experts_total);
    out += ",\"shards\":[";
    bool first = true;
    for (const ShardEntry& e : m.shards) {
        if (!first) out += ',';
        first = false;
        out += "{\"shard_id\":";
        out += std::to_string(e.shard_id);
        out += ",\"role\":\"";
        out += role_name(e.role);
        out += "\",\"expert_id\":";
        // The test is for presence, so expert 0 is written as 0 and a missing expert becomes null.
        out += e.expert_id ? std::to_string(*e.expert_id) : "null";
        out += ",\"sha256\":";
        append_json_string(out, e.sha256);
        out += ",\"size_bytes\":";
        out += std::to_string(e.size_bytes);
        out += ",\"tier_filter\":";
        append_tiers(out, e.tier_filter);
        out += '}';
    }
    out += "]}";
    return out;
}

// Collects bits in buffer and emits the top five whenever enough are there. The byte 0x66 is
// 01100110: 01100 is 12, giving m, and the left-over 110 is filled up on the right to 11000, which
// is 24, giving y, so the result is "my". Empty input gives an empty string.
std::string base32_lower_nopad(std::string_view bytes) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5) {
            out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
        // Drops the bits already emitted. At most four remain, so the next shift by eight needs
        // twelve bits and buffer cannot overflow however long the input is.
        buffer &= (1u << bits) - 1;
    }
    if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

std::string cid_v1_raw(std::string_view bytes) {
    // The last prefix byte, 0x20, is the digest length of 32. Prefix and digest make 36 bytes or
    // 288 bits, which base32 turns into 58 characters, and the leading b names that encoding.
    std::uint8_t x[4 + crypto_hash_sha256_BYTES] = {0x01, 0x55, 0x12, 0x20};
    crypto_hash_sha256(x + 4, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return "b" + base32_lower_nopad(chars(x, sizeof x));
}

Result<SignedManifest> sign_manifest_with_key(std::string_view model, const Ed25519Key& key) {
    const ShardManifest* manifest = manifest_for(model);
    if (manifest == nullptr) return Result<SignedManifest>::fail("unknown model: " + std::string(model));
    SignedManifest r;
    r.model = std::string(model);
    r.manifest_json = canonical_json(*manifest);
    r.cid = cid_v1_raw(r.manifest_json);
    std::uint8_t sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(r.cid.data()), r.cid.size(),
                         key.secret.data());
    r.pubkey = base::hex_encode(chars(key.public_key.data(), key.public_key.size()));
    r.signature = base::hex_encode(chars(sig, sizeof sig));
    return r;
}

// The Ed25519 key is loaded before the model is looked up, so a call with an unknown model can
// still create that key file, though not the hybrid one. Both keys sign the same cid text.
Result<SignedManifest> sign_manifest(std::string_view model) {
    auto key = load_or_create_named_key("manifest_signing_key.bin");
    if (!key) return Result<SignedManifest>::fail("io: " + key.error());
    auto record = sign_manifest_with_key(model, *key);
    if (!record) return record;
    auto identity = load_or_create_hybrid_identity("manifest_hsign_key.bin");
    if (!identity) return Result<SignedManifest>::fail("io: " + identity.error());
    record->pq_pubkey = base::hex_encode(identity->public_key().to_bytes());
    record->pq_signature = base::hex_encode(identity->sign(crypto::bytes_of(record->cid)).to_bytes());
    return record;
}

Status check_signed_manifest(const SignedManifest& r) {
    // Recomputing the cid comes first because the signatures cover just the cid: without this step
    // a changed manifest_json would still pass.
    const std::string computed = cid_v1_raw(r.manifest_json);
    if (computed != r.cid)
        return Status::fail("cid mismatch: manifest hashes to " + computed + " but cid is " + r.cid);
    auto pk = base::hex_decode_checked(r.pubkey);
    if (!pk) return Status::fail("invalid pubkey: " + pk.error());
    if (pk->size() != crypto_sign_PUBLICKEYBYTES) return Status::fail("invalid pubkey: expected 32 bytes");
    crypto::ensure_sodium();
    if (crypto_core_ed25519_is_valid_point(pk->data()) != 1)
        return Status::fail("invalid pubkey: not a valid Ed25519 public key point");
    auto sig = base::hex_decode(r.signature);
    if (!sig || sig->size() != crypto_sign_BYTES) return Status::fail("invalid signature");
    if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(r.cid.data()), r.cid.size(),
                                    pk->data()) != 0)
        return Status::fail("invalid signature");
    // The hybrid check runs when both fields are present. verify_signed_manifest insists on them
    // itself for keys listed with a fingerprint.
    if (!r.pq_pubkey || !r.pq_signature) return Status::success();
    auto pq_pk = base::hex_decode(*r.pq_pubkey);
    auto pq_sig = base::hex_decode(*r.pq_signature);
    if (!pq_pk || !pq_sig) return Status::fail("invalid signature");
    auto public_key = crypto::SignerPublicKey::from_bytes(*pq_pk);
    auto signature = crypto::HybridSignature::from_bytes(*pq_sig);
    if (!public_key || !signature || !crypto::hsign::verify(*public_key, crypto::bytes_of(r.cid), *signature))
        return Status::fail("invalid signature");
    return Status::success();
}

Status verify_signed_manifest(const SignedManifest& r) {
    if (auto st = check_signed_manifest(r); !st) return st;
    const fs::path list = base::zevo_dir() / "trusted_manifest_keys.txt";
    std::error_code ec;
    // Looks at the entry itself without following a link, and only a definite "not found" skips
    // the list. A dangling link or a failed lookup therefore still leads to the stricter checks
    // below.
    if (fs::symlink_status(list, ec).type() == fs::file_type::not_found) return Status::success();
    const std::string pubkey = lower_ascii(r.pubkey);
    if (auto own = read_named_key("manifest_signing_key.bin");
        own && base::hex_encode(chars(own->public_key.data(), own->public_key.size())) == pubkey)
        return Status::success();
    // A line that does not fit moves on to the next one, so the same key may be listed several
    // times with different fingerprints and one match is enough.
    for (const std::string& line : read_owner_lines(list)) {
        const auto space = line.find_first_of(" \t");
        if (lower_ascii(line.substr(0, space)) != pubkey) continue;
        if (space == std::string::npos) return Status::success();
        // The second word is the fingerprint and later words are ignored: from "ab12  CD34 note"
        // the key is ab12 and the fingerprint becomes cd34.
        std::string fingerprint = line.substr(space);
        fingerprint.erase(0, fingerprint.find_first_not_of(" \t"));
        fingerprint = lower_ascii(fingerprint.substr(0, fingerprint.find_first_of(" \t")));
        // The owner asked for the hybrid part too: it must be there (and was checked above).
        if (!r.pq_pubkey || !r.pq_signature) continue;
        auto pq_pk = base::hex_decode(*r.pq_pubkey);
        if (!pq_pk) continue;
        // The hybrid signature was verified under pq_pubkey in check_signed_manifest; hashing that
        // key here ties it to the one the owner listed.
        const auto digest = crypto::blake3_hash(std::span<const std::uint8_t>(*pq_pk));
        if (base::hex_encode(chars(digest.data(), digest.size())) == fingerprint) return Status::success();
    }
    return Status::fail("untrusted signer: " + pubkey);
}

std::string ipfs_api_base() { return env::get("IPFS_API_URL").value_or("http://127.0.0.1:5001"); }

Result<PublishResult> publish_manifest_ipfs(std::string_view model) {
    auto record = sign_manifest(model);
    if (!record) return Result<PublishResult>::fail(record.error());
    PublishResult out;
    out.model = std::string(model);
    out.cid = record->cid;
    out.content_id = record->cid;

    const std::string configured = ipfs_api_base();
    std::string base = configured;
    while (!base.empty() && base.back() == '/') base.pop_back();

    const std::string boundary = random_boundary();
    base::HttpRequest req;
    req.method = "POST";
    req.url = base + "/api/v0/add?cid-version=1&hash=sha2-256";
    req.timeout = std::chrono::seconds(5);
    req.connect_timeout = std::chrono::seconds(5);
    req.max_redirects = 0;
    req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.body.reserve(record->manifest_json.size() + 256);
    req.body += "--" + boundary + "\r\n";
    req.body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + out.model + "-manifest.json\"\r\n";
    req.body += "Content-Type: application/octet-stream\r\n\r\n";
    // The manifest bytes go in unchanged, between the blank line that ends the part's headers and
    // the CRLF that belongs to the closing boundary.
    req.body += record->manifest_json;
    req.body += "\r\n--" + boundary + "--\r\n";
    std::string body;
    bool overflow = false;
    req.on_data = [&](std::string_view chunk) {
        // Checked before appending, so body stays within the limit of 1,048,576 bytes. Returning
        // false ends the transfer, and overflow remembers why.
        if (body.size() + chunk.size() > kMaxIpfsAnswerBytes) {
            overflow = true;
            return false;
        }
        body.append(chunk);
        return true;
    };

    auto response = base::http_request(req);
    const std::string shown = shown_base(configured);
    // A transfer cut off by on_data may come back as a failed request; the overflow test keeps
    // that from being reported as an unreachable daemon.
    if (!response && !overflow) {
        out.detail = "Erişilebilir IPFS daemon yok (" + shown + "); yerel CID üretildi";
        return out;
    }
    if (response && (response->status < 200 || response->status > 299)) {
        out.detail = "IPFS daemon hata döndü: " + web::status_line(response->status);
        return out;
    }
    if (!overflow) {
        auto parsed = js::parse(body);
        if (parsed && parsed->is_object()) {
            auto hash = parsed->find("Hash");
            if (hash != parsed->end() && hash->is_string()) {
                out.published = true;
                out.content_id = hash->get<std::string>();
                out.detail = "IPFS daemon kabul etti (" + shown + ")";
                return out;
            }
        }
    }
    // Reached when the answer was too long, was not a JSON object or had no string under Hash;
    // published stays false and content_id stays the local cid.
    out.detail = "IPFS yanıtı parse edilemedi; yerel CID kullanıldı";
    return out;
}

nlohmann::ordered_json to_json(const SignedManifest& r) {
    // A missing pq field is written as null, so the key is present in the output either way.
    auto opt = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["model"] = r.model;
    j["cid"] = r.cid;
    j["manifest_json"] = r.manifest_json;
    j["pubkey"] = r.pubkey;
    j["signature"] = r.signature;
    j["pq_pubkey"] = opt(r.pq_pubkey);
    j["pq_signature"] = opt(r.pq_signature);
    return j;
}

nlohmann::ordered_json to_json(const PublishResult& p) {
    nlohmann::ordered_json j;
    j["model"] = p.model;
    j["cid"] = p.cid;
    j["published"] = p.published;
    j["content_id"] = p.content_id;
    j["detail"] = p.detail;
    return j;
}

Result<SignedManifest> signed_manifest_from_json(std::string_view text) {
    auto record = js::read_record(text, record_schema());
    if (!record) return Result<SignedManifest>::fail(record.error());
    return from_record(*record);
}

Result<SignedManifest> signed_manifest_from_value(const nlohmann::json& value) {
    auto record = js::read_record_value(value, record_schema());
    if (!record) return Result<SignedManifest>::fail(record.error());
    return from_record(*record);
}

}  // namespace zevo::shards
