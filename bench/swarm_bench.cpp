// Agent prompts through a ten-node swarm on loopback: one node publishes, the
// other nine must handle each prompt. Two measures, for our engines and, in
// the same run, for ten js-libp2p gossipsub nodes of the same shape (every
// node connected to every other, gossip_peer.mjs):
//  - latency: prompts published one at a time, each after the last was
//    handled by all nine; p50 and p99 of publish → ninth handling;
//  - rate: a stream of prompts, messages/s until all nine handled all.
// Usage: swarm_bench [--check] [prompts]
#include "js_peer_dir.hpp"
#include "../tests/interop/p2p/js_peer.hpp"
#include "base/hex.hpp"
#include "bench_engine.hpp"
#include "bench_goals.hpp"
#include "timing.hpp"
#include "swarm/engine.hpp"
#include "swarm/wire.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

using namespace zevo;
using namespace zevo::swarm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNodes = 10;
// One less than kNodes because node 0 only publishes. Handled counts to exactly this number, so
// the publisher must not record its own prompts.
constexpr int kReceivers = kNodes - 1;
const std::string kCiphertext = std::string(128, 'a');  // 64 bytes of prompt as hex

// A run that stops early keeps -1 in the fields it did not reach and says why in note. A failed
// stream can therefore still come with valid p50 and p99.
struct Numbers {
    double rate = -1;  // messages/s, negative when the run failed
    double p50_ms = -1, p99_ms = -1;
    std::string note;
};

// Picks the nearest rank without interpolating between samples. With 200 samples, p = 0.99 gives
// 0.99 * 199 + 0.5 = 197.51, so index 197. The vector is taken by value, so sorting leaves the
// caller's order alone.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

using zevo::bench::BenchEngine;
using zevo::bench::wait_until;

// ---- our engines ----

// How many receivers handled each prompt (by conversation id), and when the last did.
class Handled {
public:
    // Called from the engines' line handlers while the benchmark thread waits, hence the mutex.
    // The time comes from the caller, so waiting for the lock does not add to a measured latency.
    void record(std::uint64_t conv, Clock::time_point at) {
        std::lock_guard lock(mutex_);
        auto& h = seen_[conv];
        ++h.count;
        h.last = at;
        // Equality rather than >= counts a prompt once, even if a further record for the same
        // conversation comes in later.
        if (h.count == kReceivers) ++complete_;
        cv_.notify_all();
    }
    // The time the ninth receiver handled it, or nothing within the limit.
    std::optional<Clock::time_point> wait_all(std::uint64_t conv, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // The predicate runs before the first sleep, so a prompt handled before this call returns
        // at once. Looking up an unknown conversation creates an entry with count 0, which
        // record() then fills.
        if (!cv_.wait_for(lock, limit, [&] { return seen_[conv].count >= kReceivers; })) return std::nullopt;
        return seen_[conv].last;
    }
    // The count covers the whole life of the object, warm-up and latency prompts included, so a
    // caller must add its own baseline to n.
    bool wait_complete(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return complete_ >= n; });
    }
    std::size_t complete() {
        std::lock_guard lock(mutex_);
        return complete_;
    }

private:
    struct Entry {
        int count = 0;
        Clock::time_point last;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint64_t, Entry> seen_;
    std::size_t complete_ = 0;
};

// The engines' lines "💌 [AgentPrompt] {from} → {to} (conv: {id}, {n} byte)"
// for a handled prompt, recorded in `handled` (none for the publisher).
BenchEngine::LineHandler record_prompts(Handled* handled) {
    if (!handled) return {};
    return [handled](const std::string& line) {
        static const std::string kMark = "(conv: ";
        // Taken before the text is searched, so parsing is not part of the latency.
        const auto now = Clock::now();
        if (line.find("[AgentPrompt]") == std::string::npos) return;
        auto at = line.find(kMark);
        if (at == std::string::npos) return;
        // strtoull stops at the first character that is not a digit: "(conv: 17, 64 byte)" gives
        // 17. This works only while conversation ids are published as decimal numbers.
        handled->record(std::strtoull(line.c_str() + at + kMark.size(), nullptr, 10), now);
    };
}

