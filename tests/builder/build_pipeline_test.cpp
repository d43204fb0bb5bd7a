// The build pipeline against a fake engine: plans and their fallback, the
// generated files, the progress record, the deployer hand-off and the
// reviewer that heals missing scripts and style sheets.
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.hpp"
#include "builder/build.hpp"
#include "builder/fake_coder.hpp"
#include "builder/pipeline.hpp"
#include "builder/prompts.hpp"
#include "builder/site_writer.hpp"
#include "memory/memory_fixture.hpp"
#include "memory/skills.hpp"
#include "models/zevo_engine.hpp"
#include "support/scoped_env.hpp"

namespace zevo::builder {
namespace {

using testing::FakeCoder;
using testing::file_key;
using testing::heal_key;
using testing::plan_key;
using testing::Rule;

// A missing file reads as "<missing>", so a failed comparison shows that text in its message
// rather than dereferencing an empty result.
std::string slurp(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }

// Builds a planner answer the way a model would send it. Stack is fixed at "html" and each purpose
// is "the " plus the path. The exact prompt comparison below relies on both, for instance in the
// line "- index.html : the index.html".
std::string plan_json(const std::string& type, const std::vector<std::string>& paths, const std::string& run = "-") {
    nlohmann::json plan{{"type", type}, {"stack", "html"}, {"run", run}, {"note", ""}};
    // Set before the loop so that an empty path list still yields "files":[] rather than a plan
    // with no files key.
    plan["files"] = nlohmann::json::array();
    for (const auto& p : paths) plan["files"].push_back({{"path", p}, {"purpose", "the " + p}});
    return plan.dump();
}

class BuildPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(engine.home() / ".zevo");
        set_site_server([this](const std::string& folder) { served.push_back(folder); });
    }
    // The callback installed in SetUp captures this, so it has to go before the fixture is
    // destroyed.
    void TearDown() override { set_site_server(nullptr); }
    // Returns a reference into p, so the Pipeline must outlive it. The tests copy the snapshot
    // into a local first. An unknown role throws, which fails the test with the role's name.
    const PipeStage& stage(const Pipeline& p, const std::string& role) {
        for (const auto& s : p.stages)
            if (s.role == role) return s;
        throw std::runtime_error("no stage " + role);
    }
    FakeCoder engine;
    // With the variable unset, the address in the build's reply carries the default port, 5318,
    // whatever the machine running the tests has set.
    zevo::testing::ScopedEnv port{"ZEVO_HTTP_PORT", std::nullopt};
    std::vector<std::string> served;
};

// Unknown keys such as "x" and "extra" are ignored, and a missing purpose or run is accepted. The
// kind may be spelled "type" or "project_type", but not both in one plan.
TEST(ProjectPlanReading, StrictKeysAndTheFallback) {
    auto plan = parse_project_plan(
        R"({"project_type":"backend","stack":"node","files":[{"path":"a.js"},{"path":"b.js","purpose":"p","x":1}],"extra":2})");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->project_type, "backend");
    EXPECT_EQ(plan->run, "");
    ASSERT_EQ(plan->files.size(), 2u);
    EXPECT_EQ(plan->files[1].purpose, "p");
    // Refused: both spellings of the kind, a repeated key, a file without a path, a wrong type.
    for (const char* bad : {R"({"type":"static","project_type":"static","files":[]})",
                            R"({"stack":"a","stack":"b"})", R"({"files":[{"path":"a"},{"purpose":"b"}]})",
                            R"({"files":"index.html"})"})
        EXPECT_FALSE(parse_project_plan(bad)) << bad;
    // The fallback's run is "-", whereas a parsed plan that leaves run out gets an empty string.
    // Code that reads run has to cope with both.
    const auto fallback = single_file_fallback();
    EXPECT_EQ(fallback.project_type, "static");
    EXPECT_EQ(fallback.stack, "single self-contained HTML page (inline CSS+JS)");
    EXPECT_EQ(fallback.run, "-");
    ASSERT_EQ(fallback.files.size(), 1u);
    EXPECT_EQ(fallback.files[0].path, "index.html");
    EXPECT_EQ(fallback.files[0].purpose, "complete single-page site");
}

