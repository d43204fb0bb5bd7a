// The commander entry: every action with recording seams, the calls that end
// with an error, paths from the request, the end-user limit, knowledge
// sharing and the command row through the real dispatcher.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "base/channel.hpp"
#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "commander/commander_test_support.hpp"
#include "commander/fake_engine.hpp"
#include "commander/intent.hpp"
#include "commander/seams.hpp"
#include "commands/commander_cmd.hpp"
#include "core/onboarding.hpp"
#include "memory/conversations.hpp"
#include "memory/envelope.hpp"
#include "memory/skills.hpp"
#include "memory/sqlite_db.hpp"
#include "memory/stores.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "web/settings.hpp"
#include "web/text.hpp"
#include "web/weather.hpp"

namespace zevo::commands {
namespace {

namespace fs = std::filesystem;
using commander::Intent;
using commander::IntentResult;
using commander::testing::FakeEngine;
using commander::testing::repeat;
using zevo::testing::FakeAnswer;
using zevo::testing::FakeHttpServer;
using zevo::testing::ScopedEnv;

// Every successful reply starts with this line, followed by the action text, so the tests can
// compare whole replies.
const std::string kHead = "[ZEVO-KAVU AUTONOMOUS SYSTEM REPORT]:\n";

// The fields are filled by position: intent, folder name, file name, mail recipient, city. The
// cases below build IntentResult in the same order.
IntentResult intent(Intent i) { return IntentResult{i, {}, {}, {}, {}}; }
// A missing name and an unusable one are different cases: nullopt leads to a default name, while a
// name with nothing left after clean-up leads to an error text.
IntentResult folder(std::optional<std::string> name) { return IntentResult{Intent::CreateFolder, name, {}, {}, {}}; }
IntentResult file(std::optional<std::string> name) { return IntentResult{Intent::CreateFile, {}, name, {}, {}}; }

// The swarm channel of this test program (the global sender is set once).
base::Receiver<swarm::SwarmCommand>& swarm_rx() {
    // The static holds both ends, so the receiver lives as long as the sender that was handed out
    // globally. The lambda runs on the first call only.
    static auto channel = [] {
        auto pair = base::make_channel<swarm::SwarmCommand>(16);
        swarm::set_global_swarm_tx(pair.first);
        return pair;
    }();
    return channel.second;
}

// The fixture replaces the outside world of the commander. The classifier returns whatever the
// test put in next, the mail, file and website seams record their arguments and return preset
// answers, and two local servers stand in for Ollama and the web sources. A test sets the answers,
// calls ask and then looks at the records.
struct Commander : ::testing::Test {
    FakeEngine engine;  // temporary HOME, working folder HOME/work, engine answers by prompt
    FakeHttpServer ollama;
    FakeHttpServer web_fake;
    ScopedEnv ollama_url{"OLLAMA_BASE_URL", ollama.url()};
    IntentResult next = intent(Intent::GeneralQuery);
    std::vector<std::string> classified;
    std::vector<std::string> logged;
    std::vector<std::string> read_names;
    std::vector<std::vector<std::string>> mails;
    std::vector<std::string> extended;
    // The three preset answers succeed by default. A test assigns a failed Result to make the
    // matching seam fail.
    Result<std::string> read_answer = std::string("dosya içeriği");
    Result<std::string> mail_answer = std::string("[KAVU MAIL DISPATCH SUCCESS] ok");
    Result<std::string> extend_answer = std::string("Bölüm eklendi.");

