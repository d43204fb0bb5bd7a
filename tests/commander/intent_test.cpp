/*
 * Checks how a request text becomes an intent with optional folder, file, recipient and query
 * values. The keyword tests call the classifier with its model stage switched off and compare
 * tables of texts and results. The model tests switch it on, point it at a loopback fake Ollama
 * server and move a clock by hand, so that probes, chat bodies and refused answers can be
 * observed. A request settled by keywords stays local; an undecided one first needs a successful
 * probe of the model list and then a chat. Probe state lasts between calls, so the fixture resets
 * it around each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "commander/intent.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

using namespace zevo::commander;
using zevo::testing::FakeAnswer;
using zevo::testing::FakeHttpServer;
using zevo::testing::FakeRequest;

namespace {

using Opt = std::optional<std::string>;
constexpr auto NONE = std::nullopt;

// The arguments follow the field order of IntentResult. The four values share one type, so
// reordering the fields would still compile but put names in the wrong places.
IntentResult R(Intent intent, Opt folder = NONE, Opt file = NONE, Opt email = NONE, Opt query = NONE) {
    return IntentResult{intent, folder, file, email, query};
}

// Prints an absent value as a bare dash and a present one in quotes, so an empty name and no name
// compare as different.
std::string describe(const IntentResult& r) {
    auto o = [](const Opt& v) { return v ? "\"" + *v + "\"" : std::string("-"); };
    return std::string(intent_name(r.intent)) + " " + o(r.folder_name) + " " + o(r.file_name) + " " + o(r.email_to) +
           " " + o(r.query);
}

// Frames an earlier turn and the current request. The second marker has to match the classifier's
// own text exactly: without it the whole string, earlier turn included, counts as the request.
std::string with_context(const std::string& earlier, const std::string& now) {
    return "[SON KONUŞMA BAĞLAMI]\nuser: " + earlier + "\n[KULLANICININ ŞİMDİKİ İSTEĞİ]\n" + now;
}

struct Case {
    std::string text;
    IntentResult expected;
};

// Passing false keeps the model stage out, so these tables need no server. Comparing the described
// text makes a failure print the intent by name along with its values.
void check_keywords(const std::vector<Case>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(describe(classify_intent(c.text, false)), describe(c.expected)) << c.text;
}

}  // namespace

TEST(IntentKeywords, QuestionsSkillsWritingAndCode) {
    check_keywords({
        {"logo nasıl yapılır", R(Intent::GeneralQuery)},  // the question word comes before the skills
        {"bu doğru mu", R(Intent::GeneralQuery)},
        {"klasör oluştur?", R(Intent::GeneralQuery)},
        {"ne zaman klasör oluştur", R(Intent::GeneralQuery)},
        {"NASIL logo", R(Intent::GeneralQuery)},                 // «nasil»
        {"Mİ logo", R(Intent::GeneralQuery)},                    // the combining dot is no letter: «mi»
        {"logo için web sitesi yap", R(Intent::BuildSite)},     // the earlier row wins
        {"bir logo tasarla", R(Intent::GenerateGraphic)},
        {"Şarkı sözleri", R(Intent::CreativeContent)},
        {"ŞARKI sözleri", R(Intent::GeneralQuery)},              // «şarki»
        {"dosya oku", R(Intent::ReadFile)},
        {"İçerik getir", R(Intent::GeneralQuery)},               // «i̇çerik getir» holds no keyword
        {"bir şiir yaz", R(Intent::CreativeContent)},
        {"dosyaya not yaz", R(Intent::CreateFile, NONE, "yeni_dosya.txt")},
        {"bana kod yaz", R(Intent::GeneralQuery)},
        {"python ile bir fonksiyon yaz", R(Intent::GeneralQuery)},
        {"yazılım hakkında bilgi ver", R(Intent::CreativeContent)},
        {"I trust you", R(Intent::GeneralQuery)},
        {"daha fazla ekle", R(Intent::GeneralQuery)},
        {"web sitesi yap\ndaha fazla ekle", R(Intent::BuildSite)},
        {"rapor klasörü oluştur", R(Intent::GeneralQuery)},
        {"DİZİN OLUŞTUR belgeler", R(Intent::GeneralQuery)},     // «di̇zi̇n»
        {"DIZIN OLUSTUR dizin Belgeler", R(Intent::CreateFolder, "belgeler")},
        {"", R(Intent::GeneralQuery)},
        {"  \n\t ", R(Intent::GeneralQuery)},
    });
}

// A name is the word before a naming word such as «adlı», or else the word after a marker such as
// «klasör»; with neither, a default name is used. A bare «oluştur» after the marker is not taken
// as a name, but «oluştur:» with its colon is. Case endings are then cut: «fotoğraflarda» loses
// «da», and «kediyiyi» loses «yi» twice to give «kedi». A name no longer than the ending is kept,
// so «ün» stays whole. Cutting goes by spelling alone, which is how «liste» becomes «lis».
TEST(IntentKeywords, FolderAndFileNames) {
    check_keywords({
        {"proje adında klasör oluştur", R(Intent::CreateFolder, "proje")},
        {"masaüstünde klasör oluştur", R(Intent::CreateFolder, "yeni_klasor")},
        {"adlı klasör oluştur", R(Intent::CreateFolder, "yeni_klasor")},
        {"klasör oluştur klasör fotoğraflarda", R(Intent::CreateFolder, "fotoğraflar")},
        {"Klasör oluştur: Arşiv", R(Intent::CreateFolder, "oluştur:")},
        {"klasör oluştur klasör 'kitaplik'", R(Intent::CreateFolder, "kitap")},
        {"klasör oluştur klasör kitaplık", R(Intent::CreateFolder, "kitaplık")},  // "lik" only with a dotted i
        {"klasör oluştur dizin görün", R(Intent::CreateFolder, "gör")},         // "ün" on a multi-byte name
        {"klasör oluştur dizin ün", R(Intent::CreateFolder, "ün")},             // not longer than the suffix
        {"klasör oluştur klasör ''", R(Intent::CreateFolder, "")},
        {"eski adlı yeni isimli klasör oluştur", R(Intent::CreateFolder, "yeni")},  // later naming words apply
        {"x adlı klasör oluştur klasör y", R(Intent::CreateFolder, "x")},       // locked: markers no longer apply
        {"notlar.txt adlı dosya oluştur", R(Intent::CreateFile, NONE, "notlar.txt")},
        {"liste adlı dosya oluştur", R(Intent::CreateFile, NONE, "lis")},
        {"dosya oluştur dosya notu", R(Intent::CreateFile, NONE, "not")},
        {"dosya oluştur dosya ödevü", R(Intent::CreateFile, NONE, "ödev")},
        {"dosya oluştur dosya şu", R(Intent::CreateFile, NONE, "ş")},
        {"dosya oluştur dosya ü", R(Intent::CreateFile, NONE, "ü")},
        {"dosya oluştur dosya kediyiyi", R(Intent::CreateFile, NONE, "kedi")},
        {"dosya oluştur dosyası: rapor", R(Intent::CreateFile, NONE, "rapor")},  // the key drops the colon
    });
}

// The recipient is the first word containing @, lower-cased and freed of the punctuation around
// it; its form is not checked, so a lone @ is accepted. Without such a word a placeholder
// recipient is filled in. A city is the word beside a weather word, cut at the apostrophe:
// «Ankara'da» gives «ankara». Words like «bugün» and numbers are passed over. The length test
// counts bytes, so «ön» with three passes and «al» with two does not.
TEST(IntentKeywords, RecipientsAndCities) {
    check_keywords({
        {"ekibe mail at", R(Intent::SendEmail, NONE, NONE, "alici@example.invalid")},
        {"Ali@Example.COM, mail at", R(Intent::SendEmail, NONE, NONE, "ali@example.com")},
        {"mail at (x@y.z) ve <b@c.d>", R(Intent::SendEmail, NONE, NONE, "x@y.z")},
        {"mail at «ayşe@örnek.com.tr»!", R(Intent::SendEmail, NONE, NONE, "ayşe@örnek.com.tr")},
        {"e-posta gönder @", R(Intent::SendEmail, NONE, NONE, "@")},
        {"Ankara'da hava nasıl?", R(Intent::GeneralQuery, NONE, NONE, NONE, "ankara")},
        {"hava nasıl", R(Intent::GeneralQuery)},
        {"bugün hava 20 derece mi", R(Intent::GeneralQuery)},
        {"bugün izmir hava durumu", R(Intent::GeneralQuery, NONE, NONE, NONE, "izmir")},
        {"İzmir'de hava", R(Intent::GeneralQuery, NONE, NONE, NONE, "izmir")},
        {"istanbul'un havası", R(Intent::GeneralQuery, NONE, NONE, NONE, "istanbul")},
        {"Muğla sıcaklık", R(Intent::GeneralQuery, NONE, NONE, NONE, "muğla")},
        {"ön hava", R(Intent::GeneralQuery, NONE, NONE, NONE, "ön")},  // 2 characters, but 3 bytes
        {"al hava", R(Intent::GeneralQuery)},
    });
}

// Keywords and parameters are taken from the text after the request marker. An address from an
// earlier turn is not reused: «ekibe mail at» still gets the placeholder recipient. The exception
// is a follow-up that extends a web site, which the second row touches on and the next test
// covers.
TEST(IntentKeywords, EarlierTurnsDoNotDecideTheRequest) {
    check_keywords({
        {with_context("mail at a@b.c", "bugün hava nasıl"), R(Intent::GeneralQuery)},
        {with_context("web sitesi yap", "daha fazla ekle"), R(Intent::BuildSite)},
        {with_context("klasör oluştur x", "not al: toplantı"), R(Intent::GeneralQuery)},
        {with_context("mail at a@b.c", "ekibe mail at"), R(Intent::SendEmail, NONE, NONE, "alici@example.invalid")},
        {with_context("eski adlı klasör oluştur", "yeni adlı klasör oluştur"), R(Intent::CreateFolder, "yeni")},
        {with_context("Ankara'da hava nasıl", "hava nasıl"), R(Intent::GeneralQuery)},
        {with_context("bir şiir yaz", "merhaba"), R(Intent::GeneralQuery)},
        {with_context("nasıl?", "logo"), R(Intent::GenerateGraphic)},
        // Without the marker the whole text is the request.
        {"[SON KONUŞMA BAĞLAMI]\nuser: x adlı klasör oluştur\nnot al", R(Intent::CreateFolder, "x")},
    });
}

// Carrying a build over takes two things at once: a site in the earlier turns and an extending
// phrase in the current request. «daha fazla ekle» after a site builds again, but after a poem it
// is a general query, and «merhaba» after a site is one too.
TEST(IntentKeywords, SiteCarriesOverOnlyToFollowUpsThatExtendIt) {
    const std::string site = "kafe için web sitesi yap";
    // The assistant's own success report, used to show that a site named by the assistant counts
    // as much as one named by the user.
    const std::string built = "assistant: [OTONOM EYLEM BAŞARILI] İsteğinize özel web sitesi üretildi";
    check_keywords({
        // Follow-ups that add to the site carry the build over.
        {with_context(site, "daha fazla ekle"), R(Intent::BuildSite)},
        {with_context(site, "iletişim bölümü ekle"), R(Intent::BuildSite)},
        {with_context(site, "renkleri güncelle"), R(Intent::BuildSite)},
        {with_context("merhaba\n" + built, "daha fazla"), R(Intent::BuildSite)},  // the report names the site
        // Unclear requests are requests of their own: no new site over the old one.
        {with_context(site, "merhaba"), R(Intent::GeneralQuery)},
        {with_context(site, "istanbul hava durumu"), R(Intent::GeneralQuery, NONE, NONE, NONE, "istanbul")},
        {with_context(site, "teşekkürler kavu"), R(Intent::GeneralQuery)},
        {with_context(site, "bir şiir yaz"), R(Intent::CreativeContent)},
        // Extension words without a site in the earlier turns decide nothing.
        {with_context("bir şiir yaz", "daha fazla ekle"), R(Intent::GeneralQuery)},
        // A request that names a site is a new site whatever came before.
        {with_context(site, "berber için site yap"), R(Intent::BuildSite)},
    });
}

TEST(IntentModel, RoutingPromptMatchesTheGoldenFile) {
    std::ifstream in(std::string(ZEVO_SOURCE_DIR) + "/tests/fixtures/commander/routing_system_prompt.txt",
                     std::ios::binary);
    // Read in binary mode so that line endings are compared exactly as they stand in the file.
    std::ostringstream s;
    s << in.rdbuf();
    // A file that cannot be opened reads as empty text; stopping here reports that instead of a
    // long difference in prompts.
    ASSERT_FALSE(s.str().empty());
    EXPECT_EQ(routing_system_prompt(), s.str());
}

namespace {

// A fake Ollama on loopback with a hand-driven steady clock.
class ModelStage : public ::testing::Test {
protected:
    void SetUp() override {
        // A model named in the environment could override the choice, and the tests need it to
        // come from the fake server's list.
        unsetenv("ZEVO_LLM_MODEL");
        setenv("ZEVO_INTENT_OLLAMA_URL", server.url().c_str(), 1);
        // The last probe and its outcome survive between calls; without the reset, a probe made by
        // an earlier test would suppress the first one here.
        reset_intent_model_state();
        // The hour keeps a test's time zero well away from the epoch, which is the value of a
        // default-built time_point. The lambda reads the clock member at each call, so a test
        // moves time by assigning to it.
        set_intent_clock([this] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + clock; });
        // Two models are listed, with the expected one second, so the choice cannot simply be the
        // first entry.
        server.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[{"name":"llama3:8b"},{"name":"gemma3:4b"}]})"));
    }
    void TearDown() override {
        // The installed clock points into this fixture, so it has to be removed before the fixture
        // is destroyed.
        set_intent_clock({});
        reset_intent_model_state();
        unsetenv("ZEVO_INTENT_OLLAMA_URL");
    }
    void answer_chat(FakeAnswer a) { server.on("POST", "/api/chat", std::move(a)); }
    // Builds a chat answer. The thinking key is added only when there is text for it, so the usual
    // answer has no such key at all.
    static FakeAnswer content(const std::string& text, const std::string& thinking = "") {
        nlohmann::json message{{"role", "assistant"}, {"content", text}};
        if (!thinking.empty()) message["thinking"] = thinking;
        return FakeAnswer::json(nlohmann::json{{"message", message}, {"done", true}}.dump());
    }
    std::size_t count(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == path;
        return n;
    }

    zevo::testing::TempHome home;
    FakeHttpServer server;
    std::chrono::milliseconds clock{0};
};

// No keyword settles this request, so with the model stage on it goes to the server. With the
// stage off, the keywords still find its city.
const std::string UNDECIDED = "bugün izmir hava durumu";

}  // namespace

// A new probe needs more than ten seconds since the last one. At exactly 10000 ms the first probe
// still holds, at 10500 ms a second is made, and 20501 ms lies 10001 ms after that, which gives
// the third.
TEST_F(ModelStage, ProbeAtMostOncePerTenSeconds) {
    answer_chat(content(R"({"intent":"GeneralQuery"})"));
    struct Step { int at_ms; std::size_t probes; };
    for (auto step : {Step{0, 1}, Step{5000, 1}, Step{10000, 1}, Step{10500, 2}, Step{15500, 2}, Step{20501, 3}}) {
        clock = std::chrono::milliseconds(step.at_ms);
        classify_intent(UNDECIDED, true);
        EXPECT_EQ(count("/api/tags"), step.probes) << "at " << step.at_ms << " ms";
    }
    // One chat for each of the six steps: a remembered successful probe lets the chat through
    // without asking for the list again.
    EXPECT_EQ(count("/api/chat"), 6u);
}

TEST_F(ModelStage, FailedProbeSkipsChatsUntilTheNextProbe) {
    server.on("GET", "/api/tags", FakeAnswer::json(R"({"error":"down"})", 500));
    // BuildSite marks a chat that should not have happened: if one went out, the result would
    // differ from the default.
    answer_chat(content(R"({"intent":"BuildSite"})"));
    EXPECT_EQ(classify_intent(UNDECIDED, true), IntentResult{});
    // Nine seconds is inside the ten-second window, so the failure is remembered and the server is
    // not asked again.
    clock = std::chrono::seconds(9);
    EXPECT_EQ(classify_intent(UNDECIDED, true), IntentResult{});
    EXPECT_EQ(count("/api/chat"), 0u);
    EXPECT_EQ(count("/api/tags"), 1u);

    // Probe answers that leave the server offline.
    for (const char* tags : {R"({"models":[]})", R"({"models":[{"model":"x"},{"name":3}]})", R"({"models":{}})",
                             "<html>ollama</html>"}) {
        // Eleven seconds each time, so that each of these answers really is fetched by a new
        // probe.
        clock += std::chrono::seconds(11);
        server.on("GET", "/api/tags", FakeAnswer::json(tags));
        EXPECT_EQ(classify_intent(UNDECIDED, true), IntentResult{}) << tags;
    }
    EXPECT_EQ(count("/api/chat"), 0u);

    clock += std::chrono::seconds(11);
    // An entry without a name is passed over, not treated as an error, so the second entry is
    // enough to bring the server back.
    server.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[{"model":"x"},{"name":"qwen3:4b"}]})"));
    EXPECT_EQ(classify_intent(UNDECIDED, true).intent, Intent::BuildSite);
    EXPECT_EQ(count("/api/chat"), 1u);
}

// Compares the request body byte for byte. The text goes out with its original capitals, although
// the keyword stage matches in lower case.
TEST_F(ModelStage, ChatBodyIsExactlyTheRoutingRequest) {
    answer_chat(content(R"({"intent":"GeneralQuery","query":"izmir"})"));
    const std::string text = with_context("Web sitesi yap", "Daha fazla ekle");  // sent as received
    // The whole-text walk decides this one; an undecided request reaches the model.
    classify_intent(text, true);
    EXPECT_EQ(count("/api/chat"), 0u);
    const std::string undecided = with_context("Merhaba", "Bugün İzmir hava durumu");
    EXPECT_EQ(classify_intent(undecided, true), R(Intent::GeneralQuery, NONE, NONE, NONE, "izmir"));

    auto requests = server.requests();
    // The first call sent nothing, so these are the probe and the chat of the second call, in that
    // order.
    ASSERT_EQ(requests.size(), 2u);
    const FakeRequest& chat = requests[1];
    EXPECT_EQ(chat.method, "POST");
    EXPECT_EQ(chat.target, "/api/chat");
    EXPECT_FALSE(chat.header("user-agent"));
    // The JSON library keeps object keys sorted, so dump() always gives the same text and the
    // bodies can be compared as strings.
    const nlohmann::json expected = {
        {"messages",
         {{{"content", std::string(routing_system_prompt())}, {"role", "system"}}, {{"content", undecided}, {"role", "user"}}}},
        {"model", "gemma3:4b"},
        {"options", {{"num_ctx", 4096}, {"num_predict", 2000}, {"temperature", 0.0}}},
        {"stream", false}};
    EXPECT_EQ(chat.body, expected.dump());
    // Fixes the spelling 0.0 on its own, since the string comparison above would follow the
    // library if it began to write the number differently.
    EXPECT_NE(chat.body.find(R"("temperature":0.0)"), std::string::npos);
}

TEST_F(ModelStage, AnswersReadOrIgnored) {
    // A refused answer leaves the default result, without even the city that the keyword stage
    // would have found.
    const IntentResult kept{};  // the working result of an undecided request
    struct AnswerCase {
        const char* name;
        FakeAnswer answer;
        IntentResult expected;
    };
    // One mebibyte of spaces. Trailing blanks do not spoil JSON, so the answer they follow is
    // refused for its size and not for its form.
    const std::string big(1u << 20, ' ');
    // Thinking text is read only when the content is blank. A parameter of the wrong type is
    // dropped while the intent is kept, and a folder name keeps its surrounding spaces. The intent
    // name has to match exactly, including case. The 500 answer carries a body that would
    // otherwise be accepted, so its status alone turns it down.
    std::vector<AnswerCase> cases = {
        {"fenced", content("  ```json\n{\"intent\":\"CreateFolder\",\"folder_name\":\" Proje \"}\n```  "),
         R(Intent::CreateFolder, " Proje ")},
        {"thinking only", content(" \n", R"({"intent":"ReadFile","file_name":"a.txt","query":null})"),
         R(Intent::ReadFile, NONE, "a.txt")},
        {"other types", content(R"({"intent":"CreateFile","file_name":5,"folder_name":["x"],"query":"q"})"),
         R(Intent::CreateFile, NONE, NONE, NONE, "q")},
        {"wrong case", content(R"({"intent":"creativecontent"})"), kept},
        {"unknown", content(R"({"intent":"Unknown"})"), kept},
        {"intent not a string", content(R"({"intent":4})"), kept},
        {"not an object", content(R"(["BuildSite"])"), kept},
        {"prose", content("Sure! BuildSite."), kept},
        {"empty", content("", ""), kept},
        {"status 500", FakeAnswer::json(content(R"({"intent":"BuildSite"})").body, 500), kept},
        {"html", FakeAnswer::text("<html><body>502 Bad Gateway</body></html>", 200, "text/html"), kept},
        {"no message", FakeAnswer::json(R"({"error":"model not found"})"), kept},
        {"over the cap", FakeAnswer::json(R"({"message":{"content":"{\"intent\":\"BuildSite\"}"}})" + big), kept},
        {"cut short", [] { auto a = content(R"({"intent":"BuildSite"})"); a.drop_after_body_bytes = 10; return a; }(), kept},
    };
    // The clock stands still, so by the ten-second rule the loop makes no more than one probe.
    for (auto& c : cases) {
        answer_chat(c.answer);
        EXPECT_EQ(describe(classify_intent(UNDECIDED, true)), describe(c.expected)) << c.name;
    }
}

// The model answers BuildSite to each row. That is overruled when the earlier turns hold a site
// and the current request does not extend it; otherwise the answer stands, even though «sayfası»
// alone did not settle it by keyword.
TEST_F(ModelStage, ASiteTheModelCarriesOverIsTakenOnlyWhenTheRequestExtendsIt) {
    answer_chat(content(R"({"intent":"BuildSite"})"));
    struct SiteCase { std::string text; Intent expected; };
    for (const auto& c : {SiteCase{with_context("kafe için web sitesi yap", "merhaba"), Intent::GeneralQuery},
                          SiteCase{with_context("kafe için web sitesi yap", UNDECIDED), Intent::GeneralQuery},
                          SiteCase{with_context("merhaba", "bir kafe sayfası tasarla"), Intent::BuildSite},
                          SiteCase{"bir kafe sayfası tasarla", Intent::BuildSite}})
        EXPECT_EQ(describe(classify_intent(c.text, true)), describe(R(c.expected))) << c.text;
    // One chat per row shows that the refusals happen after the model has answered, not by
    // skipping it.
    EXPECT_EQ(count("/api/chat"), 4u);
}

// A recipient the model picked up from an earlier turn is replaced by the placeholder, so a
// message is not addressed to someone the current request does not mention. The match ignores
// case, and the result keeps the model's spelling, as the last row shows.
TEST_F(ModelStage, RecipientMustBeInTheCurrentRequest) {
    struct MailCase { std::string text; std::string model_to; std::string expected; };
    for (const auto& c : {MailCase{with_context("a@b.c adresine yaz", "ona haber ver"), "a@b.c", "alici@example.invalid"},
                          MailCase{with_context("merhaba", "Ali@B.c adresine haber ver"), "ali@b.c", "ali@b.c"},
                          MailCase{with_context("merhaba", "ali@b.c adresine haber ver"), "Ali@B.C", "Ali@B.C"}}) {
        answer_chat(content(nlohmann::json{{"intent", "SendEmail"}, {"email_to", c.model_to}}.dump()));
        EXPECT_EQ(classify_intent(c.text, true).email_to, c.expected) << c.text;
    }
}

TEST_F(ModelStage, KeywordDecidedRequestsNeverReachTheModel) {
    // None of the texts below asks for mail, so a SendEmail result could come only from this
    // answer.
    answer_chat(content(R"({"intent":"SendEmail","email_to":"x@y.z"})"));
    for (const char* text : {"bir şiir yaz", "logo nasıl yapılır", "proje adında klasör oluştur", "bana kod yaz",
                             "hava nasıl?"})
        EXPECT_NE(classify_intent(text, true).intent, Intent::SendEmail) << text;
    // The total count covers the model list as well, so a settled request must not cause a probe
    // either.
    EXPECT_EQ(server.request_count(), 0u);
}

// An unreachable server and a switched-off model stage give different results for the same text.
// The first leaves the default result without a city, while the second returns the city the
// keywords found.
TEST_F(ModelStage, OfflineServerLeavesUndecidedRequestsWithoutParameters) {
    // Replaces the address set in SetUp with a port where no server is expected, so the probe
    // fails to connect; TearDown removes the variable.
    setenv("ZEVO_INTENT_OLLAMA_URL", "http://127.0.0.1:1", 1);
    EXPECT_EQ(classify_intent(UNDECIDED, true), IntentResult{});
    EXPECT_EQ(classify_intent(UNDECIDED, false), R(Intent::GeneralQuery, NONE, NONE, NONE, "izmir"));
}