// Pins the exact bytes sent to the model. Any change of wording, spacing or key order in the
// prompts has to be repeated here.
TEST(BuildPrompts, PlannerTemplateAndFileListAreExact) {
    const std::string_view system = prompts::kPlannerSystem;
    const auto first = system.find('\n'), second = system.rfind('\n');
    // With one line feed both searches give the same index, and with none both give npos. The
    // check therefore also guards the substr arithmetic below.
    ASSERT_NE(first, second);
    // The template is the text between the first and the last line feed. ordered_json keeps the
    // keys as written; plain json would sort them, putting files first and type last, and the
    // round trip would not match.
    const auto tmpl = nlohmann::ordered_json::parse(system.substr(first + 1, second - first - 1));
    EXPECT_EQ(tmpl.dump(), system.substr(first + 1, second - first - 1));  // no spaces outside values
    std::vector<std::string> keys;
    for (const auto& [k, v] : tmpl.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "stack", "run", "note", "files"}));
    EXPECT_TRUE(system.ends_with("come before files that use them."));

    FakeCoder engine;
    engine.rules({{plan_key(), plan_json("static", {"index.html", "css/a.css"})},
                  {file_key("index.html"), "<html></html>"},
                  {file_key("css/a.css"), "body{}"}});
    // A server that does nothing takes the hand-off, since this test has no fixture to install
    // one.
    set_site_server([](const std::string&) {});
    ASSERT_TRUE(build_project_iterative("Baue mir eine Webseite"));
    set_site_server(nullptr);
    const auto sent = engine.prompts();
    // One prompt for the plan and one for each file, in plan order, so sent[2] belongs to
    // css/a.css.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], std::string(prompts::kPlannerSystem) + "\n\nRequest: Baue mir eine Webseite\n\nReturn ONLY the JSON plan.");
    // The German request selects the LANGUAGE sentence and the .css ending selects kCssDirective.
    // The list headed OTHER FILES also contains css/a.css, the file being written.
    EXPECT_EQ(sent[2],
              "You are a senior engineer generating ONE file of a larger project. Output ONLY the full raw contents "
              "of the requested file — NO markdown fences, NO explanation, NO commentary. The code must be complete, "
              "correct and production-quality. LANGUAGE: write ALL human-visible text/content in German (Deutsch) "
              "(real domain content, never lorem ipsum). Be consistent with the other files' names so references "
              "(imports, links, src/href) match exactly." +
                  std::string(kCssDirective) +
                  "\n\nPROJECT REQUEST: Baue mir eine Webseite\nSTACK: html\n\nOTHER FILES IN THIS PROJECT:\n"
                  "  - index.html : the index.html\n  - css/a.css : the css/a.css\n\nNOW WRITE THIS FILE:\n"
                  "  path: css/a.css\n  purpose: the css/a.css\n\nOutput only the file content.");
    // One line per engine call: 1024 tokens for the plan, then 4096 for each of the two files.
    EXPECT_EQ(engine.tokens(), "1024\n4096\n4096\n");
}

