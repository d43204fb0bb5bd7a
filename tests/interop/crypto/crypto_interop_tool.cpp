// Line-driven helper for the cross-implementation tests: each request line on
// standard input is a command and hex arguments ("-" for none), each answer one
// line on standard output.
#include <iostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "crypto/hybrid.hpp"
#include "shards/knowledge_bundle.hpp"
#include "shards/signed_manifest.hpp"
#include "shards/vip_credential.hpp"

using namespace zevo;
using namespace zevo::crypto;

namespace {

// Decodes argument i, where index 0 is the command itself. A missing argument and "-" both give
// empty bytes, so commands cannot tell them apart. Bad hex throws, and main turns that into an ERR
// line.
Bytes arg(const std::vector<std::string>& a, std::size_t i) {
    if (i >= a.size() || a[i] == "-") return {};
    auto b = base::hex_decode(a[i]);
    if (!b) throw std::runtime_error("bad hex in argument " + std::to_string(i));
    return *b;
}

// The result is a view into b, so b must outlive it; callers keep the bytes in a named local or
// use the view within the same expression. The size is checked first because building a fixed
// 32-byte span over another length is undefined.
std::span<const std::uint8_t, 32> exactly32(const Bytes& b) {
    if (b.size() != 32) throw std::runtime_error("expected 32 bytes");
    return std::span<const std::uint8_t, 32>(b.data(), 32);
}

// Works for containers with contiguous one-byte elements; with wider elements size() would no
// longer be the byte count.
template <class C>
std::string hex(const C& c) {
    return base::hex_encode(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
}

// Throws instead of returning an error, so callers can use the key directly; main prints the
// message after "ERR ".
ml_dsa87::SecretKey secret_of(const Bytes& b) {
    auto sk = ml_dsa87::secret_key_from_bytes(b);
    if (!sk) throw std::runtime_error(sk.error().display());
    return *sk;
}

// Copies the bytes unchanged, zero bytes included. Sending text as hex lets it hold spaces and
// line breaks, which the line format would otherwise split.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string status_line(const Status& st) { return st ? "ok" : "ERR " + st.error(); }

// The signed artefacts: manifests, content ids, credentials and bundles.
// Records travel as hex of their JSON text.
std::string signed_artefacts(const std::vector<std::string>& a) {
    const std::string& cmd = a.at(0);
    if (cmd == "manifest-json") {  // model
        const auto* m = shards::manifest_for(text_of(arg(a, 1)));
        if (m == nullptr) return "ERR unknown model";
        return base::hex_encode(shards::canonical_json(*m));
    }
    if (cmd == "cid") return shards::cid_v1_raw(text_of(arg(a, 1)));
    if (cmd == "base32") return shards::base32_lower_nopad(text_of(arg(a, 1)));
    if (cmd == "manifest-sign") {  // model (with this HOME's keys)
        auto r = shards::sign_manifest(text_of(arg(a, 1)));
        if (!r) return "ERR " + r.error();
        return base::hex_encode(shards::to_json(*r).dump());
    }
    if (cmd == "manifest-check" || cmd == "manifest-verify") {  // record json
        auto r = shards::signed_manifest_from_json(text_of(arg(a, 1)));
        if (!r) return "ERR " + r.error();
        // Both commands parse the record alike and differ only in which check runs on it.
        return status_line(cmd == "manifest-check" ? shards::check_signed_manifest(*r) : shards::verify_signed_manifest(*r));
    }
    if (cmd == "manifest-publish") {  // model, to IPFS_API_URL
        auto r = shards::publish_manifest_ipfs(text_of(arg(a, 1)));
        if (!r) return "ERR " + r.error();
        return base::hex_encode(shards::to_json(*r).dump());
    }
    if (cmd == "vip-sign") {  // peer tier gpu-model vram(decimal) seed
        // Named so that the bytes stay alive while the span taken from them is copied.
        const Bytes seed_bytes = arg(a, 5);
        auto seed = exactly32(seed_bytes);
        std::array<std::uint8_t, 32> s{};
        std::copy(seed.begin(), seed.end(), s.begin());
        // The vram argument is plain decimal, read straight from the list. A missing or
        // non-numeric one throws and becomes an ERR line.
        const auto c = shards::sign_credential(text_of(arg(a, 1)), text_of(arg(a, 2)), text_of(arg(a, 3)),
                                               static_cast<std::uint32_t>(std::stoul(a.at(4))),
                                               shards::Ed25519Key::from_seed(s));
        return base::hex_encode(shards::to_json(c).dump());
    }
    if (cmd == "vip-verify") {  // credential json
        auto c = shards::vip_credential_from_json(text_of(arg(a, 1)));
        if (!c) return "ERR " + c.error();
        auto err = shards::verify_credential(*c);
        // A value here is the failure and an empty result means success, the reverse of the status
        // objects above. bundle-verify works the same way.
        return err ? "ERR " + err->display() : "ok";
    }
    if (cmd == "bundle-produce") {  // secret-form label payload
        auto id = SignerIdentity::deserialize_secret(arg(a, 1));
        if (!id) return "ERR " + id.error().display();
        return base::hex_encode(shards::to_json(shards::produce(*id, text_of(arg(a, 2)), text_of(arg(a, 3)))).dump());
    }
    if (cmd == "bundle-verify") {  // bundle json, public-key form
        auto b = shards::bundle_from_json(text_of(arg(a, 1)));
        if (!b) return "ERR " + b.error();
        auto pk = SignerPublicKey::from_bytes(arg(a, 2));
        if (!pk) return "ERR " + pk.error().display();
        auto err = shards::verify(*b, *pk);
        return err ? "ERR " + err->display() : "ok";
    }
    // Reached when neither function knows the command, since answer() hands on whatever it does
    // not handle.
    return "ERR unknown command " + cmd;
}

// Tries the primitive crypto commands first and passes the rest to signed_artefacts. Since a.at(0)
// throws on an empty list, main skips blank lines before calling this.
std::string answer(const std::vector<std::string>& a) {
    const std::string& cmd = a.at(0);
    if (cmd == "prefix") return hex(HSIGN_DOMAIN_PREFIX);
    if (cmd == "mldsa-keygen") {  // seed or "-" for a random key
        const Bytes seed = arg(a, 1);
        // A seed must be exactly 32 bytes; an empty one selects a random key, so "-" gives a
        // different pair on each call.
        ml_dsa87::KeyPair kp = seed.empty() ? ml_dsa87::generate()
                                            : ml_dsa87::generate_from_seed(exactly32(seed));
        return hex(kp.public_key) + " " + hex(kp.secret_key.bytes);
    }
    if (cmd == "mldsa-sign") {  // sk msg ctx rnd|-
        const auto sk = secret_of(arg(a, 1));
        const Bytes rnd = arg(a, 4);
        // Randomness supplied by the caller makes the signature reproducible for comparison; "-"
        // leaves the choice to sign().
        auto sig = rnd.empty() ? ml_dsa87::sign(sk, arg(a, 2), arg(a, 3))
                               : ml_dsa87::sign_with_randomness(sk, arg(a, 2),
                                                                exactly32(rnd), arg(a, 3));
        return sig ? hex(*sig) : "ERR";
    }
    // Answers 1 or 0 rather than ok or ERR, so a rejected signature is an ordinary result here.
    if (cmd == "mldsa-verify") return ml_dsa87::verify(arg(a, 1), arg(a, 2), arg(a, 3), arg(a, 4)) ? "1" : "0";
    if (cmd == "mldsa-pk-of") {
        auto pk = ml_dsa87::public_key_of(secret_of(arg(a, 1)));
        return pk ? hex(*pk) : "ERR";
    }
    if (cmd == "hsign-identity") {
        const auto id = SignerIdentity::generate();
        return hex(id.public_key().to_bytes()) + " " + hex(id.serialize_secret());
    }
    if (cmd == "hsign-sign") {  // secret-form msg -> public-key-form signature-form
        auto id = SignerIdentity::deserialize_secret(arg(a, 1));
        if (!id) return "ERR " + id.error().display();
        // The public key goes first on the line, so the reader can verify the signature without a
        // second request.
        return hex(id->public_key().to_bytes()) + " " + hex(id->sign(arg(a, 2)).to_bytes());
    }
    if (cmd == "hsign-verify") {  // public-key-form msg signature-form
        auto pk = SignerPublicKey::from_bytes(arg(a, 1));
        if (!pk) return "ERR " + pk.error().display();
        auto sig = HybridSignature::from_bytes(arg(a, 3));
        if (!sig) return "ERR " + sig.error().display();
        auto r = hsign::verify(*pk, arg(a, 2), *sig);
        return r ? "ok" : "ERR " + r.error().display();
    }
    if (cmd == "blake3") {  // msg [xof-length]
        Blake3Hasher h;
        h.update(arg(a, 1));
        // The output length is a decimal byte count, 32 by default; "64" fills 64 bytes and prints
        // 128 hex digits.
        std::vector<std::uint8_t> out(a.size() > 2 ? std::stoul(a[2]) : 32);
        h.finalize(out);
        return hex(out);
    }
    if (cmd == "blake3-keyed") {  // key msg
        // Kept in a local because exactly32 returns a view into it.
        const Bytes key = arg(a, 1);
        return hex(blake3_keyed_hash(exactly32(key), arg(a, 2)));
    }
    return signed_artefacts(a);
}

}  // namespace

// Reads requests until end of input and gives one answer line to each line that is not blank.
// Errors are answered too, so a caller can pair answers with requests by order and keep using the
// same process.
int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> parts;
        // Splitting on whitespace drops empty arguments, which is why "-" has to stand for one.
        for (std::string p; in >> p;) parts.push_back(p);
        if (parts.empty()) continue;
        try {
            // No explicit flush is needed: std::cin is tied to std::cout, so the next read pushes
            // this answer out first. Without that tie, a caller waiting for its answer could hang.
            std::cout << answer(parts) << '\n';
        } catch (const std::exception& e) {
            std::cout << "ERR " << e.what() << '\n';
        }
    }
    return 0;
}
