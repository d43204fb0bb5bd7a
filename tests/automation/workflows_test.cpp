/*
 * Runs the workflow store, the step runner and the scheduler against a workflows.json in a
 * temporary home. Tests store workflows there first, because run finds a workflow by its id in
 * that file and stamps last_run back into it; load then shows the outcome. Web, model, mail, notes
 * and clock mostly come from fakes, some of which record what they were given, while one test uses
 * the default services against a fake web server. The scheduler test replaces the workflow run
 * itself and checks which ids are due, in what order and after which waits.
 */
#include "automation/workflows.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "models/zevo_engine.hpp"
#include "web/web_test_support.hpp"
#include "support/temp_home.hpp"

namespace zevo::testing {
namespace {

namespace fs = std::filesystem;
using automation::RunServices;
using automation::SchedulerOptions;
using automation::Step;
using automation::Workflow;
using nlohmann::json;

class WorkflowTest : public ::testing::Test {
protected:
    fs::path file() const { return home_.zevo_dir() / "workflows.json"; }
    void write(const std::string& text) {
        fs::create_directories(home_.zevo_dir());
        std::ofstream(file()) << text;
    }
    // Services that answer from the step's own words, so the log shows the carry.
    RunServices fakes() {
        // The chat, email and save_note fakes append to the fixture's vectors without a lock, so
        // runs on several threads may use these services together only when their steps are of
        // other kinds, as in the search-only workflows of the concurrency test.
        RunServices s;
        s.search = [](std::string_view q) { return Result<std::string>("report on " + std::string(q)); };
        s.fetch = [](std::string_view url) {
            if (url.empty()) return Result<std::string>::fail("Empty URL");
            return Result<std::string>(std::string(20000, 'p'));
        };
        s.chat = [this](std::string_view prompt, std::string_view context) {
            prompts_.push_back(std::string(prompt) + "|" + std::string(context));
            if (prompt == "blank") return Result<std::string>(" \n ");
            // The number is the count of chat calls so far, which lets a later note or mail show
            // which answer it carried.
            return Result<std::string>("answer " + std::to_string(prompts_.size()));
        };
        s.email = [this](const std::string& to, const std::string& subject, const std::string& body) {
            mails_.push_back(to + "|" + subject + "|" + body);
            return Result<std::string>("mailed");
        };
        s.save_note = [this](const std::string& content, const std::string& session) {
            notes_.push_back(session + "|" + content);
        };
        s.now = [] { return base::Clock::from_time_t(1800000000); };
        return s;
    }

    TempHome home_;
    std::vector<std::string> prompts_, mails_, notes_;
};

TEST_F(WorkflowTest, StoreReadsLeniently) {
    EXPECT_TRUE(automation::load().empty());
    EXPECT_EQ(automation::list_json().dump(), R"({"workflows":[]})");
    ASSERT_TRUE(automation::persist({}));
    EXPECT_EQ(base::read_file(file()).value_or(""), "[]");

    // Two accepted shapes: an object with fields left out, which read as 0 or empty, and an array
    // in field order (id, name, interval, last run, steps) whose steps are arrays too. The unknown
    // key extra is dropped when the list is written back.
    write(R"([{"id":"a","name":"A","steps":[{"kind":"search"}],"extra":1},["b","B",5,7,[["llm","q","t"]]]])");
    auto list = automation::load();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].interval_secs, 0u);
    EXPECT_EQ(list[0].last_run, 0);
    EXPECT_EQ(list[0].steps.at(0).query, "");
    EXPECT_EQ(list[1].interval_secs, 5u);
    EXPECT_EQ(list[1].steps.at(0).text, "t");
    ASSERT_TRUE(automation::persist(list));
    EXPECT_EQ(base::read_file(file()).value_or(""),
              "[\n  {\n    \"id\": \"a\",\n    \"name\": \"A\",\n    \"interval_secs\": 0,\n    \"last_run\": 0,\n"
              "    \"steps\": [\n      {\n        \"kind\": \"search\",\n        \"query\": \"\",\n"
              "        \"text\": \"\"\n      }\n    ]\n  },\n  {\n    \"id\": \"b\",\n    \"name\": \"B\",\n"
              "    \"interval_secs\": 5,\n    \"last_run\": 7,\n    \"steps\": [\n      {\n        \"kind\": \"llm\",\n"
              "        \"query\": \"q\",\n        \"text\": \"t\"\n      }\n    ]\n  }\n]");
    EXPECT_EQ(automation::list_json()["workflows"][0].dump(),
              R"({"id":"a","interval_secs":0,"last_run":0,"name":"A","steps":[{"kind":"search","query":"","text":""}]})");

