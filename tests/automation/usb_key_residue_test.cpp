// After the key stick is pulled from a node whose route threads have been
// opening and sealing records, nothing in the process's memory holds key
// file A, key file B, A‖B or the USB-bound record key: the test reads its own
// process's memory through /proc/self/mem (every readable, writable private
// region: heap, globals and the stacks of all threads) and looks for them.
//
// The test never holds the secrets itself: a child process makes the key
// files and derives the record key, and hands back only masked copies (each
// byte XOR a random mask), so the scan cannot find the test's own reference.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "automation/usb_lock_watch.hpp"
#include "crypto/blake3.hpp"
#include "http/http_test_support.hpp"
#include "memory/crypto_shield.hpp"
#include "memory/envelope.hpp"
#include "memory/stores.hpp"
#include "platform/volumes.hpp"
#include "support/temp_home.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ZEVO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEVO_TEST_ASAN 1
#endif
#endif

namespace zevo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The secrets, masked: byte i of the secret is masked[i] ^ mask[i].
// Layout: key file A (64), key file B (64), the v2 record key (32).
constexpr std::size_t kSecretBytes = 160;
struct MaskedSecrets {
    std::array<std::uint8_t, kSecretBytes> mask{};
    std::array<std::uint8_t, kSecretBytes> masked{};
};

struct Pattern {
    const char* name;
    std::size_t offset;
    std::size_t size;
};
constexpr Pattern kPatterns[] = {
    {"key file A", 0, 64},
    {"key file B", 64, 64},
    {"A||B", 0, 128},
    {"v2 record key", 128, 32},
};

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// In a child process: random key files A and B on the stick, the v2 record
// key derived from them under this machine's v1 key, all three handed back
// masked. The parent's memory never sees them in the clear.
std::optional<MaskedSecrets> make_keys_in_child(const fs::path& stick) {
    fs::create_directories(stick);
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        if (sodium_init() < 0) _exit(2);
        std::array<std::uint8_t, kSecretBytes> secret{};
        randombytes_buf(secret.data(), 128);
        for (int k = 0; k < 2; ++k) {
            const fs::path file = stick / (k == 0 ? "master_key_a.bin" : "master_key_b.bin");
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || !write_all(fd, secret.data() + 64 * k, 64) || ::close(fd) != 0) _exit(3);
        }
        const auto v2 = crypto::blake3_keyed_hash(memory::mem_key_v1().view(),
                                                  std::span<const std::uint8_t>(secret.data(), 128));
        std::copy(v2.begin(), v2.end(), secret.begin() + 128);
        MaskedSecrets out;
        randombytes_buf(out.mask.data(), out.mask.size());
        for (std::size_t i = 0; i < kSecretBytes; ++i) out.masked[i] = secret[i] ^ out.mask[i];
        _exit(write_all(fds[1], &out, sizeof out) ? 0 : 4);
    }
    ::close(fds[1]);
    MaskedSecrets got;
    std::size_t have = 0;
    while (have < sizeof got) {
        const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&got) + have, sizeof got - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (have != sizeof got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return got;
}

struct Hit {
    std::size_t pattern;
    std::uintptr_t address;
    std::string region;  // its line in /proc/self/maps
};

struct ScanResult {
    std::vector<Hit> hits;
    std::uint64_t bytes_read = 0;
    std::size_t regions = 0;
    std::size_t count(std::size_t pattern) const {
        std::size_t n = 0;
        for (const auto& h : hits) n += h.pattern == pattern;
        return n;
    }
};

