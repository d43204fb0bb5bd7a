// The admin login: PIN file, lockout, session token and cookie, logout, the
// key challenge, /api/authority, and where the PIN is kept without HOME.
#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "base/data_dir.hpp"
#include "base/hex.hpp"
#include "base/time_fmt.hpp"
#include "core/onboarding.hpp"
#include "http/gates.hpp"
#include "http/god_auth.hpp"
#include "http/router.hpp"
#include "memory/stores.hpp"
#include "models/zevo_engine.hpp"
#include "http_test_support.hpp"
#include "platform/volumes.hpp"
#include "support/child_test.hpp"
#include "support/temp_home.hpp"

namespace zevo::http {
namespace {

namespace fs = std::filesystem;
using testing::body_of;
using testing::status_line;

// Builds the head and calls the handler directly, with no socket. Content-Length follows
// extra_headers at once, so each extra header line has to end in \r\n itself, as "Cookie:
// zevo_god=...\r\n" does.
std::string post(const std::string& path, const std::string& body, const std::string& extra_headers = "") {
    return handle_http_request(make_request("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                                                "Content-Length: " + std::to_string(body.size()),
                                            body));
}
// The key is pasted into the JSON unescaped, so it must hold no quote or backslash. login("wrong")
// posts {"key":"wrong","tier":"god"}.
std::string login(const std::string& key) { return post("/api/verify_auth", R"({"key":")" + key + R"(","tier":"god"})"); }

// A file that cannot be opened reads as "", which would satisfy a check that some text is absent.
// Pair such a check with one that needs content.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The result of stat is not checked. For a missing file the zeroed struct gives 0, which fails a
// comparison with 0600. The mask drops the file type bits: 0100600 becomes 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// The home folder is a member, so it exists before SetUp and lasts until after TearDown. The
// session, lockout, clock and environment belong to the whole process and would leak into the next
// test, so they are put back by hand.
class GodAuth : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        // An empty list is still a list: the test starts with no folder in which a USB key could
        // be found, whatever is plugged into the machine. TearDown passes nullopt, which is no
        // list at all.
        platform::set_volume_roots(std::vector<fs::path>{});
        unsetenv("ZEVO_OPERATOR_CODE");
        unsetenv("ZEVO_GOD_PUBKEY");
        unsetenv("ZEVO_CLIENT_MODE");
    }
    void TearDown() override {
        testing::reset_gate_state();
        // Tests install clocks that capture their local t0 by reference. Such a clock must not
        // stay in place for later tests, where it would read a variable that is gone.
        base::set_clock({});
        unsetenv("ZEVO_OPERATOR_CODE");
        unsetenv("ZEVO_GOD_PUBKEY");
        platform::set_volume_roots(std::nullopt);
    }
    zevo::testing::TempHome home;
};

TEST_F(GodAuth, FirstStartCreatesSealedPrivatePinFile) {
    const std::string pin = load_or_create_god_key();
    // The alphabet leaves out I, O, 0 and 1. That makes 8 + 5 + 11 + 8 = 32 characters, so eight
    // of them give 2^40 possible PINs.
    EXPECT_TRUE(std::regex_match(pin, std::regex("ZEVO-[A-HJ-NP-Z2-9]{8}"))) << pin;
    const fs::path file = god_pin_file();
    EXPECT_EQ(read_text(file).substr(0, 4), "enc:");
    EXPECT_EQ(read_text(file).find(pin), std::string::npos);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(load_or_create_god_key(), pin);  // stable
}

TEST_F(GodAuth, PlainPinFileIsSealedAndKeepsWorking) {
    fs::create_directories(home.zevo_dir());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load. The trailing newline must not come back as part of the PIN.
    std::ofstream(home.zevo_dir() / "god_pin.txt") << "ZEVO-ABCDEFGH\n";
    EXPECT_EQ(load_or_create_god_key(), "ZEVO-ABCDEFGH");
    EXPECT_EQ(read_text(god_pin_file()).substr(0, 7), "enc:v1:");
    EXPECT_EQ(mode_of(god_pin_file()), 0600u);
    EXPECT_EQ(load_or_create_god_key(), "ZEVO-ABCDEFGH");

    // With both USB keys present the envelope is the USB-bound one.
    const fs::path media = home.path() / "media";
    fs::create_directories(media / "stick1");
    fs::create_directories(media / "stick2");
    // Each key file sits one folder below the root, so the root given to set_volume_roots is the
    // parent of the sticks and not a stick itself.
    std::ofstream(media / "stick1/master_key_a.bin") << std::string(64, 'a');
    std::ofstream(media / "stick2/master_key_b.bin") << std::string(64, 'b');
    platform::set_volume_roots(std::vector<fs::path>{media});
    // Opening the stream truncates the v1 envelope and leaves plain text, so the next load has to
    // seal again, this time with both keys in reach.
    std::ofstream(god_pin_file()) << "ZEVO-ABCDEFGH";
    EXPECT_EQ(load_or_create_god_key(), "ZEVO-ABCDEFGH");
    EXPECT_EQ(read_text(god_pin_file()).substr(0, 7), "enc:v2:");
    // This load finds the v2 envelope instead of plain text, so it shows that the envelope can be
    // opened again and not just written.
    EXPECT_EQ(load_or_create_god_key(), "ZEVO-ABCDEFGH");
}

