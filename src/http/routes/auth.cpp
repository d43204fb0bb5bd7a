/*
 * Checks admin logins in two ways: a key compared with a local secret, and an Ed25519 signature
 * over a random nonce handed out earlier. A correct admin PIN makes a new session token, which is
 * set as the live session, persisted and sent back through login_response; logout empties both
 * copies. The signature check only reports its result. All callers share a single challenge slot
 * guarded by a mutex, so a newer challenge replaces the older one, and a verify call must follow
 * its challenge within 60 seconds.
 */
#include "http/routes/auth.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>
#include <mutex>
#include <optional>

#include "base/env.hpp"
#include "base/hex.hpp"
#include "base/json_strict.hpp"
#include "base/time_fmt.hpp"
#include "crypto/sodium_init.hpp"
#include "http/gates.hpp"
#include "http/god_auth.hpp"

namespace zevo::http {

using nlohmann::json;
namespace js = base::json_strict;

namespace {

constexpr std::uint64_t kChallengeSecs = 60;

struct Challenge {
    // The 32 raw bytes the client has to sign. The hex form in the answer is only for transport.
    std::array<std::uint8_t, 32> nonce{};
    // Unix seconds. Verification refuses only when the clock is past this value, so a challenge
    // issued at 1000 is still accepted at 1060 and refused at 1061.
    std::uint64_t expires_at = 0;
};
std::mutex& challenge_mutex() {
    static std::mutex m;
    return m;
}
// Read or write the slot only while holding challenge_mutex().
std::optional<Challenge>& challenge_slot() {
    static std::optional<Challenge> c;
    return c;
}

// A clock set before 1970 gives a negative count, which the cast would turn into a huge number; it
// is clamped to 0 first.
std::uint64_t now_secs() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, base::unix_seconds())); }

Answer ok_json(const json& body) { return json_response("200 OK", body.dump()); }

// Equal texts, compared without an early exit (also across lengths).
bool constant_time_equal(std::string_view a, std::string_view b) {
    crypto::ensure_sodium();
    unsigned char ha[32], hb[32];
    // sodium_memcmp needs two buffers of one length, so both texts are reduced to 32-byte hashes
    // and the comparison covers 32 bytes whatever the input lengths are.
    crypto_generichash(ha, sizeof ha, reinterpret_cast<const unsigned char*>(a.data()), a.size(), nullptr, 0);
    crypto_generichash(hb, sizeof hb, reinterpret_cast<const unsigned char*>(b.data()), b.size(), nullptr, 0);
    return sodium_memcmp(ha, hb, sizeof ha) == 0 && a.size() == b.size();
}

}  // namespace

Answer route_authority(const Request& req) {
    const bool god = request_is_god(req);
    const std::uint32_t vram = detected_vram_gb();
    // An admin session counts as VIP whatever the card. Without one, 24 GB gives VIP and 16 GB
    // gives STANDARD. The 20 here and the vip_threshold_gb in the answer are separate literals and
    // must change together.
    const bool vip = god || vram >= 20;
    json body = {{"detected_vram_gb", vram},
                 {"god", god},
                 {"infinite", god},
                 {"tier", god ? "GOD" : vip ? "VIP" : "STANDARD"},
                 {"vip_threshold_gb", 20}};
    return ok_json(body);
}

Answer route_logout(const Request& req) {
    // Only the holder of the session can end it; anyone else just has their
    // own cookie cleared.
    if (!request_holds_session(req)) return logout_response(R"({"error":"no active session","ok":false})");
    // The live session and the persisted copy are both emptied; clearing one alone would leave the
    // old token in the other.
    set_god_session("");
    persist_god_session("");
    return logout_response(R"({"ok":true})");
}

Answer route_god_auth_challenge(const Request&) {
    Challenge c;
    crypto::random_bytes(c.nonce);
    c.expires_at = now_secs() + kChallengeSecs;
    const std::string nonce_hex =
        base::hex_encode(std::string_view(reinterpret_cast<const char*>(c.nonce.data()), c.nonce.size()));
    {
        // The nonce is made and encoded before the lock is taken, so the mutex covers only the
        // replacement of the slot.
        std::lock_guard lock(challenge_mutex());
        challenge_slot() = c;
    }
    return ok_json(json{{"nonce", nonce_hex}});
}