    void SetUp() override {
        ASSERT_TRUE(memory::init_local_memory());
        ASSERT_TRUE(memory::init_shared_memory());
        app::create_privacy_table();
        // The channel is shared by all tests in the program, so messages left by an earlier test
        // are drained before this one looks for its own.
        while (swarm_rx().try_recv()) {
        }
        // The recorded text is what the commander hands to the classifier, which may be the prompt
        // with recent turns put in front of it.
        set_commander_classifier([this](std::string_view effective) {
            classified.emplace_back(effective);
            return next;
        });
        commander::AutomationOps a;
        a.j_read_local_file = [this](const std::string& name) {
            read_names.push_back(name);
            return read_answer;
        };
        a.j_dispatch_autonomous_email = [this](const std::string& to, const std::string& subject,
                                               const std::string& body) {
            mails.push_back({to, subject, body});
            return mail_answer;
        };
        // Action and path are joined with " | " so that one string comparison checks both.
        a.append_kavu_execution_log = [this](const std::string& action, const std::string& path) {
            logged.push_back(action + " | " + path);
        };
        commander::install_automation_ops(a);
        commander::BuilderOps b;
        b.extend_corporate_website_content = [this](const std::string& lower) {
            extended.push_back(lower);
            return extend_answer;
        };
        commander::install_builder_ops(b);
        web::WebSettings s = web::web_settings();
        // All four web sources point to the same server. The tests tell them apart by request
        // path, such as /w/api.php for the encyclopedia and /v1/search for the city lookup.
        s.live_wiki_base = s.news_rss_base = s.geocoding_base = s.forecast_base = web_fake.url();
        web::set_web_settings(s);
        // The remembered city outlives a test, so it is cleared here. The weather test depends on
        // starting without one.
        web::set_last_weather_city("");
    }
    // The installed lambdas hold a pointer to this fixture, so they must be taken out before it is
    // destroyed. The web settings are put back because they point to a server that goes away with
    // it.
    void TearDown() override {
        set_commander_classifier({});
        commander::install_automation_ops({});
        commander::install_builder_ops({});
        web::reset_web_settings();
    }