    // Missing steps, a step without a kind, a repeated key and a byte that is not UTF-8: each
    // gives an empty list.
    for (const char* bad : {R"([{"id":"a","name":"A"}])", R"([{"id":"a","name":"A","steps":[{"query":"x"}]}])",
                            R"([{"id":"a","id":"b","name":"A","steps":[]}])", "[\xff]"}) {
        write(bad);
        EXPECT_TRUE(automation::load().empty()) << bad;
    }
}

TEST_F(WorkflowTest, WritesKeepUnreadableFilesAndRespectLimits) {
    write("{not json");
    // Creating over a file that is not JSON succeeds: one workflows.json.bad- file appears in the
    // folder, and the new list holds just the new workflow.
    auto id = automation::create("n", 0, {});
    ASSERT_TRUE(id) << id.error();
    int kept = 0;
    for (const auto& e : fs::directory_iterator(home_.zevo_dir()))
        kept += e.path().filename().string().rfind("workflows.json.bad-", 0) == 0;
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(automation::load().size(), 1u);

    // The refusals: 101 steps in one workflow, a name one byte over 64 KiB, and a further workflow
    // when 1000 are stored. persist takes the full list, so the last limit is create's own.
    EXPECT_FALSE(automation::create("n", 0, std::vector<Step>(101, Step{"search", "", ""})));
    EXPECT_FALSE(automation::create(std::string(64 * 1024 + 1, 'x'), 0, {}));
    std::vector<Workflow> full(1000, Workflow{"x", "n", 0, 0, {}});
    ASSERT_TRUE(automation::persist(full));
    EXPECT_FALSE(automation::create("n", 0, {}));

    // Two creates in the same millisecond get different ids.
    ASSERT_TRUE(automation::persist({}));
    // The id is wf_ and the clock in milliseconds. With the clock frozen, the second create gets
    // the next number instead of a duplicate.
    base::set_clock([] { return base::Clock::from_time_t(1800000000); });
    auto a = automation::create("a", 0, {});
    auto b = automation::create("b", 0, {});
    base::set_clock({});
    EXPECT_EQ(*a, "wf_1800000000000");
    EXPECT_EQ(*b, "wf_1800000000001");

    // Several workflows with one id are deleted together.
    ASSERT_TRUE(automation::persist({{"d", "1", 0, 0, {}}, {"k", "2", 0, 0, {}}, {"d", "3", 0, 0, {}}}));
    EXPECT_FALSE(automation::delete_workflow("none"));
    EXPECT_TRUE(automation::delete_workflow("d"));
    ASSERT_EQ(automation::load().size(), 1u);

    // A write that fails is reported.
    fs::remove_all(home_.zevo_dir());
    // A plain file in the folder's place makes a write below it fail whatever rights the account
    // has.
    std::ofstream(home_.zevo_dir()) << "a file where the folder should be";
    EXPECT_FALSE(automation::create("n", 0, {}));
}

TEST_F(WorkflowTest, NoHomeUsesTheAccountsHome) {
    fs::path cwd = fs::current_path();
    fs::path work = make_temp_dir("zevo-cwd-");
    fs::path account = make_temp_dir("zevo-account-");
    // In an empty working folder, a path built without a home would show up as a stray .zevo
    // folder.
    fs::current_path(work);
    std::optional<std::string> id;
    {
        zevo::testing::WithoutHome no_home(account);
        if (auto made = automation::create("n", 0, {})) id = *made;
    }
    fs::current_path(cwd);
    // Expectations rather than assertions, so that both temporary folders are removed after a
    // failure too.
    EXPECT_TRUE(id);
    EXPECT_TRUE(fs::exists(account / ".zevo" / "workflows.json"));
    EXPECT_FALSE(fs::exists(work / ".zevo"));
    fs::remove_all(work);
    fs::remove_all(account);
}

