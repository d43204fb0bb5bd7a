/*
 * Tests the two texts that are built around a chat message: live data fetched from web sources,
 * and a digest of what the local stores remember. The live half points the sources at one fake
 * server, then checks both the returned block and the requests that reached the server, since the
 * choice of source matters as much as the wording. The memory half fills the conversation, note
 * and skill stores and compares the digest section by section. The remembered weather city and the
 * web settings outlive a single call, so the fixture sets them before each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "commander/context.hpp"
#include "memory/conversations.hpp"
#include "memory/memory_fixture.hpp"
#include "memory/notes.hpp"
#include "memory/skills.hpp"
#include "memory/sqlite_db.hpp"
#include "web/text.hpp"
#include "web/weather.hpp"
#include "web/web_test_support.hpp"
#include "commander_test_support.hpp"

using zevo::commander::testing::repeat;
using namespace zevo;
using namespace zevo::commander;
using zevo::testing::FakeAnswer;
using zevo::web::testing::fixture;

namespace {

// Stops just before the update time, so each case appends its own time and rate lines. The source
// shown is the host of the fake server.
const std::string RATES_HEAD = "\n\n[LIVE EXCHANGE RATES — REAL, source 127.0.0.1, updated ";
const std::string WEB_HEAD =
    "\n\n[LIVE WEB SEARCH RESULTS — REAL, base your answer ONLY on these for current facts, do not invent]\n";

// Every web source, the exchange-rate service included, on one fake server.
class LiveContext : public ::testing::Test {
protected:
    // The city is cleared from both the environment and the remembered state, because the weather
    // test expects the built-in choice, Istanbul, on its first question.
    void SetUp() override {
        unsetenv("ZEVO_DEFAULT_CITY");
        web::set_last_weather_city("");
        // Starts from the current settings so that only the exchange fields change. The 700 ms
        // limit is what the slow-answer test later exceeds.
        auto s = web::web_settings();
        s.exchange_base = fake.server.url();
        s.exchange_timeout = std::chrono::milliseconds(700);
        web::set_web_settings(s);
        fake.server.on("GET", "/v1/search", FakeAnswer::json(fixture("geocoding_ankara.json")));
        fake.server.on("GET", "/v1/forecast", FakeAnswer::json(fixture("forecast.json")));
        fake.server.on("GET", "/v6/latest/USD", FakeAnswer::json(fixture("exchange_rates_usd.json")));
        fake.server.on("GET", "/w/api.php", FakeAnswer::json(fixture("wiki_action_search.json")));
        fake.server.on("GET", "/rss/search",
                       FakeAnswer::text(fixture("news_search.rss"), 200, "application/rss+xml; charset=UTF-8"));
    }
    // The remembered city is shared by the whole process, so a leftover one could steer later
    // tests.
    void TearDown() override { web::set_last_weather_city(""); }

    // Paths come back in the order of the request log, so comparing the list checks the order of
    // the sources too.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : fake.server.requests()) out.push_back(r.path);
        return out;
    }
    std::string geocoded_city(std::size_t i) const {
        std::vector<std::string> cities;
        for (const auto& r : fake.server.requests())
            if (r.path == "/v1/search") cities.push_back(r.query_param("name").value_or("?"));
        return i < cities.size() ? cities[i] : "<none>";
    }

    // GoogleTest builds a new fixture object for each test, so every test gets its own server; it
    // exists before SetUp asks for its URL.
    web::testing::FakeSources fake;
};

}  // namespace

TEST_F(LiveContext, WeatherBlockAndTheRememberedCity) {
    const std::string first = live_context_for("hava nasıl");
    // rfind with position 0 can only match at the very start, which makes it a prefix check; the
    // same idiom is used throughout.
    EXPECT_EQ(first.rfind("\n\n[LIVE WEATHER — Istanbul — REAL DATA, use exactly, never invent]\n", 0), 0u) << first;
    EXPECT_EQ(first.back(), '\n');
    EXPECT_EQ(web::last_weather_city(), "Istanbul");
    // The question names no city, so index 1, the second lookup, shows which one was carried over
    // from the first.
    live_context_for("hava nasıl");
    EXPECT_EQ(geocoded_city(1), "Istanbul");

    live_context_for("weather in London");
    EXPECT_EQ(web::last_weather_city(), "London");
    EXPECT_NE(live_context_for("hava nasıl").find("— London —"), std::string::npos);

    // A weather question never gets another block, even when the fetch fails.
    fake.server.clear_requests();
    fake.server.on("GET", "/v1/forecast", FakeAnswer::text("<html>busy</html>", 503, "text/html"));
    // The message holds rate words as well as weather words. With the forecast answering 503 the
    // result must be empty, and the request log proves that the rates were not tried instead.
    EXPECT_EQ(live_context_for("dolar kuru ve hava durumu"), "");
    for (const auto& p : paths()) EXPECT_NE(p, "/v6/latest/USD");
}

// Rates are quoted per US dollar, so the other pairs are divisions: TRY 40 over GBP 0.8 gives
// 50.00. A zero, missing or non-numeric EUR or GBP drops only its own pair. TRY is needed for
// every line, so without a positive number there the whole block goes and the message falls
// through to the web search.
TEST_F(LiveContext, ExchangeRates) {
    const std::string updated = "Thu, 17 Dec 2026 00:02:31 +0000";
    struct Case {
        const char* name;
        std::string body;
        std::string expected;  // "" : no rates block
    };
    const std::vector<Case> cases = {
        {"recorded", fixture("exchange_rates_usd.json"),
         RATES_HEAD + updated + " — use THESE exact numbers]\nUSD/TRY = 42.56, EUR/TRY = 49.60, GBP/TRY = 57.03\n"},
        {"zero EUR", R"({"rates":{"TRY":40,"EUR":0,"GBP":0.8},"time_last_update_utc":"t"})",
         RATES_HEAD + "t — use THESE exact numbers]\nUSD/TRY = 40.00, GBP/TRY = 50.00\n"},
        {"no EUR nor GBP, no time", R"({"rates":{"TRY":33.335,"EUR":"0.9"}})",
         RATES_HEAD + "now — use THESE exact numbers]\nUSD/TRY = 33.34\n"},
        {"TRY a string", R"({"rates":{"TRY":"42.5","EUR":0.9}})", ""},
        {"TRY zero", R"({"rates":{"TRY":0,"EUR":0.9}})", ""},
        {"TRY negative", R"({"rates":{"TRY":-3}})", ""},
        {"no rates", R"({"result":"error"})", ""},
        {"not JSON", "<html>502</html>", ""},
    };
    for (const auto& c : cases) {
        fake.server.on("GET", "/v6/latest/USD", FakeAnswer::json(c.body));
        const std::string got = live_context_for("usd kaç tl");
        if (c.expected.empty())
            EXPECT_EQ(got.rfind(WEB_HEAD, 0), 0u) << c.name;  // "kaç tl" is a search word too
        else
            EXPECT_EQ(got, c.expected) << c.name;
    }
    // Forgets the requests of the table above, so the path check below sees only the one call.
    fake.server.clear_requests();
    fake.server.on("GET", "/v6/latest/USD", FakeAnswer::json("{}"));
    EXPECT_EQ(live_context_for("usd"), "");  // a rate word alone that no search word covers
    EXPECT_EQ(paths(), std::vector<std::string>{"/v6/latest/USD"});
    // The rates request carries no User-Agent header.
    EXPECT_FALSE(fake.server.requests()[0].header("user-agent"));
}

TEST_F(LiveContext, SlowRatesFallThroughToTheWebSearch) {
    FakeAnswer slow = FakeAnswer::json(fixture("exchange_rates_usd.json"));
    // 1500 ms is more than twice the 700 ms limit from SetUp, so the fetch gives up well before
    // the valid answer arrives.
    slow.delay = std::chrono::milliseconds(1500);
    fake.server.on("GET", "/v6/latest/USD", slow);
    EXPECT_EQ(live_context_for("euro ne kadar").rfind(WEB_HEAD, 0), 0u);
}

// Checks the sources contacted rather than the text. An empty list means that no request was made
// at all, and "KUR ne" shows that capitals still match.
TEST_F(LiveContext, WhichMessagesGetWhichBlock) {
    struct Case { std::string message; std::vector<std::string> paths; };
    const std::vector<Case> cases = {
        {"europe trip", {}},                                                 // "euro" must stand alone
        {"haberleri oku", {}},                                               // "haber" is no whole word there
        {"son dakika haberleri", {"/w/api.php", "/rss/search"}},
        {"KUR ne", {"/v6/latest/USD"}},
        {"merhaba", {}},
    };
    for (const auto& c : cases) {
        // Each case must start from an empty log, or it would also see the paths of the cases
        // before it.
        fake.server.clear_requests();
        live_context_for(c.message);
        EXPECT_EQ(paths(), c.paths) << c.message;
    }
}

TEST_F(LiveContext, WebBlockKeepsTheFirst1800Characters) {
    // The report frames hits in multi-byte text; the cut counts characters.
    const std::string title = repeat("ğ", 3000);
    fake.server.on("GET", "/w/api.php",
                   FakeAnswer::json(R"({"query":{"search":[{"title":")" + title + R"(","snippet":"x"}]}})"));
    const std::string block = live_context_for("son dakika");
    // This has to stop the test on failure, because the slicing below relies on the block being at
    // least as long as its heading.
    ASSERT_EQ(block.rfind(WEB_HEAD, 0), 0u);
    // Drops the heading in front and the single closing newline, neither of which counts towards
    // the 1800.
    const std::string body = block.substr(WEB_HEAD.size(), block.size() - WEB_HEAD.size() - 1);
    EXPECT_EQ(web::char_count(body), 1800u);
    EXPECT_TRUE(web::is_valid_utf8(body));
    EXPECT_EQ(block.back(), '\n');
}

namespace {

class MemoryContext : public zevo::testing::MemoryTest {
protected:
    // Distinct update times, oldest first, so the newest-first order is known.
    void age_notes() {
        auto db = memory::Db::open(memory::local_memory_path());
        ASSERT_TRUE(db.ok());
        // Uses the row number as minutes, so row 20 becomes 00:20 and later rows are newer. Notes
        // saved in quick succession could otherwise share a time and come out in no fixed order. A
        // failed ASSERT here leaves only this helper, not the calling test.
        ASSERT_TRUE(db->exec("UPDATE local_kv SET updated_at = datetime('2026-01-01', '+' || rowid || ' minutes')").ok());
    }
};

}  // namespace

// With nothing stored, even the section headings are left out.
TEST_F(MemoryContext, EmptyStoresGiveNoText) { EXPECT_EQ(build_memory_context(), ""); }

// Each store gets more than its section shows, so the expected text proves both the caps and which
// entries survive them.
TEST_F(MemoryContext, SectionsInOrderWithTheirCaps) {
    for (int i = 1; i <= 10; ++i)
        ASSERT_TRUE(memory::save_conversation(i % 2 ? "user" : "assistant", "turn " + std::to_string(i), "Nuvra",
                                              std::string(MAIN_SESSION))
                        .ok());
    // The capitalised role is deliberate input: only the exact "user" is printed as User, so this
    // turn appears under Kavu, cut to 240 characters.
    ASSERT_TRUE(memory::save_conversation("User", repeat("ş", 1000), "Nuvra", std::string(MAIN_SESSION)).ok());
    // Belongs to another session and must not show up, although it is the newest message saved.
    ASSERT_TRUE(memory::save_conversation("user", "other chat", "Nuvra", "default").ok());

    ASSERT_TRUE(memory::memory_store_local("smtp_config", R"({"password":"hunter2"})", "preference").ok());
    for (int i = 1; i <= 20; ++i)
        ASSERT_TRUE(memory::memory_store_local("note" + std::to_string(i), "v" + std::to_string(i), "fact").ok());
    // Second newest of the notes, so the cap alone would not hide it. It must be skipped because
    // of what it is, and without using up a place.
    ASSERT_TRUE(memory::memory_store_local("twilio_config", R"({"auth_token":"hunter2"})", "preference").ok());
    ASSERT_TRUE(memory::memory_store_local("long", repeat("é", 2500), "fact").ok());
    // Has to run after the last note is stored, since it rewrites the times of all rows at once.
    age_notes();

    for (int i = 1; i <= 9; ++i) {
        memory::SharedSkill s;
        s.skill_id = "s" + std::to_string(i);
        s.skill_type = "knowledge";
        s.name = "skill " + std::to_string(i);
        s.description = "desc " + std::to_string(i);
        s.payload_json = "{}";
        ASSERT_TRUE(memory::shared_memory_store_skill(s).ok());
    }

    const std::string text = build_memory_context();
    EXPECT_EQ(text.find("hunter2"), std::string::npos);

    std::string expected = "\n[CONVERSATION MEMORY — earlier messages in this chat]\n";
    // Eleven turns were saved in this session and eight are shown, oldest first: turns 4 to 10
    // here, then the long one.
    for (int i = 4; i <= 10; ++i) expected += std::string(i % 2 ? "User" : "Kavu") + ": turn " + std::to_string(i) + "\n";
    expected += "Kavu: " + repeat("ş", 240) + "\n";
    expected += "\n[ABOUT THE USER — local private memory]\n";
    expected += "- long: " + repeat("é", 2500) + "\n";  // a value in full
    // Notes run newest first and stop at twelve: the long one plus note20 down to note10.
    for (int i = 20; i >= 10; --i) expected += "- note" + std::to_string(i) + ": v" + std::to_string(i) + "\n";
    expected += "\n[COLLECTIVE KNOWLEDGE — shared/general memory taught by the community]\n";
    // Stops the test on a mismatch, because the substr below would throw if the text were shorter
    // than the expected part.
    ASSERT_EQ(text.substr(0, expected.size()), expected);

    const std::string skills = text.substr(expected.size());
    // Nine skills were stored and eight may appear. Their times are not spread out like those of
    // the notes, so only the number and shape of the lines are checked, not which skills they
    // name.
    EXPECT_EQ(std::count(skills.begin(), skills.end(), '\n'), 8);
    std::istringstream lines(skills);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind("- skill ", 0) == 0 && line.find(" (knowledge): desc ") != std::string::npos) << line;
}
