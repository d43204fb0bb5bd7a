// The IPFS gateway bootstrap against four fake gateways on 127.0.0.1 serving
// real blocks made by the JavaScript UnixFS importer.
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_swarm_engine.hpp"
#include "support/scoped_env.hpp"
#include "swarm/ipfs_bootstrap.hpp"

namespace zevo::swarm {
namespace {

using zevo::testing::FakeAnswer;
using zevo::testing::FakeHttpServer;
using zevo::testing::FakeSwarmEngine;

// The bytes member is a std::string used as a plain byte buffer: it holds the block decoded from
// hex, so it may contain zero bytes or bytes above 127.
struct Block {
    std::string cid;
    std::string bytes;
};

// name -> block, made once by make_blocks.mjs.
const std::map<std::string, Block>& blocks() {
    // A function-local static runs the lambda once, on first use. If the script fails, the empty
    // map is kept for the rest of the process, so each later blocks().at(name) throws instead of
    // starting node again.
    static const std::map<std::string, Block> made = [] {
        const nlohmann::json wanted = {
            {{"name", "empty"}, {"text", "[]"}, {"cid_version", 1}},
            {{"name", "object"}, {"text", R"({"a":1})"}, {"cid_version", 1}},
            {{"name", "number"}, {"text", R"(["/ip4/127.0.0.1/tcp/1",5])"}, {"cid_version", 1}},
            {{"name", "three"},
             {"text", R"(["/ip4/127.0.0.1/tcp/4001","/ip4/127.0.0.2/tcp/4002","/dns4/localhost/tcp/4003"])"},
             {"cid_version", 0}},
            {{"name", "three_raw"},
             {"text", R"(["/ip4/127.0.0.1/tcp/4001","/ip4/127.0.0.2/tcp/4002","/dns4/localhost/tcp/4003"])"},
             {"cid_version", 1}},
            {{"name", "other"}, {"text", R"(["/ip4/10.9.9.9/tcp/1"])"}, {"cid_version", 1}},
        };
        base::ProcessSpec spec;
        spec.argv = {ZEVO_NODE_PROGRAM, std::string(ZEVO_IPFS_SCRIPT_DIR) + "/make_blocks.mjs"};
        spec.cwd = ZEVO_IPFS_SCRIPT_DIR;
        // The wanted list goes to the script as JSON on stdin. "three" and "three_raw" carry the
        // same text under CID versions 0 and 1, so tests can ask for one list through both kinds
        // of CID.
        spec.stdin_data = wanted.dump();
        spec.timeout = std::chrono::seconds(60);
        auto run = base::run_process(spec);
        std::map<std::string, Block> out;
        if (!run || !run->success()) {
            ADD_FAILURE() << "make_blocks.mjs failed: " << (run ? run->err : run.error());
            return out;
        }
        for (const auto& b : nlohmann::json::parse(run->out)) {
            const std::string hex = b["block_hex"];
            std::string bytes;
            // Two hex digits make one byte: "5b5d" is read at i = 0 and i = 2 and gives 91 and 93,
            // the text "[]". The i + 1 bound keeps a lone last digit from being read as a pair.
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            out[b["name"]] = {b["cid"], bytes};
        }
        return out;
    }();
    return made;
}

// What a gateway does when asked.
enum class Gw { Serve, Refused, NotFound, Silent };
// For the three kinds other than Serve, block is not looked up, which is why the cases pass an
// empty name there.
struct GatewaySpec {
    Gw how;
    std::string block;  // Serve: the name of the block whose bytes it returns
};

// Servers and URLs share one index, which is also the position in the spec list, so at(i) is the
// server behind urls()[i]. The servers live as long as this object, so it must outlive the fetch
// under test.
class Gateways {
public:
    explicit Gateways(const std::vector<GatewaySpec>& specs) {
        for (const auto& s : specs) {
            auto server = std::make_unique<FakeHttpServer>();
            // The URL is taken before the switch because a Refused server is stopped there; its
            // address still has to appear in the list so that the client tries it.
            urls_.push_back(server->url("/ipfs/"));
            switch (s.how) {
                case Gw::Serve: {
                    const std::string bytes = blocks().at(s.block).bytes;
                    server->on("GET", "/ipfs/*", FakeAnswer::text(bytes, 200, "application/vnd.ipld.raw"));
                    break;
                }
                case Gw::NotFound: server->on("GET", "/ipfs/*", FakeAnswer::text("no link", 404)); break;
                case Gw::Silent: {
                    FakeAnswer a = FakeAnswer::text("[]");
                    // The 5 second delay is far above the 800 ms of short_limits(), so the client
                    // has to give up by itself before any answer arrives.
                    a.delay = std::chrono::seconds(5);
                    server->on("GET", "/ipfs/*", a);
                    break;
                }
                case Gw::Refused: server->stop(); break;
            }
            servers_.push_back(std::move(server));
        }
    }
    const std::vector<std::string>& urls() const { return urls_; }
    FakeHttpServer& at(std::size_t i) { return *servers_.at(i); }

private:
    std::vector<std::unique_ptr<FakeHttpServer>> servers_;
    std::vector<std::string> urls_;
};

// Only the total is shortened; the other limits keep their defaults. The silent-gateway case
// expects the second gateway to succeed after the first used up its time, so the limit has to
// count per gateway and not for the whole list.
IpfsFetchLimits short_limits() {
    IpfsFetchLimits l;
    l.total = std::chrono::milliseconds(800);
    return l;
}

// Polls until the expected number of commands has arrived or 5 seconds have passed, then returns
// everything taken. A timeout gives a short list, which fails the caller's comparison. With expect
// = 0 it would return at once, so it can't show that nothing is dialled.
std::vector<std::string> dialled(const FakeSwarmEngine& engine, std::size_t expect) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (engine.taken().size() < expect && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> out;
    for (const auto& t : engine.taken()) {
        EXPECT_EQ(t.kind, "DialOrBootstrap");
        out.push_back(t.args.value("address", ""));
    }
    return out;
}

// Drains what is queued now and does not wait. That suits run_ipfs_bootstrap, which is called on
// the test's own thread, and it leaves the channel empty so the next check sees only the next
// run's lines.
std::vector<std::string> lines(base::Receiver<std::string>& rx) {
    std::vector<std::string> out;
    while (auto l = rx.try_recv()) out.push_back(*l);
    return out;
}

// Must stay equal to the text of "three" and "three_raw" in blocks(), in the same order, since the
// order of dialling is compared too.
const std::vector<std::string> kThree = {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.2/tcp/4002", "/dns4/localhost/tcp/4003"};

TEST(IpfsBootstrap, GatewaysAreTriedInOrderUntilOneGivesAVerifiedList) {
    const std::string nf = "Geçit HTTP hata kodu döndürdü: 404 Not Found";
    const struct {
        const char* name;
        std::vector<GatewaySpec> gateways;
        // Names the block whose CID is requested, which need not be the block a gateway serves:
        // asking for "three_raw" while the first gateway returns "other" gives bytes that do not
        // hash to the CID.
        const char* cid_of;
        // An empty vector and nullopt differ here: the first expects success with no peers, the
        // second expects an error.
        std::optional<std::vector<std::string>> list;  // success
        std::string error_tail;                         // failure: how the text ends
        std::size_t asked_last;                         // index of the last gateway asked
    } cases[] = {
        {"empty list", {{Gw::Serve, "empty"}, {Gw::Serve, "empty"}}, "empty", std::vector<std::string>{}, "", 0},
        {"object, then number in array, then good",
         {{Gw::Serve, "object"}, {Gw::Serve, "number"}, {Gw::Serve, "three"}, {Gw::NotFound, ""}}, "three", kThree, "",
         2},
        {"refused then 404 then good", {{Gw::Refused, ""}, {Gw::NotFound, ""}, {Gw::Serve, "three_raw"}, {Gw::NotFound, ""}},
         "three_raw", kThree, "", 2},
        {"bytes not matching the CID", {{Gw::Serve, "other"}, {Gw::Serve, "three_raw"}}, "three_raw", kThree, "", 1},
        {"silent gateway ends at its limit", {{Gw::Silent, ""}, {Gw::Serve, "three"}}, "three", kThree, "", 1},
        {"all four fail", {{Gw::Refused, ""}, {Gw::Serve, "object"}, {Gw::Serve, "other"}, {Gw::NotFound, ""}}, "three",
         std::nullopt, nf, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh servers for each case, so the request counts below start from zero.
        Gateways gw(c.gateways);
        auto got = fetch_bootstrap_peers_from_ipfs(blocks().at(c.cid_of).cid, gw.urls(), short_limits());
        if (c.list) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, *c.list);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().rfind("Tüm IPFS geçitleri denendi ancak başarısız olundu. Son Hata: ", 0), 0u);
            // The message ends with the error of the last gateway tried; when all four fail, that
            // is the 404 of the fourth.
            EXPECT_EQ(got.error().substr(got.error().size() - c.error_tail.size()), c.error_tail) << got.error();
        }
        for (std::size_t i = 0; i < c.gateways.size(); ++i) {
            // A refused gateway's server was stopped before the fetch, so it has no request to
            // count.
            if (c.gateways[i].how == Gw::Refused) continue;
            // With asked_last = 2 and four gateways, 0 to 2 must have one request each and 3 none:
            // no retries, and no further asking after a success.
            EXPECT_EQ(gw.at(i).request_count(), i <= c.asked_last ? 1u : 0u) << "gateway " << i;
        }
        if (c.gateways[0].how == Gw::Serve) {
            const auto req = gw.at(0).requests().at(0);
            EXPECT_EQ(req.path, "/ipfs/" + blocks().at(c.cid_of).cid);
            EXPECT_EQ(req.query, "format=raw");
        }
    }
}

TEST(IpfsBootstrap, RefusesWhatIsNotABareCidWithoutAskingAGateway) {
    // The gateway would serve a good block, so a failure below has to come from checking the CID
    // text, and the zero request count confirms it came before any network use.
    Gateways gw({{Gw::Serve, "three"}});
    const std::string good = blocks().at("three").cid;
    for (const std::string& text : {good + "/x", good + "?filename=a", std::string("../etc"), std::string(""),
                                    std::string(300, 'b'), std::string("bafyNOTBASE32"), std::string("Qm1234")}) {
        auto got = fetch_bootstrap_peers_from_ipfs(text, gw.urls(), short_limits());
        ASSERT_FALSE(got.ok()) << text;
        EXPECT_EQ(got.error().rfind("Geçersiz CID", 0), 0u) << got.error();
    }
    EXPECT_EQ(gw.at(0).request_count(), 0u);
    // A version 0 and a version 1 CID both parse, so the refusals above are not from a parser that
    // rejects everything.
    EXPECT_TRUE(parse_bare_cid(good).ok());
    EXPECT_TRUE(parse_bare_cid(blocks().at("empty").cid).ok());
}

TEST(IpfsBootstrap, EmptyGatewayListFailsAtOnce) {
    auto got = fetch_bootstrap_peers_from_ipfs(blocks().at("empty").cid, {}, short_limits());
    ASSERT_FALSE(got.ok());
    // With no gateway tried there is no last error to quote, so the tail says that none could be
    // tried.
    EXPECT_EQ(got.error(), "Tüm IPFS geçitleri denendi ancak başarısız olundu. Son Hata: Hiçbir IPFS geçidi denenemedi.");
}

TEST(IpfsBootstrap, PlainHttpGatewayOffLoopbackIsNotAsked) {
    // The host is in a range reserved for documentation. Looking for the "https only" wording
    // tells a refusal by scheme apart from a connection that merely failed.
    auto got = fetch_bootstrap_peers_from_ipfs(blocks().at("empty").cid, {"http://192.0.2.1/ipfs/"}, short_limits());
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().find("yalnızca https"), std::string::npos) << got.error();
}

