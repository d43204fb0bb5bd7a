// Loopback benchmark of the p2p stack beside js-libp2p in the same run:
// handshakes per second (TCP + multistream + Noise + Yamux, sequential) and
// single-stream throughput. Prints a table; the goal is one stream at
// 500 MiB/s or more. Usage: p2p_bench [--check]
#include "js_peer_dir.hpp"
#include "../tests/interop/p2p/js_peer.hpp"
#include "bench_goals.hpp"
#include "p2p/host.hpp"

#include <cstdio>
#include <cstdlib>

using namespace zevo::p2p;
using zevo::Result;

namespace {

// Host b registers this name and sink() offers it; the two must match for the stream to open.
constexpr const char* SINK = "/zevo-test/sink/1";

// Reads a stream to its end, then answers with the number of bytes as decimal text and closes its
// own side. The handler keeps a reference to h, so the host must outlive it.
void install_sink(Host& h) {
    h.handle(SINK, [&h](std::shared_ptr<yamux::Stream> s, const PeerId&) {
        // The stream is passed as a parameter, not captured: parameters are copied into the
        // coroutine's frame, whereas captures would die with the lambda object while the coroutine
        // still runs.
        asio::co_spawn(h.executor(), [](std::shared_ptr<yamux::Stream> s) -> Task<void> {
            std::vector<std::uint8_t> buf(256 * 1024);
            std::uint64_t n = 0;
            for (;;) {
                auto r = co_await s->read_some(buf);
                // An error and a count of 0, the end of the stream, both finish the counting.
                if (!r || *r == 0) break;
                n += *r;
            }
            std::string text = std::to_string(n);
            (void)co_await s->write(as_bytes(text));
            (void)co_await s->close_write();
        }(s), asio::detached);
    });
}

// Dials one after another and returns the total milliseconds, or the first error. Disconnecting
// after each dial makes the next one set up a new connection; that cost is part of the time.
Task<Result<double>> handshakes(Host& h, Multiaddr addr, PeerId peer, int count) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        auto d = co_await h.dial(addr);
        if (!d) co_return Result<double>::fail(d.error());
        h.disconnect(peer);
    }
    co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Sends total bytes over one stream and returns the milliseconds, including opening the stream and
// waiting for the answer.
Task<Result<double>> sink(Host& h, PeerId peer, std::size_t total) {
    std::vector<std::string> offer(1, SINK);
    auto start = std::chrono::steady_clock::now();
    auto s = co_await h.new_stream(peer, offer);
    if (!s) co_return Result<double>::fail(s.error());
    Bytes chunk(256 * 1024, 0x5a);
    // Sends whole chunks only, so total must be a multiple of 256 KiB or the count check below
    // fails. 512 MiB takes 2048 writes.
    for (std::size_t sent = 0; sent < total; sent += chunk.size())
        if (auto st = co_await (*s)->write(chunk); !st) co_return Result<double>::fail(st.error());
    (void)co_await (*s)->close_write();
    // Waiting for the count makes the time cover delivery, not just handing data to local buffers.
    // The answer for 512 MiB, 536870912, is well under the limit of 64 bytes.
    auto back = co_await read_to_end(**s, 64);
    if (!back) co_return Result<double>::fail(back.error());
    if (std::stoull(to_string(*back)) != total) co_return Result<double>::fail("count differs");
    co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    zevo::bench::Goals goals(argc, argv);
    // The js peers end themselves after two minutes unless told otherwise, a
    // test's span; a run on a busy machine takes longer than that.
    ::setenv("ZEVO_PEER_LIFETIME_MS", "900000", 0);
    const int HANDSHAKES = 200;
    const std::size_t BYTES = 512ull * 1024 * 1024;

    Host a, b;
    // Registered before b listens, so no connection can arrive without the handler.
    install_sink(b);
    // Port 0 lets the system choose a free port; the address returned by listen() carries the real
    // one.
    auto addr = b.listen(Multiaddr::tcp("127.0.0.1", 0)).value().with_peer_id(b.peer_id());
    auto hs = a.run<Result<double>>([&]() { return handshakes(a, addr, b.peer_id(), HANDSHAKES); });
    auto tp = a.run<Result<double>>([&]() { return sink(a, b.peer_id(), BYTES); });

    // Negative means not measured; the helpers below turn that into 0, and the ratio then prints
    // as 0.
    double js_hs_ms = -1, js_tp_ms = -1;
    std::string js_note;
    if (zevo::p2p::test_support::JsPeer::available()) {
        zevo::p2p::test_support::JsPeer j1, j2;
        // Both peers must be up first: j1 does the dialling, and the address and peer id of j2
        // come from its ready event.
        auto r1 = j1.wait_event("ready"), r2 = j2.wait_event("ready");
        if (r1 && r2) {
            std::string target = (*r2)["addrs"][0];
            auto h = j1.request({{"cmd", "handshakes"}, {"addr", target}, {"count", HANDSHAKES}}, std::chrono::seconds(300));
            if (h.value("ok", false)) js_hs_ms = h["ms"].get<double>();
            else js_note += " handshakes: " + h.dump();
            auto t = j1.request({{"cmd", "sink"}, {"peer", (*r2)["peer"]}, {"size", BYTES}}, std::chrono::seconds(300));
            if (t.value("ok", false)) js_tp_ms = t["ms"].get<double>();
            else js_note += " sink: " + t.dump();
        }
    } else {
        js_note = " (js-libp2p not installed: run scripts/install-deps.sh)";
    }

    // 200 handshakes in 500 ms give 400 per second.
    auto per_sec = [](double ms, int n) { return ms > 0 ? n / (ms / 1000.0) : 0.0; };
    // 512 MiB in 1000 ms give 512 MiB/s, so the goal of 500 allows 1024 ms.
    auto mib_s = [&](double ms) { return ms > 0 ? (BYTES / 1048576.0) / (ms / 1000.0) : 0.0; };
    std::printf("%-40s %14s %14s %8s\n", "loopback, one process per side", "zevo", "js-libp2p", "ratio");
    double ours_hs = hs ? per_sec(*hs, HANDSHAKES) : 0, js_hs = per_sec(js_hs_ms, HANDSHAKES);
    // A failed run counts as 0 MiB/s and so misses the goal.
    double ours_tp = tp ? mib_s(*tp) : 0, js_tp = mib_s(js_tp_ms);
    std::printf("%-40s %14.1f %14.1f %8.2f\n", "handshakes/s (sequential, new conn)", ours_hs, js_hs,
                js_hs > 0 ? ours_hs / js_hs : 0.0);
    std::printf("%-40s %14.1f %14.1f %8.2f\n", "single-stream throughput MiB/s (512 MiB)", ours_tp, js_tp,
                js_tp > 0 ? ours_tp / js_tp : 0.0);
    if (!hs) std::printf("zevo handshakes failed: %s\n", hs.error().c_str());
    if (!tp) std::printf("zevo throughput failed: %s\n", tp.error().c_str());
    if (!js_note.empty()) std::printf("js:%s\n", js_note.c_str());
    // Only our own throughput decides the exit code; the handshake rate and the js figures are
    // there for comparison.
    goals.goal("single-stream throughput >= 500 MiB/s", ours_tp >= 500);
    return goals.exit_code();
}