// The id goes out as decimal text, which record_prompts reads back from the receivers' lines. The
// call waits for the engine's answer, so a refused publish shows here.
Result<void> publish_prompt(BenchEngine& from, std::uint64_t conv) {
    return publish_agent_prompt(from.tx, "bench-agent", "bench-sender", std::to_string(conv), kCiphertext).result();
}

Numbers ours(std::size_t latency_rounds, std::size_t stream) {
    Numbers out;
    const std::string group = zevo::bench::random_mdns_group();
    // Must be declared before the nodes: their handlers hold a raw pointer to it, and locals are
    // destroyed in reverse order, so the engines go first.
    Handled handled;
    std::vector<std::unique_ptr<BenchEngine>> nodes;
    for (int i = 0; i < kNodes; ++i) nodes.push_back(std::make_unique<BenchEngine>(group, record_prompts(i == 0 ? nullptr : &handled)));
    for (auto& n : nodes)
        if (!n->started()) {
            out.note = "an engine did not start";
            return out;
        }
    // Each pair is dialled once, from the lower index, which makes 45 dials for ten nodes. Dial
    // results are dropped because the peer counts checked next decide whether the swarm is
    // connected.
    for (int i = 0; i < kNodes; ++i)
        for (int j = i + 1; j < kNodes; ++j) (void)dial_or_bootstrap(nodes[i]->tx, nodes[j]->address()).result();
    auto connected = [&] {
        for (auto& n : nodes) {
            auto peers = list_peers(n->tx).result();
            if (!peers || peers->size() < kReceivers) return false;
        }
        return true;
    };
    if (!wait_until(connected, 60s, 100ms)) {
        out.note = "the engines did not connect";
        return out;
    }
    // Warm-up until a prompt reaches all nine (the gossip mesh forms on its heartbeats).
    std::uint64_t conv = 1'000'000;
    bool warm = false;
    for (int tries = 0; tries < 60 && !warm; ++tries) {
        // Warm-up ids start at 1,000,001, apart from the latency ids (from 0) and the stream ids
        // (from 2,000,000), so late warm-up lines cannot be counted towards a measured prompt.
        if (!publish_prompt(*nodes[0], ++conv)) break;
        warm = handled.wait_all(conv, 1s).has_value();
    }
    if (!warm) {
        out.note = "no prompt reached all nine engines";
        return out;
    }

    std::vector<double> latencies;
    for (std::size_t i = 0; i < latency_rounds; ++i) {
        // Started before the publish, so the latency includes handing the prompt to the engine.
        // The end is the time stored by the handler, not the moment this thread wakes up.
        const auto start = Clock::now();
        if (!publish_prompt(*nodes[0], i)) break;
        auto done = handled.wait_all(i, 10s);
        if (!done) {
            out.note = "prompt " + std::to_string(i) + " was not handled by all nine";
            return out;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(*done - start).count());
    }
    out.p50_ms = percentile(latencies, 0.50);
    out.p99_ms = percentile(latencies, 0.99);

    // The stream: at most kWindow prompts not yet handled everywhere, since
    // the queues toward the peers are bounded as on a network.
    constexpr std::size_t kWindow = 128;
    // Prompts completed so far, to be subtracted from the running total during the stream.
    const std::size_t base = handled.complete();
    const std::uint64_t first = 2'000'000;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < stream; ++i) {
        // At i = 200 this waits until 72 stream prompts are complete, leaving 128 on their way.
        // The check on i comes first because i - kWindow is unsigned and would wrap below the
        // window.
        if (i >= kWindow && !handled.wait_complete(base + i - kWindow, 30s)) {
            out.note = "the stream stalled";
            return out;
        }
        if (!publish_prompt(*nodes[0], first + i)) {
            out.note = "a publish failed";
            return out;
        }
    }
    if (!handled.wait_complete(base + stream, 120s)) {
        out.note = "not every prompt of the stream was handled by all nine (" +
                   std::to_string(handled.complete() - base) + " of " + std::to_string(stream) + ")";
        return out;
    }
    // The clock is read after the last prompt is complete, so the rate includes draining the
    // window and not just publishing.
    out.rate = static_cast<double>(stream) / std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

