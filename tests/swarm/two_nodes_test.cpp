// Two daemons, each with its own HOME and HTTP port, in one private network
// namespace: they find each other by mDNS, connect and hear each other's
// heartbeats.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>

#include "base/process.hpp"
#include "p2p/mdns_util.hpp"
#include "support/strict.hpp"
#include "support/temp_home.hpp"

namespace zevo::swarm {
namespace {

namespace fs = std::filesystem;

std::string node_id_in(const std::string& log) {
    std::smatch m;
    static const std::regex init("ZEVO Node Init: ([1-9A-HJ-NP-Za-km-z]+)");
    return std::regex_search(log, m, init) ? m[1].str() : std::string();
}

// The fixed HTTP ports are free because the namespace is private to this test; entering it takes
// root, so the test is skipped without it.
TEST(SwarmTwoDaemons, FindEachOtherByMdns) {
    if (::geteuid() != 0) ZEVO_SKIP_MISSING() << "a private network namespace needs root";
    auto ns = p2p::test_support::PrivateNetwork::enter();
    if (!ns) ZEVO_SKIP_MISSING() << ns.error();
    const fs::path binary = fs::path(ZEVO_BINARY_DIR) / "zevo-commander";
    ASSERT_TRUE(fs::exists(binary)) << binary;
    const fs::path dir = testing::make_temp_dir("zevo-two-nodes-");
    for (const char* h : {"h1", "h2"}) fs::create_directories(dir / h);

    // Both run until each has logged a heartbeat of the other (60 s at most).
    base::ProcessSpec spec{{"/bin/sh", "-c",
                            "cd \"$1\"; "
                            "HOME=\"$1/h1\" ZEVO_HTTP_PORT=18101 \"$2\" > n1.log 2>&1 & p1=$!; "
                            "HOME=\"$1/h2\" ZEVO_HTTP_PORT=18102 \"$2\" > n2.log 2>&1 & p2=$!; "
                            "i=0; while [ $i -lt 600 ]; do "
                            "  [ $(grep -c 'Swarm Heartbeat' n1.log) -gt 0 ] && "
                            "  [ $(grep -c 'Swarm Heartbeat' n2.log) -gt 0 ] && break; "
                            "  sleep 0.1; i=$((i+1)); done; "
                            "kill $p1 $p2; wait",
                            "sh", dir.string(), binary.string()}};
    spec.env_set = {{"ZEVO_LOG", "info"}, {"ZEVO_SWARM_MDNS_INTERFACE", "127.0.0.1"}};
    // Inherited values of these would change where the daemons listen or which group they join, so
    // they are removed for the shell and both its children.
    spec.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "ZEVO_SWARM_LISTEN", "ZEVO_SWARM_MDNS_GROUP", "ZEVO_SWARM_MDNS_PORT"};
    // Twice the polling loop's 600 rounds of 0.1 s, so the script normally reaches its own kill
    // and wait before this limit.
    spec.timeout = std::chrono::seconds(120);
    // The script's final wait means both daemons have exited and their logs are complete when read
    // below. It also ends normally when no heartbeat came, leaving the verdict to the log checks.
    auto ran = base::run_process(spec);
    ASSERT_TRUE(ran.ok()) << ran.error();

    auto read = [&](const char* name) {
        std::ifstream in(dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string log1 = read("n1.log"), log2 = read("n2.log");
    const std::string id1 = node_id_in(log1), id2 = node_id_in(log2);
    // An empty id would reduce the searches below to their fixed text, and a line about any node
    // would satisfy them.
    ASSERT_FALSE(id1.empty()) << log1;
    ASSERT_FALSE(id2.empty()) << log2;
    EXPECT_NE(id1, id2);
    // The script only counted heartbeat lines; these four checks tie each line to the other node's
    // id, in both directions.
    EXPECT_NE(log1.find("🤝 Bağlantı kuruldu: " + id2), std::string::npos) << log1;
    EXPECT_NE(log2.find("🤝 Bağlantı kuruldu: " + id1), std::string::npos) << log2;
    EXPECT_NE(log1.find("💓 [Swarm Heartbeat] Düğüm: " + id2), std::string::npos) << log1;
    EXPECT_NE(log2.find("💓 [Swarm Heartbeat] Düğüm: " + id1), std::string::npos) << log2;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace zevo::swarm