TEST(IpfsBootstrap, RunDialsEachAddressInOrderAndCountsThem) {
    Gateways gw({{Gw::Serve, "three"}});
    FakeSwarmEngine engine;
    auto [log_tx, log_rx] = base::make_channel<std::string>(16);
    run_ipfs_bootstrap(blocks().at("three").cid, engine.sender(), log_tx, gw.urls(), short_limits());
    EXPECT_EQ(dialled(engine, 3), kThree);
    EXPECT_EQ(lines(log_rx), std::vector<std::string>{"🚀 [ZEVO Swarm] 3 adet bootstrap düğümü ağa yönlendirildi."});

    // The engine gone: nothing delivered, the count line all the same.
    run_ipfs_bootstrap(blocks().at("three").cid, zevo::testing::closed_swarm_sender(), log_tx, gw.urls(),
                       short_limits());
    EXPECT_EQ(lines(log_rx), std::vector<std::string>{"🚀 [ZEVO Swarm] 3 adet bootstrap düğümü ağa yönlendirildi."});

    // An empty list: no request, the count 0.
    Gateways empty({{Gw::Serve, "empty"}});
    // Drops the three dials of the first run; otherwise the final check for an empty list would
    // see them.
    engine.clear_taken();
    run_ipfs_bootstrap(blocks().at("empty").cid, engine.sender(), log_tx, empty.urls(), short_limits());
    EXPECT_EQ(lines(log_rx), std::vector<std::string>{"🚀 [ZEVO Swarm] 0 adet bootstrap düğümü ağa yönlendirildi."});
    // Absence can't be polled for, so a late command gets 100 ms to show up before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(engine.taken().empty());
}