// ---- js-libp2p ----

using p2p::test_support::JsPeer;

// The js peers stamp arrivals in their own processes, and a steady clock has no epoch shared with
// them. Latencies there are therefore differences of system time in milliseconds.
double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Numbers js(std::size_t latency_rounds, std::size_t stream) {
    Numbers out;
    const std::string topic(TOPIC_AGENT_PROMPTS);
    std::vector<std::unique_ptr<JsPeer>> peers;
    std::vector<std::string> addrs;
    for (int i = 0; i < kNodes; ++i) peers.push_back(std::make_unique<JsPeer>("gossip_peer.mjs"));
    for (auto& p : peers) {
        auto ready = p->wait_event("ready", "", 60s);
        if (!ready) {
            out.note = "a js peer did not start";
            return out;
        }
        // Pushed in the order of peers, so addrs[j] belongs to peers[j] when dialling below.
        addrs.push_back((*ready)["addrs"][0]);
        p->request({{"cmd", "subscribe"}, {"topic", topic}});
    }
    for (int i = 0; i < kNodes; ++i)
        for (int j = i + 1; j < kNodes; ++j) peers[i]->request({{"cmd", "dial"}, {"addr", addrs[j]}});
    std::string sizes;  // subscribers/mesh peers of each node, at the last look
    auto formed = [&] {
        // The loop does not stop at the first node that falls short, so sizes describes every node
        // if the wait times out. A node passes with 7 of its 9 subscribers, since 7 + 2 is not
        // below 9, and at least one mesh peer.
        bool all = true;
        sizes.clear();
        for (auto& p : peers) {
            auto subs = p->request({{"cmd", "subscribers"}, {"topic", topic}}).value("peers", nlohmann::json::array());
            auto mesh = p->request({{"cmd", "mesh"}, {"topic", topic}}).value("peers", nlohmann::json::array());
            sizes += " " + std::to_string(subs.size()) + "/" + std::to_string(mesh.size());
            // A lost connection or two is carried by the others; the warm-up checks delivery.
            if (subs.size() + 2 < kReceivers || mesh.empty()) all = false;
        }
        return all;
    };
    if (!wait_until(formed, 60s, 100ms)) {
        out.note = "the js mesh did not form (subscribers/mesh:" + sizes + ")";
        return out;
    }
    // The arrival time of the message with this payload at every receiver, or nothing.
    auto arrivals = [&](const std::string& hex, std::chrono::milliseconds limit) -> std::optional<double> {
        // Receivers are asked in turn, and the largest time stamp wins, so the order of asking
        // does not affect the result. The limit applies to each receiver, not to the whole call.
        double last = 0;
        for (int r = 1; r < kNodes; ++r) {
            auto m = peers[r]->wait_for(
                [&](const nlohmann::json& j) { return j.value("event", "") == "message" && j.value("data", "") == hex; },
                limit);
            if (!m) return std::nullopt;
            last = std::max(last, (*m).value("t", 0.0));
        }
        return last;
    };
    // The conversation id makes each payload different, so comparing the hex text is enough to
    // recognise one message among the events.
    auto prompt_hex = [](std::uint64_t conv) {
        return base::hex_encode(write_json(AgentPromptWire{"bench-agent", "bench-sender", std::to_string(conv), kCiphertext}));
    };
    bool warm = false;
    for (std::uint64_t conv = 1'000'000; conv < 1'000'060 && !warm; ++conv) {
        peers[0]->request({{"cmd", "publish"}, {"topic", topic}, {"data", prompt_hex(conv)}});
        warm = arrivals(prompt_hex(conv), 1s).has_value();
    }
    if (!warm) {
        out.note = "no message reached all nine js peers";
        return out;
    }
    std::vector<double> latencies;
    for (std::size_t i = 0; i < latency_rounds; ++i) {
        const std::string hex = prompt_hex(i);
        const double start = wall_ms();
        auto r = peers[0]->request({{"cmd", "publish"}, {"topic", topic}, {"data", hex}});
        // A refused publish counts as not delivered at once, without waiting out the limit.
        auto done = r.value("ok", false) ? arrivals(hex, 10s) : std::nullopt;
        if (!done) {
            out.note = "message " + std::to_string(i) + " did not reach all nine js peers";
            return out;
        }
        latencies.push_back(*done - start);
    }
    out.p50_ms = percentile(latencies, 0.50);
    out.p99_ms = percentile(latencies, 0.99);

    for (auto& p : peers) p->request({{"cmd", "quiet"}, {"on", true}});
    std::vector<std::size_t> before;
    auto count = [&](JsPeer& p) { return p.request({{"cmd", "count"}, {"topic", topic}}).value("count", std::size_t{0}); };
    // Counts before the stream, to be taken off later. Receivers start at index 1, so receiver k
    // has its baseline at before[k - 1].
    for (int r = 1; r < kNodes; ++r) before.push_back(count(*peers[r]));
    const auto start = Clock::now();
    // The sample id has seven digits, like the stream ids in ours(), so messages have the same
    // length in both runs.
    const std::size_t size = write_json(AgentPromptWire{"bench-agent", "bench-sender", "2000000", kCiphertext}).size();
    auto r = peers[0]->request({{"cmd", "publish_many"}, {"topic", topic}, {"count", stream}, {"size", size}}, 300s);
    if (!r.value("ok", false)) {
        out.note = r.dump();
        return out;
    }
    auto all = [&] {
        // The alive check comes first so that a peer that has ended is not sent a request.
        for (int k = 1; k < kNodes; ++k)
            if (!peers[k]->alive() || count(*peers[k]) < before[k - 1] + stream) return false;
        return true;
    };
    // Completion is seen by polling, so the measured time can run over by up to a 20 ms pause plus
    // the count requests.
    if (!wait_until(all, 120s, 20ms)) {
        out.note = "not every message of the stream reached all nine js peers";
        return out;
    }
    out.rate = static_cast<double>(stream) / std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& p : peers) p->request({{"cmd", "stop"}});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    zevo::bench::Goals goals(argc, argv);
    ::setenv("ZEVO_PEER_LIFETIME_MS", "900000", 0);
    const std::size_t stream = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
    const std::size_t rounds = 200;
    const bool have_js = JsPeer::available();

    // The runs follow each other, and the engines are destroyed when ours() returns, so the two
    // swarms do not compete for the machine.
    Numbers o = ours(rounds, stream);
    Numbers j = have_js ? js(rounds, stream) : Numbers{};
    std::printf("%-46s %12s %12s\n", "10 nodes on loopback, agent prompts", "zevo", "js-libp2p");
    std::printf("%-46s %12.0f %12.0f\n", ("messages/s, stream of " + std::to_string(stream)).c_str(), o.rate, j.rate);
    std::printf("%-46s %12.2f %12.2f\n", ("p50 ms, one at a time (" + std::to_string(rounds) + ")").c_str(), o.p50_ms,
                j.p50_ms);
    std::printf("%-46s %12.2f %12.2f\n", "p99 ms, one at a time", o.p99_ms, j.p99_ms);
    if (!o.note.empty()) std::printf("zevo: %s\n", o.note.c_str());
    if (!have_js) std::printf("js: js-libp2p not installed (run scripts/install-deps.sh); its column is skipped\n");
    if (!j.note.empty()) std::printf("js: %s\n", j.note.c_str());

    goals.goal("all nine engines handled every prompt", o.rate > 0 && o.p99_ms >= 0);
    // Without a complete js run there is nothing to compare with, so these two goals are left out
    // rather than failed.
    if (have_js && j.rate > 0) {
        goals.goal("our rate at least the js rate", o.rate >= j.rate);
        // The lower bound matters: a failed run leaves -1, which would otherwise pass as the
        // smaller latency.
        goals.goal("our p99 no worse than the js p99", o.p99_ms >= 0 && o.p99_ms <= j.p99_ms);
    }
    return goals.exit_code();
}
