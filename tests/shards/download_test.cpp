// The download worker between two nodes in one process: node A is the real
// HTTP server (HOME's data folder), node B runs the worker into a folder of
// its own; part addresses and misbehaving peers are fake servers on 127.0.0.1.
#include "shards/download.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "http/http_test_support.hpp"
#include "shard_test_support.hpp"
#include "shards/assignment.hpp"
#include "shards/part_records.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

namespace zevo::shards {
namespace {

using json = nlohmann::json;
using zevo::testing::FakeAnswer;
using zevo::testing::FakeHandler;
using zevo::testing::FakeHttpServer;
using zevo::testing::FakeRequest;
using testing::ModelFile;
using testing::ShardNode;
using testing::random_bytes;
using testing::read_bytes;
using testing::write_bytes;

// The parent test passes node B's folder to the child process under this variable; without it
// DownloadChild.Worker skips itself.
constexpr const char* kChildEnv = "ZEVO_TEST_DOWNLOAD_CHILD";

// Answers "Range: bytes=S-E" of `content` as 206, the way a file host does.
FakeAnswer range_answer(const std::string& content, const FakeRequest& r) {
    // m keeps iterators into the matched string, so range must be a named local that outlives it,
    // not a temporary.
    std::smatch m;
    const std::string range = r.header("range").value_or("");
    // A request with no Range header, or with another form such as "bytes=5-", gets the whole
    // content through FakeAnswer::text instead of a 206.
    if (!std::regex_match(range, m, std::regex(R"(bytes=(\d+)-(\d+))"))) return FakeAnswer::text(content);
    const std::size_t s = std::stoull(m[1]), e = std::stoull(m[2]);
    FakeAnswer a;
    a.status = 206;
    // Both ends of a byte range are inclusive, hence the + 1: bytes=1000-1999 gives substr(1000,
    // 1000). An end past the content is clamped by substr, while a start past it throws.
    a.body = content.substr(s, e - s + 1);
    a.headers = {{"Content-Range", "bytes " + std::to_string(s) + "-" + std::to_string(e) + "/" +
                                       std::to_string(content.size())}};
    return a;
}

// The same, holding back the bytes after `split` for `delay`.
FakeAnswer stalled_range_answer(const std::string& content, const FakeRequest& r, std::size_t split,
                                std::chrono::milliseconds delay) {
    FakeAnswer a = range_answer(content, r);
    // The tail has to be copied out before the resize below drops it. With split 500 on a
    // 1000-byte part, 500 bytes go out at once and 500 follow as the delayed chunk; a split beyond
    // the body would throw.
    a.chunks = {a.body.substr(split)};
    a.body.resize(split);
    a.chunk_delay = delay;
    return a;
}

// Node B's manifest with its parts at another address.
void point_parts_at(const ShardNode& node, ModelFile f, const std::string& url) {
    // f is a copy, so the fixture's own file keeps the hub address and a test can later restore
    // the first manifest from it.
    f.url = url;
    node.add_manifest(testing::manifest_of("m", {f}));
}

// SWARM_DL is shared by the whole process, so a finished run would otherwise still show up in the
// next test's status.
void reset_download_state() {
    std::lock_guard lock(SWARM_DL.mutex);
    SWARM_DL.state.reset();
}

// Quick limits so that a stalled source fails in seconds.
DownloadLimits quick_limits() {
    DownloadLimits l;
    l.connect_timeout = std::chrono::seconds(2);
    // The low-speed window is far below the 60 s total, so a test that ends within a few seconds
    // shows that the rate limit, not the total, dropped the source.
    l.low_speed_time = std::chrono::seconds(2);
    l.total_timeout = std::chrono::seconds(60);
    return l;
}

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        http::testing::reset_gate_state();
        reset_download_state();
        // The address must be set before add_manifest, because the manifest is built from a copy
        // of file.
        file.url = hub.url("/files/m.gguf");
        hub.on("GET", "/files/m.gguf", [this](const FakeRequest& r) { return range_answer(file.content, r); });
        b.add_manifest(testing::manifest_of("m", {file}));
    }
    void TearDown() override { reset_download_state(); }
    // peers.txt lies directly in node B's data folder, so a test that wipes that folder has to
    // call this again before the next run.
    void peers(const std::string& text) const { write_bytes(b.paths.data / "peers.txt", text); }
    json status() const { return download_status_json(); }
    // The ranges asked of the part address, sorted (parts go in assignment order).
    std::vector<std::string> hub_ranges() const {
        // A request without a Range header is listed as "-", so it makes the comparison with the
        // expected ranges fail instead of going unnoticed.
        std::vector<std::string> out;
        for (const auto& r : hub.requests()) out.push_back(r.header("range").value_or("-"));
        std::sort(out.begin(), out.end());
        return out;
    }
    // The status entry of part n.
    json entry(const json& s, std::size_t n) const {
        for (const auto& e : s["shards"])
            if (e["shard_id"] == shard_id(n)) return e;
        // The null json makes a following ["status"] lookup give null, so a missing part shows up
        // as a failed comparison rather than a crash.
        return nullptr;
    }
    // Part n starts at n * 1000, so part 2 is bytes 2000 to 2999.
    std::string part(std::size_t n) const { return file.content.substr(n * file.part_bytes, file.part_bytes); }
    // Ids look like m.gguf#1, while the peer request path names the same part m.gguf_p1.
    std::string shard_id(std::size_t n) const { return file.file + "#" + std::to_string(n); }

