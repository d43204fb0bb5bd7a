// Text-tool routes over real HTTP on 127.0.0.1, with a fake engine script in
// a temporary HOME and a fake page server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "http_test_support.hpp"
#include "models/zevo_engine.hpp"
#include "shards/assignment.hpp"
#include "shards/catalog.hpp"
#include "shards/part_records.hpp"
#include "crypto/blake3.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"
#include "web/settings.hpp"

namespace zevo::http {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::body_of;
using testing::status_line;

// Builds a small engine installation under a temporary home: marker files for the binary and the
// model, one catalog model held whole, and a shell script in the engine's place. Tests set the
// script's reply with answer_with(), send a request with post() and read what the engine was given
// with prompt().
class TextTools : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        web::WebSettings s;
        // The fake page server listens on this address, so the summarize test depends on its being
        // allowed.
        s.allowed_test_addresses = {"127.0.0.1"};
        web::set_web_settings(std::move(s));
        fs::create_directories(engine / "llama.cpp/build/bin");
        fs::create_directories(engine / "models");
        // Empty files are enough here, since inference goes through infer.sh. The binary's
        // presence still matters: tests delete it to get the answer for a missing model.
        std::ofstream(engine / "llama.cpp/build/bin/llama-completion") << "";
        std::ofstream(engine / "models/olmoe-1b-7b-q4_k_m.gguf") << "";
        // One catalog model held whole, so the general task has an assembled model.
        fs::create_directories(work / "manifests");
        // The figures must agree with each other and with the part written below: start 0 and end
        // 2, both included, make 3 bytes, the length of "abc".
        std::ofstream(work / "manifests/brain-x.json")
            << R"({"model_id":"brain-x","hf_repo":"org/brain-x","total_parts":1,"total_bytes":3,"parts":)"
               R"([{"shard_id":"brain-x#0","file":"m.gguf","url":"u","start":0,"end":2,"bytes":3}]})";
        fs::create_directories(shards::shards_dir() / "brain-x");
        std::ofstream(shards::shards_dir() / "brain-x" / shards::safe_name("brain-x#0")) << "abc";
        // Held as the download worker leaves a part: with its digest recorded.
        const auto digest = crypto::blake3_hash(std::string_view("abc"));
        // Digest and size describe the part file just written, and both use the same safe_name.
        // Changing "abc" means changing the size here and the byte counts in the manifest too.
        shards::set_part_record(shards::ShardPaths{shards::shards_dir().parent_path(), {}}, "brain-x",
                                shards::safe_name("brain-x#0"),
                                {shards::digest_hex(digest.data(), digest.size()), 3, "url"});
        // The current directory belongs to the whole process, so TearDown has to put the old one
        // back.
        fs::current_path(work);
        // Records its first argument (the prompt) and answers answer.txt.
        std::ofstream(engine / "infer.sh") << "printf '%s' \"$1\" > \"$(dirname \"$0\")/prompt.txt\"\n"
                                              "cat \"$(dirname \"$0\")/answer.txt\"\n";
        answer_with("model answer");
    }
    void TearDown() override {
        // Done before the members are destroyed, so the process is no longer inside the temporary
        // home when that goes away.
        fs::current_path(old_cwd);
        web::reset_web_settings();
        testing::reset_gate_state();
    }
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the next request. The script reads it on every run, so the answer can change while
    // the server is up.
    void answer_with(const std::string& text) { std::ofstream(engine / "answer.txt") << text; }
    // Gives the latest prompt, which stays on disk across requests. To show that a request did not
    // reach the engine, call forget_prompt() first and expect the marker text.
    std::string prompt() { return base::read_file(engine / "prompt.txt").value_or("<engine not called>"); }
    void forget_prompt() { fs::remove(engine / "prompt.txt"); }
    // Writes the request by hand; Content-Length counts bytes, so Turkish text in UTF-8 is framed
    // correctly. With admin set, it registers a session and sends the matching header. The session
    // stays registered afterwards, but later calls without admin send no header.
    std::string post(const std::string& path, const std::string& body, bool admin = false) {
        std::string headers;
        if (admin) {
            set_god_session(std::string(64, 'f'));
            headers = "x-zevo-god: " + std::string(64, 'f') + "\r\n";
        }
        return testing::exchange(srv.port(), "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                 std::chrono::seconds(20));
    }

    zevo::testing::TempHome home;
    // These paths are initialised from home, so home must stay declared above them.
    fs::path engine = home.path() / "zevo-engine";
    fs::path work = home.path() / "work";
    // Taken while the fixture is constructed, before SetUp changes the directory.
    fs::path old_cwd = fs::current_path();
    zevo::testing::FakeHttpServer pages;
    // Last member, so it is destroyed before the page server and the temporary home.
    testing::TestServer srv;
};

