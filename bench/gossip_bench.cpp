// Gossip throughput through a three-node mesh on loopback: one node publishes
// N distinct signed messages, the rate is N over the time until both other
// nodes delivered all of them. Our router beside js-libp2p's gossipsub (three
// node processes running gossip_peer.mjs). Prints a table; the goal is that
// our mesh delivers every message of every row. Usage: gossip_bench [--check]
#include "js_peer_dir.hpp"
#include "../tests/interop/p2p/js_peer.hpp"
#include "base/hex.hpp"
#include "bench_goals.hpp"
#include "timing.hpp"
#include "p2p/gossipsub.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

using namespace zevo::p2p;
using namespace std::chrono_literals;
using zevo::Result;

namespace {

constexpr const char* TOPIC = "zevo-bench";
using Clock = std::chrono::steady_clock;

struct OurNode {
    OurNode() {
        gs = std::move(Gossipsub::create(host).value());
        gs->on_event([this](const GossipEvent& e) {
            if (e.kind == GossipEvent::Kind::Message) ++received;
        });
        addr = host.listen(Multiaddr::tcp("127.0.0.1", 0)).value().with_peer_id(host.peer_id());
    }
    ~OurNode() { gs.reset(); }
    void connect(OurNode& o) {
        Multiaddr to = o.addr;
        (void)host.run<Result<PeerId>>([&]() { return host.dial(to); });
    }
    Host host;
    std::unique_ptr<Gossipsub> gs;
    Multiaddr addr;
    std::atomic<std::size_t> received{0};
};

using zevo::bench::wait_until;

// Messages per second through our mesh, or a negative value on failure.
double ours(std::size_t n, std::size_t size) {
    OurNode a, b, c;
    for (auto* x : {&a, &b, &c}) x->gs->subscribe(TOPIC);
    a.connect(b);
    a.connect(c);
    b.connect(c);
    if (!wait_until([&] { return a.gs->mesh_peers(TOPIC).size() == 2 && b.gs->mesh_peers(TOPIC).size() == 2 &&
                                 c.gs->mesh_peers(TOPIC).size() == 2; }, 30s, 10ms))
        return -1;
    auto start = Clock::now();
    Bytes data(size, 0x5a);
    // At most WINDOW messages in flight: the queues to the peers are bounded
    // and a message that finds them full is dropped, as it would be on a network.
    const std::size_t WINDOW = std::max<std::size_t>(128, (2u << 20) / size);
    for (std::size_t i = 0; i < n; ++i) {
        if (!wait_until([&] { return std::min(b.received.load(), c.received.load()) + WINDOW >= i; }, 30s)) return -1;
        for (int k = 0; k < 4; ++k) data[k] = static_cast<std::uint8_t>(i >> (8 * k));
        for (;;) {
            auto r = a.gs->publish(TOPIC, data);
            if (r) break;
            if (r.error().find("full") == std::string::npos) return -1;
            std::this_thread::sleep_for(100us);  // back-pressure: the peers' queues drain
        }
    }
    if (!wait_until([&] { return b.received >= n && c.received >= n; }, 120s)) return -1;
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(n) / secs;
}

double js(std::size_t n, std::size_t size, std::string& note) {
    using test_support::JsPeer;
    JsPeer j1("gossip_peer.mjs"), j2("gossip_peer.mjs"), j3("gossip_peer.mjs");
    std::vector<JsPeer*> all = {&j1, &j2, &j3};
    std::vector<std::string> addrs;
    for (auto* j : all) {
        auto r = j->wait_event("ready", "", 30s);
        if (!r) {
            note = "a js peer did not start";
            return -1;
        }
        addrs.push_back((*r)["addrs"][0]);
        j->request({{"cmd", "quiet"}, {"on", true}});
        j->request({{"cmd", "subscribe"}, {"topic", TOPIC}});
    }
    j1.request({{"cmd", "dial"}, {"addr", addrs[1]}});
    j1.request({{"cmd", "dial"}, {"addr", addrs[2]}});
    j2.request({{"cmd", "dial"}, {"addr", addrs[2]}});
    auto mesh2 = [&](JsPeer& j) { return j.request({{"cmd", "mesh"}, {"topic", TOPIC}}).value("peers", nlohmann::json::array()).size() == 2; };
    if (!wait_until([&] { return mesh2(j1) && mesh2(j2) && mesh2(j3); }, 30s, 100ms)) {
        note = "the js mesh did not form";
        return -1;
    }
    auto count = [&](JsPeer& j) { return j.request({{"cmd", "count"}, {"topic", TOPIC}}).value("count", std::size_t{0}); };
    auto all_alive = [&] { return j1.alive() && j2.alive() && j3.alive(); };
    auto start = Clock::now();
    auto r = j1.request({{"cmd", "publish_many"}, {"topic", TOPIC}, {"count", n}, {"size", size}}, 300s);
    if (!r.value("ok", false)) {
        note = r.dump();
        return -1;
    }
    if (!wait_until([&] { return !all_alive() || (count(j2) >= n && count(j3) >= n); }, 120s, 20ms) ||
        !all_alive()) {
        note = all_alive() ? "not every message arrived" : "a js peer exited before every message arrived";
        return -1;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto* j : all) j->request({{"cmd", "stop"}});
    return static_cast<double>(n) / secs;
}

}  // namespace

int main(int argc, char** argv) {
    zevo::bench::Goals goals(argc, argv);
    // The js peers end themselves after two minutes unless told otherwise, a
    // test's span; a run on a busy machine takes longer than that.
    ::setenv("ZEVO_PEER_LIFETIME_MS", "900000", 0);
    struct Row {
        std::size_t n, size;
    };
    const Row rows[] = {{20000, 256}, {5000, 16384}};
    bool have_js = test_support::JsPeer::available();
    std::printf("%-44s %14s %14s %8s\n", "3-node mesh on loopback, messages/s", "zevo", "js-libp2p", "ratio");
    std::string note;
    for (const auto& row : rows) {
        double o = ours(row.n, row.size);
        double j = have_js ? js(row.n, row.size, note) : -1;
        char label[64];
        std::snprintf(label, sizeof label, "%zu messages of %zu bytes", row.n, row.size);
        std::printf("%-44s %14.0f %14.0f %8.2f\n", label, o, j, (o > 0 && j > 0) ? o / j : 0.0);
        goals.goal(std::string("our mesh delivered all ") + label, o > 0);
    }
    if (!have_js) std::printf("js: js-libp2p not installed (run scripts/install-deps.sh); its column is skipped\n");
    if (!note.empty()) std::printf("js: %s\n", note.c_str());
    return goals.exit_code();
}