// An unusable plan never fails the build. It is replaced by the single-page fallback, whatever
// kind the plan named: the "no files" case asks for a backend and still ends as a static site with
// index.html.
TEST_F(BuildPipeline, PlansFromTheModelOrFallBack) {
    struct Case {
        const char* name;
        // nullopt makes the planner's engine call fail; any other value is the raw text the model
        // returns.
        std::optional<std::string> plan_answer;
        std::vector<std::string> written;
        const char* planner_detail;
        // True when the deployer is expected to hand the folder to the site server; otherwise
        // RUN_ZEVO.md is expected in the folder.
        bool served;
    };
    // Two more paths than a build accepts. Files 1 to 10 are written, while src/f11.js and
    // src/f12.js are dropped from both the folder and the record.
    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back("src/f" + std::to_string(i) + ".js");
    // The kind is worded more loosely than it is served. "Static" is reported as a static site,
    // yet it is not served and gets RUN_ZEVO.md, while an empty kind counts as static in both
    // respects. One entry without a path makes the whole plan unusable, so a.py is not written
    // either.
    const Case cases[] = {
        {"prose", "I would build a nice page.", {"index.html"}, "Decided on a static site (1 file)", true},
        {"failed call", std::nullopt, {"index.html"}, "Decided on a static site (1 file)", true},
        {"fenced in prose", "Sure:\n```json\n" + plan_json("static", {"a.html"}) + "\n```", {"a.html"},
         "Decided on a static site (1 file)", true},
        {"blank paths", plan_json("static", {" ", ""}), {"index.html"}, "Decided on a static site (1 file)", true},
        {"no files", plan_json("backend", {}), {"index.html"}, "Decided on a static site (1 file)", true},
        {"file without path", R"({"type":"backend","files":[{"path":"a.py"},{"purpose":"x"}]})", {"index.html"},
         "Decided on a static site (1 file)", true},
        {"twelve files", plan_json("backend", twelve, "node src/f1.js"),
         std::vector<std::string>(twelve.begin(), twelve.begin() + 10), "Decided on a backend app (10 files)", false},
        {"capitalised kind", plan_json("Static", {"index.html"}), {"index.html"}, "Decided on a static site (1 file)",
         false},
        {"empty kind", plan_json("", {"index.html"}), {"index.html"}, "Decided on a static site (1 file)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Rule> rules{{plan_key(), c.plan_answer}};
        // All twelve paths get an answer, even the two that should be dropped. If the limit
        // slipped, src/f11.js would be generated and caught by the check below, instead of the
        // build stopping on a missing answer.
        for (const auto& p : twelve) rules.push_back({file_key(p), "// " + p});
        rules.push_back({file_key("index.html"), "<p>hi</p>"});
        rules.push_back({file_key("a.html"), "<p>a</p>"});
        engine.rules(rules);
        // The fixture lives through the whole loop, so calls recorded by the previous case must be
        // cleared.
        served.clear();
        const auto outcome = build_project_iterative(std::string("site ") + c.name);
        ASSERT_TRUE(outcome) << outcome.error();
        const auto folder = *last_project_dir();
        for (const auto& w : c.written) EXPECT_TRUE(fs::exists(folder / w)) << w;
        EXPECT_FALSE(fs::exists(folder / "src/f11.js"));
        const auto rec = *pipeline_snapshot();
        EXPECT_EQ(stage(rec, "planner").detail, c.planner_detail);
        // The record lists the files kept, so the twelve-file plan shows 10.
        EXPECT_EQ(rec.files.size(), c.written.size());
        EXPECT_TRUE(rec.done);
        EXPECT_FALSE(rec.active);
        EXPECT_EQ(rec.percent, 100);
        EXPECT_EQ(served.size(), c.served ? 1u : 0u);
        EXPECT_EQ(fs::exists(folder / "RUN_ZEVO.md"), !c.served);
    }
}

// An answer that is empty once fences and think blocks are removed stops the build with an error.
// The record then stays as a failed one, and no folder is created.
TEST_F(BuildPipeline, FencesAreRemovedAndAFailingFileStopsTheBuild) {
    engine.rules({{plan_key(), plan_json("static", {"index.html"})},
                  {file_key("index.html"), "```html\n<h1>Fırın</h1>\n```\n"}});
    const auto ok = build_project_iterative("fırın sitesi");
    ASSERT_TRUE(ok) << ok.error();
    const auto first = *last_project_dir();
    EXPECT_EQ(slurp(first / "index.html"), "<h1>Fırın</h1>");
    // The folder name comes from the request, with the space turned into a hyphen and the Turkish
    // letters kept: "fırın sitesi" gives fırın-sitesi.
    EXPECT_EQ(*ok, "✅ Project built (1 files) → on your Desktop in 'zevo_projects/fırın-sitesi'. Opened in your "
                   "browser at http://127.0.0.1:5318/site/");

    struct Case {
        const char* name;
        std::optional<std::string> answer;
        std::string error;
    };
    // The error text tells two failures apart. "boş döndü" means the engine answered but nothing
    // was left after cleaning; "üretilemedi" means it gave no answer, and the engine's own notice
    // follows.
    const Case cases[] = {
        {"fence only", "```\n```", "'index.html' boş döndü"},
        {"think only", "<think>hmm</think>\n ", "'index.html' boş döndü"},
        // The engine itself refuses blank output, so that reads as no answer at all.
        {"blank", " \n\t ", std::string("'index.html' üretilemedi: ") + models::NO_MODEL_NOTICE},
        {"failed", std::nullopt, std::string("'index.html' üretilemedi: ") + models::NO_MODEL_NOTICE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.rules({{plan_key(), plan_json("static", {"index.html"})}, {file_key("index.html"), c.answer}});
        // The same request as the successful build on purpose: a second folder would be named
        // fırın-sitesi-2, which the last check looks for.
        const auto r = build_project_iterative("fırın sitesi");
        EXPECT_EQ(r.error(), c.error);
        const auto rec = *pipeline_snapshot();
        // A failed build is neither active nor done, so a reader of the record must not take
        // inactive to mean finished.
        EXPECT_FALSE(rec.active);
        EXPECT_FALSE(rec.done);
        EXPECT_EQ(stage(rec, "coder").status, "failed");
        EXPECT_EQ(stage(rec, "coder").detail, c.error);
        EXPECT_EQ(rec.current, c.error);
        // The file that failed keeps its "running" status; the failure shows in the coder stage
        // and in current.
        EXPECT_EQ(rec.files.at(0).status, "running");
        // Nothing written: the earlier project stays the last one.
        EXPECT_EQ(*last_project_dir(), first);
        EXPECT_FALSE(fs::exists(engine.projects() / "fırın-sitesi-2"));
    }
}

// After the deployer has run, the reviewer looks for local scripts and style sheets that the page
// names but the folder lacks, and asks the engine for each one.
TEST_F(BuildPipeline, ReviewerHealsMissingScriptsAndStyleSheets) {
    // Each reference tests one rule. css/style.css appears twice and is healed once, and "?v=2" is
    // dropped from the script's path. The missing image, the external address and the path leading
    // out of the folder get no engine call.
    const std::string page =
        R"(<link href="css/style.css" rel="stylesheet"><script src="js/app.js?v=2"></script>)"
        R"(<img src="img/logo.png"><a href="https://x.test/a.js">x</a><script src="../up.js"></script>)"
        R"(<link href="css/style.css">)";
    engine.rules({{plan_key(), plan_json("static", {"index.html"})},
                  {file_key("index.html"), page},
                  {heal_key("css/style.css"), "```css\nbody{color:red}\n```"},
                  {heal_key("js/app.js"), "console.log(1)"}});
    const auto outcome = build_project_iterative("bakery site");
    ASSERT_TRUE(outcome) << outcome.error();
    const auto folder = engine.projects() / "bakery-site";
    EXPECT_EQ(slurp(folder / "css/style.css"), "body{color:red}");
    EXPECT_EQ(slurp(folder / "js/app.js"), "console.log(1)");
    // "../up.js" would resolve to this spot, beside the project folder.
    EXPECT_FALSE(fs::exists(engine.home() / "Desktop/zevo_projects/up.js"));
    EXPECT_TRUE(outcome->ends_with("/site/\n🔧 Kendi kontrolümde eksik kaynak buldum ve tamamladım: css/style.css, "
                                   "js/app.js"));
    // Served once by the deployer and once more after healing.
    EXPECT_EQ(served, (std::vector<std::string>{folder.string(), folder.string()}));
    const auto rec = *pipeline_snapshot();
    EXPECT_EQ(stage(rec, "reviewer").detail, "Fixed missing assets: css/style.css, js/app.js");
    EXPECT_EQ(stage(rec, "deployer").detail, "Project is live.");
    EXPECT_EQ(rec.current, kPipeFinished);
    const auto sent = engine.prompts();
    ASSERT_EQ(sent.size(), 4u);
    // The heal prompt carries the whole page as context, so the asset can match the markup that
    // uses it.
    EXPECT_EQ(sent[2], "You are generating a MISSING asset referenced by an existing HTML page. Output ONLY the raw "
                       "file content (no fences, no prose). Make it consistent with the page." +
                           std::string(kCssDirective) +
                           "\n\nPROJECT: bakery site\nThe HTML file 'index.html' references 'css/style.css' but that "
                           "file is MISSING. Generate the full content of 'css/style.css' so the page works and looks "
                           "good.\n\nHTML for context:\n" + page);
    // A plan, a page and two heals; a healed asset gets 3072 tokens rather than the 4096 of a
    // planned file.
    EXPECT_EQ(engine.tokens(), "1024\n4096\n3072\n3072\n");
}

// Each missing asset costs an engine call, so one review heals at most kMaxHealedAssets of them.
TEST_F(BuildPipeline, HealingIsBoundedAndAHealedBackendIsServed) {
    std::string page;
    // Fourteen distinct scripts. The number must stay above kMaxHealedAssets, or the call count
    // below no longer tests the limit.
    for (int i = 0; i < 14; ++i) page += "<script src=\"js/s" + std::to_string(i) + ".js\"></script>";
    // "is MISSING" occurs in each heal prompt, so one rule answers them all.
    engine.rules({{plan_key(), plan_json("backend", {"public/index.html"}, "python3 app.py")},
                  {file_key("public/index.html"), page},
                  {"is MISSING", "x()"}});
    const auto outcome = build_project_iterative("admin panel");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(engine.prompts().size(), 1u + 1u + kMaxHealedAssets);
    // The deployer did not serve the backend; once healed it is served under /site/.
    EXPECT_EQ(served, (std::vector<std::string>{(engine.projects() / "admin-panel").string()}));
    EXPECT_NE(outcome->find("Çalıştırma: `python3 app.py`"), std::string::npos);
}

class SkillsContext : public zevo::testing::MemoryTest {};

TEST_F(SkillsContext, MatchingSkillsElseTheNewestSix) {
    // An empty store gives an empty string, without even the header.
    EXPECT_EQ(relevant_skills_context("bakery site"), "");
    for (int i = 0; i < 8; ++i) {
        memory::SharedSkill s;
        s.skill_id = "s" + std::to_string(i);
        s.skill_type = "recipe";
        // Only skill 3 has a name that the first query can match. The query is in capitals, which
        // shows that case is ignored.
        s.name = i == 3 ? "Tailwind hero" : "skill " + std::to_string(i);
        s.description = "does " + std::to_string(i);
        ASSERT_TRUE(memory::shared_memory_store_skill(s).ok());
    }
    EXPECT_EQ(relevant_skills_context("TAILWIND HERO"),
              "\nRELEVANT COLLECTIVE KNOWLEDGE / SKILLS (apply if helpful):\n- Tailwind hero (recipe): does 3\n");
    const std::string all = relevant_skills_context("bakery site");  // no match: the newest six
    EXPECT_TRUE(all.starts_with(prompts::kSkillsHeader));
    // The header contributes two line feeds, one before and one after its text, and each of the
    // six skills adds one.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2 + 6);
}

// Calls the reviewer's healing directly, without a build. References come from generated pages, so
// a path must be checked with its links resolved before anything is written.
TEST(Healer, NeverWritesThroughLinksOrOutsideTheFolder) {
    FakeCoder engine;
    engine.rules({{"is MISSING", "body{}"}});
    const fs::path project = engine.home() / "p";
    const fs::path outside = engine.home() / "outside";
    fs::create_directories(project / "js");
    fs::create_directories(outside);
    // The target does not exist, so a check that follows the link reports the file as missing.
    // Writing through it would create outside/style.css.
    fs::create_symlink(outside / "style.css", project / "style.css");  // dangling link to a file outside
    fs::create_symlink(outside, project / "lib");                      // link to a folder outside
    // From project p, "a/../../b.js" climbs to b.js in the home folder, and "lib/x.css" would land
    // in outside through the linked folder. Only "/etc/x.js" and "js/ok.css" remain to be healed.
    zevo::testing::write_text(project / "index.html",
                              R"(<link href="style.css"><link href="lib/x.css"><script src="/etc/x.js"></script>)"
                              R"(<script src="a/../../b.js"></script><link href="js/ok.css">)");
    const auto healed = verify_and_heal_static("r", project);
    // Healed entries are returned as the page spelled them, leading "/" included, although the
    // file is written to etc/x.js under the project.
    EXPECT_EQ(healed, (std::vector<std::string>{"/etc/x.js", "js/ok.css"}));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(project / "style.css"));
    EXPECT_EQ(slurp(project / "etc/x.js"), "body{}");  // a leading "/" stays inside
    EXPECT_FALSE(fs::exists(engine.home() / "b.js"));
    EXPECT_EQ(engine.prompts().size(), 2u);  // no call for refused or present entries
}

}  // namespace
}  // namespace zevo::builder