TEST_F(TextTools, MindmapCleansFencesAndReportsWhatIsNotJson) {
    struct Case {
        std::string model_answer;
        std::string body;
    };
    // In the first case the prose and the fence are dropped and the object is written again with
    // sorted keys, so "children" comes before "title". In the second the closing brace stands
    // before the opening one, so no object can be cut out, and the raw answer is returned with ok
    // false.
    const std::vector<Case> cases = {
        {"Here it is:\n```json\n{\"title\":\"A\",\"children\":[]}\n```\nDone.",
         R"({"mindmap":{"children":[],"title":"A"},"ok":true})"},
        {"oops } then { never closed", R"({"error":"model geçerli JSON üretmedi","ok":false,"raw":"oops } then { never closed"})"},
    };
    for (const auto& c : cases) {
        answer_with(c.model_answer);
        const auto a = post("/api/mindmap", R"({"text":"Konu"})");
        EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
        EXPECT_EQ(body_of(a), c.body);
    }
    // The prompt left by the last case is examined: the user's text follows the content heading,
    // and the expected JSON shape is spelled out for the model.
    EXPECT_NE(prompt().find("\n\nİÇERİK:\nKonu"), std::string::npos);
    EXPECT_NE(prompt().find(R"({"title":"ANA KONU","children":[{"title":"...","children":[{"title":"..."}]}]})"),
              std::string::npos);

    forget_prompt();
    // Text of blanks alone gets an error of its own without an engine run, while a missing field
    // is a 400.
    EXPECT_EQ(body_of(post("/api/mindmap", R"({"text":"   "})")), R"({"error":"boş metin"})");
    EXPECT_EQ(prompt(), "<engine not called>");
    EXPECT_EQ(status_line(post("/api/mindmap", "{}")), "HTTP/1.1 400 Bad Request");
}

