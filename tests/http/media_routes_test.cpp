// Speech and media routes over real HTTP on 127.0.0.1, and the media command
// rows through the real dispatcher.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>

#include "app/command_table.hpp"
#include "base/channel.hpp"
#include "http/routes/media.hpp"
#include "media/generators.hpp"
#include "http_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"
#include "swarm/commands.hpp"

namespace zevo::http {
namespace {

using nlohmann::json;
using testing::body_of;
using testing::status_line;
using zevo::testing::FakeAnswer;

// Fixture for the speech and media routes. Unlike an admin-only fixture it sets no session in
// SetUp: requests are those of an end user until a test calls as_admin() and passes on the header
// it returns.
class MediaRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        // A fixed answer replaces the real hardware probe, so the results do not vary with the
        // machine that runs the tests.
        set_gpu_probe([] { return 8u; });
        fakes.isolate(false);
    }
    void TearDown() override {
        unsetenv("ZEVO_TTS_API_URL");
        testing::reset_gate_state();
    }
    // Builds the request text by hand. Content-Length is the body's size in bytes, which matters
    // for bodies with non-ASCII text. The headers argument goes in unchanged before it, so each
    // line in it must end in \r\n.
    std::string call(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& headers = "") {
        return testing::exchange(srv.port(), method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                 std::chrono::seconds(20));
    }
    // Does two things that belong together: it sets the server's session and returns the header
    // line that matches it. Calling it has an effect on the server even if the result is dropped.
    std::string as_admin() {
        set_god_session(std::string(64, 'f'));
        return "x-zevo-god: " + std::string(64, 'f') + "\r\n";
    }
    // The directory comes first because ofstream does not create parents. The stream is a
    // temporary that closes at the end of its statement, so the key is fully on disk before the
    // next request.
    void write_key(const std::string& key) {
        std::filesystem::create_directories(home.zevo_dir());
        std::ofstream(home.zevo_dir() / "elevenlabs_key.txt") << key;
    }
    zevo::testing::TempHome home;
    zevo::testing::FakePrograms fakes;
    testing::TestServer srv;
};

TEST_F(MediaRoutes, AdminRowsRefuseEndUsers) {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/tts/voices"}, {"GET", "/api/tts/status"}, {"POST", "/api/tts/voice"},
             {"POST", "/api/tts/elevenlabs"}, {"GET", "/api/stt/status"}, {"POST", "/api/open_media_url"}})
        EXPECT_EQ(status_line(call(method, path, "{}")).substr(9, 3), "403") << path;
}

TEST_F(MediaRoutes, VoiceStatusAndSpeech) {
    const auto admin = as_admin();
    // The name is trimmed before it is kept. A name of spaces alone is accepted and means the
    // default voice, whereas a missing name is a 400.
    auto a = call("POST", "/api/tts/voice", R"({"name":"  Yelda "})", admin);
    EXPECT_EQ(body_of(a), R"({"status":"Ses ayarlandı: Yelda"})");
    a = call("POST", "/api/tts/voice", R"({"name":"  "})", admin);
    EXPECT_EQ(body_of(a), R"({"status":"Ses ayarlandı: varsayılan"})");
    EXPECT_EQ(status_line(call("POST", "/api/tts/voice", "{}", admin)), "HTTP/1.1 400 Bad Request");

    // No synthesiser on PATH: an empty text tells the page to speak itself.
    a = call("POST", "/api/speak_text", R"({"text":"Merhaba"})");
    EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(a), "");
    EXPECT_EQ(body_of(call("GET", "/api/tts/voices", "", admin)), "[]");
    // ordered_json keeps the fields in the order they were sent, so begin() really is the first
    // field. Plain json would sort them and the check would mean something else.
    const auto status = nlohmann::ordered_json::parse(body_of(call("GET", "/api/tts/status", "", admin)));
    EXPECT_EQ(status.begin().key(), "preferred_voice");
    EXPECT_EQ(status["preferred_voice"], "Turkish");
    EXPECT_EQ(json::parse(body_of(call("GET", "/api/stt/status", "", admin)))["engine"], "web");
}