    // next has to be set before the call, because the classifier stub reads it while the commander
    // runs. Only the text is returned; a test that needs the refused flag calls ask_zevo_commander
    // itself.
    Result<std::string> ask(const std::string& prompt, IntentResult r) {
        next = std::move(r);
        return ask_zevo_commander(prompt).text;
    }
    // The rows of personal_privacy_synapse, opened.
    std::vector<std::pair<std::string, std::string>> privacy_rows() const {
        // The database is opened again on each call, so the rows are read from the file and not
        // from the commander's own state. If it cannot be opened, the list is empty.
        std::vector<std::pair<std::string, std::string>> out;
        auto db = memory::Db::open(engine.home() / ".zevo" / "memory" / "memory.db");
        if (!db) return out;
        memory::Stmt stmt(*db, "SELECT user_key, user_experience_payload FROM personal_privacy_synapse");
        while (stmt.ok() && stmt.step() == SQLITE_ROW) {
            const std::string key = stmt.text(0).value(), payload = stmt.text(1).value();
            // The stored key must carry the encryption prefix, so every test that reads rows also
            // checks that prompts are not kept as plain text.
            EXPECT_EQ(key.rfind("enc:v", 0), 0u);
            out.emplace_back(memory::mem_decrypt(key), memory::mem_decrypt(payload));
        }
        return out;
    }
    std::size_t skills() const { return memory::shared_memory_list_skills(std::string("knowledge")).value().size(); }
    void installed(const std::vector<std::string>& names) {
        // An empty list of names gives an empty models array: Ollama answers, but has no model to
        // offer.
        nlohmann::json models = nlohmann::json::array();
        for (const auto& n : names) models.push_back({{"name", n}});
        ollama.on("GET", "/api/tags", FakeAnswer::json(nlohmann::json{{"models", models}}.dump()));
    }
    // The search terms the live web report asked the encyclopedia for, in order.
    std::vector<std::string> wiki_searches() const {
        std::vector<std::string> out;
        for (const auto& r : web_fake.requests())
            if (r.path == "/w/api.php") out.push_back(r.query_param("srsearch").value_or(""));
        return out;
    }
};

// Runs the kinds of action one after another and checks the same three things for each: the reply,
// one log line and one new privacy row. The effects on files and seams are checked together after
// the loop.
TEST_F(Commander, EachActionReportsItsTextAndIsLoggedAndStored) {
    // The model's answer wraps the drawing in extra words. The expected reply and the saved file
    // hold the svg element alone.
    const std::string svg = "<svg viewBox=\"0 0 8 8\"><circle r=\"4\"/></svg>";
    engine.answers({{"SVG logo", "Buyrun: " + svg + " bitti"}, {"şiir yaz", "Deniz mavi."}});
    installed({"gemma3:1b"});
    struct Case {
        std::string prompt;
        IntentResult r;
        std::string action;
    };
    // Quotes around a name are stripped, so 'proje' becomes proje. A name made up of quotes and
    // spaces has nothing left and gives an error text, yet the call itself succeeds and is logged
    // like the others. The bare word KAVU gives an empty action.
    const std::vector<Case> cases = {
        {"proje klasörü aç", folder("'proje'"),
         "[OTONOM EYLEM BASARILI] 'proje' isimli klasör çalışma dizininde başarıyla oluşturuldu."},
        {"klasör aç", folder(std::nullopt),
         "[OTONOM EYLEM BASARILI] 'yeni_klasor' isimli klasör çalışma dizininde başarıyla oluşturuldu."},
        {"klasör aç", folder(" '\"` "), "[HATA] Klasör adı geçersiz veya tespit edilemedi."},
        {"dosya aç", file(std::nullopt),
         "[OTONOM EYLEM BASARILI] 'yeni_dosya.txt' isimli dosya çalışma dizininde başarıyla oluşturuldu."},
        {"dosyayı oku", intent(Intent::ReadFile), "dosya içeriği"},
        {"  Ali'ye yaz ali@example.com  ", IntentResult{Intent::SendEmail, {}, {}, "ali@example.com", {}},
         "[KAVU MAIL DISPATCH SUCCESS] ok"},
        {"Sitene İletişim bölümü ekle", intent(Intent::BuildSite), "Bölüm eklendi."},
        {"kafe için logo çiz", intent(Intent::GenerateGraphic),
         "[OTONOM EYLEM BAŞARILI] Logo üretildi ve kaydedildi efendim: " +
             (engine.home() / "Desktop" / "zevo_logo.svg").string() + "\n\n" + svg},
        {"bir şiir yaz", intent(Intent::CreativeContent), "Deniz mavi."},
        {"  KAVU ", intent(Intent::GeneralQuery), ""},
    };
    for (const auto& c : cases) {
        logged.clear();
        // Rows are counted before and after because they pile up over the loop. The prompt "klasör
        // aç" occurs twice, and its second run must add a row, not replace the first.
        const auto before = privacy_rows().size();
        auto r = ask(c.prompt, c.r);
        ASSERT_TRUE(r) << c.prompt << ": " << r.error();
        EXPECT_EQ(*r, kHead + c.action) << c.prompt;
        // The log line and the row key both use the trimmed, lower-cased prompt: "  KAVU " is kept
        // as "kavu".
        EXPECT_EQ(logged, std::vector<std::string>{"Kavu Otonom Islem | Executed operating system workspace "
                                                   "integration for intent: '" +
                                                   web::to_lower(web::trim(c.prompt)) + "'"});
        const auto rows = privacy_rows();
        ASSERT_EQ(rows.size(), before + 1) << c.prompt;
        // The row is looked up by content, so the test does not rely on the order in which the
        // table returns its rows.
        EXPECT_NE(std::find(rows.begin(), rows.end(), std::make_pair(web::to_lower(web::trim(c.prompt)), c.action)),
                  rows.end());
    }
    EXPECT_TRUE(fs::is_directory("proje"));
    EXPECT_TRUE(fs::is_directory("yeni_klasor"));
    EXPECT_EQ(base::read_file("yeni_dosya.txt").value(), "");
    // The classifier gave no file name for this request, so the read falls back to output.txt.
    EXPECT_EQ(read_names, std::vector<std::string>{"output.txt"});
    ASSERT_EQ(mails.size(), 1u);
    // The mail body is the prompt trimmed but with its capitals kept, unlike the lower-cased text
    // used for the log.
    EXPECT_EQ(mails[0], (std::vector<std::string>{"ali@example.com", "ZEVO Autonomous Mail", "Ali'ye yaz ali@example.com"}));
    // Lower-casing the Turkish capital İ gives an i followed by a combining dot, so the expected
    // text holds one more code point than it seems to. Retyping it with a plain i would break the
    // comparison.
    EXPECT_EQ(extended, std::vector<std::string>{"sitene i̇letişim bölümü ekle"});
    EXPECT_EQ(base::read_file(engine.home() / "Desktop" / "zevo_logo.svg").value(), svg);
    // None of these prompts asks for anything to be remembered, so no knowledge entry may appear.
    EXPECT_EQ(skills(), 0u);
}

// When no complete lower-case svg element can be cut out, the model's words become the action text
// and nothing is saved.
TEST_F(Commander, ModelAnswersWithoutALogoOrAnyAnswerBecomeTheActionText) {
    // The first answer has upper-case tags, the second never closes its element.
    for (const std::string answer : {"<SVG></SVG> büyük harf", "<svg viewBox=\"0 0 1 1\"> yarım"}) {
        engine.answers({{"SVG logo", answer}});
        EXPECT_EQ(ask("logo", intent(Intent::GenerateGraphic)).value(), kHead + answer);
    }
    EXPECT_FALSE(fs::exists(engine.home() / "Desktop" / "zevo_logo.svg"));
    // nullopt makes the engine give no answer at all. Both intents turn that into a reply text,
    // not into a failed call.
    engine.answers({{"", std::nullopt}});
    EXPECT_EQ(ask("şiir", intent(Intent::CreativeContent)).value(),
              kHead + "[Yerel model şu an erişilemez efendim — yaratıcı içerik üretilemedi. Ollama çalışıyor mu "
                      "kontrol edin.]");
    const auto logo = ask("logo", intent(Intent::GenerateGraphic)).value();
    // Only the start is compared, because the message ends with a detail that this test does not
    // fix.
    EXPECT_EQ(logo.rfind(kHead + "[HATA] Logo üretilemedi (yerel model erişilemez): ", 0), 0u) << logo;
}

TEST_F(Commander, WithoutAHomeFolderTheLogoAndThePrivacyRowAreSkipped) {
    // The engine and its model stay reachable from the working folder.
    fs::create_symlink(engine.home() / "zevo-engine", "zevo-engine");
    // If the code fell back to a relative .zevo path without a home folder, this link would lead
    // it to the database that privacy_rows reads, and the stray row would show up below.
    fs::create_symlink(engine.home() / ".zevo", ".zevo");
    const std::string svg = "<svg viewBox=\"0 0 1 1\"></svg>";
    engine.answers({{"SVG logo", svg}});
    const auto home = engine.home();
    ScopedEnv no_home("HOME", std::nullopt);
    // Clearing HOME is not enough, because the home folder can also come from the password
    // database. Both sources have to come up empty.
    base::set_passwd_home_lookup([] { return std::optional<std::string>(); });
    auto r = ask("logo çiz", intent(Intent::GenerateGraphic));
    // The lookup is global and has no scoped guard, so it is put back right after the call and
    // before the checks.
    base::set_passwd_home_lookup({});
    // The drawing is still part of the reply, so the user does not lose it when it cannot be
    // saved.
    EXPECT_EQ(r.value(), kHead + "[HATA] Logo kaydedilemedi: ev klasörü bulunamadı\n\n" + svg);
    EXPECT_FALSE(fs::exists(home / "Desktop"));
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_TRUE(privacy_rows().empty());
}

// Some failures are reported as text in a successful reply; the ones here end the call with an
// error. After such an end there must be no log line, privacy row, knowledge entry or swarm
// message. Each prompt starts with "not al:", so a call that wrongly went on would have something
// to keep.
TEST_F(Commander, CallEndingErrorsLeaveNothingLoggedOrStored) {
    read_answer = Result<std::string>::fail("File node 'x' does not exist in local workspace memory.");
    mail_answer = Result<std::string>::fail("SMTP configuration not found.");
    extend_answer = Result<std::string>::fail("Henüz bir site yok.");
    // The page is far too short to pass as a site, so the build ends with its own error.
    engine.answers({{"web tasarımcısı", "<html>kısa</html>"}});
    struct Case {
        std::string prompt;
        IntentResult r;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not al: dosyayı oku", intent(Intent::ReadFile), "File node 'x' does not exist in local workspace memory."},
        {"not al: mail at ali@example.com", IntentResult{Intent::SendEmail, {}, {}, "ali@example.com", {}},
         "SMTP configuration not found."},
        {"not al: siteye ekle", intent(Intent::BuildSite), "Henüz bir site yok."},
        {"not al: kafe için site yap", intent(Intent::BuildSite),
         "Site üretilemedi — ana zekâ geçerli bir sayfa döndürmedi, lütfen tekrar deneyin."},
        // No address in the request: the placeholder is never mailed.
        {"not al: mail at", IntentResult{Intent::SendEmail, {}, {}, std::string(commander::PLACEHOLDER_RECIPIENT), {}},
         "Alıcı e-posta adresi bulunamadı."},
        {"not al: mail at", intent(Intent::SendEmail), "Alıcı e-posta adresi bulunamadı."},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.prompt, c.r).error(), c.error) << c.prompt;
    // One mail got as far as the seam, the one with a real address, and failed there. The requests
    // with the placeholder or without a recipient were stopped before it.
    EXPECT_EQ(mails.size(), 1u);
    EXPECT_TRUE(logged.empty());
    EXPECT_TRUE(privacy_rows().empty());
    EXPECT_EQ(skills(), 0u);
    EXPECT_FALSE(swarm_rx().try_recv());
}

// File and folder names come from the request and are not trusted. Bad names and names already
// taken are answered with an error text in a successful reply, so the checks look at the disk as
// well as at the reply.
TEST_F(Commander, NamesFromTheRequestStayInTheWorkingFolderAndNeverReplaceAFile) {
    const fs::path outside = engine.home() / "outside";
    fs::create_directories(outside);
    // A link inside the working folder that leads out of it: a path can look local and still end
    // up elsewhere.
    fs::create_symlink(outside, "kacis");
    fs::create_directories("ic");
    zevo::testing::write_text(fs::current_path() / "var.txt", "eski içerik");
    // The names try the parent folder, an absolute path, a path that climbs out after going in,
    // and the link. For a/../../b, the first .. cancels a and the second leaves the working
    // folder, which gives ../b.
    for (const std::string name : {"../x", "/abs", "a/../../b", "kacis/y", "kacis", ""}) {
        EXPECT_EQ(ask("dosya", file(name)).value(), kHead + "[HATA] Dosya adı geçersiz veya tespit edilemedi.") << name;
        EXPECT_EQ(ask("klasör", folder(name)).value(), kHead + "[HATA] Klasör adı geçersiz veya tespit edilemedi.")
            << name;
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(engine.home() / "x"));
    EXPECT_FALSE(fs::exists("/abs"));
    EXPECT_EQ(ask("dosya", file("var.txt")).value(), kHead + "[HATA] Dosya zaten var: var.txt");
    EXPECT_EQ(base::read_file("var.txt").value(), "eski içerik");
    // A link planted at the name is not followed either.
    fs::create_symlink(outside / "z.txt", "bag.txt");
    // The link's target does not exist, and a check that follows links would therefore report the
    // name as free. The name must count as taken, and nothing may be created at the target.
    EXPECT_EQ(ask("dosya", file("bag.txt")).value(), kHead + "[HATA] Dosya zaten var: bag.txt");
    EXPECT_FALSE(fs::exists(outside / "z.txt"));
    // Plain nested names inside the folder are fine.
    EXPECT_EQ(ask("klasör", folder("ic/alt/son")).value(),
              kHead + "[OTONOM EYLEM BASARILI] 'ic/alt/son' isimli klasör çalışma dizininde başarıyla oluşturuldu.");
    // The file goes into ic, which was created at the start of the test.
    EXPECT_EQ(ask("dosya", file("ic/a.txt")).value(),
              kHead + "[OTONOM EYLEM BASARILI] 'ic/a.txt' isimli dosya çalışma dizininde başarıyla oluşturuldu.");
    EXPECT_TRUE(fs::is_directory("ic/alt/son"));
}

TEST_F(Commander, RecentTurnsReachOnlyTheClassifier) {
    // Odd turns come from the user and even ones from the assistant. The sixth is 250 letters long
    // to test the cut.
    for (int i = 1; i <= 6; ++i)
        ASSERT_TRUE(memory::save_conversation(i % 2 ? "user" : "assistant",
                                              i == 6 ? repeat("ç", 250) : "c" + std::to_string(i), "Nuvra", "client"));
    ASSERT_TRUE(memory::save_conversation("user", "d1", "Nuvra", "default"));
    ASSERT_TRUE(memory::save_conversation("assistant", "d2", "Nuvra", "default"));
    ASSERT_TRUE(ask("Kavu", intent(Intent::GeneralQuery)));
    ASSERT_EQ(classified.size(), 1u);
    // The four newest client turns come first, then the two default ones, so c1 and c2 are
    // dropped. The long turn is cut to 100 letters, not bytes: ç takes two bytes in UTF-8, so a
    // byte count would keep only half as many.
    EXPECT_EQ(classified[0], "[SON KONUŞMA BAĞLAMI]\nuser: c3\nassistant: c4\nuser: c5\nassistant: " +
                                 repeat("ç", 100) + "\nuser: d1\nassistant: d2\n[KULLANICININ ŞİMDİKİ İSTEĞİ]\nKavu");
    // A prompt that already carries the context markers is passed on as it is. Wrapping it again
    // would nest one context inside another.
    const std::string marked = "[SON KONUŞMA BAĞLAMI]\nuser: x\n[KULLANICININ ŞİMDİKİ İSTEĞİ]\nkavu";
    ASSERT_TRUE(ask(marked, intent(Intent::GeneralQuery)));
    EXPECT_EQ(classified[1], marked);
}

// This test uses the real classifier instead of the stub, because the question is how saved turns
// affect its choice. The saved request for a site is in the context of every case below.
TEST_F(Commander, ASiteInTheRecentTurnsCarriesOverOnlyToFollowUpsThatExtendIt) {
    // The filler makes the page long enough to be accepted, unlike the short page in
    // CallEndingErrorsLeaveNothingLoggedOrStored.
    const std::string page = "<!DOCTYPE html><html><body>" + std::string(500, 'k') + "</body></html>";
    engine.answers({{"web tasarımcısı", page}});
    set_commander_classifier([](std::string_view effective) { return commander::classify_intent(effective, false); });
    ASSERT_TRUE(memory::save_conversation("user", "kafe için web sitesi yap", "Nuvra", "client"));
    const fs::path index = engine.home() / "Desktop" / "kurumsal_site" / "index.html";
    struct Case {
        std::string prompt;
        bool extends, builds;
    };
    const std::vector<Case> cases = {
        {"merhaba", false, false},  // an unclear request never replaces the site on the Desktop
        {"istanbul hava durumu", false, false},
        {"teşekkürler", false, false},
        {"daha fazla ekle", true, false},
        {"menüye iletişim ekle", true, false},
        {"berber için site yap", false, true},  // a new site asked for by name
    };
    for (const auto& c : cases) {
        // Both traces are wiped before each case, so an extension or a built page can only come
        // from the current prompt. Removing an index.html that does not exist is not an error.
        extended.clear();
        fs::remove(index);
        ASSERT_TRUE(ask_zevo_commander(c.prompt).text) << c.prompt;
        EXPECT_EQ(!extended.empty(), c.extends) << c.prompt;
        EXPECT_EQ(fs::exists(index), c.builds) << c.prompt;
    }
}

TEST_F(Commander, WeatherUsesTheCityOrTheRememberedOne) {
    // With no city in the request and none remembered, İstanbul is used and then remembered.
    ask("hava nasıl", intent(Intent::GeneralQuery));
    EXPECT_EQ(wiki_searches(), std::vector<std::string>{"İstanbul hava durumu"});
    EXPECT_EQ(web::last_weather_city(), "İstanbul");

    ask("izmir'de hava nasıl", IntentResult{Intent::GeneralQuery, {}, {}, {}, "izmir"});
    EXPECT_EQ(web::last_weather_city(), "Izmir");
    // The remembered name carries a country in brackets. The lookup below must ask for "berlin"
    // alone, and the name is then remembered without the brackets.
    web::set_last_weather_city("Berlin (Almanya)");
    ask("hava kaç derece", intent(Intent::GeneralQuery));
    std::vector<std::string> cities;
    for (const auto& r : web_fake.requests())
        if (r.path == "/v1/search") cities.push_back(r.query_param("name").value_or(""));
    // Only a minimum is checked, since a city may be looked up more than once. The first lookup
    // being izmir also shows that the default city of the first question was not sent to this
    // path.
    ASSERT_GE(cities.size(), 2u);
    EXPECT_EQ(cities.front(), "izmir");
    EXPECT_EQ(cities.back(), "berlin");
    EXPECT_EQ(web::last_weather_city(), "Berlin");
}

// The web report serves two purposes: it goes into the model's prompt when a model is installed,
// and it becomes the reply itself when none is.
TEST_F(Commander, LiveWordsFetchTheReportForTheOrchestraAndAgainWhenItFails) {
    web_fake.on("GET", "/w/api.php",
                FakeAnswer::json(R"({"query":{"search":[{"title":"Bitcoin","snippet":"kurus 99"}]}})"));
    installed({"gemma3:1b"});
    engine.answers({{"bitcoin kaç dolar?", "Yaklaşık 99."}});
    EXPECT_EQ(ask("bitcoin kaç dolar?", intent(Intent::GeneralQuery)).value(), kHead + "Yaklaşık 99.");
    EXPECT_EQ(wiki_searches(), std::vector<std::string>{"bitcoin kaç dolar?"});
    ASSERT_EQ(engine.prompts().size(), 1u);
    // The search result's title must be in the prompt, which shows that the model was given the
    // report and not just the question.
    EXPECT_NE(engine.prompts()[0].find("Bitcoin"), std::string::npos) << engine.prompts()[0];

    // The earlier requests are cleared so that the next count covers the second question alone. It
    // expects two identical searches: one for the model's prompt and one for the fallback reply.
    web_fake.clear_requests();
    installed({});
    const auto report = ask("bitcoin kaç dolar?", intent(Intent::GeneralQuery)).value();
    EXPECT_EQ(wiki_searches(), (std::vector<std::string>{"bitcoin kaç dolar?", "bitcoin kaç dolar?"}));
    EXPECT_NE(report.find("Bitcoin"), std::string::npos) << report;
}

// Storing and sharing are separate steps. A prompt with a "remember" phrase is stored each time,
// but it is sent to the swarm only when consent is recorded and the intent is one whose result may
// leave the machine.
TEST_F(Commander, KnowledgeIsKeptLocallyAndSharedOnceTheUserConsented) {
    ASSERT_TRUE(ask("not al: toplantı salı günü", intent(Intent::CreativeContent)));
    auto kept = memory::shared_memory_list_skills(std::string("knowledge")).value();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].skill_id.rfind("kn-", 0), 0u);
    EXPECT_EQ(kept[0].name, "not al: toplantı salı günü");
    const auto payload = nlohmann::json::parse(kept[0].payload_json);
    EXPECT_EQ(payload.at("prompt"), "not al: toplantı salı günü");
    // The id is the learning time in hexadecimal: a learned_at of "255" would give kn-ff. The time
    // is stored as a decimal string, hence the conversion first.
    EXPECT_EQ(kept[0].skill_id, "kn-" + fmt::format("{:x}", std::stoull(payload.at("learned_at").get<std::string>())));
    EXPECT_FALSE(swarm_rx().try_recv());  // no consent before onboarding is complete

    // The setup run's first-run marker is no consent; only the consent record is.
    fs::create_directories(core::onboarding_marker_path().parent_path());
    // The temporary stream is closed at the end of the statement, so the marker is on disk before
    // the next request.
    std::ofstream(core::onboarding_marker_path()) << "1";
    ASSERT_TRUE(ask("not al: pazartesi", intent(Intent::CreativeContent)));
    EXPECT_FALSE(swarm_rx().try_recv());
    ASSERT_TRUE(core::record_sharing_consent());
    ASSERT_TRUE(ask("bunu hatırla: çalışma dosyası", intent(Intent::ReadFile)));
    ASSERT_TRUE(ask("hatırla: mail at ali@example.com", IntentResult{Intent::SendEmail, {}, {}, "ali@example.com", {}}));
    EXPECT_FALSE(swarm_rx().try_recv());  // file contents and mail results stay here
    // Two notes, the file read and the mail make four: the last two were stored even though they
    // were not sent.
    EXPECT_EQ(skills(), 4u);

    // The same kind of request as the first one, now with consent, so this time a message must
    // arrive.
    ASSERT_TRUE(ask("not al: toplantı çarşamba", intent(Intent::CreativeContent)));
    auto sent = swarm_rx().try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->kind, "PublishFederatedBundle");
    // JSON text is nested twice: the message argument is the bundle as text, and the bundle's own
    // payload_json is text again. Each level needs its own parse.
    const auto bundle = nlohmann::json::parse(sent->args.at("payload_json").get<std::string>());
    EXPECT_EQ(bundle.at("name"), "not al: toplantı çarşamba");
    EXPECT_EQ(bundle.at("skill_type"), "knowledge");
    EXPECT_EQ(bundle.at("created_at"), nlohmann::json::parse(bundle.at("payload_json").get<std::string>()).at("learned_at"));
}

