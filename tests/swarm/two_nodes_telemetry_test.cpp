// Two daemons, each with its own HOME and an HTTP port the system chose, in
// one private network namespace on an mDNS group of this test's own: each
// one's GET /api/telemetry comes to list the other among its connected peers
// and in its routing table.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "http/http_test_support.hpp"
#include "p2p/mdns_util.hpp"
#include "support/strict.hpp"
#include "support/temp_home.hpp"

namespace zevo::swarm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One zevo-commander process with its own HOME, logging into a file; ended
// (its whole process group) when destroyed.
class Daemon {
public:
    Daemon(const fs::path& dir, const std::string& name, std::vector<std::pair<std::string, std::string>> env)
        : home_(dir / name), log_(dir / (name + ".log")) {
        fs::create_directories(home_);
        base::ProcessSpec spec;
        spec.argv = {(fs::path(ZEVO_BINARY_DIR) / "zevo-commander").string()};
        spec.cwd = home_;
        spec.env_set = std::move(env);
        spec.env_set.emplace_back("HOME", home_.string());
        spec.env_set.emplace_back("ZEVO_HTTP_PORT", "0");
        spec.env_set.emplace_back("ZEVO_LOG", "info");
        spec.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "ZEVO_ALLOW_ENV_KEYS", "ZEVO_KEY_A_PATH", "ZEVO_KEY_B_PATH"};
        auto pid = base::spawn_detached(spec, log_);
        if (pid) pid_ = *pid;
        else start_error_ = pid.error();
    }
    ~Daemon() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        // The spawner reaps it; gone once kill(pid, 0) no longer finds it.
        const auto until = Clock::now() + 10s;
        while (::kill(pid_, 0) == 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
        ::kill(-pid_, SIGKILL);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
    const std::string& start_error() const { return start_error_; }
    std::string log() const { return read_text(log_); }

    // The HTTP port from the log line of the listener (0 until it is there).
    std::uint16_t port() {
        if (port_ == 0) {
            static const std::regex listening(R"(HTTP server listening on http://127\.0\.0\.1:(\d+))");
            std::smatch m;
            const std::string text = log();
            if (std::regex_search(text, m, listening)) port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
        }
        return port_;
    }

    // The body of GET /api/telemetry as JSON (null when there is no 200 answer yet).
    nlohmann::json telemetry() {
        const std::uint16_t p = port();
        if (p == 0) return nullptr;
        const std::string answer = http::testing::call(p, "GET", "/api/telemetry");
        last_answer_ = answer;
        if (http::testing::status_line(answer) != "HTTP/1.1 200 OK") return nullptr;
        return nlohmann::json::parse(http::testing::body_of(answer), nullptr, false);
    }
    const std::string& last_answer() const { return last_answer_; }

private:
    fs::path home_;
    fs::path log_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string start_error_;
    std::string last_answer_;
};

bool lists(const nlohmann::json& telemetry, const char* key, const std::string& id) {
    if (!telemetry.is_object() || !telemetry.contains(key) || !telemetry[key].is_array()) return false;
    for (const auto& v : telemetry[key])
        if (v.is_string() && v.get<std::string>() == id) return true;
    return false;
}

std::string own_id(const nlohmann::json& telemetry) {
    if (!telemetry.is_object()) return "";
    const auto info = telemetry.value("node_info", nlohmann::json::object());
    const std::string id = info.is_object() ? info.value("peer_id", std::string()) : std::string();
    return id == "OFFLINE" ? "" : id;
}

TEST(SwarmTwoDaemons, TelemetryListsTheOtherNodeAsPeerAndInTheRoutingTable) {
    if (::geteuid() != 0) ZEVO_SKIP_MISSING() << "a private network namespace needs root";
    auto ns = p2p::test_support::PrivateNetwork::enter();
    if (!ns) ZEVO_SKIP_MISSING() << ns.error();
    auto mdns = p2p::test_support::loopback_multicast();
    if (!mdns) ZEVO_SKIP_MISSING() << "multicast on the private loopback: " << mdns.error();
    const fs::path binary = fs::path(ZEVO_BINARY_DIR) / "zevo-commander";
    ASSERT_TRUE(fs::exists(binary)) << binary;

    const fs::path dir = testing::make_temp_dir("zevo-two-telemetry-");
    // Both key files on a "mounted volume", so neither node starts locked
    // (a locked node answers the telemetry route 503).
    testing::write_text(dir / "volumes/usb/master_key_a.bin", std::string(64, 'a'));
    testing::write_text(dir / "volumes/usb/master_key_b.bin", std::string(64, 'b'));
    const std::vector<std::pair<std::string, std::string>> env = {
        {"ZEVO_VOLUME_ROOTS", (dir / "volumes").string()},
        {"ZEVO_SWARM_LISTEN", "/ip4/127.0.0.1/tcp/0"},
        {"ZEVO_SWARM_MDNS_GROUP", mdns->group},
        {"ZEVO_SWARM_MDNS_PORT", std::to_string(mdns->port)},
        {"ZEVO_SWARM_MDNS_INTERFACE", mdns->interface},
    };
    {
        Daemon a(dir, "a", env), b(dir, "b", env);
        ASSERT_TRUE(a.start_error().empty()) << a.start_error();
        ASSERT_TRUE(b.start_error().empty()) << b.start_error();

        nlohmann::json ta, tb;
        std::string id_a, id_b;
        auto both_list_each_other = [&] {
            ta = a.telemetry();
            tb = b.telemetry();
            if (id_a.empty()) id_a = own_id(ta);
            if (id_b.empty()) id_b = own_id(tb);
            return !id_a.empty() && !id_b.empty() && lists(ta, "peers", id_b) && lists(ta, "routing_table", id_b) &&
                   lists(tb, "peers", id_a) && lists(tb, "routing_table", id_a);
        };
        // Polled until it holds; 60 s is the limit of a hung discovery, not a speed goal.
        const auto until = Clock::now() + 60s;
        bool found = both_list_each_other();
        while (!found && Clock::now() < until && a.running() && b.running()) {
            std::this_thread::sleep_for(250ms);
            found = both_list_each_other();
        }
        EXPECT_TRUE(found) << "a (" << id_a << "): " << ta.dump() << "\nlast answer: " << a.last_answer()
                           << "\nb (" << id_b << "): " << tb.dump() << "\nlast answer: " << b.last_answer()
                           << "\nlog a:\n"
                           << a.log() << "\nlog b:\n"
                           << b.log();
        EXPECT_NE(id_a, id_b);
        // Each node lists only the other: no stray entries and never itself.
        if (found) {
            for (const char* key : {"peers", "routing_table"}) {
                EXPECT_EQ(ta[key], nlohmann::json::array({id_b})) << key;
                EXPECT_EQ(tb[key], nlohmann::json::array({id_a})) << key;
            }
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace zevo::swarm