    // home must stay the first member: the initializers of both nodes use its path, and members
    // are built in order of declaration.
    zevo::testing::TempHome home;  // node A: its HOME data folder is what the HTTP server serves
    ShardNode a{home.path()};
    ShardNode b{home.path() / "node-b"};
    FakeHttpServer hub;
    // Random content makes the four parts differ, so bytes stored under the wrong part number are
    // noticed.
    ModelFile file{"m.gguf", random_bytes(4000, 1), 1000};
    http::testing::TestServer server;
};

TEST_F(Download, PeerOriginsKeepOnlyHttpLines) {
    peers("\n  http://127.0.0.1:1  \r\nhttps://node.example//\nftp://x\nhttpfoo\n\n");
    EXPECT_EQ(peer_origins(b.paths), (std::vector<std::string>{"http://127.0.0.1:1", "https://node.example"}));
    EXPECT_TRUE(peer_origins(ShardPaths{home.path() / "none", {}}).empty());
}

TEST_F(Download, PeersFirstThenThePartAddressWithItsExactRange) {
    // Before a run the status has just these three keys; the counters and the shard list appear
    // once a run has set the state.
    EXPECT_EQ(status().dump(), R"({"done":false,"running":false,"total_shards":0})");
    // Node A gets part 0 alone, so parts 1 to 3 can only come from the hub.
    a.hold("m", shard_id(0), part(0));
    // The useful peer stands second, after an address expected to fail, so a dead peer must not
    // end the search. Its trailing slash must be gone from the source recorded below.
    peers("\nhttp://127.0.0.1:1\nhttp://127.0.0.1:" + std::to_string(server.port()) + "/\nftp://127.0.0.1:" +
          std::to_string(server.port()) + "\n");
    // With 50 the run takes all four parts; the tests that pass 1 get a single part.
    run_download(b.paths, 50, false, quick_limits());

    for (std::size_t n = 0; n < 4; ++n) EXPECT_EQ(read_bytes(b.part_path("m", shard_id(n))), part(n)) << n;
    // Part 0 is absent from the hub's requests, which shows that the peer was tried first and that
    // its answer was enough.
    EXPECT_EQ(hub_ranges(), (std::vector<std::string>{"bytes=1000-1999", "bytes=2000-2999", "bytes=3000-3999"}));
    auto from_a = part_record(b.paths, "m", safe_name(shard_id(0)));
    ASSERT_TRUE(from_a);
    EXPECT_EQ(from_a->source, "peer http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(from_a->blake3, testing::blake3_hex(part(0)));
    EXPECT_EQ(part_record(b.paths, "m", safe_name(shard_id(1)))->source, "url");

    json s = status();
    EXPECT_EQ(s["done"], true);
    EXPECT_EQ(s["running"], false);
    EXPECT_EQ(s["completed"], 4);
    EXPECT_EQ(s["bytes_done"], 4000);
    EXPECT_EQ(s["bytes_total"], 4000);
    EXPECT_EQ(s["current_model"], "m");
    EXPECT_TRUE(s["error"].is_null());
    EXPECT_EQ(entry(s, 0), (json{{"bytes", 1000}, {"done_bytes", 1000}, {"model", "m"}, {"shard_id", "m.gguf#0"}, {"status", "done"}}));

    // Held parts are not fetched again; a part of the wrong size is.
    write_bytes(b.part_path("m", shard_id(2)), "short");
    // The hub still lists the first run's three requests; without clearing them the next check
    // would see both runs.
    hub.clear_requests();
    run_download(b.paths, 50, false, quick_limits());
    EXPECT_EQ(hub_ranges(), std::vector<std::string>{"bytes=2000-2999"});
    s = status();
    EXPECT_EQ(s["completed"], 4);
    // "cached" marks a part found on disk and "done" one fetched in this run; both count towards
    // completed.
    EXPECT_EQ(entry(s, 0)["status"], "cached");
    EXPECT_EQ(entry(s, 2)["status"], "done");

    // Nothing was written outside the two nodes' folders; staging is empty.
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
        const std::string rel = fs::relative(e.path(), home.path()).string();
        EXPECT_TRUE(rel.starts_with(".zevo") || rel.starts_with("manifests") || rel.starts_with("node-b")) << rel;
        EXPECT_FALSE(rel.ends_with(".part")) << rel;
    }
}