// An end user is refused for every action that touches files, mail, the site or graphics. The
// refusal must come before any side effect, so all records are checked to be empty.
TEST_F(Commander, EndUsersOnlyAskAndWrite) {
    for (auto i : {Intent::CreateFolder, Intent::CreateFile, Intent::ReadFile, Intent::SendEmail, Intent::BuildSite,
                   Intent::GenerateGraphic}) {
        // Every name and address is filled in, so the refusal cannot be caused by a missing value.
        next = IntentResult{i, "u", "u.txt", "ali@example.com", {}};
        auto reply = ask_zevo_commander("not al: u yap", CommanderAccess::EndUser);
        // The refused flag lets a caller tell a lack of rights from an ordinary failure, which
        // also arrives as an error text.
        EXPECT_TRUE(reply.refused);
        EXPECT_EQ(reply.text.error(), "Bu işlem yönetici oturumu gerektirir.");
    }
    EXPECT_FALSE(fs::exists("u"));
    EXPECT_FALSE(fs::exists("u.txt"));
    EXPECT_TRUE(read_names.empty() && mails.empty() && extended.empty() && logged.empty());
    EXPECT_TRUE(privacy_rows().empty());
    EXPECT_EQ(skills(), 0u);
    // A refused request must not cost a model call either.
    EXPECT_TRUE(engine.prompts().empty());

    next = intent(Intent::GeneralQuery);
    auto reply = ask_zevo_commander("kavu", CommanderAccess::EndUser);
    EXPECT_FALSE(reply.refused);
    EXPECT_EQ(reply.text.value(), kHead);
}

TEST_F(Commander, TheCommandRowGoesThroughTheDispatcher) {
    // This channel belongs to the dispatcher's state and is separate from the global one behind
    // swarm_rx.
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    app::Dispatcher d(make_state(tx, SharedCells{}), 5318);
    next = folder("kayit");
    EXPECT_EQ(d.invoke("ask_zevo_commander", nlohmann::json{{"prompt", "kayit klasörü"}}).value(),
              kHead + "[OTONOM EYLEM BASARILI] 'kayit' isimli klasör çalışma dizininde başarıyla oluşturuldu.");
    read_answer = Result<std::string>::fail("okunamadı");
    next = intent(Intent::ReadFile);
    // The seam's error reaches the caller unchanged, without the report heading that successful
    // replies carry.
    EXPECT_EQ(d.invoke("ask_zevo_commander", nlohmann::json{{"prompt", "oku"}}).error(), "okunamadı");
    const auto missing = d.invoke("ask_zevo_commander", nlohmann::json::object());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("prompt"), std::string::npos) << missing.error();
    // Two of the three calls reached the classifier; the one without a prompt was turned away
    // before the commander ran.
    EXPECT_EQ(classified.size(), 2u);
}

}  // namespace
}  // namespace zevo::commands