TEST_F(MediaRoutes, TranscribeNeverAnswers400) {
    // Five ways to bring no audio: no body, no JSON, no field, an empty list and a wrong type.
    // They share one answer, a 200 with an empty transcript and a note that points the page to its
    // own speech recognition.
    for (const char* body : {"", "not json", "{}", R"({"audioData":[]})", R"({"audioData":"x"})"}) {
        const auto a = call("POST", "/api/transcribe", body);
        EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK") << body;
        EXPECT_EQ(body_of(a), R"({"note":"Use Web Speech API client-side","transcript":""})") << body;
    }
    // A list with bytes in it does reach the decoder. These three are not a known audio format, so
    // this is a failed operation, reported as 500.
    const auto a = call("POST", "/api/transcribe", R"({"audioData":[1,2,3]})");
    EXPECT_EQ(status_line(a), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(body_of(a), R"({"error":"Desteklenmeyen ses biçimi"})");
}

TEST_F(MediaRoutes, CloudSpeech) {
    const auto admin = as_admin();
    // The route checks the session itself too, before it looks for the key.
    write_key("k");
    // Calls the handler directly, past the server and its gate, which is the only way to reach the
    // handler's own session check. The key file exists at this point, so the error cannot be about
    // the key.
    EXPECT_EQ(body_of(route_tts_elevenlabs(make_request("POST /api/tts/elevenlabs HTTP/1.1\r\nHost: 127.0.0.1", "{}"))),
              R"({"error":"god gerekli"})");
    std::filesystem::remove(home.zevo_dir() / "elevenlabs_key.txt");
    // The body has no text either, yet the answer names the key, so the key is looked up before
    // the text is judged.
    EXPECT_EQ(body_of(call("POST", "/api/tts/elevenlabs", "{}", admin)), R"({"error":"no_elevenlabs_key"})");
    const std::string key = "sk-secret-key-123";
    // The spaces and the newline around the key must be trimmed; the header check further down
    // compares with the bare key.
    write_key("  " + key + "\n");
    zevo::testing::FakeHttpServer service;
    setenv("ZEVO_TTS_API_URL", service.url().c_str(), 1);
    EXPECT_EQ(body_of(call("POST", "/api/tts/elevenlabs", R"({"text":"  "})", admin)), R"({"error":"empty"})");
    // A null voice_id is refused, while leaving the field out selects the default voice, whose id
    // is in the path registered below.
    EXPECT_EQ(status_line(call("POST", "/api/tts/elevenlabs", R"({"voice_id":null,"text":"a"})", admin)),
              "HTTP/1.1 400 Bad Request");

    service.on("POST", "/v1/text-to-speech/21m00Tcm4TlvDq8ikWAM", FakeAnswer::text("ID3mp3", 200, "audio/mpeg"));
    auto a = call("POST", "/api/tts/elevenlabs", R"({"text":" merhaba "})", admin);
    EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    EXPECT_TRUE(testing::has_header(a, "Content-Type: audio/mpeg")) << a;
    EXPECT_EQ(body_of(a), "ID3mp3");
    const auto sent = service.requests().back();
    EXPECT_EQ(sent.header("xi-api-key"), key);
    EXPECT_EQ(sent.header("accept"), "audio/mpeg");
    // The text goes out with its spaces intact: trimming serves only to detect an empty text and
    // does not change what is spoken.
    EXPECT_EQ(sent.body,
              R"({"model_id":"eleven_multilingual_v2","text":" merhaba ","voice_settings":{"similarity_boost":0.75,"stability":0.5}})");

    // A service error becomes a 502 that carries the service's status and the first 200 of its 300
    // characters, so a long error page is not passed on whole.
    service.on("POST", "/v1/text-to-speech/v2", FakeAnswer::text(std::string(300, 'e'), 401));
    a = call("POST", "/api/tts/elevenlabs", R"({"text":"x","voice_id":"v2"})", admin);
    EXPECT_EQ(status_line(a), "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(body_of(a), (json{{"error", "elevenlabs 401: " + std::string(200, 'e')}}.dump()));
    // Searches the entire raw answer, headers included, for the key.
    EXPECT_EQ(a.find(key), std::string::npos);

    // The key never travels in the clear to another machine.
    setenv("ZEVO_TTS_API_URL", "http://example.org", 1);
    a = call("POST", "/api/tts/elevenlabs", R"({"text":"x"})", admin);
    EXPECT_EQ(body_of(a), R"({"error":"client"})");
}

TEST_F(MediaRoutes, GeneratorsAndEngines) {
    // The body is not JSON and the answer is still 403, so the right to make videos is checked
    // before the body is read.
    auto a = call("POST", "/api/generate_video", "broken");
    EXPECT_EQ(status_line(a), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(body_of(a), R"({"error":"Video üretimi yalnız VIP/god (GPU-yoğun).","ok":false,"vip_required":true})");
    a = call("POST", "/api/generate_image", R"({"prompt":"cat"})");
    EXPECT_EQ(status_line(a), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(body_of(a), R"({"error":"Görsel motoru kurulu değil (~/zevo-engine/sd.cpp).","ok":false})");
    // No engine is installed here either, but a request without a prompt gets 400 and not 503: the
    // request is checked before the engine.
    EXPECT_EQ(status_line(call("POST", "/api/generate_image", R"({"steps":3})")), "HTTP/1.1 400 Bad Request");

    const auto engines = json::parse(body_of(call("GET", "/api/swarm/engine")));
    EXPECT_EQ(engines["text"]["nodes"], 3);
    EXPECT_EQ(engines["text"]["model"], "olmoe-1b-7b (MoE, PoC)");
    EXPECT_EQ(engines["image"]["binary"], false);
    EXPECT_EQ(engines["video"]["available"], false);

    // A generator that answers: the file comes back in base64.
    const auto sd = home.path() / "zevo-engine" / "sd.cpp" / "build" / "bin" / "sd";
    std::filesystem::create_directories(sd.parent_path());
    std::ofstream(sd) << "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -o ] && printf PNG > \"$2\"; shift; done\n";
    // A file made by ofstream has no execute permission, and the program could not be started
    // without it.
    std::filesystem::permissions(sd, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home.path() / "zevo-engine" / "models");
    std::ofstream(home.path() / "zevo-engine" / "models" / "sd15.gguf") << "m";
    a = call("POST", "/api/generate_image", R"({"prompt":"cat","steps":0})");
    // UE5H is the base64 form of the three bytes PNG, so the file's content made the whole trip. A
    // steps value of 0 did not stop the request.
    EXPECT_EQ(body_of(a), R"({"image_b64":"UE5H","kind":"image/png","ok":true})");
}

TEST_F(MediaRoutes, OverLongInputIsRefusedWithItsCause) {
    struct Case {
        std::string path, body, error;
    };
    const std::string huge(300000, 'a');
    const std::string prompt(media::kMaxPromptChars + 1, 'a');
    // The music search is limited by the length of the resulting address, the two generators by
    // the length of the prompt. The prompt here is one character over, 8001 against 8000.
    for (const auto& c : {Case{"/api/play_youtube_music", json{{"query", huge}}.dump(),
                               "Failed to open browser: the search text is too long (its address would be over "
                               "8192 bytes)"},
                          Case{"/api/generate_image", json{{"prompt", prompt}}.dump(),
                               "İstem çok uzun (en çok 8000 karakter)"},
                          Case{"/api/generate_video", json{{"prompt", prompt}}.dump(),
                               "İstem çok uzun (en çok 8000 karakter)"}}) {
        // Only the video route needs the admin session; without it the answer would be 403 and the
        // length would not be looked at.
        const auto a = call("POST", c.path, c.body, c.path.ends_with("video") ? as_admin() : "");
        EXPECT_EQ(status_line(a), "HTTP/1.1 400 Bad Request") << c.path;
        EXPECT_EQ(json::parse(body_of(a))["error"], c.error) << c.path;
    }
    // At the edge: 8000 letters are the engine's to refuse (none is installed).
    const auto a = call("POST", "/api/generate_image", json{{"prompt", prompt.substr(1)}}.dump());
    EXPECT_EQ(status_line(a), "HTTP/1.1 503 Service Unavailable");
}

// Calls the same features as named commands, without HTTP. There is no fixture, so the test makes
// its own HOME and fake programs before the dispatcher. Success is read with value() and failure
// with error().
TEST(MediaRows, ThroughTheDispatcher) {
    zevo::testing::TempHome home;
    zevo::testing::FakePrograms fakes;
    fakes.isolate(false);
    // The structured binding keeps the receiving end alive for the whole test, although nothing
    // reads from it.
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    app::Dispatcher d(make_state(tx, SharedCells{}), 5318);
    EXPECT_EQ(d.invoke("trigger_voice_wakeup", json::object()).value(), "Vocal node active.");
    EXPECT_EQ(d.invoke("speak_text", json{{"text", "x"}}).value(), "");
    EXPECT_EQ(d.invoke("is_speaking", json::object()).value(), false);
    EXPECT_EQ(d.invoke("list_tts_voices", json::object()).value(), app::Value::array());
    EXPECT_EQ(d.invoke("get_stt_status", json::object()).value()["engine"], "web");
    EXPECT_EQ(d.invoke("get_tts_status", json::object()).value()["voices"], app::Value::array());
    EXPECT_EQ(d.invoke("transcribe_audio", json{{"audioData", {1, 2}}}).error(), "Desteklenmeyen ses biçimi");
    // 256 is one above the largest byte, 255. It is refused while the arguments are read, so the
    // message names the argument and the command, unlike the format error above.
    EXPECT_EQ(d.invoke("transcribe_audio", json{{"audioData", {256}}}).error(),
              "invalid args `audioData` for command `transcribe_audio`: invalid value: integer `256`, expected u8");
    // The scheme is checked before a browser is started, so a local file address is refused with
    // its reason.
    EXPECT_EQ(d.invoke("open_media_url", json{{"url", "file:///etc/passwd"}}).error(),
              "Failed to open browser: only http and https addresses are opened");
    EXPECT_EQ(d.invoke("speak_text", json::object()).error(),
              "invalid args `text` for command `speak_text`: command speak_text missing required key text");
}

}  // namespace
}  // namespace zevo::http
