#include "http/god_auth.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/data_dir.hpp"
#include "base/hex.hpp"
#include "base/time_fmt.hpp"
#include "crypto/sodium_init.hpp"

namespace zevo::http {

namespace fs = std::filesystem;

namespace {

std::mutex& session_mutex() {
    static std::mutex m;
    return m;
}
std::string& session_token() {
    static std::string token;
    return token;
}

struct AuthFails {
    std::uint32_t fails = 0;
    std::uint64_t locked_until = 0;
};
std::mutex& fails_mutex() {
    static std::mutex m;
    return m;
}
AuthFails& auth_fails() {
    static AuthFails f;
    return f;
}

std::uint64_t now_secs() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, base::unix_seconds())); }

}  // namespace

std::string current_god_session() {
    std::lock_guard lock(session_mutex());
    return session_token();
}

void set_god_session(std::string token) {
    std::lock_guard lock(session_mutex());
    session_token() = std::move(token);
}

fs::path god_pin_file() { return base::zevo_dir_in_dirs_home() / "god_pin.txt"; }
fs::path god_session_file() { return base::zevo_dir_in_dirs_home() / "god_session.txt"; }

std::string new_session_token() {
    std::array<std::uint8_t, 32> bytes{};
    crypto::random_bytes(bytes);
    return base::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::uint64_t god_auth_begin_attempt() {
    const std::uint64_t now = now_secs();
    std::lock_guard lock(fails_mutex());
    auto& f = auth_fails();
    if (f.locked_until > now) return f.locked_until - now;
    // Counted before the comparison so that parallel attempts cannot all
    // slip past the limit; a success takes the count back.
    f.fails += 1;
    if (f.fails >= kMaxPinFailures) {
        f.fails = 0;
        f.locked_until = now + kPinLockSecs;
    }
    return 0;
}

void god_auth_record_success() {
    std::lock_guard lock(fails_mutex());
    auth_fails() = AuthFails{};
}

std::uint64_t god_auth_locked_secs() {
    const std::uint64_t now = now_secs();
    std::lock_guard lock(fails_mutex());
    const auto until = auth_fails().locked_until;
    return until > now ? until - now : 0;
}

void god_auth_reset() { god_auth_record_success(); }

std::string load_or_create_god_key() { return ""; }
void load_persisted_god_session() {}
void persist_god_session(const std::string&) {}

}  // namespace zevo::http
