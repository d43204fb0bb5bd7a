// The web-knowledge, correction and engine-status rows of the command table,
// through the dispatcher against a fake web source and fresh stores.
#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "app/bridge.hpp"
#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "commands/rows.hpp"
#include "core/agent_identity.hpp"
#include "commands/model_cmd.hpp"
#include "app/startup.hpp"
#include "memory/stores.hpp"
#include "platform/volumes.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"
#include "web/settings.hpp"

namespace zevo::app {
using namespace ::zevo::core;
using namespace ::zevo::commands;
namespace {

using nlohmann::json;
using testing::FakeAnswer;

// The static takes the receiver on the first call in a process and holds it until exit, so that
// dispatcher's swarm channel is not closed when this function returns.
Dispatcher make_dispatcher() {
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    static auto keep = std::move(rx);
    return Dispatcher(make_state(tx, SharedCells{}), 5318);
}

class IpcWebRows : public ::testing::Test {
protected:
    // The web settings belong to the process, not to the fixture, so each test sets them here and
    // TearDown puts them back. The fake server already has its address, because the members are
    // constructed before SetUp runs.
    void SetUp() override {
        web::WebSettings s;
        s.github_api_base = server_.url();
        s.reddit_base = server_.url();
        // The lookup replaces {lang} with its language argument: "de" makes the request path start
        // with /de/.
        s.wikipedia_origin = server_.url() + "/{lang}";
        web::set_web_settings(std::move(s));
    }
    void TearDown() override { web::reset_web_settings(); }

    testing::FakeHttpServer server_;
    Dispatcher dispatcher_ = make_dispatcher();
};

TEST_F(IpcWebRows, ArgumentsReachTheLookups) {
    // A listing without children is a successful search, so the row must answer an empty array,
    // not an error.
    server_.on("GET", "/search.json", FakeAnswer::json(R"({"data":{"children":[]}})"));
    auto r = dispatcher_.invoke("search_reddit_posts", {{"query", "asio"}, {"count", 3}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), Value::array());
    // The JSON number 3 given as count leaves as the text "3" in the limit parameter.
    EXPECT_EQ(server_.requests().back().query_param("limit"), "3");

    server_.on("GET", "/repos/o/r/commits", FakeAnswer::json("[]"));
    r = dispatcher_.invoke("github_get_commits", {{"token", "t0k"}, {"owner", "o"}, {"repo", "r"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer t0k");

    // The answer is registered under the German path only, so the lookup succeeds only if lang
    // really reached the URL.
    server_.on("GET", "/de/api/rest_v1/page/search/title", FakeAnswer::json(R"({"pages":[]})"));
    r = dispatcher_.invoke("wikipedia_search", {{"query", "Berlin"}, {"lang", "de"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(server_.requests().back().path, "/de/api/rest_v1/page/search/title");
}

TEST_F(IpcWebRows, LookupErrorsAndBadArgumentsAreErrors) {
    server_.on("GET", "/search.json", FakeAnswer{.status = 503});
    auto r = dispatcher_.invoke("search_reddit_posts", {{"query", "x"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Reddit API HTTP 503 Service Unavailable");

    // Taken after the 503 lookup, which did reach the server, so the comparison at the end counts
    // only what the bad calls add.
    std::size_t asked = server_.requests().size();
    // One bad argument per row: a number sent as text, a required field left out, a number where
    // text belongs, and null for text. Each must fail while the arguments are read, before a
    // request goes out.
    for (auto [name, args] : std::vector<std::pair<std::string, json>>{
             {"search_reddit_posts", {{"query", "x"}, {"count", "5"}}},
             {"github_get_profile", json::object()},
             {"wikipedia_summary", {{"title", 7}}},
             {"debug_web_search", {{"query", nullptr}}},
         }) {
        EXPECT_FALSE(dispatcher_.invoke(name, args).ok()) << name;
    }
    EXPECT_EQ(server_.requests().size(), asked);  // nothing was fetched for a bad call
}

class IpcCorrectionRows : public ::testing::Test {
protected:
    // Declared before the dispatcher because members are constructed in order: the temporary home
    // is in place before any state is made.
    testing::TempHome home_;
    Dispatcher dispatcher_ = make_dispatcher();
};

TEST_F(IpcCorrectionRows, StoredCorrectionsListFiveAndAStoreErrorListsNone) {
    // No store opened yet: the list is empty, never an error.
    auto none = dispatcher_.invoke("get_user_corrections", json::object());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), Value::array());

    // An empty folder stands in for the volume roots while the stores are opened, so drives
    // mounted on the test machine play no part.
    auto roots = testing::make_temp_dir("zevo-volumes-");
    platform::set_volume_roots(std::vector<std::filesystem::path>{roots});
    ASSERT_TRUE(memory::init_local_memory().ok());
    // Keys carry Unix seconds: store under distinct keys directly, then one through the row.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(dispatcher_
                        .invoke("memory_store_local_cmd", {{"key", "correction_" + std::to_string(i)},
                                                            {"value", "fix " + std::to_string(i)},
                                                            {"category", "correction"}})
                        .ok());
    }
    // This is the seventh correction, after the six stored above. Success carries no value, hence
    // the null.
    auto stored = dispatcher_.invoke("store_user_correction", {{"wrongAnswer", "2+2=5"}, {"correction", "4"}});
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_TRUE(stored.value().is_null());
    auto list = dispatcher_.invoke("get_user_corrections", json::object());
    ASSERT_TRUE(list.ok());
    // Seven are stored and five come back, so the row limits its answer.
    EXPECT_EQ(list.value().size(), 5u);
    // The list of five need not hold the newest entry, so the text is looked for in the category
    // list instead.
    auto all = dispatcher_.invoke("memory_list_local_cmd", {{"category", "correction"}});
    ASSERT_TRUE(all.ok());
    bool found = false;
    // The row joins both arguments into one stored value: "2+2=5" and "4" become a single line
    // with the wrong answer first.
    for (const auto& n : all.value()) found = found || n["value"] == "YANLIŞ: 2+2=5 | DOĞRUSU: 4";
    EXPECT_TRUE(found);
    platform::set_volume_roots(std::nullopt);
    // With an error code, a failed removal is ignored instead of throwing out of the test.
    std::error_code ec;
    std::filesystem::remove_all(roots, ec);
}

TEST(IpcEngineRow, StatusBeforeAnyLoad) {
    auto r = make_dispatcher().invoke("get_l0_engine_status", json::object());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()["loaded"], false);
    // A caller can read these four keys without testing for them, even when no model has been
    // loaded.
    for (const char* key : {"loaded", "model_path", "backend", "model_id"}) EXPECT_TRUE(r.value().contains(key)) << key;
}

TEST(IpcServices, EmbeddingRowReachesTheModelCache) {
    testing::TempHome home;  // an empty cache: the model files are missing
    connect_services();
    auto r = make_dispatcher().invoke("generate_local_embeddings", {{"prompt", "merhaba"}});
    ASSERT_FALSE(r.ok());
    // rfind with position 0 is a prefix test. The rest of the message gives the cause and is left
    // open; it is printed on failure.
    EXPECT_EQ(r.error().rfind("Embedding model initialization failed: Embedding model init failed: ", 0), 0u)
        << r.error();
}

}  // namespace
}  // namespace zevo::app