TEST_F(TextTools, TranslateDefaultsToTurkishAndRefusesOverlongText) {
    answer_with("hello");
    EXPECT_EQ(body_of(post("/api/translate", R"({"text":"merhaba"})")),
              R"({"ok":true,"target":"Türkçe","translation":"hello"})");
    EXPECT_EQ(prompt(), "Translate the following text into Türkçe. Output ONLY the translation, no explanations, no "
                        "notes, keep formatting.\n\nmerhaba");
    // The target is echoed as it was sent, blanks included.
    EXPECT_EQ(body_of(post("/api/translate", R"({"text":"merhaba","target":" English "})")),
              R"({"ok":true,"target":" English ","translation":"hello"})");
    // A null target is not the same as an absent one: leaving it out selects Türkçe, null is
    // refused.
    EXPECT_EQ(status_line(post("/api/translate", R"({"text":"x","target":null})")), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(status_line(post("/api/translate", json{{"text", std::string(16001, 'a')}}.dump())),
              "HTTP/1.1 400 Bad Request");

    // Kept to the end of the test, because with the binary gone translation answers 503.
    fs::remove(engine / "llama.cpp/build/bin/llama-completion");
    const auto down = post("/api/translate", R"({"text":"merhaba"})");
    EXPECT_EQ(status_line(down), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(body_of(down), json({{"error", models::NO_MODEL_NOTICE}, {"ok", false}}).dump());
}

TEST_F(TextTools, SummarizeFetchesHttpPagesOnly) {
    pages.on("GET", "/page", zevo::testing::FakeAnswer::text("<html><body><p>Sayfa metni</p></body></html>", 200, "text/html; charset=utf-8"));
    // The scheme check is literal: upper case and a leading blank are refused just like another
    // protocol.
    for (const std::string url : {"HTTPS://x.example/", " https://x.example/", "ftp://x.example/"})
        EXPECT_EQ(body_of(post("/api/summarize_url", json{{"url", url}}.dump())), R"({"error":"Sadece http(s) URL"})");
    answer_with("özet");
    // The address is known only at run time, so the expected answer and prompt are built from it.
    const std::string url = pages.url() + "/page";
    EXPECT_EQ(body_of(post("/api/summarize_url", json{{"url", url}}.dump())),
              json({{"ok", true}, {"summary", "özet"}, {"url", url}}).dump());
    EXPECT_NE(prompt().find("içeriğini kullanıcının dilinde özetle"), std::string::npos);
    EXPECT_NE(prompt().find("KAYNAK: " + url + "\n\nİÇERİK:\n"), std::string::npos);
    EXPECT_NE(prompt().find("Sayfa metni"), std::string::npos);
    const auto missing = post("/api/summarize_url", json{{"url", pages.url() + "/none"}}.dump());
    EXPECT_EQ(status_line(missing), "HTTP/1.1 502 Bad Gateway");
    // rfind with position 0 tests for a prefix; the reason after it is left open.
    EXPECT_EQ(json::parse(body_of(missing))["error"].get<std::string>().rfind("Sayfa çekilemedi: ", 0), 0u);
}

TEST_F(TextTools, DocumentAnalysisTable) {
    const std::string long_text = std::string(13000, 'x');
    struct Case {
        std::string body;
        std::string status;
        std::string answer_start;
    };
    // "chars" counts characters, not bytes: "Belge içeriği" is 13 characters but 15 bytes in
    // UTF-8. The 13,000-letter text is cut to 12,000. The file name selects the reader, so plain
    // text named .rtf fails with 422. The last row has empty content, which alone would give 200,
    // so its 400 shows that the query's length is checked first.
    const std::vector<Case> cases = {
        {json{{"filename", "a.txt"}, {"content_base64", base::base64_encode("Belge içeriği")}, {"query", "  "}}.dump(),
         "200 OK", R"({"chars":13,"result":"analiz"})"},
        {json{{"filename", "big.txt"}, {"content_base64", base::base64_encode(long_text)}}.dump(), "200 OK",
         R"({"chars":12000,"result":"analiz"})"},
        {json{{"filename", "empty.txt"}, {"content_base64", ""}}.dump(), "200 OK",
         R"({"result":"[Belgeden metin çıkarılamadı — boş veya desteklenmeyen içerik.]"})"},
        {json{{"filename", "a.txt"}, {"content_base64", "not base64!"}}.dump(), "400 Bad Request",
         R"({"error":"base64: )"},
        {json{{"filename", "bad.rtf"}, {"content_base64", base::base64_encode("plain")}}.dump(),
         "422 Unprocessable Entity", R"({"error":"Belge okunamadı: RTF başlığı yok"})"},
        {json{{"content_base64", ""}}.dump(), "400 Bad Request", R"({"error":"Invalid JSON: missing field `filename`)"},
        {json{{"filename", "a.txt"}, {"content_base64", ""}, {"query", std::string(16001, 'q')}}.dump(),
         "400 Bad Request", R"({"error":"metin çok uzun)"},
    };
    answer_with("analiz");
    for (const auto& c : cases) {
        const auto a = post("/api/analyze_document", c.body);
        EXPECT_EQ(status_line(a), "HTTP/1.1 " + c.status) << c.body.substr(0, 80);
        // Compares just the beginning, as long as the expected text, because some error messages
        // go on with further detail.
        EXPECT_EQ(body_of(a).substr(0, c.answer_start.size()), c.answer_start) << body_of(a);
    }
    // Must succeed before the prompt is read, or a prompt left by an earlier row would be
    // compared. With no query given, the default question is used.
    ASSERT_EQ(status_line(post("/api/analyze_document",
                               json{{"filename", "a.txt"}, {"content_base64", base::base64_encode("B")}}.dump())),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(prompt(), "Bu belgeyi özetle ve önemli noktalarını madde madde çıkar.\n\n[BELGE: a.txt]\nB");
}

TEST_F(TextTools, ImageReadinessAndTheVipOnlyDistributedRun) {
    // The image is never decoded: only whether a model for vision is ready counts.
    EXPECT_EQ(body_of(post("/api/analyze_image", R"({"image_base64":"%%%not base64"})")),
              json({{"result", "⚠️ The ombral vision model is downloaded, but the image-modality engine isn't wired "
                               "yet — coming very soon."}})
                  .dump());

    // Not VIP (no session, no large GPU): refused before the body is read.
    const auto refused = post("/api/swarm/infer", "not json at all");
    // A 403 for a body that is not JSON shows that the tier check comes first; a caller who passes
    // it gets 400 for a bad body, as tested below.
    EXPECT_EQ(status_line(refused), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(body_of(refused), json({{"error", "Tam kolektif güç yalnız VIP'e açık (VRAM ≥ 20 GB) ya da god moduna."},
                                      {"tier", "STANDARD"},
                                      {"vip_required", true}})
                                    .dump());
    answer_with("dağıtık cevap");
    EXPECT_EQ(body_of(post("/api/swarm/infer", R"({"prompt":"soru"})", true)),
              R"({"answer":"dağıtık cevap","distributed":true,"engine":"llama.cpp-rpc","model":"olmoe-1b-7b","nodes":3})");
    // The prompt reaches the engine unchanged, with no instruction wrapped around it.
    EXPECT_EQ(prompt(), "soru");
    EXPECT_EQ(status_line(post("/api/swarm/infer", R"({"n":5})", true)), "HTTP/1.1 400 Bad Request");

    fs::remove(engine / "llama.cpp/build/bin/llama-completion");
    // Without the binary the notice is still delivered as an ordinary result, unlike translation,
    // which reports it as an error with 503.
    EXPECT_EQ(body_of(post("/api/analyze_image", R"({"image_base64":""})")),
              json({{"result", models::NO_MODEL_NOTICE}}).dump());
}

}  // namespace
}  // namespace zevo::http
