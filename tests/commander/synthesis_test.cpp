/*
 * Runs a chat turn from prompt building to the finished reply, with a fake model server, a fake
 * swarm on a channel and fixed time, limits and embedding. The swarm's peer count and the local
 * weight files choose a tier, which decides the label added to the answer and whether a query
 * vector is published. If the synthesis call fails, a plainer chat turn is asked instead, and if
 * that has no usable model the user gets a notice. Swarm trouble must never cost the user the
 * answer, so a closed, silent or refusing channel counts as zero peers.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/time_fmt.hpp"
#include "commander/synthesis.hpp"
#include "core/agent_identity.hpp"
#include "core/preferences.hpp"
#include "memory/memory_fixture.hpp"
#include "memory/notes.hpp"
#include "memory/sqlite_db.hpp"
#include "models/zevo_engine.hpp"
#include "shards/expert_stubs.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "web/weather.hpp"
#include "web/web_test_support.hpp"
#include "commander_test_support.hpp"
#include "fake_engine.hpp"

using namespace zevo;
using namespace zevo::commander;
using zevo::testing::FakeAnswer;
using zevo::testing::FakeHttpServer;
using zevo::testing::FakeRequest;
using zevo::testing::ScopedEnv;
using nlohmann::json;

namespace {

using commander::testing::golden;
constexpr std::int64_t kNow = commander::testing::kFixedNow;

// The shape of a finished, non-streamed chat reply; the message is passed in whole so that tests
// can leave out content or add thinking.
std::string chat_reply(const json& message) { return json{{"model", "m"}, {"message", message}, {"done", true}}.dump(); }

// A swarm engine on the other end of a channel: answers ListPeers with
// `peers` ids (nothing: refuses every command) and keeps every publication.
class FakeSwarm {
public:
    explicit FakeSwarm(std::optional<int> peers, std::size_t capacity = 8) : peers_(peers) {
        auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(capacity);
        tx_ = std::move(tx);
        // Started in the constructor body, after every member exists, because the loop uses the
        // mutex and vectors declared below thread_. The receiver moves into the lambda, so the
        // channel's reading end lives as long as the loop.
        thread_ = std::thread([this, rx = std::move(rx)]() mutable {
            while (auto cmd = rx.recv()) {
                // Leaves without replying; the destructor does not wait on that promise.
                if (cmd->kind == "stop") break;
                std::lock_guard lock(mutex_);
                kinds_.push_back(cmd->kind);
                // A publication is recorded and then refused by the branch below, so the tests
                // also show that a turn succeeds when its publication is answered with an error.
                if (cmd->kind == "PublishInference") published_.push_back(cmd->args);
                if (cmd->kind == "ListPeers" && peers_) {
                    json ids = json::array();
                    for (int i = 0; i < *peers_; ++i) ids.push_back("peer" + std::to_string(i));
                    cmd->reply->set_value(ids);
                } else {
                    cmd->reply->set_value(Result<json>::fail("unknown swarm command: " + cmd->kind));
                }
            }
        });
    }
    // tx_ is still open while this body runs, so the loop would go on waiting without the stop
    // command and join() would hang.
    ~FakeSwarm() {
        (void)tx_.send(swarm::SwarmCommand{"stop", {}, std::make_shared<std::promise<Result<json>>>()});
        thread_.join();
    }
    const swarm::SwarmSender& tx() const { return tx_; }
    // The publications so far, after waiting (up to 5 s) for `n` of them.
    std::vector<json> published(std::size_t n = 0) {
        // Polls up to 500 times, 10 ms apart. With n left at 0 the first look returns at once with
        // whatever has arrived.
        for (int i = 0; i < 500; ++i) {
            {
                // The inner block releases the lock before the sleep; holding it would keep the
                // worker from recording what is being waited for.
                std::lock_guard lock(mutex_);
                if (published_.size() >= n) return published_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // On a timeout the incomplete list is returned, and the caller's size check fails instead
        // of the test hanging.
        std::lock_guard lock(mutex_);
        return published_;
    }

private:
    std::optional<int> peers_;
    swarm::SwarmSender tx_;
    std::thread thread_;
    // Guards kinds_ and published_, which the worker writes while the test thread reads.
    std::mutex mutex_;
    std::vector<std::string> kinds_;
    std::vector<json> published_;
};

// Fixture for whole turns. It freezes or shortens everything that would make a run vary: clock,
// time zone, limits and query embedding. These are global hooks, so TearDown has to clear them.
class Pipeline : public zevo::testing::MemoryTest {
protected:
    void SetUp() override {
        MemoryTest::SetUp();
        // The TZ member has already changed the environment; the C library picks up the new zone
        // when tzset is called.
        tzset();
        base::set_clock([] { return base::TimePoint{} + std::chrono::seconds(kNow); });
        core::reset_preferred_llm_model_for_tests();
        core::reset_identity_cache_for_tests();
        SynthesisLimits l;
        // Three seconds is below the five-second delay of the slow server case further down, and
        // the 300 ms peer limit keeps silent swarms from slowing the tests.
        l.chat = l.extraction = std::chrono::milliseconds(3000);
        l.peer_count = std::chrono::milliseconds(300);
        set_synthesis_limits(l);
        // Three values only, so the published vector also shows the padding to 128. The tiny one
        // exercises exponent notation.
        set_query_embedder([](const std::string&) { return Result<std::vector<float>>({0.5f, -0.25f, 1e-7f}); });
        engine.answers({});
        ollama.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[{"name":"gemma3:12b"}]})"));
    }
    void TearDown() override {
        set_query_embedder({});
        set_synthesis_limits({});
        base::set_clock({});
        MemoryTest::TearDown();
    }
    void chat_answers(const json& message) {
        ollama.on("POST", "/api/chat", FakeAnswer::json(chat_reply(message)));
    }
    // The server logs the model list requests too; filtering by path makes back() the latest chat
    // request.
    std::vector<FakeRequest> chats() const {
        std::vector<FakeRequest> out;
        for (const auto& r : ollama.requests())
            if (r.path == "/api/chat") out.push_back(r);
        return out;
    }
    static Result<std::string> ask(const std::string& query, const swarm::SwarmSender& tx) {
        TurnInput in;
        in.query = query;
        return run_local_synthesis(in, tx);
    }

    ScopedEnv tz{"TZ", "UTC"};
    commander::testing::FakeEngine engine;
    FakeHttpServer ollama;
    // Needs the running server's address, so it follows ollama in declaration order.
    ScopedEnv base_url{"OLLAMA_BASE_URL", ollama.url()};
    web::testing::FakeSources web;
};

swarm::SwarmSender closed_channel() {
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    return tx;  // the receiver is gone
}

}  // namespace

// The number of peers gives L0 for none, L1 for one or two, L2 for three to five and L3 from six
// on. Weight files can lift the tier without any peer.
TEST(SynthesisTier, RulesInOrder) {
    std::vector<std::string> all;
    const auto* manifest = shards::manifest_for("deepseek-v4");
    ASSERT_NE(manifest, nullptr);
    for (std::uint32_t i = 0; i < manifest->total_shards; ++i) all.push_back(shards::shard_file_name(i));
    // One shard short of the full set. Without the last file the set is worth nothing, and the
    // peer count decides again.
    std::vector<std::string> most(all.begin(), all.end() - 1);
    struct Case { std::uint64_t peers; std::vector<std::string> weights; CognitiveTier tier; };
    for (const auto& c : std::vector<Case>{
             {0, {}, CognitiveTier::L0},
             {1, {}, CognitiveTier::L1},
             {2, {}, CognitiveTier::L1},
             {3, {}, CognitiveTier::L2},
             {5, {}, CognitiveTier::L2},
             {6, {}, CognitiveTier::L3},
             {0, {"qwen3.6-35b-moe.safetensors"}, CognitiveTier::L2},
             {0, {"Qwen3.6-35B-MoE.safetensors"}, CognitiveTier::L0},  // the exact name only
             {7, {"qwen3.6-35b-moe.safetensors"}, CognitiveTier::L2},  // the weight file rule comes first
             {0, all, CognitiveTier::L3},
             {1, most, CognitiveTier::L1}})
        EXPECT_EQ(synthesis_tier(c.peers, c.weights), c.tier) << c.peers << " peers, " << c.weights.size() << " weights";
    // The lowest tier has an empty label, so appending it leaves the answer unchanged.
    EXPECT_EQ(tier_label(CognitiveTier::L0), "");
    EXPECT_EQ(tier_label(CognitiveTier::L3), " \n\n*[671B DeepSeek-V4 Kolektif Zeka]*");
}

TEST(SynthesisPayload, DeclaredKeyOrderAndShortFloats) {
    // The keys come in declared order, where a plain json object would sort expert_id first.
    // Floats use their shortest form, so 0.1f is not widened to a long double value; whole numbers
    // keep ".0", and 1e-7 turns to an exponent where 3e-6 does not.
    EXPECT_EQ(inference_payload_json({0.0f, 1.0f, 0.1f, -0.5f, 1e-7f, 3e-6f, 1234567.0f, 1e20f}, 42, 0),
              R"({"prompt_vector":[0.0,1.0,0.1,-0.5,1e-7,0.000003,1234567.0,1e20],"expert_id":42,"token_index":0})");
    // JSON has no way to write NaN, so there is no payload at all.
    EXPECT_FALSE(inference_payload_json({std::nanf("")}, 99, 1).has_value());
    set_query_embedder([](const std::string&) { return Result<std::vector<float>>::fail("no model"); });
    // A failed embedding becomes 128 zeros, so the payload keeps its length.
    EXPECT_EQ(query_vector("x"), std::vector<float>(128, 0.0f));
    set_query_embedder([](const std::string&) { return Result<std::vector<float>>(std::vector<float>(300, 0.5f)); });
    // A longer vector is cut to the first 128 values.
    EXPECT_EQ(query_vector("x"), std::vector<float>(128, 0.5f));
    set_query_embedder({});
}

TEST(SynthesisPeers, ClosedSilentFullRefusingOrAnswering) {
    SynthesisLimits l;
    l.peer_count = std::chrono::milliseconds(200);
    set_synthesis_limits(l);
    EXPECT_EQ(swarm_peer_count(closed_channel()), 0u);
    EXPECT_EQ(swarm_peer_count(swarm::SwarmSender{}), 0u);
    {
        // The receiver stays in scope, so the channel is open though unread. The first call leaves
        // its request in the single slot and times out; the second finds no room.
        auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(1);  // nobody reads
        EXPECT_EQ(swarm_peer_count(tx), 0u);                          // silent
        EXPECT_EQ(swarm_peer_count(tx), 0u);                          // full
    }
    {
        auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(1);
        // Destroying the command destroys its promise, so the waiting side gets a broken promise
        // rather than a value. That too has to count as zero.
        std::thread dropper([&rx] { (void)rx.recv(); });  // takes the request, drops its slot
        EXPECT_EQ(swarm_peer_count(tx), 0u);
        dropper.join();
    }
    // The temporary swarm lives until the end of the full expression, so its sender stays valid
    // during the call.
    EXPECT_EQ(swarm_peer_count(FakeSwarm(std::nullopt).tx()), 0u);
    EXPECT_EQ(swarm_peer_count(FakeSwarm(4).tx()), 4u);
    set_synthesis_limits({});
}

TEST_F(Pipeline, SystemPromptGolden) {
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE(memory::memory_store_local("c" + std::to_string(i), "düzeltme " + std::to_string(i), "correction").ok());
    {
        auto db = memory::Db::open(memory::local_memory_path());
        ASSERT_TRUE(db.ok());
        // The four rows are stored so quickly that their times could be equal. Deriving the time
        // from rowid puts them a minute apart and makes the order of corrections repeatable.
        ASSERT_TRUE(db->exec("UPDATE local_kv SET updated_at = datetime('2026-01-01', '+' || rowid || ' minutes')").ok());
    }
    TurnInput in;
    in.query = "Neden gökyüzü mavi?";
    in.context = "Rayleigh saçılması";
    in.workspace = "print(1)\n";
    in.active_file = "a.py";
    // Odd lines come from the user and even ones from the assistant, which is why the kept part
    // starts with an assistant line.
    for (int i = 1; i <= 25; ++i)
        in.history.push_back(i % 2 ? "user: soru " + std::to_string(i) : "assistant: cevap " + std::to_string(i));
    const SynthesisPrompt full = synthesis_system_prompt(in);
    // Compared with a stored file in full, so any change in wording, order or blank lines of the
    // prompt shows up here.
    EXPECT_EQ(full.system, golden("synthesis_prompt_full.txt"));
    ASSERT_EQ(full.recent.size(), 20u);
    EXPECT_EQ(full.recent.front(), "assistant: cevap 6");  // lines 6 to 25
}

TEST_F(Pipeline, BareSectionsAndTheLiveFailurePhrase) {
    TurnInput in;
    in.query = "selam";
    // Whitespace alone must count as no workspace, even though an active file is named.
    in.workspace = "   \n";
    in.active_file = "a.py";
    in.context = "x canlı siber ağ kanalları üzerinden veri çekilemedi x";
    EXPECT_EQ(synthesis_system_prompt(in).system, golden("synthesis_prompt_bare.txt"));
    // The same sentence with a capital C is printed under the live heading in full, followed by a
    // blank line.
    in.context = "Canlı siber ağ kanalları üzerinden veri çekilemedi";
    EXPECT_NE(synthesis_system_prompt(in).system.find("--- CANLI ARAŞTIRMA VE WEB BİLGİSİ ---\n" + in.context + "\n\n"),
              std::string::npos);
}

TEST_F(Pipeline, ModelAnswerAtEachTier) {
    // "Nuvra" in the model's text is replaced by the agent's current name. The outer blanks and
    // the line break are kept as they came.
    chat_answers({{"role", "assistant"}, {"content", " Merhaba Nuvra \n"}});
    const std::string name = core::get_agent_name();
    // Channel closed: tier L0, no label, nothing published.
    EXPECT_EQ(ask("selam", closed_channel()).value(), " Merhaba " + name + " \n");

    TurnInput in;
    in.query = "selam";
    // Covers the role prefixes. Outer blanks are dropped and "assistant:" or "user:" is taken off;
    // a prefix in capitals or in Turkish is not recognized, so that line goes out whole as a user
    // message. An empty line still becomes a message.
    in.history = {"  assistant: Merhaba ", "ASSISTANT: Merhaba", "Kullanıcı: selam", "user:x", ""};
    {
        FakeSwarm swarm(4);
        EXPECT_EQ(run_local_synthesis(in, swarm.tx()).value(),
                  " Merhaba " + name + " \n \n\n*[35B Qwen3.6-MoE Swarm]*");
        // The worker thread may lag behind the answer, so the test waits for the one publication
        // it expects.
        const auto published = swarm.published(1);
        ASSERT_EQ(published.size(), 1u);
        EXPECT_EQ(published[0]["topic"], "zevo-deepseek-v4-inference");
        const auto& bytes = published[0]["payload"].get_binary();
        std::string expected = R"({"prompt_vector":[0.5,-0.25,1e-7)";
        // Three embedded values and 125 zeros make up the 128.
        for (int i = 3; i < 128; ++i) expected += ",0.0";
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected + R"(],"expert_id":42,"token_index":0})");
    }
    const json body = json::parse(chats().back().body);
    // The system text is copied from the request itself, which limits this comparison to roles,
    // order and options; the golden tests cover the prompt. The new query comes after the history.
    json messages = json::array({{{"role", "system"}, {"content", body["messages"][0]["content"]}},
                                 {{"role", "assistant"}, {"content", "Merhaba"}},
                                 {{"role", "user"}, {"content", "ASSISTANT: Merhaba"}},
                                 {{"role", "user"}, {"content", "Kullanıcı: selam"}},
                                 {{"role", "user"}, {"content", "x"}},
                                 {{"role", "user"}, {"content", ""}},
                                 {{"role", "user"}, {"content", "selam"}}});
    EXPECT_EQ(body, json({{"messages", messages},
                          {"model", "gemma3:12b"},
                          {"options", {{"num_ctx", 8192}, {"num_predict", 4000}, {"temperature", 0.7}, {"top_p", 0.9}}},
                          {"stream", false}}));
    // The comparison above ignores key order, so the raw text is checked as well.
    EXPECT_EQ(chats().back().body.rfind(R"({"messages":[{"content":)", 0), 0u);  // keys sorted on the wire
    {
        FakeSwarm swarm(7);
        EXPECT_EQ(ask("selam", swarm.tx()).value(), " Merhaba " + name + " \n \n\n*[671B DeepSeek-V4 Kolektif Zeka]*");
        const auto published = swarm.published(1);
        ASSERT_EQ(published.size(), 1u);
        const auto& bytes = published[0]["payload"].get_binary();
        // The top tier publishes expert 99 with token index 1, where the middle tier used 42 and
        // 0.
        EXPECT_TRUE(std::string(bytes.begin(), bytes.end()).ends_with(R"(],"expert_id":99,"token_index":1})"));
    }
    {
        FakeSwarm swarm(1);
        EXPECT_EQ(ask("selam", swarm.tx()).value(), " Merhaba " + name + " \n \n\n*[8B Bilişsel Dağıtık Çekirdek]*");
        // One peer earns a label, but this tier publishes no vector.
        EXPECT_TRUE(swarm.published().empty());
    }
}

TEST_F(Pipeline, ServerStatesAndTheFallback) {
    // The synthesis call carries the tool block in its system prompt; every
    // other chat request is the fallback turn's, answered "yedek cevap".
    const std::string notice = "⚠️ Efendim, Kavu AI motoru (Ollama) şu an yanıt vermiyor: ";
    const FakeAnswer models = FakeAnswer::json(R"({"models":[{"name":"gemma3:12b"}]})");
    struct Case {
        const char* name;
        FakeAnswer tags;
        FakeAnswer chat;
        std::string expected;  // a notice is compared by its start
    };
    // Blank content falls back to the thinking text, and an empty string is accepted as an answer.
    // A missing content field, an error status, a broken body, one of 9 MiB or a reply slower than
    // the 3 s limit counts as failure and leads to the second turn.
    const std::vector<Case> cases = {
        {"thinking", models,
         FakeAnswer::json(chat_reply({{"role", "assistant"}, {"content", "  "}, {"thinking", "düşünce"}})), "düşünce"},
        {"both empty", models, FakeAnswer::json(chat_reply({{"role", "assistant"}, {"content", ""}})), ""},
        {"500 error", models, FakeAnswer::json(R"({"error":"model crashed"})", 500), "yedek cevap"},
        {"no content", models, FakeAnswer::json(chat_reply({{"role", "assistant"}})), "yedek cevap"},
        {"cut body", models, FakeAnswer{.body = chat_reply({{"content", "x"}}), .drop_after_body_bytes = 10},
         "yedek cevap"},
        {"over the cap", models, FakeAnswer::json(std::string(9u << 20, ' ')), "yedek cevap"},
        {"slow", models, FakeAnswer{.body = chat_reply({{"content", "late"}}), .delay = std::chrono::seconds(5)},
         "yedek cevap"},
        // The fallback asks the same server: without a usable list it gives its notice.
        {"no models", FakeAnswer::json(R"({"models":[]})"), models, notice},
        {"models missing", FakeAnswer::json("{}"), models, notice},
        {"404 html", FakeAnswer::text("<html>nope</html>", 404, "text/html"), models, notice},
    };
    // Each pass registers both routes again, replacing those of the case before.
    for (const auto& c : cases) {
        ollama.on("GET", "/api/tags", c.tags);
        ollama.on("POST", "/api/chat", [chat = c.chat](const FakeRequest& r) {
            // Both turns post to the same path, so the system prompt is the one thing that tells
            // them apart.
            const std::string system = json::parse(r.body)["messages"][0]["content"];
            if (system.find("AGENT TOOLS") != std::string::npos) return chat;
            return FakeAnswer::json(chat_reply({{"role", "assistant"}, {"content", "yedek cevap"}}));
        });
        const std::string reply = ask("selam", closed_channel()).value();
        // A notice goes on with a reason that differs by failure, so just its beginning is
        // compared.
        if (c.expected == notice)
            EXPECT_EQ(reply.rfind(notice, 0), 0u) << c.name << ": " << reply;
        else
            EXPECT_EQ(reply, c.expected) << c.name;
    }
    // With the server gone even the connection fails, and ask() still returns a value and not an
    // error.
    ollama.stop();  // refused: the fallback's notice
    EXPECT_EQ(ask("selam", closed_channel()).value().rfind(notice, 0), 0u);
}

TEST_F(Pipeline, FallbackAnswerGetsLabelAndName) {
    ollama.on("POST", "/api/chat", [](const FakeRequest& r) {
        const std::string system = json::parse(r.body)["messages"][0]["content"];
        // Fails the first call on purpose, so the reply that gets the name and the label is the
        // fallback's.
        if (system.find("AGENT TOOLS") != std::string::npos) return FakeAnswer::json("{}", 500);
        return FakeAnswer::json(chat_reply({{"role", "assistant"}, {"content", "Ben Nuvra"}}));
    });
    FakeSwarm swarm(4);
    EXPECT_EQ(ask("selam", swarm.tx()).value(), "Ben " + core::get_agent_name() + " \n\n*[35B Qwen3.6-MoE Swarm]*");
    // The chat turn was told the peer count.
    const std::string turn_system = json::parse(chats().back().body)["messages"][0]["content"];
    EXPECT_NE(turn_system.find("Aktif P2P akran sayısı: 4 düğüm."), std::string::npos);
}

TEST_F(Pipeline, SilentSwarmStillAnswers) {
    chat_answers({{"role", "assistant"}, {"content", "cevap"}});
    // The queue is large enough not to fill. Each turn waits out the peer limit, counts zero peers
    // and answers without a label, and requests left over from the first do not disturb the
    // second.
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(256);  // an engine that never reads
    EXPECT_EQ(ask("selam", tx).value(), "cevap");
    EXPECT_EQ(ask("selam", tx).value(), "cevap");
}

TEST_F(Pipeline, ChatRequestAddsLiveDataAndPeers) {
    web.server.on("GET", "/v1/search", FakeAnswer::json(web::testing::fixture("geocoding_ankara.json")));
    web.server.on("GET", "/v1/forecast", FakeAnswer::json(web::testing::fixture("forecast.json")));
    // The last city is remembered globally, so it is cleared here and again at the end to keep
    // this test and others apart.
    web::set_last_weather_city("");
    chat_answers({{"role", "assistant"}, {"content", "cevap"}});
    const auto system_sent = [&] { return json::parse(chats().back().body)["messages"][0]["content"].get<std::string>(); };
    FakeSwarm swarm(2);
    TurnInput in;
    in.context = "önceki bağlam";
    in.query = "hava nasıl";
    // Two peers are counted, yet the answer has no tier label: this path passes the number to the
    // model in the prompt instead.
    EXPECT_EQ(answer_synthesis_request(in, swarm.tx()).value(), "cevap");
    // The caller's own context stays first and the fetched block is added after it, under the one
    // live heading.
    const std::string live_head = "--- CANLI VERİ ---\nönceki bağlam\n\n[LIVE DATA — use for any current facts: rates, "
                                  "news, weather…]\n\n\n[LIVE WEATHER — ";
    EXPECT_NE(system_sent().find(live_head), std::string::npos) << system_sent();
    EXPECT_NE(system_sent().find("Aktif P2P akran sayısı: 2 düğüm."), std::string::npos);

    // No live block: the context as given; an engine that has gone counts 0 peers.
    in.query = "selam";
    // A query that needs no live source leaves the context alone, and the peer line follows it
    // directly.
    EXPECT_EQ(answer_synthesis_request(in, closed_channel()).value(), "cevap");
    EXPECT_NE(system_sent().find("--- CANLI VERİ ---\nönceki bağlam\n\nAktif P2P akran sayısı: 0 düğüm."),
              std::string::npos);
    web::set_last_weather_city("");
}