TEST(IpfsBootstrap, RunFailureIsOneLineAndANestedCidIsNotFollowed) {
    FakeSwarmEngine engine;
    auto [log_tx, log_rx] = base::make_channel<std::string>(16);
    run_ipfs_bootstrap(blocks().at("three").cid, engine.sender(), log_tx, {}, short_limits());
    EXPECT_EQ(lines(log_rx), std::vector<std::string>{"❌ IPFS Bootstrap Hatası: Tüm IPFS geçitleri denendi ancak "
                                                      "başarısız olundu. Son Hata: Hiçbir IPFS geçidi denenemedi."});

    // A served list naming a further CID: only the multiaddress is dialled.
    FakeHttpServer nested;
    const std::string inner = blocks().at("three").cid;
    const std::string list = nlohmann::json({"/ip4/127.0.0.1/tcp/4001", inner}).dump();
    // A raw block for that list, made by the importer as well.
    base::ProcessSpec spec;
    spec.argv = {ZEVO_NODE_PROGRAM, std::string(ZEVO_IPFS_SCRIPT_DIR) + "/make_blocks.mjs"};
    spec.cwd = ZEVO_IPFS_SCRIPT_DIR;
    // The explicit array() keeps the single entry wrapped in a list, the shape blocks() sends too;
    // the reply is likewise read as an array, at index 0.
    spec.stdin_data = nlohmann::json::array({{{"name", "n"}, {"text", list}, {"cid_version", 1}}}).dump();
    auto made = base::run_process(spec);
    ASSERT_TRUE(made.ok() && made->success());
    const auto block = nlohmann::json::parse(made->out).at(0);
    nested.on("GET", "/ipfs/*", FakeAnswer::text(list, 200, "application/vnd.ipld.raw"));
    run_ipfs_bootstrap(block["cid"], engine.sender(), log_tx, {nested.url("/ipfs/")}, short_limits());
    EXPECT_EQ(dialled(engine, 1), std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001"});
    // The line counts entries of the list, not dials: two entries, one of them a CID, give 2
    // although one address was dialled.
    EXPECT_EQ(lines(log_rx), std::vector<std::string>{"🚀 [ZEVO Swarm] 2 adet bootstrap düğümü ağa yönlendirildi."});
    EXPECT_EQ(nested.request_count(), 1u);
}

TEST(IpfsBootstrap, AtMostFourRunsAtOnce) {
    FakeHttpServer slow;
    FakeAnswer a = FakeAnswer::text("[]", 404);
    // Each run is held for about 700 ms, long enough for all five spawns to overlap.
    a.delay = std::chrono::milliseconds(700);
    slow.on("GET", "/ipfs/*", a);
    // spawn_ipfs_bootstrap takes no gateway list, so the slow server is passed through the
    // environment.
    zevo::testing::ScopedEnv gateways("ZEVO_IPFS_GATEWAYS", slow.url("/ipfs/"));
    auto [log_tx, log_rx] = base::make_channel<std::string>(64);
    FakeSwarmEngine engine;
    int started = 0;
    // The bool result is added up, so started is the number of accepted runs.
    for (int i = 0; i < 5; ++i) started += spawn_ipfs_bootstrap(blocks().at("empty").cid, engine.sender(), log_tx);
    EXPECT_EQ(started, 4);
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < 5 && std::chrono::steady_clock::now() < deadline) {
        if (auto l = log_rx.recv_for(std::chrono::milliseconds(100))) got.push_back(*l);
    }
    ASSERT_EQ(got.size(), 5u);
    // The refusal comes first because it needs no request, while the four accepted runs wait for
    // their 404. Together they make the five lines awaited above.
    EXPECT_NE(got.front().find("en fazla 4"), std::string::npos) << got.front();
    // Once they ended, a new run starts again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(spawn_ipfs_bootstrap(blocks().at("empty").cid, engine.sender(), log_tx));
    // Waiting for this line also keeps the slow server and the engine alive until the extra run
    // has reported.
    EXPECT_TRUE(log_rx.recv_for(std::chrono::seconds(5)).has_value());
}

}  // namespace
}  // namespace zevo::swarm