TEST_F(GodAuth, PinFileOfAnotherUserOrALinkIsRefused) {
    fs::create_directories(home.zevo_dir());
    const fs::path file = god_pin_file();
    // The planted PIN fits the format of a generated one, so its form cannot be the reason for the
    // refusal.
    std::ofstream(file) << "ZEVO-PLANTEDX";
    // Only root can give a file away with chown. For other users this part is left out and the
    // test covers the link alone.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        EXPECT_EQ(load_or_create_god_key(), "");
        EXPECT_EQ(body_of(login("ZEVO-PLANTEDX")), R"({"ok":false,"tier":"god","token":""})");
        EXPECT_EQ(read_text(file), "ZEVO-PLANTEDX");  // left alone, not replaced
    }
    // create_symlink fails if the name exists, so the file goes first. The link's target belongs
    // to the user running the test, which leaves the link itself as the ground for refusal.
    fs::remove(file);
    const fs::path elsewhere = home.path() / "pin";
    std::ofstream(elsewhere) << "ZEVO-PLANTEDX";
    fs::create_symlink(elsewhere, file);
    EXPECT_EQ(load_or_create_god_key(), "");
}

// What the start-up reveal writes to a stream made from `write_fd`, read
// back from `read_fd`.
std::string revealed_through(int write_fd, int read_fd) {
    std::FILE* out = ::fdopen(write_fd, "w");
    if (!out) return "fdopen failed";
    reveal_god_key(out);
    // fclose flushes the text and closes write_fd. With a pipe, the read loop below would
    // otherwise wait forever, because a reader sees the end only once no writer is left. Nobody
    // reads until then, so the text has to fit in the pipe's buffer.
    std::fclose(out);
    std::string text;
    char buf[512];
    // Ends on 0, the end of a pipe, and equally on -1, which a terminal's master side gives once
    // the other end is closed.
    for (ssize_t n; (n = ::read(read_fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(read_fd);
    return text;
}

TEST_F(GodAuth, PinIsRevealedOnlyOnATerminalAndAPipeIsToldHowToSeeIt) {
    const std::string pin = load_or_create_god_key();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string piped = revealed_through(fds[1], fds[0]);
    EXPECT_EQ(piped, kGodKeyOnlyOnTerminal);
    EXPECT_EQ(piped.find(pin), std::string::npos);
    EXPECT_NE(piped.find("ZEVO_REVEAL_GOD_KEY=1"), std::string::npos);

    // A pseudo-terminal stands in for a real one: its other end counts as a terminal for isatty.
    // It must be granted and unlocked before that end can be opened, and O_NOCTTY keeps it from
    // becoming the test's controlling terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_WRONLY | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    // The terminal's end is closed before the read: the read then ends (EIO) once the line is out.
    EXPECT_NE(revealed_through(terminal, master).find("[GOD-KEY-REVEAL] God key = " + pin), std::string::npos);

    // A PIN that cannot be read says so, terminal or not.
    fs::remove(god_pin_file());
    std::ofstream(home.path() / "elsewhere") << "ZEVO-PLANTEDX";
    fs::create_symlink(home.path() / "elsewhere", god_pin_file());
    // The first pair of descriptors was closed inside revealed_through, so the array can take a
    // new pipe.
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(revealed_through(fds[1], fds[0]), "[GOD-KEY-REVEAL] USB ile çözülemedi (anahtar boş) — USB takılı mı?\n");
}

TEST_F(GodAuth, LoginSetsCookieAndReplacesEarlierSession) {
    const std::string pin = load_or_create_god_key();
    const std::string first = login(pin);
    EXPECT_EQ(status_line(first), "HTTP/1.1 200 OK");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first, m, std::regex("Set-Cookie: zevo_god=([0-9a-f]{64}); HttpOnly; SameSite=Strict; Path=/\r\n")));
    // Copied out because m only points into the answer and is filled again by the second login.
    const std::string token1 = m[1];
    EXPECT_EQ(body_of(first), R"({"ok":true,"tier":"god","token":")" + token1 + R"("})");
    EXPECT_EQ(mode_of(god_session_file()), 0600u);
    // The file must not hold the token in the clear, yet the token has to be recoverable from it,
    // as the restart below shows; a one-way hash would not do.
    EXPECT_EQ(read_text(god_session_file()).find(token1), std::string::npos);

    const std::string second = login(pin);
    ASSERT_TRUE(std::regex_search(second, m, std::regex("zevo_god=([0-9a-f]{64})")));
    const std::string token2 = m[1];
    EXPECT_NE(token1, token2);
    EXPECT_EQ(status_line(post("/api/commander", "", "Cookie: zevo_god=" + token1 + "\r\n")), "HTTP/1.1 403 Forbidden");
    // Only the gate matters here. The empty body may earn some other error from the route, so the
    // check is for anything but 403.
    EXPECT_NE(status_line(post("/api/commander", "", "Cookie: zevo_god=" + token2 + "\r\n")), "HTTP/1.1 403 Forbidden");

    // A restart restores the session from its file.
    set_god_session("");
    load_persisted_god_session();
    EXPECT_EQ(current_god_session(), token2);

    // Logout needs the session it ends.
    const std::string stranger = post("/api/logout", "");
    EXPECT_EQ(body_of(stranger), R"({"error":"no active session","ok":false})");
    EXPECT_EQ(current_god_session(), token2);
    // The session is accepted from this header as well as from the cookie used above.
    const std::string out = post("/api/logout", "", "x-zevo-god: " + token2 + "\r\n");
    EXPECT_NE(out.find("Set-Cookie: zevo_god=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0\r\n"), std::string::npos);
    EXPECT_EQ(body_of(out), R"({"ok":true})");
    EXPECT_EQ(current_god_session(), "");
    // If the file stayed, the next start would bring the ended session back.
    EXPECT_FALSE(fs::exists(god_session_file()));
}

TEST_F(GodAuth, BodiesAndOtherTiers) {
    struct Case {
        std::string body;
        std::string status;
        std::string answer;
    };
    setenv("ZEVO_OPERATOR_CODE", "ABCD-EFGHIJKL", 1);
    // Columns count the characters read so far: {"key":"x"} is 11 long, so the missing tier is
    // reported at column 11, and the 5 in {"key":5 is the eighth character. The "extra" field
    // shows that unknown fields are ignored.
    const Case cases[] = {
        {"", "400", R"({"error":"EOF while parsing a value at line 1 column 0"})"},
        {"{}", "400", R"({"error":"missing field `key` at line 1 column 2"})"},
        {R"({"key":"x"})", "400", R"({"error":"missing field `tier` at line 1 column 11"})"},
        {R"({"key":5,"tier":"god"})", "400", R"({"error":"invalid type: integer `5`, expected a string at line 1 column 8"})"},
        {R"({"key":"ABCD-EFGHIJKL","tier":"operator","extra":[1]})", "200", R"({"ok":true,"tier":"operator","token":""})"},
        {R"({"key":"ABCD-EFGHIJKX","tier":"operator"})", "200", R"({"ok":false,"tier":"operator","token":""})"},
        {R"({"key":"","tier":"god"})", "200", R"({"ok":false,"tier":"god","token":""})"},
    };
    for (const auto& c : cases) {
        const std::string a = post("/api/verify_auth", c.body);
        // "HTTP/1.1 " is nine characters long, so the three digits of the status begin at index 9.
        EXPECT_EQ(status_line(a).substr(9, 3), c.status) << c.body;
        EXPECT_EQ(body_of(a), c.answer) << c.body;
        // Holds for the accepted operator key too: that tier gets neither a cookie nor a token.
        EXPECT_EQ(a.find("Set-Cookie"), std::string::npos) << c.body;
    }
    unsetenv("ZEVO_OPERATOR_CODE");
    // With no operator code set, an empty key must not count as equal to the absent code.
    EXPECT_EQ(body_of(post("/api/verify_auth", R"({"key":"","tier":"operator"})")),
              R"({"ok":false,"tier":"operator","token":""})");
}

TEST_F(GodAuth, LockoutSequence) {
    const std::string pin = load_or_create_god_key();
    auto t0 = base::now();
    base::set_clock([&] { return t0; });
    // Five wrong keys are still compared and answered with 200; the sixth request gets 429. The
    // clock stands still, so the wait is exactly 30 seconds.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(body_of(login("wrong")), R"({"ok":false,"tier":"god","token":""})") << i;
    const std::string locked = login("wrong");
    EXPECT_EQ(status_line(locked), "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(body_of(locked), R"({"error":"Too many attempts — locked for 30s","ok":false})");
    EXPECT_EQ(status_line(login(pin)), "HTTP/1.1 429 Too Many Requests");  // a correct PIN does not pass either
    EXPECT_EQ(current_god_session(), "");
    base::set_clock([&] { return t0 + std::chrono::seconds(20); });
    // 30 - 20 leaves 10 seconds. Tries made during the lock do not lengthen it, since the logins
    // at 30 seconds are compared again.
    EXPECT_EQ(body_of(login("wrong")), R"({"error":"Too many attempts — locked for 10s","ok":false})");
    base::set_clock([&] { return t0 + std::chrono::seconds(30); });
    for (int i = 0; i < 4; ++i) EXPECT_EQ(status_line(login("wrong")), "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(status_line(login(pin)), "HTTP/1.1 200 OK");  // a success resets the count
    // Four wrong keys came before the successful login. Without the reset, the second of these
    // would already be the sixth failure and get 429; with it, five more pass and the sixth is
    // locked out.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(status_line(login("wrong")), "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(status_line(login("wrong")), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(login("wrong")), "HTTP/1.1 429 Too Many Requests");
}

TEST_F(GodAuth, ParallelGuessesCannotPassTheLimit) {
    (void)load_or_create_god_key();
    testing::TestServer srv;
    const std::string body = R"({"key":"ZEVO-WRONGPIN","tier":"god"})";
    const std::string request = "POST /api/verify_auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::atomic<int> compared{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i) {
        // The threads share the request, the server and the counters by reference, so all of them
        // must be joined before the test ends.
        threads.emplace_back([&] {
            const std::string s = status_line(testing::exchange(srv.port(), request));
            if (s == "HTTP/1.1 200 OK") ++compared;
            else if (s == "HTTP/1.1 429 Too Many Requests") ++refused;
            else ++other;
        });
    }
    for (auto& t : threads) t.join();
    // Exactly 5 of 40 may be compared. If checking the limit and counting the try were separate
    // steps, several threads could pass the check together and this number would exceed 5. The
    // real clock runs here, so the test relies on finishing within the lock time.
    EXPECT_EQ(compared.load(), 5);
    EXPECT_EQ(refused.load(), 35);
    EXPECT_EQ(other.load(), 0);
}

TEST_F(GodAuth, KeyChallenge) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    unsigned char other_pk[crypto_sign_PUBLICKEYBYTES], other_sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    crypto_sign_keypair(other_pk, other_sk);
    auto hex = [](const unsigned char* p, std::size_t n) {
        return base::hex_encode(std::string_view(reinterpret_cast<const char*>(p), n));
    };
    setenv("ZEVO_GOD_PUBKEY", hex(pk, sizeof pk).c_str(), 1);
    // Takes the claimed key and the signing secret separately, so a test can present one key and
    // sign with another. The signature covers the decoded nonce bytes, not their hex text. The
    // length 32 is written out because sizeof on the pointer would give the pointer's size.
    auto verify = [&](const unsigned char* key, const unsigned char* secret, const std::string& nonce_hex) {
        auto nonce = base::hex_decode(nonce_hex).value();
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, nonce.data(), nonce.size(), secret);
        return body_of(post("/api/god_auth/verify", R"({"pubkey_hex":")" + hex(key, 32) + R"(","signature_hex":")" +
                                                         hex(sig, sizeof sig) + R"("})"));
    };
    EXPECT_EQ(body_of(post("/api/god_auth/verify", R"({"pubkey_hex":"00","signature_hex":"00"})")),
              R"({"error":"no active challenge","ok":false})");
    auto t0 = base::now();
    base::set_clock([&] { return t0; });
    auto challenge = [&] {
        const std::string a = post("/api/god_auth/challenge", "");
        return nlohmann::json::parse(body_of(a))["nonce"].get<std::string>();
    };
    std::string nonce = challenge();
    EXPECT_EQ(nonce.size(), 64u);
    EXPECT_EQ(verify(other_pk, other_sk, nonce), R"({"error":"invalid pubkey","ok":false})");
    // The right key with a wrong signature gets a bare false without an error text. Neither this
    // failure nor the one above uses up the challenge, as the same nonce succeeds next.
    EXPECT_EQ(verify(pk, other_sk, nonce), R"({"ok":false})");
    EXPECT_EQ(verify(pk, sk, nonce), R"({"ok":true})");
    EXPECT_EQ(verify(pk, sk, nonce), R"({"error":"no active challenge","ok":false})");  // used up
    nonce = challenge();
    base::set_clock([&] { return t0 + std::chrono::seconds(61); });
    EXPECT_EQ(verify(pk, sk, nonce), R"({"error":"challenge expired","ok":false})");
    EXPECT_EQ(body_of(post("/api/god_auth/verify", "{}")),
              R"({"error":"missing field `pubkey_hex` at line 1 column 2","ok":false})");
    unsetenv("ZEVO_GOD_PUBKEY");
    // The real clock returns before the new challenge is taken, so its issue and its check use the
    // same time and the refusal cannot come from expiry.
    base::set_clock({});
    nonce = challenge();
    // The same pair was accepted earlier; with no key configured, even a correct signature is
    // refused.
    EXPECT_EQ(verify(pk, sk, nonce), R"({"error":"invalid pubkey","ok":false})");
}

