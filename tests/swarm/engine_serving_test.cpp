// What a swarm engine does with the resources a peer's request or a bad
// machine setting could take: the resolver configuration it cannot read, and
// resident memory while serving the largest shards again and again.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <unistd.h>

#include "p2p/request_response.hpp"
#include "support/log_capture.hpp"
#include "swarm/engine_util.hpp"

namespace zevo::swarm {
namespace {

using namespace test_support;

bool lists_peer(TestEngine& at, const std::string& peer) {
    auto peers = list_peers(at.tx).result();
    return peers && std::find(peers->begin(), peers->end(), peer) != peers->end();
}

// What an engine told its user, for a failure's message.
std::string told(TestEngine& e) {
    std::string out = "\naddress " + e.address() + "\n";
    for (const auto& line : e.lines()) out += "  " + line + "\n";
    return out;
}

// The engine's address with the name "localhost" in place of 127.0.0.1.
std::string dns_address(TestEngine& e) {
    std::string a = e.address();
    const std::string ip = "/ip4/127.0.0.1/";
    EXPECT_TRUE(a.starts_with(ip)) << a;
    return "/dns4/localhost/" + a.substr(ip.size());
}

// A resolver configuration that cannot be read leaves the node running: only
// /dns addresses are refused, each with a line naming the file. A readable one
// lets the same address through.
TEST(SwarmServing, AnUnreadableResolverConfigurationRefusesOnlyDnsDials) {
    testing::TempHome home;
    const fs::path dir = testing::make_temp_dir("zevo-resolver-");
    fs::create_directory(dir / "folder.conf");
    testing::write_text(dir / "readable.conf", "nameserver 127.0.0.1\n");
    fs::create_symlink(dir / "gone.conf", dir / "dangling.conf");
    struct Case {
        std::string file;
        bool readable;
    };
    for (const auto& c : std::vector<Case>{{"folder.conf", false},
                                           {"missing.conf", false},
                                           {"dangling.conf", false},
                                           {"readable.conf", true}}) {
        SCOPED_TRACE(c.file);
        testing::LogCapture diag;
        auto ctx = test_context(random_group());
        ctx.resolver_config = dir / c.file;
        TestEngine a(std::move(ctx));
        TestEngine b(test_context(random_group()));
        ASSERT_TRUE(a.started()) << a.fatal;
        ASSERT_TRUE(b.started()) << b.fatal;
        EXPECT_EQ(diag.contains("[Swarm Engine] resolver configuration cannot be read (" + (dir / c.file).string()),
                  !c.readable);

        ASSERT_TRUE(dial_or_bootstrap(a.tx, dns_address(b)).result());
        if (c.readable) {
            EXPECT_TRUE(eventually([&] { return lists_peer(a, b.peer_id()); })) << told(a) << told(b);
            continue;
        }
        EXPECT_TRUE(a.wait_line(": DNS adları çözülemiyor (" + (dir / c.file).string() + " okunamadı)"));
        EXPECT_FALSE(lists_peer(a, b.peer_id()));
        // Numeric addresses still work.
        ASSERT_TRUE(dial_or_bootstrap(a.tx, b.address()).result());
        EXPECT_TRUE(eventually([&] { return lists_peer(a, b.peer_id()); })) << told(a) << told(b);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The peak resident size since the last reset_peak(); 0 when unknown.
std::size_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

constexpr std::size_t MiB = 1024 * 1024;

// Both engines live in this process, so its resident set holds the serving
// and the fetching side. Serving the largest shard a response can carry
// twenty times, and refusing a file over the limit twenty times, leaves it
// where it was after the first few.
TEST(SwarmServing, ResidentMemoryStaysFlatWhileServingLargeShards) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed blocks in quarantine";
#endif
    testing::TempHome home;
    TestEngine a(test_context(random_group()));
    TestEngine b(test_context(random_group()));
    ASSERT_TRUE(a.started() && b.started());

    // 10,000,000 bytes below 24 encode one byte each: the response fits the 10 MiB limit.
    std::string shard(10'000'000, '\0');
    for (std::size_t i = 0; i < shard.size(); ++i) shard[i] = static_cast<char>((i * 7 + i / 4096) % 24);
    b.put_file("deepseek-v4-shard-0001.safetensors", shard);
    {
        std::ofstream big(b.weights / "deepseek-v4-shard-0002.safetensors", std::ios::binary);
        big.seekp(11 * MiB);
        big.put('\x42');
    }
    ASSERT_TRUE(dial_or_bootstrap(a.tx, b.address()).result());
    ASSERT_TRUE(eventually([&] { return lists_peer(a, b.peer_id()); })) << told(a) << told(b);

    auto fetch = [&](std::uint32_t id) { return fetch_shard(a.tx, b.peer_id(), "deepseek-v4", id).result(); };

    // Over the limit: never read, so not even the peak moves by the file's size.
    ASSERT_TRUE(fetch(2).error().starts_with("shard fetch failed: "));
    const std::size_t before_refusals = resident_bytes();
    const bool peak_known = reset_peak() && peak_resident_bytes() > 0;
    for (int i = 0; i < 20; ++i) {
        auto r = fetch(2);
        ASSERT_FALSE(r) << "round " << i;
        EXPECT_TRUE(r.error().starts_with("shard fetch failed: ")) << r.error();
    }
    EXPECT_LT(resident_bytes(), before_refusals + 8 * MiB);
    if (peak_known) EXPECT_LT(peak_resident_bytes(), before_refusals + 8 * MiB);

    // Served: four at once (so on several threads), six rounds. The first
    // round settles the allocator, the rest must add nothing lasting.
    std::size_t settled = 0;
    for (int round = 0; round < 6; ++round) {
        std::vector<std::future<Result<Bytes>>> at_once;
        for (int i = 0; i < 4; ++i) at_once.push_back(std::async(std::launch::async, fetch, 1u));
        for (auto& f : at_once) {
            auto r = f.get();
            ASSERT_TRUE(r) << "round " << round << ": " << r.error();
            ASSERT_EQ(r->size(), shard.size());
            ASSERT_TRUE(std::equal(r->begin(), r->end(), shard.begin(), [](std::uint8_t x, char y) {
                return x == static_cast<std::uint8_t>(y);
            })) << "round " << round;
        }
        if (round == 0) settled = resident_bytes();
    }
    EXPECT_LT(resident_bytes(), settled + 16 * MiB)
        << "settled at " << settled / MiB << " MiB, now " << resident_bytes() / MiB << " MiB";
}

// A node serving as many requests as it takes at once lets more wait their
// turn: sixteen fetches of a large shard at once all get its bytes, none is
// reset and none hears that the shard is not held.
TEST(SwarmServing, SixteenFetchesOfALargeShardAtOnceAreAllServed) {
    testing::TempHome home;
    TestEngine a(test_context(random_group()));
    TestEngine b(test_context(random_group()));
    ASSERT_TRUE(a.started() && b.started());
#if defined(__SANITIZE_ADDRESS__)
    // Several times slower there: a smaller shard keeps the last turn well
    // within the wait limit on a loaded machine; the requests still queue.
    std::string shard(2'000'000, '\0');
#else
    std::string shard(8'000'000, '\0');
#endif
    for (std::size_t i = 0; i < shard.size(); ++i) shard[i] = static_cast<char>((i * 13 + i / 1000) % 24);
    b.put_file("deepseek-v4-shard-0001.safetensors", shard);
    ASSERT_TRUE(dial_or_bootstrap(a.tx, b.address()).result());
    ASSERT_TRUE(eventually([&] { return lists_peer(a, b.peer_id()); })) << told(a) << told(b);

    static_assert(16 > kMaxServingAtOnce && 16 <= kMaxServingAtOnce + kMaxServingWaiting);
    auto fetch = [&] { return fetch_shard(a.tx, b.peer_id(), "deepseek-v4", 1).result(); };
    std::vector<std::future<Result<Bytes>>> at_once;
    for (int i = 0; i < 16; ++i) at_once.push_back(std::async(std::launch::async, fetch));
    for (std::size_t i = 0; i < at_once.size(); ++i) {
        auto r = at_once[i].get();
        ASSERT_TRUE(r) << "fetch " << i << ": " << r.error() << told(b);
        EXPECT_TRUE(std::equal(r->begin(), r->end(), shard.begin(), shard.end(), [](std::uint8_t x, char y) {
            return x == static_cast<std::uint8_t>(y);
        })) << "fetch " << i;
    }
}

// A shard request on a stream of the asker's own, nothing read yet.
p2p::Task<Result<std::shared_ptr<p2p::yamux::Stream>>> open_and_ask(p2p::Host& h, p2p::PeerId peer, Bytes request) {
    using R = Result<std::shared_ptr<p2p::yamux::Stream>>;
    std::vector<std::string> offer(1, "/zevo/shard/1");
    auto s = co_await h.new_stream(peer, offer);
    if (!s) co_return R::fail(s.error());
    std::shared_ptr<p2p::yamux::Stream> stream = *s;
    (void)co_await stream->write(request);
    (void)co_await stream->close_write();
    co_return stream;
}

// A peer that asks for a large shard on as many streams as it may and reads
// none of the answers holds its share of places, two: only those streams
// carry answer bytes, the others wait without any (an answer it stalls is
// given up, its place going to the next in turn: still two at most). Another
// peer is served meanwhile, and after the first resets its streams, two at
// once are.
TEST(SwarmServing, APeerThatNeverReadsHoldsItsShareAndAnotherIsServed) {
    testing::TempHome home;
    TestEngine b(test_context(random_group()));
    TestEngine c(test_context(random_group()));
    ASSERT_TRUE(b.started() && c.started());
    std::string shard(4'000'000, '\0');
    for (std::size_t i = 0; i < shard.size(); ++i) shard[i] = static_cast<char>((i * 11 + i / 999) % 24);
    b.put_file("deepseek-v4-shard-0001.safetensors", shard);

    p2p::Host flooder;
    const auto b_peer = p2p::PeerId::parse(b.peer_id()).value();
    flooder.add_addresses(b_peer, {p2p::Multiaddr::parse(b.address()).value().without_peer_id()});
    // Each stream reads one byte as soon as one comes, then nothing.
    constexpr int kStreams = 16;
    std::vector<std::shared_ptr<p2p::yamux::Stream>> streams;
    auto answered = std::make_shared<std::atomic<int>>(0);
    const Bytes request = p2p::encode_shard_request(p2p::ShardRequest{"deepseek-v4", 1});
    for (int i = 0; i < kStreams; ++i) {
        auto s = flooder.run<Result<std::shared_ptr<p2p::yamux::Stream>>>(
            [&] { return open_and_ask(flooder, b_peer, request); });
        ASSERT_TRUE(s) << s.error();
        streams.push_back(*s);
        asio::co_spawn(flooder.executor(), [](std::shared_ptr<p2p::yamux::Stream> s,
                                              std::shared_ptr<std::atomic<int>> answered) -> p2p::Task<void> {
            std::uint8_t one[1];
            auto n = co_await s->read_some(one);
            if (n && *n == 1) ++*answered;
        }(*s, answered), asio::detached);
    }
    ASSERT_TRUE(eventually([&] { return answered->load() >= 2; }, 5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(answered->load(), 2) << "streams of one peer carrying answer bytes";

    // Another peer (from the same address) is served while the flood holds its places.
    ASSERT_TRUE(dial_or_bootstrap(c.tx, b.address()).result());
    ASSERT_TRUE(eventually([&] { return lists_peer(c, b.peer_id()); })) << told(c) << told(b);
    auto fetch = [&] { return fetch_shard(c.tx, b.peer_id(), "deepseek-v4", 1).result(); };
    auto served = fetch();
    ASSERT_TRUE(served) << served.error() << told(b);
    EXPECT_EQ(served->size(), shard.size());
    std::size_t carrying = 0;
    flooder.invoke([&] {
        for (auto& s : streams) carrying += !s->dead() && s->buffered() > 0;
    });
    EXPECT_LE(carrying, 2u);

    // With the flood's streams reset, two fetches at once are both served.
    flooder.invoke([&] {
        for (auto& s : streams) s->reset();
    });
    auto one = std::async(std::launch::async, fetch), two = std::async(std::launch::async, fetch);
    for (auto* f : {&one, &two}) {
        auto r = f->get();
        ASSERT_TRUE(r) << r.error() << told(b);
        EXPECT_EQ(r->size(), shard.size());
    }
}

// Reads a stream to its end a slice at a time, pausing between slices; the
// bytes read in all.
p2p::Task<Result<std::size_t>> read_slowly(std::shared_ptr<p2p::yamux::Stream> s, std::size_t slice,
                                           std::chrono::milliseconds pause, std::shared_ptr<std::atomic<int>> slices) {
    std::vector<std::uint8_t> buf(slice);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::size_t total = 0;
    for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n) co_return Result<std::size_t>::fail(n.error());
        if (*n == 0) co_return total;
        total += *n;
        ++*slices;
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Every place the loopback address may hold is taken: one by a requester
// that reads its answer slowly but steadily, two by one that reads none of
// its answers, and a fetch of a third peer waits. The answers nobody takes
// stall and are given up (their streams reset) within the stall limit, long
// before the exchange's: the waiting fetch takes a freed place and is
// served, and the slow reader, taking longer than the stall limit in all
// but never pausing that long, keeps its place to the end.
TEST(SwarmServing, AnAnswerNobodyTakesGivesItsPlaceToAWaitingRequest) {
    testing::TempHome home;
    TestEngine b(test_context(random_group()));
    TestEngine c(test_context(random_group()));
    ASSERT_TRUE(b.started() && c.started());
    std::string shard(4'000'000, '\0');
    for (std::size_t i = 0; i < shard.size(); ++i) shard[i] = static_cast<char>((i * 7 + i / 997) % 24);
    b.put_file("deepseek-v4-shard-0001.safetensors", shard);
    const auto b_peer = p2p::PeerId::parse(b.peer_id()).value();
    const auto b_addr = p2p::Multiaddr::parse(b.address()).value().without_peer_id();
    const Bytes request = p2p::encode_shard_request(p2p::ShardRequest{"deepseek-v4", 1});
    const p2p::ByteView data(reinterpret_cast<const std::uint8_t*>(shard.data()), shard.size());
    const std::size_t answer_size = p2p::shard_response_size(data);

    // 128 KiB every 100 ms: about 3.2 s for the answer, the window opened
    // every 400 ms or so.
    p2p::Host slow;
    slow.add_addresses(b_peer, {b_addr});
    auto slow_stream = slow.run<Result<std::shared_ptr<p2p::yamux::Stream>>>(
        [&] { return open_and_ask(slow, b_peer, request); });
    ASSERT_TRUE(slow_stream) << slow_stream.error();
    auto slices = std::make_shared<std::atomic<int>>(0);
    auto slow_read = std::async(std::launch::async, [&] {
        return slow.run<Result<std::size_t>>([&] { return read_slowly(*slow_stream, 128 * 1024, 100ms, slices); });
    });
    ASSERT_TRUE(eventually([&] { return slices->load() > 0; }, 5s));

    p2p::Host idle;
    idle.add_addresses(b_peer, {b_addr});
    std::vector<std::shared_ptr<p2p::yamux::Stream>> unread;
    for (int i = 0; i < 3; ++i) {
        auto s = idle.run<Result<std::shared_ptr<p2p::yamux::Stream>>>(
            [&] { return open_and_ask(idle, b_peer, request); });
        ASSERT_TRUE(s) << s.error();
        unread.push_back(*s);
    }
    auto answered = [&] {
        std::size_t n = 0;
        idle.invoke([&] {
            for (auto& s : unread) n += s->buffered() > 0;
        });
        return n;
    };
    ASSERT_TRUE(eventually([&] { return answered() == 2; }, 5s));

    ASSERT_TRUE(dial_or_bootstrap(c.tx, b.address()).result());
    ASSERT_TRUE(eventually([&] { return lists_peer(c, b.peer_id()); })) << told(c) << told(b);
    auto served = fetch_shard(c.tx, b.peer_id(), "deepseek-v4", 1).result();
    ASSERT_TRUE(served) << served.error() << told(b);
    EXPECT_EQ(served->size(), shard.size());

    // The two answered streams of the idle reader were reset.
    EXPECT_TRUE(eventually([&] {
        std::size_t dead = 0;
        idle.invoke([&] {
            for (std::size_t i = 0; i < 2; ++i) dead += unread[i]->dead();
        });
        return dead == 2;
    }, 5s));
    auto slow_got = slow_read.get();
    ASSERT_TRUE(slow_got) << slow_got.error() << told(b);
    EXPECT_EQ(*slow_got, answer_size);
    EXPECT_GT(slices->load() * 100ms, p2p::RequestResponseConfig{}.answer_stall_limit);
}

}  // namespace
}  // namespace zevo::swarm
