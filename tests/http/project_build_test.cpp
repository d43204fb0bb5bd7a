// Chat-requested builds end to end: the builder worker, a fake engine, the
// real HTTP server on 127.0.0.1 serving /site/ and the progress record, and
// a fake browser opener recording what it was asked to open.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/files.hpp"
#include "builder/fake_coder.hpp"
#include "builder/pipeline.hpp"
#include "builder/site_writer.hpp"
#include "builder/worker.hpp"
#include "http/static_files.hpp"
#include "http_test_support.hpp"
#include "memory/conversations.hpp"
#include "memory/memory_fixture.hpp"
#include "support/fake_programs.hpp"
#include "support/scoped_env.hpp"

namespace zevo::http {
namespace {

namespace fs = std::filesystem;
using builder::testing::FakeCoder;
using builder::testing::file_key;
using builder::testing::heal_key;
using builder::testing::plan_key;
using builder::testing::Rule;
using nlohmann::json;

// The plan as the engine would send it, paths kept in order; every field but the type and paths is
// filler. "files" starts as an array so that an empty list is written as [] and not null.
std::string plan_json(const std::string& type, const std::vector<std::string>& paths) {
    json plan{{"type", type}, {"stack", "s"}, {"run", "-"}, {"note", ""}, {"files", json::array()}};
    for (const auto& p : paths) plan["files"].push_back({{"path", p}, {"purpose", "p"}});
    return plan.dump();
}

// Fixture for builds that run while the test goes on. A test sets the engine's rules, calls
// spawn_build, then learns of progress by polling the saved conversation, the status route and the
// opener's log, since nothing signals it directly.
class ProjectBuild : public zevo::testing::MemoryTest {
protected:
    void SetUp() override {
        MemoryTest::SetUp();
        testing::reset_gate_state();
        fs::create_directories(engine.home() / ".zevo");
        programs.add_recording("xdg-open");
        // The builder's site server and the served folder outlive a single test, so both are set
        // here and cleared in TearDown. Starting with no served folder also means that a folder
        // found there later was put there by the test's own build.
        builder::set_site_server(&spawn_static_server);
        set_served_site_dir(std::nullopt);
    }
    void TearDown() override {
        builder::set_site_server(nullptr);
        set_served_site_dir(std::nullopt);
        testing::reset_gate_state();
        MemoryTest::TearDown();
    }
    // The record as a client gets it over HTTP. It can be null, so a caller that may ask early has
    // to check before indexing.
    json status() {
        return json::parse(testing::body_of(testing::call(srv.port(), "GET", "/api/project/status")))["pipeline"];
    }
    // Each message as "role|agent|content", for example "agent|Kavu|⚠️ ...". A history that cannot
    // be read looks the same as an empty one, so the pollers simply try again.
    std::vector<std::string> saved() {
        auto rows = memory::get_conversation_history("kavu-main", -1);
        std::vector<std::string> out;
        if (rows)
            for (const auto& r : *rows) out.push_back(r.role + "|" + r.agent_name + "|" + r.content);
        return out;
    }
    // Waits for the next outcome saved after `count` messages.
    std::string next_outcome(std::size_t count) {
        // Gives up after 3000 sleeps of 10 ms, about 30 seconds, and returns a text no expectation
        // matches, so a stuck build fails the test instead of hanging it. `count` must be taken
        // before the build starts, or its outcome could be counted as an old message.
        for (int i = 0; i < 3000; ++i) {
            const auto rows = saved();
            if (rows.size() > count) return rows[count];
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "<no outcome>";
    }
    // The opener's log once it has been called `calls` times: each call's arguments, then "--".
    std::string opened(std::size_t calls) {
        // Returns as soon as enough "--" lines are there, or after about 20 seconds with whatever
        // was logged. The whole log is returned, so a call too many that is already logged breaks
        // the comparison too.
        std::string log;
        for (int i = 0; i < 2000; ++i) {
            log = programs.calls("xdg-open");
            std::size_t seen = 0;
            for (auto at = log.find("--\n"); at != std::string::npos; at = log.find("--\n", at + 1)) ++seen;
            if (seen >= calls) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return log;
    }
    std::string opens_of_url(std::size_t n) const {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += url() + "\n--\n";
        return out;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(srv.port()) + "/site/"; }

    FakeCoder engine;
    testing::TestServer srv;
    // Reads the port of `srv`, so it must stay declared after it: members are initialised in order
    // of declaration.
    zevo::testing::ScopedEnv port{"ZEVO_HTTP_PORT", std::to_string(srv.port())};
    zevo::testing::FakePrograms programs;
};

TEST_F(ProjectBuild, OutcomesEndToEnd) {
    // Two more paths than the build accepts: the outcome reports 10 files, and f11.py must not
    // exist.
    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back("f" + std::to_string(i) + ".py");
    // One build and what it must leave behind. An empty `files` marks a build that has to fail.
    struct Case {
        const char* request;
        std::vector<Rule> rules;
        std::string outcome_start;
        std::vector<std::string> files;  // written in the project folder
        std::size_t opened;               // browser opens
    };
    const Case cases[] = {
        {"prose plan sitesi",
         {{plan_key(), "A lovely page."}, {file_key("index.html"), "<p>prose</p>"}},
         "✅ Project built (1 files) → on your Desktop in 'zevo_projects/prose-plan-sitesi'. Opened in your browser at " +
             url(),
         {"index.html"},
         1},
        {"backend api yaz",
         {{plan_key(), plan_json("backend", twelve)}, {"  path: f", "print(1)"}},
         "✅ Backend/çok-dosyalı proje üretildi (10 dosya) → masaüstünde 'zevo_projects/backend-api-yaz'.",
         {"f1.py", "f10.py", "RUN_ZEVO.md"},
         0},
        {"fenced site",
         {{plan_key(), plan_json("static", {"index.html"})}, {file_key("index.html"), "```html\n<p>f</p>\n```"}},
         "✅ Project built (1 files)",
         {"index.html"},
         1},
        {"blank site",
         {{plan_key(), plan_json("static", {"index.html"})}, {file_key("index.html"), "```\n```"}},
         "⚠️ Proje kurulamadı: 'index.html' boş döndü",
         {},
         0},
    };
    std::size_t opens = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        engine.rules(c.rules);
        // Counted before the build starts, so next_outcome returns this case's message and not an
        // earlier one's.
        const std::size_t before = saved().size();
        builder::spawn_build(c.request);
        const std::string outcome = next_outcome(before);
        EXPECT_EQ(outcome.rfind("agent|Kavu|" + c.outcome_start, 0), 0u) << outcome;
        // Read once, without polling: the build must have finished its record by the time it saves
        // the outcome.
        const auto rec = status();
        // A failed build stops here, because the checks below would look at the project of an
        // earlier case.
        if (c.files.empty()) {
            EXPECT_EQ(outcome, "agent|Kavu|⚠️ Proje kurulamadı: 'index.html' boş döndü");
            EXPECT_EQ(rec["active"], false);
            EXPECT_EQ(rec["done"], false);
            EXPECT_EQ(rec["stages"][1]["status"], "failed");
            continue;
        }
        EXPECT_EQ(rec["done"], true);
        EXPECT_EQ(rec["percent"], 100);
        const fs::path folder = *builder::last_project_dir();
        for (const auto& f : c.files) EXPECT_TRUE(fs::exists(folder / f)) << f;
        EXPECT_FALSE(fs::exists(folder / "f11.py"));
        // Not checked for a case that opens nothing, since an earlier case may have left its own
        // folder served.
        if (c.opened) EXPECT_EQ(served_site_dir(), folder.string());
        // The opener's log runs on through all cases, so the expected number is a running total: 1
        // after the prose site, still 1 after the backend, 2 after the fenced site.
        opens += c.opened;
        EXPECT_EQ(opened(opens), opens_of_url(opens));
    }
    // The blank site ran last but failed, so the last project is still the fenced one. Its page
    // was saved without the ``` lines around it.
    EXPECT_EQ(base::read_file(*builder::last_project_dir() / "index.html").value(), "<p>f</p>");
}

TEST_F(ProjectBuild, ProgressHealingAndTheServedSite) {
    // Neither linked file is in the plan, so the review has to find both. The script is asked for
    // as js/app.js, without its ?v=2.
    const std::string page = R"(<link href="css/style.css"><script src="js/app.js?v=2"></script>)";
    engine.rules({{plan_key(), plan_json("static", {"index.html"}), 0, engine.gate("plan")},
                  {file_key("index.html"), page, 0, engine.gate("file")},
                  {heal_key("css/style.css"), "body{color:red}", 0, engine.gate("heal")},
                  {heal_key("js/app.js"), "console.log(1)"}});
    builder::spawn_build("bakery site");
    // Each engine call waits for the test, so the record can be read at every stage.
    auto wait_for = [&](const std::string& current) {
        json rec;
        for (int i = 0; i < 4000; ++i) {
            // The null check comes first because indexing a null json value would turn it into an
            // object.
            rec = status();
            if (!rec.is_null() && rec["current"] == current) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(rec.is_null() ? json() : rec["current"], current);
        return rec;
    };
    EXPECT_EQ(wait_for("Planner is analyzing your request…")["percent"], 0);
    // Each gate is opened only after its stage has been read; opened sooner, the build could move
    // on before the poll sees that stage.
    engine.release("plan");
    const auto writing = wait_for("Writing index.html (1/1)");
    EXPECT_EQ(writing["percent"], 25);
    EXPECT_EQ(writing["files"], json::parse(R"([{"name":"index.html","status":"running"}])"));
    engine.release("file");
    const auto reviewing = wait_for("Checking the result for missing/broken assets…");
    EXPECT_EQ(reviewing["percent"], 50);
    EXPECT_EQ(reviewing["stages"][3]["status"], "running");  // the deployer waits for the review
    engine.release("heal");
    // Zero, as nothing was saved before: the outcome must be the first message of the
    // conversation.
    const std::string outcome = next_outcome(0);
    EXPECT_TRUE(outcome.ends_with("\n🔧 Kendi kontrolümde eksik kaynak buldum ve tamamladım: css/style.css, js/app.js"))
        << outcome;
    const auto done = status();
    EXPECT_EQ(done["percent"], 100);
    EXPECT_EQ(done["current"], "Done — your project is ready.");
    EXPECT_EQ(done["stages"][2]["detail"], "Fixed missing assets: css/style.css, js/app.js");

    const std::string css = testing::call(srv.port(), "GET", "/site/css/style.css");
    EXPECT_EQ(testing::status_line(css), "HTTP/1.1 200 OK");
    const auto policy = css.find("\r\nContent-Security-Policy: ");
    ASSERT_NE(policy, std::string::npos);
    // Cuts out the policy header alone. The search for its end starts 2 characters on, past the
    // line break that `policy` points at, which would otherwise be found again and give an empty
    // text.
    EXPECT_NE(css.substr(policy, css.find("\r\n", policy + 2) - policy).find("; sandbox allow-scripts"),
              std::string::npos);
    EXPECT_EQ(testing::body_of(css), "body{color:red}");
    EXPECT_EQ(opened(2), opens_of_url(2));  // served, then served again after healing
}

TEST_F(ProjectBuild, AHealedBackendIsServedAndOpened) {
    // The page needs app.js, which the plan lacks. That missing file sets this build apart from
    // the plain backend in OutcomesEndToEnd, which opens no browser.
    engine.rules({{plan_key(), plan_json("backend", {"server.py", "index.html"})},
                  {file_key("server.py"), "print(1)"},
                  {file_key("index.html"), R"(<script src="app.js"></script>)"},
                  {heal_key("app.js"), "console.log(2)"}});
    builder::spawn_build("kafe backend");
    const std::string outcome = next_outcome(0);
    // Counts the two planned files; the healed app.js is named only in the closing line.
    EXPECT_EQ(outcome.rfind("agent|Kavu|✅ Backend/çok-dosyalı proje üretildi (2 dosya)", 0), 0u) << outcome;
    EXPECT_TRUE(outcome.ends_with("\n🔧 Kendi kontrolümde eksik kaynak buldum ve tamamladım: app.js")) << outcome;
    // The deployer did not serve it; the healed project is served and opened.
    EXPECT_EQ(served_site_dir(), (engine.projects() / "kafe-backend").string());
    EXPECT_EQ(testing::body_of(testing::call(srv.port(), "GET", "/site/app.js")), "console.log(2)");
    EXPECT_EQ(opened(1), opens_of_url(1));
}

}  // namespace
}  // namespace zevo::http
