#include "http/routes/auth.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>
#include <mutex>
#include <optional>

#include "base/env.hpp"
#include "base/hex.hpp"
#include "base/time_fmt.hpp"
#include "crypto/sodium_init.hpp"
#include "http/gates.hpp"
#include "http/god_auth.hpp"

namespace zevo::http {

using nlohmann::json;

namespace {

constexpr std::uint64_t kChallengeSecs = 60;

struct Challenge {
    std::array<std::uint8_t, 32> nonce{};
    std::uint64_t expires_at = 0;
};
std::mutex& challenge_mutex() {
    static std::mutex m;
    return m;
}
std::optional<Challenge>& challenge_slot() {
    static std::optional<Challenge> c;
    return c;
}

std::uint64_t now_secs() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, base::unix_seconds())); }

Answer ok_json(const json& body) { return json_response("200 OK", body.dump()); }

}  // namespace

Answer route_authority(const Request& req) {
    const bool god = request_is_god(req);
    const std::uint32_t vram = detected_vram_gb();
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
        std::lock_guard lock(challenge_mutex());
        challenge_slot() = c;
    }
    return ok_json(json{{"nonce", nonce_hex}});
}

Answer route_god_auth_verify(const Request&) { return not_built_response("/api/god_auth/verify", "Admin login"); }
Answer route_verify_auth(const Request&) { return not_built_response("/api/verify_auth", "Admin login"); }

}  // namespace zevo::http
