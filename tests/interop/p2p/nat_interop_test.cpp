// Relay, hole punching and NAT detection against js-libp2p (nat_peer.mjs).
#include "base/log.hpp"
#include "support/strict.hpp"
#include "../../p2p/host_util.hpp"
#include "js_peer.hpp"
#include "p2p/autonat.hpp"

#include <gtest/gtest.h>

using namespace zevo::p2p;
using namespace std::chrono_literals;
using test_support::JsPeer;
using test_support::Recorder;
using zevo::Result;

namespace {

struct LogCapture {
    LogCapture() {
        zevo::log::set_sink([this](zevo::log::Level, std::string_view line) {
            std::lock_guard lock(m);
            lines.emplace_back(line);
        });
    }
    ~LogCapture() { zevo::log::set_sink(nullptr); }
    bool contains(const std::string& text) {
        std::lock_guard lock(m);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::mutex m;
    std::vector<std::string> lines;
};

class NatInterop : public ::testing::Test {
protected:
    // Starts a js peer with the given services; its id and first address.
    std::unique_ptr<JsPeer> start_js(nlohmann::json options, PeerId& id, Multiaddr& addr) {
        auto js = std::make_unique<JsPeer>("nat_peer.mjs");
        options["cmd"] = "start";
        auto ready = js->request(options);
        EXPECT_TRUE(ready.value("ok", false)) << ready.dump();
        if (!ready.value("ok", false)) return js;
        id = PeerId::parse(ready["peer"].get<std::string>()).value();
        addr = Multiaddr::parse(ready["addrs"][0].get<std::string>()).value();
        return js;
    }
    void SetUp() override {
        if (!JsPeer::available()) ZEVO_SKIP_MISSING() << "js-libp2p not installed (scripts/install-deps.sh)";
    }
};

AutonatConfig manual_probes() {
    AutonatConfig c;
    c.boot_delay = 3600s;
    c.timeout = 10s;
    return c;
}

}  // namespace

TEST_F(NatInterop, OurAutonatServerAnswersJsClient) {
    Host host;
    test_support::loopback_listen(host);
    auto config = manual_probes();
    config.allow_loopback = true;
    Autonat server(host, config, nullptr);
    PeerId js_id;
    Multiaddr js_addr;
    auto js = start_js({}, js_id, js_addr);
    ASSERT_TRUE(host.run<Result<PeerId>>([&] { return host.dial(js_addr); }));
    auto port = std::to_string(js_addr.tcp_target()->port);
    // js-libp2p counts loopback as private and only asks about other
    // addresses: a name for it, which the server never resolves but reads as
    // the IP the request came from.
    auto answer = js->request({{"cmd", "autonat_ask"}, {"peer", host.peer_id().to_string()},
                               {"addrs", {"/dns4/ip6-localhost/tcp/" + port}}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    EXPECT_EQ(answer["status"], "OK") << answer.dump();
    EXPECT_EQ(answer["addr"], "/ip4/127.0.0.1/tcp/" + port);
    // An address at another IP is never dialled.
    answer = js->request({{"cmd", "autonat_ask"}, {"peer", host.peer_id().to_string()},
                          {"addrs", {"/ip4/8.8.8.8/tcp/" + port}}});
    EXPECT_EQ(answer["status"], "E_DIAL_REFUSED") << answer.dump();
}

TEST_F(NatInterop, JsServerRefusalLeavesUsUnknown) {
    LogCapture logs;
    Host host;
    test_support::loopback_listen(host);
    Recorder<AutonatEvent> events;
    Autonat client(host, manual_probes(), [&](const AutonatEvent& e) { events.record(e); });
    PeerId js_id;
    Multiaddr js_addr;
    auto js = start_js({{"autonat", true}}, js_id, js_addr);
    ASSERT_TRUE(host.run<Result<PeerId>>([&] { return host.dial(js_addr); }));
    ASSERT_TRUE(js->wait_event("identified", host.peer_id().to_string()));
    std::this_thread::sleep_for(500ms);  // our side of identify
    client.probe_now();
    for (int i = 0; i < 100 && !logs.contains("did not dial back"); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(logs.contains("did not dial back (101"));
    EXPECT_EQ(client.status(), NatStatus::Unknown);
    EXPECT_TRUE(events.all().empty());
}
