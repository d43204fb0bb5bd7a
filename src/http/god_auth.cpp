/*
 * Keeps the admin PIN and the session token as encrypted files and limits PIN attempts. The
 * running session is a token in memory; setting it and persisting it are separate steps, so a
 * caller that changes the session must do both for the file to follow. A login first calls
 * god_auth_begin_attempt, compares the PIN if that returns 0, and reports a success to clear the
 * count. Session and lockout state have separate mutexes, and both files share one checked reader
 * and one atomic writer.
 */
#include "http/god_auth.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/hex.hpp"
#include "base/time_fmt.hpp"
#include "crypto/sodium_init.hpp"
#include "http/response.hpp"
#include "memory/envelope.hpp"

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

// Guarded by fails_mutex(). locked_until is a Unix second, and 0 means no lock.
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

// Returns a copy, so the caller's token stays intact while another thread replaces the session.
std::string current_god_session() {
    std::lock_guard lock(session_mutex());
    return session_token();
}

void set_god_session(std::string token) {
    std::lock_guard lock(session_mutex());
    session_token() = std::move(token);
}

fs::path god_pin_file() { return base::zevo_dir() / "god_pin.txt"; }
fs::path god_session_file() { return base::zevo_dir() / "god_session.txt"; }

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
    // The fifth attempt sets the lock but still returns 0, so its PIN is compared; if it is right,
    // the success call lifts the lock again. A sixth attempt in the same second gets 30. The count
    // restarts at 0, which gives five new attempts after the lock.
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

namespace {

enum class ReadOutcome { Ok, Missing, Refused };

// Reads a secret file of the data folder. A symbolic link, something other
// than a regular file, or a file owned by another user is refused: such a
// file may have been put there to plant a PIN or a session.
ReadOutcome read_owned_secret(const fs::path& path, std::string& out) {
    // O_NOFOLLOW makes the open fail on a symbolic link. The checks that follow use the open
    // descriptor, not the path, so the file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Refused;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return ReadOutcome::Refused;
    }
    // Takes access away from group and others, for example 0644 becomes 0600. It comes after the
    // owner check, so a foreign file is never changed.
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > 65536) break;  // a PIN or token file is one short line
    }
    ::close(fd);
    return ReadOutcome::Ok;
}

Status write_secret(const fs::path& path, const std::string& content) {
    if (auto dir = base::ensure_private_dir(path.parent_path()); !dir) return dir;
    return base::write_file_atomic(path, content, base::FileMode::Private);
}

// Text that is empty or starts with '[' counts as not decrypted. Generated PINs start with "ZEVO-"
// and tokens are hex, so neither is mistaken for it.
bool readable_plain(const std::string& text) { return !text.empty() && text.front() != '['; }

std::string decrypt_envelope(std::string_view stored) {
    std::string plain = memory::mem_decrypt(stored);
    return readable_plain(plain) ? plain : std::string();
}

bool is_envelope(std::string_view text) { return text.size() > 3 && text.substr(0, 4) == "enc:"; }

std::string new_pin() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::array<std::uint8_t, 8> bytes{};
    crypto::random_bytes(bytes);
    std::string pin = "ZEVO-";
    // The alphabet has 32 characters and 256 is a multiple of 32, so the remainder favours none of
    // them: byte 200 gives index 8, 'J'. Eight characters carry 40 random bits. I, O, 0 and 1 are
    // left out as easy to confuse.
    for (auto b : bytes) pin.push_back(kAlphabet[b % kAlphabet.size()]);
    return pin;
}

}  // namespace

std::string load_or_create_god_key() {
    const fs::path file = god_pin_file();
    std::string text;
    const ReadOutcome read = read_owned_secret(file, text);
    // Returns before the creation step below, so a refused file is not replaced by a new PIN.
    if (read == ReadOutcome::Refused) {
        log::error("[AUTH] " + file.string() + " refused: not a regular file owned by this user");
        return "";
    }
    const std::string stored(trim(text));
    if (read == ReadOutcome::Ok && !stored.empty()) {
        // An envelope that does not decrypt gives "" and the file stays as it is, so the same PIN
        // can be read once the right key is back.
        if (is_envelope(stored)) return decrypt_envelope(stored);
        // A PIN kept in plain text is sealed now (with the USB-bound key when
        // both keys are present, else the machine-bound one).
        const std::string envelope = memory::mem_encrypt(stored);
        // The PIN is returned even if this write fails; the plain file is then tried again on the
        // next load. The message appears only for the envelope version with the v2 prefix.
        if (write_secret(file, envelope) &&
            envelope.substr(0, memory::ENVELOPE_V2_PREFIX.size()) == memory::ENVELOPE_V2_PREFIX)
            log::info("[AUTH] God anahtarı USB-bağlı şifreye yükseltildi.");
        return stored;
    }
    // Reached when the file is missing or holds only white space.
    const std::string pin = new_pin();
    (void)write_secret(file, memory::mem_encrypt(pin));
    log::info("[AUTH] God Mode anahtari olusturuldu ve USB-bağlı şifrelendi (" + file.string() + ")");
    return pin;
}

void reveal_god_key(std::FILE* out) {
    const std::string pin = load_or_create_god_key();
    if (pin.empty()) {
        std::fputs("[GOD-KEY-REVEAL] USB ile çözülemedi (anahtar boş) — USB takılı mı?\n", out);
    } else if (::isatty(::fileno(out))) {
        std::fprintf(out, "[GOD-KEY-REVEAL] God key = %s\n", pin.c_str());
    } else {
        std::fputs(kGodKeyOnlyOnTerminal, out);
    }
    std::fflush(out);
}

void load_persisted_god_session() {
    std::string text;
    if (read_owned_secret(god_session_file(), text) != ReadOutcome::Ok) return;
    const std::string stored(trim(text));
    // Unlike the PIN, a token in plain text is ignored and not upgraded. Each early return leaves
    // the session in memory unchanged.
    if (!is_envelope(stored)) return;
    std::string token = decrypt_envelope(stored);
    if (!token.empty()) set_god_session(std::move(token));
}

void persist_god_session(const std::string& token) {
    const fs::path file = god_session_file();
    if (token.empty()) {
        // With the error code, ending a session that was never persisted does not throw.
        std::error_code ec;
        fs::remove(file, ec);
        return;
    }
    (void)write_secret(file, memory::mem_encrypt(token));
}

}  // namespace zevo::http