// Every readable, writable, private mapping of this process, read through
// /proc/self/mem and searched for the patterns. The scan's own read buffer is
// left out. A match is tested byte by byte against the masked secret, so no
// whole pattern is ever put together in this process.
ScanResult scan_own_memory(const MaskedSecrets& s) {
    ScanResult result;
    constexpr std::size_t kChunk = 1 << 20;
    constexpr std::size_t kOverlap = 128;
    void* buffer = ::mmap(nullptr, kChunk + kOverlap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) return result;
    const auto* buf = static_cast<const std::uint8_t*>(buffer);
    const auto buf_lo = reinterpret_cast<std::uintptr_t>(buffer);
    const auto buf_hi = buf_lo + kChunk + kOverlap;

    std::string maps;
    {
        std::ifstream in("/proc/self/maps");
        std::stringstream ss;
        ss << in.rdbuf();
        maps = ss.str();
    }
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        ::munmap(buffer, kChunk + kOverlap);
        return result;
    }

    auto search = [&](const std::uint8_t* data, std::size_t starts, std::size_t len, std::uintptr_t base,
                      const std::string& line) {
        for (std::size_t p = 0; p < std::size(kPatterns); ++p) {
            const Pattern& pat = kPatterns[p];
            const std::uint8_t first = s.masked[pat.offset] ^ s.mask[pat.offset];
            std::size_t i = 0;
            while (i < starts) {
                const void* found = std::memchr(data + i, first, starts - i);
                if (!found) break;
                i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
                if (i + pat.size <= len) {
                    bool all = true;
                    for (std::size_t j = 1; j < pat.size && all; ++j)
                        all = (data[i + j] ^ s.mask[pat.offset + j]) == s.masked[pat.offset + j];
                    if (all) result.hits.push_back({p, base + i, line});
                }
                ++i;
            }
        }
    };

    std::istringstream lines(maps);
    std::string line;
    while (std::getline(lines, line)) {
        std::uintptr_t lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
        ++result.regions;
        // The region in pieces around the scan buffer.
        std::vector<std::pair<std::uintptr_t, std::uintptr_t>> pieces;
        if (buf_hi <= lo || buf_lo >= hi) {
            pieces.emplace_back(lo, hi);
        } else {
            if (lo < buf_lo) pieces.emplace_back(lo, buf_lo);
            if (buf_hi < hi) pieces.emplace_back(buf_hi, hi);
        }
        for (const auto& [from, to] : pieces) {
            for (std::uintptr_t at = from; at < to; at += kChunk) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uintptr_t>(to - at, kChunk + kOverlap));
                const ssize_t n = ::pread(mem, buffer, want, static_cast<off_t>(at));
                if (n <= 0) break;
                const std::size_t len = static_cast<std::size_t>(n);
                result.bytes_read += std::min(len, kChunk);
                search(buf, std::min(len, kChunk), len, at, line);
            }
        }
    }
    ::close(mem);
    ::munmap(buffer, kChunk + kOverlap);
    return result;
}