// A wrong key is a 200 with "ok": false and an empty token; 400 is kept for a body that does not
// decode. Only the "god" tier can open a session: any other tier text is checked against the
// operator code and gets no token.
Answer route_verify_auth(const Request& req) {
    static const js::Schema kAuthReq{"struct AuthReq", {{"key", js::Kind::String}, {"tier", js::Kind::String}}};
    auto parsed = js::read_record(trim(get_clean_body(req)), kAuthReq);
    if (!parsed) return json_response("400 Bad Request", json{{"error", parsed.error()}}.dump());
    const std::string key = (*parsed)["key"].get<std::string>();
    const std::string tier = (*parsed)["tier"].get<std::string>();

    bool ok = false;
    std::string token;
    if (tier == "god") {
        // The lockout is checked and the attempt counted in one step, before
        // the PIN is compared, so parallel guesses cannot pass the limit.
        if (const auto secs = god_auth_begin_attempt(); secs > 0) {
            return json_response("429 Too Many Requests",
                                 json{{"error", "Too many attempts — locked for " + std::to_string(secs) + "s"},
                                      {"ok", false}}
                                     .dump());
        }
        const std::string pin = load_or_create_god_key();
        // An empty PIN or an empty key is refused before the comparison, so a PIN that could not
        // be loaded does not match a blank key.
        ok = !pin.empty() && !key.empty() && constant_time_equal(key, pin);
        if (ok) {
            god_auth_record_success();
            token = new_session_token();
            set_god_session(token);
            persist_god_session(token);
        }
    } else {
        const std::string code = env::get("ZEVO_OPERATOR_CODE").value_or("");
        // With the variable unset or empty this branch refuses every key; without the test an
        // empty key would equal an empty code.
        ok = !code.empty() && constant_time_equal(key, code);
    }
    const std::string body = json{{"ok", ok}, {"tier", tier}, {"token", token}}.dump();
    return token.empty() ? json_response("200 OK", body) : login_response(token, body);
}

Answer route_god_auth_verify(const Request& req) {
    static const js::Schema kChalVerReq{"struct ChalVerReq",
                                        {{"pubkey_hex", js::Kind::String}, {"signature_hex", js::Kind::String}}};
    auto fail = [](std::string text) { return ok_json(json{{"error", std::move(text)}, {"ok", false}}); };
    auto parsed = js::read_record(trim(get_clean_body(req)), kChalVerReq);
    if (!parsed) return json_response("400 Bad Request", json{{"error", parsed.error()}, {"ok", false}}.dump());

    std::optional<Challenge> challenge;
    {
        std::lock_guard lock(challenge_mutex());
        // Works on a copy so that the signature is checked without holding the mutex. The slot may
        // be replaced meanwhile, which is why the nonces are compared again before it is cleared.
        challenge = challenge_slot();
    }
    if (!challenge) return fail("no active challenge");
    if (now_secs() > challenge->expires_at) return fail("challenge expired");

    const auto pubkey = base::hex_decode((*parsed)["pubkey_hex"].get<std::string>());
    const auto owner = base::hex_decode(env::get("ZEVO_GOD_PUBKEY").value_or(""));
    // The sent key must have the full key length and equal ZEVO_GOD_PUBKEY byte for byte, so no
    // key passes while that variable is unset.
    if (!pubkey || pubkey->size() != crypto_sign_PUBLICKEYBYTES || !owner || *owner != *pubkey)
        return fail("invalid pubkey");
    const auto signature = base::hex_decode((*parsed)["signature_hex"].get<std::string>());
    if (!signature || signature->size() != crypto_sign_BYTES) return fail("invalid signature");
    crypto::ensure_sodium();
    if (crypto_core_ed25519_is_valid_point(pubkey->data()) != 1) return fail("pubkey parse: not a valid Ed25519 point");

    // The signature covers the raw nonce bytes, not their hex text. libsodium returns 0 for a
    // valid signature, hence the comparison.
    const bool valid = crypto_sign_verify_detached(signature->data(), challenge->nonce.data(),
                                                   challenge->nonce.size(), pubkey->data()) == 0;
    if (valid) {
        std::lock_guard lock(challenge_mutex());
        // Clear only the challenge that was verified, not a newer one.
        if (challenge_slot() && challenge_slot()->nonce == challenge->nonce) challenge_slot().reset();
    }
    return ok_json(json{{"ok", valid}});
}

}  // namespace zevo::http