TEST_F(WorkflowTest, StepsPassTheCarry) {
    ASSERT_TRUE(automation::persist(
        {{"w", "Flow", 0, 0,
          {{"search", "ğa", ""}, {"summarize", "", ""}, {"save_note", "", ""}, {"llm", "blank", ""},
           {"llm", "ask", ""}, {"email", "a@x.org", "  "}, {"email", "b@x.org", " Konu "}, {"fetch", "", ""},
           {"fetch", "http://x", ""}, {"Search", "x", ""}}},
         {"w", "Second", 0, 0, {}}}));
    auto report = automation::run("w", fakes());
    ASSERT_TRUE(report) << report.error();
    // out_len counts bytes: "report on ğa" is 10 + 3 = 13, as ğ takes two. A blank chat answer is
    // still a success with its 3 bytes, and failing steps are logged without ending the run. The
    // kind is case-sensitive, so Search is unknown.
    const json expected_log = json::parse(R"([
        {"ok":true,"out_len":13,"step":"search"},
        {"ok":true,"out_len":8,"step":"summarize"},
        {"ok":true,"out_len":14,"step":"save_note"},
        {"ok":true,"out_len":3,"step":"llm"},
        {"ok":true,"out_len":8,"step":"llm"},
        {"ok":true,"out_len":6,"step":"email"},
        {"ok":true,"out_len":6,"step":"email"},
        {"error":"Empty URL","ok":false,"step":"fetch"},
        {"ok":true,"out_len":12000,"step":"fetch"},
        {"error":"bilinmeyen adım türü: Search","ok":false,"step":"Search"}])");
    EXPECT_EQ((*report)["log"], expected_log);
    EXPECT_EQ((*report)["id"], "w");
    EXPECT_EQ((*report)["name"], "Flow");
    EXPECT_EQ((*report)["result"], std::string(12000, 'p'));
    // summarize puts the carry into the prompt and leaves the context empty, while llm sends its
    // own prompt with the carry as context.
    EXPECT_EQ(prompts_.at(0), "Aşağıdaki içeriği kısa, madde madde, doğrulanabilir özetle:\n\nreport on ğa|");
    EXPECT_EQ(prompts_.at(1), "blank|not kaydedildi");
    EXPECT_EQ(notes_, std::vector<std::string>{"w|answer 1"});
    // A blank subject gets the default one, but a given subject keeps its spaces. The second
    // mail's body is the first mail's output.
    EXPECT_EQ(mails_, (std::vector<std::string>{"a@x.org|ZEVO-OS · Workflow|answer 3", "b@x.org| Konu |mailed"}));
    auto list = automation::load();
    EXPECT_EQ(list[0].last_run, 1800000000);
    EXPECT_EQ(list[1].last_run, 0);  // the first of two equal ids is the one run

    EXPECT_EQ(automation::run("none", fakes()).error(), "iş akışı bulunamadı");
    ASSERT_TRUE(automation::persist({{"e", "Empty", 0, 0, {}}}));
    auto empty = automation::run("e", fakes());
    EXPECT_EQ(empty->dump(), R"({"id":"e","log":[],"name":"Empty","result":""})");
    EXPECT_EQ(automation::load()[0].last_run, 1800000000);
}

TEST_F(WorkflowTest, StepsReachTheLiveServices) {
    web::testing::FakeSources sources;
    sources.server.on("GET", "/w/api.php", FakeAnswer::json(web::testing::fixture("wiki_action_search.json")));
    sources.server.on("GET", "/rss/search", FakeAnswer::text("<rss></rss>", 200, "application/rss+xml"));
    ASSERT_TRUE(automation::persist({{"w", "Live", 0, 0, {{"search", "istanbul", ""}, {"fetch", " ", ""}, {"llm", "q", ""}}}}));
    auto report = automation::run("w");
    ASSERT_TRUE(report) << report.error();
    const auto& log = (*report)["log"];
    EXPECT_TRUE(log[0]["ok"].get<bool>());
    EXPECT_EQ(log[1]["error"], "Empty URL");
    EXPECT_EQ(log[2]["error"], models::NO_MODEL_NOTICE);  // no engine in this home
    // Both later steps failed and the search text is still the result: a failed step leaves the
    // carry alone.
    EXPECT_NE((*report)["result"].get<std::string>().find("İstanbul'un Fethi"), std::string::npos);
}

TEST_F(WorkflowTest, ARunEndsAtItsDeadline) {
    ASSERT_TRUE(automation::persist({{"w", "F", 0, 0, {{"search", "1", ""}, {"search", "2", ""}, {"search", "3", ""}}}}));
    auto s = fakes();
    auto t = std::make_shared<std::chrono::steady_clock::time_point>();
    // t is shared so that copies of the services go on from the same clock. With one look at the
    // start and one before each step, the steps fall 700, 1400 and 2100 s into the run, so just
    // the third is past 1800.
    s.steady_now = [t] { return *t += std::chrono::seconds(700); };  // each look at the clock: 700 s later
    s.deadline = std::chrono::seconds(1800);
    auto report = automation::run("w", s);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["log"][2], json::parse(R"({"error":"zaman aşımı","ok":false,"step":"search"})"));
    EXPECT_TRUE((*report)["log"][1]["ok"].get<bool>());
}