std::string describe(const ScanResult& r, std::size_t pattern) {
    std::string out;
    std::size_t shown = 0;
    for (const auto& h : r.hits) {
        if (h.pattern != pattern) continue;
        if (++shown > 12) {
            out += "  ...\n";
            break;
        }
        char addr[32];
        std::snprintf(addr, sizeof addr, "%#lx", static_cast<unsigned long>(h.address));
        out += std::string("  at ") + addr + " in " + h.region + "\n";
    }
    return out;
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(UsbKeyResidue, NothingOfTheKeysStaysInMemoryAfterAPull) {
#ifdef ZEVO_TEST_ASAN
    GTEST_SKIP() << "the address sanitizer reserves terabytes of shadow memory that a scan cannot read";
#else
    TempHome home;
    // The key files are made before this test starts the node's threads, in a
    // folder off the volumes; the stick goes in later.
    const fs::path staged = home.path() / "staged-stick";
    const auto secrets = make_keys_in_child(staged);
    ASSERT_TRUE(secrets.has_value()) << "the child could not make the key files";

    http::testing::reset_gate_state();
    ASSERT_TRUE(memory::init_local_memory().ok());
    ASSERT_TRUE(memory::init_shared_memory().ok());
    const fs::path roots = make_temp_dir("zevo-volumes-");
    platform::set_volume_roots(std::vector<fs::path>{roots});
    const fs::path stick = roots / "STICK";

    http::testing::TestServer server;
    ASSERT_NE(server.port(), 0);
    auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
        return http::testing::call(server.port(), method, target, body);
    };
    const std::string ok = "HTTP/1.1 200 OK";

    // Records sealed before the keys come (v1), raised to v2 by the lock
    // watch's migration on its own thread once they are in.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(http::testing::status_line(call("POST", "/api/memory/conversation/save",
                                                  json{{"role", "user"}, {"content", "early " + std::to_string(i)}}.dump())),
                  ok);

    // The stick goes in: both files appear at once.
    fs::rename(staged, stick);

    // The node's lock watch: the real key check and migration, every 2 s.
    std::atomic<bool> stop{false};
    automation::UsbLockWatchOptions options;
    options.keep_running = [&] { return !stop.load(); };
    options.sleep = [&](std::chrono::milliseconds d) {
        for (auto waited = 0ms; waited < d && !stop.load(); waited += 10ms) std::this_thread::sleep_for(10ms);
    };
    std::thread watch([options] { automation::UsbLockWatch(options).run(); });
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Joiner() {
            stop.store(true);
            if (t.joinable()) t.join();
        }
    } joiner{stop, watch};

    auto within = [](std::chrono::milliseconds limit, auto pred) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return pred();
    };
    // The start pass has run once the early records read back sealed with the
    // v2 key (the migration re-sealed them).
    ASSERT_TRUE(within(60s, [&] {
        const std::string db = file_text(memory::local_memory_path()) + file_text(memory::local_memory_path().string() + "-wal");
        return db.find("enc:v2:") != std::string::npos;
    })) << "the records were never sealed with the USB-bound key";

    // Requests that seal and open records, many at once, so that they spread
    // over the route threads.
    constexpr int kClients = 32;
    constexpr int kRounds = 4;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string id = std::to_string(c) + "-" + std::to_string(r);
                const std::string session = "s" + std::to_string(c);
                const std::pair<std::string, std::string> steps[] = {
                    {"/api/memory/conversation/save",
                     json{{"role", "user"}, {"content", "turn " + id}, {"session_id", session}}.dump()},
                    {"/api/tasks/create", json{{"id", "t" + id},
                                               {"name", "n"},
                                               {"task_type", "reminder"},
                                               {"target", "t@example.org"},
                                               {"payload", "p " + id},
                                               {"status", "pending"},
                                               {"next_run", nullptr}}
                                              .dump()},
                    {"/api/memory/conversation/history?session_id=" + session, ""},
                    {"/api/tasks", ""},
                    {"/api/memory/conversation/history", ""},
                    {"/api/memory/list_local", ""},
                };
                for (const auto& [target, body] : steps) {
                    const std::string answer = call(body.empty() ? "GET" : "POST", target, body);
                    if (http::testing::status_line(answer) != ok) ++failures;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string history = http::testing::body_of(call("GET", "/api/memory/conversation/history?session_id=s0"));
    EXPECT_NE(history.find("turn 0-3"), std::string::npos) << history.substr(0, 300);
    const std::string early = http::testing::body_of(call("GET", "/api/memory/conversation/history"));
    EXPECT_NE(early.find("early 3"), std::string::npos) << early.substr(0, 300);

    // The scan sees what is there: while the stick is in, the node keeps one
    // copy of A‖B (the last material read).
    ASSERT_TRUE(within(30s, [] { return memory::CryptoShield::usb_key_material_is_kept(); }));
    const ScanResult before = scan_own_memory(*secrets);
    ASSERT_GT(before.bytes_read, 0u);
    EXPECT_GE(before.count(2), 1u) << "the scan did not find the kept key material while the stick was in";

    // The pull: the stick goes. The lock watch notices within a pass or two;
    // the check is made six seconds after the pull, with the node idle.
    const auto pulled = std::chrono::steady_clock::now();
    fs::remove_all(stick);
    ASSERT_TRUE(within(60s, [] {
        return memory::GLOBAL_SLEEP.load() && !memory::CryptoShield::usb_key_material_is_kept();
    })) << "the lock watch never saw the pull";
    std::this_thread::sleep_until(std::max(pulled + 6s, std::chrono::steady_clock::now() + 2500ms));

    const ScanResult after = scan_own_memory(*secrets);
    ASSERT_GT(after.bytes_read, 0u);
    for (std::size_t p = 0; p < std::size(kPatterns); ++p)
        EXPECT_EQ(after.count(p), 0u) << kPatterns[p].name << " is still in memory after the pull ("
                                      << after.regions << " regions, " << after.bytes_read << " bytes read; "
                                      << before.count(p) << " copies before the pull):\n"
                                      << describe(after, p);

    stop.store(true);
    watch.join();
    platform::set_volume_roots(std::nullopt);
    memory::GLOBAL_SLEEP.store(false);
    std::error_code ec;
    fs::remove_all(roots, ec);
#endif
}

}  // namespace
}  // namespace zevo::testing