// A file of the part's size is held, whatever its record says and however
// it got there: no peer and no address is asked for it.
TEST_F(Download, PartsOfTheRightSizeOnDiskAreCachedWithoutARequest) {
    // This peer would refuse with 404, but it counts requests, so a count of zero below proves it
    // was never asked.
    FakeHttpServer peer;
    peer.on("GET", "/api/swarm/shard/*", [](const FakeRequest&) { return FakeAnswer::text("no", 404); });
    const std::string other(1000, 'x');  // right size, other bytes
    struct Case {
        std::string name;
        bool manifest_digests;
        std::function<void()> place;  // puts the four parts into node B's folder
    };
    // Empty bytes stand for the part's own content. The returned lambda holds bytes by value,
    // because the parameter may refer to a temporary that is gone by the time place() runs.
    const auto copy_by_hand = [&](const std::string& bytes) {
        return [&, bytes] {
            for (std::size_t n = 0; n < 4; ++n) write_bytes(b.part_path("m", shard_id(n)), bytes.empty() ? part(n) : bytes);
        };
    };
    const Case cases[] = {
        {"copied in by hand, no record", false, copy_by_hand("")},
        {"copied in by hand, manifest digests differ", true, copy_by_hand(other)},
        {"fetched, then the record removed", false,
         [&] {
             for (std::size_t n = 0; n < 4; ++n) b.hold("m", shard_id(n), part(n));
             // hold leaves a record beside each part, so dropping the meta folder keeps the parts
             // but loses what was recorded about them.
             fs::remove_all(b.paths.meta());
         }},
        {"record names other bytes", false,
         [&] {
             for (std::size_t n = 0; n < 4; ++n) {
                 b.hold("m", shard_id(n), part(n));
                 // A digest of 64 f's does not match the part, yet the part must still count as
                 // held, because only its size decides.
                 set_part_record(b.paths, "m", safe_name(shard_id(n)), PartRecord{std::string(64, 'f'), 7, "url"});
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wiping comes first, since the manifest, the parts and peers.txt have to be set up anew
        // for each case.
        fs::remove_all(b.paths.data);
        json m = testing::manifest_of("m", {file});
        // The digests are those of the real content. In the second case the files hold 1000 times
        // 'x' instead, so they disagree with the manifest and are still reported as cached.
        if (c.manifest_digests)
            for (auto& p : m["parts"]) p["blake3"] = testing::blake3_hex(part(p["start"].get<std::size_t>() / 1000));
        b.add_manifest(m);
        c.place();
        std::vector<std::string> before;
        // Snapshot taken before the run, to show that a cached part is not rewritten.
        for (std::size_t n = 0; n < 4; ++n) before.push_back(read_bytes(b.part_path("m", shard_id(n))));
        peers(peer.url() + "\n");
        hub.clear_requests();
        run_download(b.paths, 50, false, quick_limits());

        EXPECT_EQ(hub.request_count(), 0u);
        EXPECT_EQ(peer.request_count(), 0u);
        const json s = status();
        EXPECT_EQ(s["done"], true);
        EXPECT_EQ(s["completed"], 4);
        EXPECT_EQ(s["bytes_done"], 4000);
        for (std::size_t n = 0; n < 4; ++n) {
            EXPECT_EQ(entry(s, n)["status"], "cached") << n;
            EXPECT_EQ(entry(s, n)["done_bytes"], 1000) << n;
            EXPECT_EQ(read_bytes(b.part_path("m", shard_id(n))), before[n]) << n;
        }
    }
}

// Only part 1 is missing in each case, so a run deals with one part: the peer is asked first, then
// the part address. The first four cases spoil the peer and must end with the address's bytes; the
// last four spoil the address after a peer 404 and must leave no file.
TEST_F(Download, BadSourcesAreSkippedAndBadAnswersLeaveNoFile) {
    const std::string good = part(1);
    std::string tampered = good;
    // Flipping one bit keeps the length at 1000, so only a digest in the manifest can expose the
    // change.
    tampered[500] ^= 1;
    struct Case {
        std::string name;
        FakeHandler peer;  // the peer's answer for the part
        FakeHandler url;   // the part address's answer
        bool with_blake3;
        std::string status;  // of part 1
        std::string error;   // start of the state's error ("" when none)
    };
    const auto from_url = [this](const FakeRequest& r) { return range_answer(file.content, r); };
    const auto not_found = [](const FakeRequest&) { return FakeAnswer::text("no", 404); };
    const Case cases[] = {
        {"peer one byte short", [&](const FakeRequest&) { return FakeAnswer::text(good.substr(1)); }, from_url, false,
         "done", ""},
        {"peer tampered, manifest digest", [&](const FakeRequest&) { return FakeAnswer::text(tampered); }, from_url,
         true, "done", ""},
        {"peer error status", [&](const FakeRequest&) { return FakeAnswer::text(good, 500); }, from_url, false, "done",
         ""},
        {"peer redirect is not followed",
         [&](const FakeRequest&) { return FakeAnswer::redirect(file.url); }, from_url, false, "done", ""},
        {"address ignores the range",
         not_found, [&](const FakeRequest&) { return FakeAnswer::text(std::string(8 << 20, 'z')); }, false, "error",
         "m.gguf#1: boyut uyuşmadı ("},
        {"address answers another range", not_found,
         [&](const FakeRequest& r) {
             FakeAnswer a = range_answer(file.content, r);
             // The body is still the requested 1000 bytes; only the header claims 0-999, so the
             // refusal rests on Content-Range alone.
             a.headers = {{"Content-Range", "bytes 0-999/4000"}};
             return a;
         },
         false, "error", "m.gguf#1: Content-Range does not match bytes=1000-1999"},
        {"address error page of the right length", not_found,
         [&](const FakeRequest&) { return FakeAnswer::text(std::string(1000, 'e'), 500); }, false, "error",
         "m.gguf#1: HTTP 500"},
        {"address body tampered, manifest digest", not_found,
         [&](const FakeRequest& r) {
             FakeAnswer a = range_answer(file.content, r);
             // Length and Content-Range stay right here, which leaves the digest as the only check
             // that can fail.
             a.body[10] ^= 1;
             return a;
         },
         true, "error", "m.gguf#1: blake3 mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New servers per case start with no requests, so the count of 1 below belongs to this
        // case alone.
        FakeHttpServer peer;
        peer.on("GET", "/api/swarm/shard/m/*", c.peer);
        FakeHttpServer host;
        host.on("GET", "/files/m.gguf", c.url);
        ModelFile f = file;
        f.url = host.url("/files/m.gguf");
        json m = testing::manifest_of("m", {f});
        if (c.with_blake3)
            for (auto& p : m["parts"]) p["blake3"] = testing::blake3_hex(f.content.substr(p["start"].get<std::size_t>(), 1000));
        fs::remove_all(b.paths.data);
        b.add_manifest(m);
        // Held after the wipe above; these three parts also explain completed being 3 when part 1
        // fails.
        for (std::size_t n : {0, 2, 3}) b.hold("m", shard_id(n), part(n));
        peers(peer.url() + "\n");
        run_download(b.paths, 50, false, quick_limits());

        const json s = status();
        EXPECT_EQ(entry(s, 1)["status"], c.status);
        if (c.error.empty()) {
            EXPECT_TRUE(s["error"].is_null()) << s["error"];
            EXPECT_EQ(read_bytes(b.part_path("m", shard_id(1))), good);
            EXPECT_EQ(part_record(b.paths, "m", safe_name(shard_id(1)))->source, "url");
        } else {
            ASSERT_TRUE(s["error"].is_string());
            // rfind with position 0 is a prefix test; the size error goes on with a byte count
            // that is not fixed.
            EXPECT_EQ(s["error"].get<std::string>().rfind(c.error, 0), 0u) << s["error"];
            EXPECT_FALSE(fs::exists(b.part_path("m", shard_id(1))));
            EXPECT_EQ(s["done"], false);
            EXPECT_EQ(s["completed"], 3);
        }
        // is_empty throws on a missing path, so this also requires that the model's staging folder
        // itself still exists after the run.
        EXPECT_TRUE(fs::is_empty(b.paths.partial() / "m"));
        // One request in total: a peer that gave a bad answer is not asked again for the same
        // part.
        EXPECT_EQ(peer.request_count(), 1u);
        if (!peer.requests().empty()) EXPECT_EQ(peer.requests()[0].path, "/api/swarm/shard/m/m.gguf_p1");
    }
}

TEST_F(Download, AnAnswerIgnoringTheRangeIsCutShortAfterOneBuffer) {
    // Takes over from the handler set in SetUp and sends 64 MiB where 1000 bytes were asked for.
    hub.on("GET", "/files/m.gguf", [](const FakeRequest&) { return FakeAnswer::text(std::string(64 << 20, 'z')); });
    run_download(b.paths, 50, false, quick_limits());
    const std::string error = status()["error"];
    std::smatch m;
    // The part number is left open as \d, because parts go in assignment order and any of the four
    // may supply the error.
    ASSERT_TRUE(std::regex_match(error, m, std::regex(R"(m\.gguf#\d: boyut uyuşmadı \((\d+)/1000\))"))) << error;
    EXPECT_GT(std::stoull(m[1]), 1000u);
    // The count may pass 1000 by at most 1 MiB, so it must not exceed 1,049,576 of the 67,108,864
    // bytes on offer; a worker that read to the end would fail here.
    EXPECT_LE(std::stoull(m[1]), 1000u + (1u << 20));
    EXPECT_TRUE(fs::is_empty(b.paths.partial() / "m"));
    EXPECT_EQ(status()["completed"], 0);
    EXPECT_FALSE(fs::exists(b.part_path("m", shard_id(0))));
}

TEST_F(Download, AStalledPeerIsGivenUpByItsRateNotTheTotalLimit) {
    FakeHttpServer slow;
    slow.on("GET", "/api/swarm/shard/*", [](const FakeRequest&) {
        FakeAnswer a = FakeAnswer::text("");
        a.headers = {{"Content-Length", "1000"}};
        a.framing = FakeAnswer::Framing::UntilClose;
        // One byte per second would need about 1000 s for the part. The connection stays alive all
        // that time, so only the transfer rate gives the peer away.
        a.chunks = std::vector<std::string>(1000, "x");
        a.chunk_delay = std::chrono::milliseconds(1000);
        return a;
    });
    peers(slow.url() + "\n");
    const auto began = std::chrono::steady_clock::now();
    run_download(b.paths, 1, false, quick_limits());
    // 30 s is half of the 60 s total limit, so passing means that the 2 s low-speed window ended
    // the attempt. The part then comes from the hub.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_EQ(status()["done"], true);
    EXPECT_EQ(status()["completed"], 1);
}

TEST_F(Download, ASecondStartWhileOneRunsChangesNothing) {
    FakeHttpServer slow;
    slow.on("GET", "/files/m.gguf", [this](const FakeRequest& r) {
        // Half the part arrives at once and the rest 1.5 s later: long enough to start a second
        // run, but shorter than the 2 s low-speed window that would drop the source.
        return stalled_range_answer(file.content, r, 500, std::chrono::milliseconds(1500));
    });
    point_parts_at(b, file, slow.url("/files/m.gguf"));
    std::thread first([this] { run_download(b.paths, 1, false, quick_limits()); });
    // Once the request has arrived the first run is surely under way, so the status read next
    // cannot be from before it began.
    ASSERT_TRUE(slow.wait_for_requests(1));
    const json during = status();
    EXPECT_EQ(during["running"], true);
    run_download(b.paths, 50, false, quick_limits());  // returns at once
    // A second run that had taken over would show 4 here, as it asks with 50.
    EXPECT_EQ(status()["total_shards"], 1);
    EXPECT_EQ(status()["running"], true);
    first.join();
    EXPECT_EQ(status()["running"], false);
    EXPECT_EQ(status()["completed"], 1);
    EXPECT_EQ(slow.request_count(), 1u);
}

// Run only as the child of KilledWorkerLeavesNoPartInTheModelFolder.
TEST(DownloadChild, Worker) {
    const char* root = std::getenv(kChildEnv);
    if (!root) GTEST_SKIP() << "runs as a child process only";
    // The node is built on the folder the parent prepared, so it finds that manifest. This is a
    // plain TEST because the fixture would create a home of its own.
    ShardNode node{root};
    run_download(node.paths, 50, false, quick_limits());
}

// Uses a real process because SIGKILL lets no destructor or cleanup code run. What is left on disk
// is then exactly what the worker had written, and the rule is that an unfinished part is found
// only in staging, never in the model folder.
TEST_F(Download, KilledWorkerLeavesNoPartInTheModelFolder) {
    FakeHttpServer stalled;
    stalled.on("GET", "/files/m.gguf", [this](const FakeRequest& r) {
        // 600 of 1000 bytes arrive and the rest is held for 30 s, so no part can be complete when
        // the child is killed.
        return stalled_range_answer(file.content, r, 600, std::chrono::seconds(30));
    });
    point_parts_at(b, file, stalled.url("/files/m.gguf"));

    const pid_t child = testing::start_child_test("DownloadChild.Worker", kChildEnv, (home.path() / "node-b").string());
    ASSERT_GT(child, 0);
    ASSERT_TRUE(stalled.wait_for_requests(1, std::chrono::seconds(30)));
    // Let the first bytes reach the staged file, then end the worker hard.
    const fs::path staging = b.paths.partial() / "m";
    // Polls for at most 5 s (100 times 50 ms). The exists check comes first because is_empty
    // throws on a missing folder.
    for (int i = 0; i < 100 && (!fs::exists(staging) || fs::is_empty(staging)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A short extra wait for the bytes to be written, kept well under the 2 s low-speed window
    // after which the worker would give up the source by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(child, SIGKILL);
    (void)testing::wait_child(child);
    stalled.stop();

    // The model folder may be absent or empty, depending on whether the worker had created it yet;
    // both mean that no part was published.
    EXPECT_TRUE(!fs::exists(b.paths.shards() / "m") || fs::is_empty(b.paths.shards() / "m"));
    EXPECT_FALSE(fs::is_empty(staging)) << "the interrupted part stays staged";
    EXPECT_FALSE(model_complete(b.paths, "m"));

    // The next run takes the parts whole and clears what the dead worker left.
    b.add_manifest(testing::manifest_of("m", {file}));
    // Runs in the test process this time, with the manifest pointing at the hub again, so nothing
    // stalls.
    run_download(b.paths, 50, false, quick_limits());
    EXPECT_EQ(status()["completed"], 4);
    EXPECT_TRUE(fs::is_empty(staging));
    EXPECT_TRUE(model_complete(b.paths, "m"));
}

}  // namespace
}  // namespace zevo::shards