TEST_F(GodAuth, Authority) {
    // Here the extra headers are appended to the last header line, so they begin with \r\n and do
    // not end with it, the reverse of post().
    auto get = [](const std::string& headers = "") {
        return body_of(handle_http_request(make_request("GET /api/authority HTTP/1.1\r\nHost: 127.0.0.1" + headers, "")));
    };
    set_gpu_probe([] { return 24u; });
    EXPECT_EQ(get(), R"({"detected_vram_gb":24,"god":false,"infinite":false,"tier":"VIP","vip_threshold_gb":20})");
    set_gpu_probe([] { return 8u; });
    EXPECT_EQ(get(), R"({"detected_vram_gb":8,"god":false,"infinite":false,"tier":"STANDARD","vip_threshold_gb":20})");
    // The probe still reports 8 GB, below the threshold of 20, so the GOD tier comes from the
    // session and not from the card.
    set_god_session(std::string(64, 'a'));
    EXPECT_EQ(get("\r\nx-zevo-god: " + std::string(64, 'a')),
              R"({"detected_vram_gb":8,"god":true,"infinite":true,"tier":"GOD","vip_threshold_gb":20})");
}

constexpr const char* kHomeChildEnv = "ZEVO_TEST_ACCOUNT_HOME";

// Run as a child without HOME (its environment is its own): everything the
// node keeps, the PIN included, goes under the account's home from the
// password database, never into a folder other users share.
TEST(HomeFromAccountChild, KeepsEverythingUnderTheAccountsHome) {
    const char* account = std::getenv(kHomeChildEnv);
    if (!account) GTEST_SKIP() << "runs as a child process only";
    ASSERT_EQ(::unsetenv("HOME"), 0);
    // The real password database names the data folder (where the account has an entry at all).
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        EXPECT_EQ(base::zevo_dir(), fs::path(pw->pw_dir) / ".zevo");
        EXPECT_EQ(god_pin_file(), fs::path(pw->pw_dir) / ".zevo" / "god_pin.txt");
    }
    // A stand-in entry, so that the files below are written in a test folder.
    base::set_passwd_home_lookup([home = std::string(account)] { return home; });
    const fs::path data = fs::path(account) / ".zevo";
    const std::pair<fs::path, const char*> kept[] = {
        {god_pin_file(), "PIN"},
        {god_session_file(), "session"},
        {memory::local_memory_path(), "memory"},
        {core::onboarding_marker_path(), "first-run marker"},
        {models::engine_dir(), "engine folder"},
    };
    for (const auto& [file, what] : kept)
        EXPECT_EQ(file.parent_path(), what == std::string("engine folder") ? fs::path(account) : data) << what;
    EXPECT_FALSE(load_or_create_god_key().empty());
    EXPECT_TRUE(fs::is_regular_file(data / "god_pin.txt"));
    // No home in the environment nor in the password database: none is made up.
    base::set_passwd_home_lookup([] { return std::optional<std::string>(); });
    EXPECT_EQ(base::home_or_passwd(), std::nullopt);
    base::set_passwd_home_lookup({});
}

TEST(HomeFromAccount, WithoutHomeTheAccountsHomeHoldsEverything) {
    zevo::testing::TempHome account;
    // The filter matches the child suite but not this one, so the child cannot start further
    // children. The variable both lets the child test run and tells it which folder to use.
    const pid_t child = zevo::testing::start_child_test("HomeFromAccountChild.*", kHomeChildEnv, account.path().string());
    ASSERT_GT(child, 0);
    const int status = zevo::testing::wait_child(child).first;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A child that skipped its test would also exit with 0. The PIN file proves that the test body
    // ran.
    EXPECT_TRUE(fs::is_regular_file(account.zevo_dir() / "god_pin.txt"));
}

}  // namespace
}  // namespace zevo::http