TEST_F(WorkflowTest, ConcurrentRunsAndCreatesKeepEverything) {
    ASSERT_TRUE(automation::persist({{"w", "F", 0, 0, {{"search", "x", ""}}}}));
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> inside{0};
    auto s = fakes();
    // Holds the first run inside its step; the counter tells the test that the run has got this
    // far before a second one is tried.
    s.search = [&](std::string_view) {
        ++inside;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
        return Result<std::string>("r");
    };
    std::thread first([&] { EXPECT_TRUE(automation::run("w", s)); });
    while (inside == 0) std::this_thread::yield();
    EXPECT_EQ(automation::run("w", fakes()).error(), "iş akışı zaten çalışıyor");
    {
        std::lock_guard lock(m);
        // Set under the mutex so that the waiting thread cannot miss the change between its test
        // and its sleep.
        release = true;
    }
    cv.notify_all();
    first.join();

    // 20 creates while 5 other workflows run: every create and every stamp is kept.
    std::vector<Workflow> five;
    for (int i = 0; i < 5; ++i) five.push_back({"r" + std::to_string(i), "R", 0, 0, {{"search", "x", ""}}});
    ASSERT_TRUE(automation::persist(five));
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i)
        threads.emplace_back([&, i] { EXPECT_TRUE(automation::run("r" + std::to_string(i), fakes())); });
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([i] { EXPECT_TRUE(automation::create("c" + std::to_string(i), 0, {})); });
    for (auto& th : threads) th.join();
    auto list = automation::load();
    // 5 + 20. A create or a stamp that wrote back an older copy of the list would lose another
    // thread's change.
    EXPECT_EQ(list.size(), 25u);
    for (const auto& w : list)
        if (w.id[0] == 'r') EXPECT_EQ(w.last_run, 1800000000) << w.id;
}

TEST_F(WorkflowTest, SchedulerRunsDueWorkflowsInFileOrder) {
    const std::int64_t now = 1800000000;
    // Interval 0 is not scheduled, and a last run of 0 is due at once. With a 600 s interval, 599
    // s since the last run is too early and exactly 600 is due.
    ASSERT_TRUE(automation::persist({{"never", "", 0, 0, {}},
                                     {"every", "", 1, now - 1, {}},
                                     {"fresh", "", 600, 0, {}},
                                     {"recent", "", 600, now - 599, {}},
                                     {"elapsed", "", 600, now - 600, {}},
                                     {"ahead", "", 600, now + 600, {}},
                                     {"far-ahead", "", 600, now + 601, {}}}));
    std::vector<std::string> ran;
    SchedulerOptions o;
    o.now = [&] { return base::Clock::from_time_t(now); };
    // Records the id without running anything, so last_run stays as stored and the same workflows
    // are due again on the next pass.
    o.run_workflow = [&](const std::string& id) { ran.push_back(id); };
    automation::run_due(o);
    EXPECT_EQ(ran, (std::vector<std::string>{"every", "fresh", "elapsed"}));

    // A last run stamped ahead is due one interval after it, not before.
    for (auto [later, due] : {std::pair{std::int64_t{1200}, std::vector<std::string>{"ahead"}},
                              {std::int64_t{1201}, std::vector<std::string>{"ahead", "far-ahead"}}}) {
        // For ahead, the last run at now + 600 plus the 600 s interval gives now + 1200; far-ahead
        // comes due one second later, at now + 1201.
        ran.clear();
        o.now = [&, later = later] { return base::Clock::from_time_t(now + later); };
        automation::run_due(o);
        ran.erase(std::remove_if(ran.begin(), ran.end(),
                                 [](const std::string& id) { return id != "ahead" && id != "far-ahead"; }),
                  ran.end());
        EXPECT_EQ(ran, due) << later;
    }
    o.now = [&] { return base::Clock::from_time_t(now); };

    // The loop waits a full interval before its first pass.
    ran.clear();
    std::vector<std::string> events;
    int passes = 0;
    o.sleep = [&](std::chrono::seconds d) { events.push_back("sleep " + std::to_string(d.count())); };
    o.run_workflow = [&](const std::string& id) { events.push_back(id); };
    // Four yes answers cover two rounds of wait and pass, so the loop asks twice a round; the
    // fifth answer ends it.
    o.keep_running = [&] { return passes++ < 4; };
    automation::run_scheduler_loop(o);
    EXPECT_EQ(events, (std::vector<std::string>{"sleep 60", "every", "fresh", "elapsed", "sleep 60", "every",
                                                "fresh", "elapsed"}));
}

}  // namespace
}  // namespace zevo::testing
