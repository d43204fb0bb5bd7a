/*
 * Exposes speech, transcription, music, and image and video generation over HTTP. A typical route
 * decodes the body by a schema, checks the text, calls the media layer and wraps the result as
 * JSON, with generated files sent as base64. Cloud speech is the exception: it reads the owner's
 * key from disk, checks where that key may be sent, makes the outside call itself and returns the
 * audio bytes. The admin and VIP gates run before the body is decoded, so a refused caller costs
 * no parsing.
 */
#include "http/routes/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json_strict.hpp"
#include "base/utf8.hpp"
#include "http/gates.hpp"
#include "media/generators.hpp"
#include "media/greeting.hpp"
#include "media/music.hpp"
#include "media/stt.hpp"
#include "media/tts.hpp"
#include "models/text.hpp"
#include "models/zevo_engine.hpp"

namespace zevo::http {

using nlohmann::json;
namespace js = base::json_strict;
namespace fs = std::filesystem;

namespace {

// Counted in characters by char_count, not in bytes.
constexpr std::size_t kMaxCloudText = 5000;
// 16 MiB (16 times 2^20 bytes), the most that is accepted from the speech service in one answer.
constexpr std::size_t kMaxCloudAudio = 16u << 20;
constexpr auto kCloudLimit = std::chrono::seconds(30);

Answer ok(const json& body) { return json_response("200 OK", body.dump()); }
Answer ok_ordered(const nlohmann::ordered_json& body) { return json_response("200 OK", body.dump()); }
Answer error(std::string_view status, const std::string& text) {
    return json_response(status, json{{"error", text}}.dump());
}
Answer invalid_json(const std::string& message) { return error("400 Bad Request", "Invalid JSON: " + message); }

Result<nlohmann::ordered_json> read_body(const Request& req, const js::Schema& schema) {
    return js::read_record(trim(get_clean_body(req)), schema);
}

// Counts the bytes that do not continue a UTF-8 sequence (continuation bytes have the form
// 10xxxxxx). The letter "ş" is C5 9F: C5 is counted and 9F is not, giving 1. The count is right
// only for valid UTF-8.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}


// The owner's key for the outside speech service: ~/.zevo/elevenlabs_key.txt,
// a regular file of ours reached without following a link; "" when none.
std::string cloud_speech_key() {
    const fs::path file = base::zevo_dir() / "elevenlabs_key.txt";
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat st{};
    std::string key;
    // The tests use fstat on the open descriptor, so they describe the very file that is read
    // below even if the path changes meanwhile. A file of 4096 bytes or more is treated as no key.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size < 4096) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) key.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Drops the line end an editor leaves behind; the key becomes a header value, where a line
    // break has no place.
    return std::string(trim(key));
}

std::string cloud_speech_base() {
    auto v = env::get("ZEVO_TTS_API_URL");
    std::string base = v && !v->empty() ? *v : "https://api.elevenlabs.io";
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// The key goes only over TLS, or to this machine.
bool key_may_travel_to(const std::string& base) {
    if (base.rfind("https://", 0) == 0) return true;
    for (const char* local : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        const std::string prefix(local);
        if (base.rfind(prefix, 0) == 0 && (base.size() == prefix.size() || base[prefix.size()] == ':' ||
                                           base[prefix.size()] == '/'))
            return true;
    }
    return false;
}

// A generator's file as the route answers it; a generator's error (a busy
// generator's too) is 503.
Answer generated_answer(const Result<fs::path>& made, std::size_t max_bytes, const char* kind, const char* data_key) {
    if (!made)
        return json_response("503 Service Unavailable", json{{"error", made.error()}, {"ok", false}}.dump());
    std::error_code ec;
    // The size is taken before the read, so an oversize file is refused without being loaded into
    // memory. The error_code form reports a missing file as a value instead of throwing.
    const auto size = fs::file_size(*made, ec);
    if (ec) return json_response("500 Internal Server Error", json{{"error", ec.message()}, {"ok", false}}.dump());
    if (size > max_bytes)
        return json_response("500 Internal Server Error", json{{"error", "çıktı çok büyük"}, {"ok", false}}.dump());
    auto bytes = base::read_file(*made);
    if (!bytes) return json_response("500 Internal Server Error", json{{"error", bytes.error()}, {"ok", false}}.dump());
    return ok(json{{data_key, base::base64_encode(bytes.value())}, {"kind", kind}, {"ok", true}});
}

}  // namespace

Answer route_tts_voices(const Request&) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& v : media::list_voices()) out.push_back(media::to_json(v));
    return ok_ordered(out);
}

Answer route_tts_status(const Request&) { return ok_ordered(media::to_json(media::tts_status())); }

Answer route_stt_status(const Request&) { return ok_ordered(media::to_json(media::stt_status())); }

Answer route_tts_voice(const Request& req) {
    static const js::Schema kV{"struct V", {{"name", js::Kind::String}}};
    auto body = read_body(req, kV);
    if (!body) return invalid_json(body.error());
    const std::string name(trim((*body)["name"].get<std::string>()));
    // An empty name is passed on as it is, and the answer then calls it the default voice.
    media::set_preferred_voice(name);
    return ok(json{{"status", "Ses ayarlandı: " + (name.empty() ? std::string("varsayılan") : name)}});
}

Answer route_tts_elevenlabs(const Request& req) {
    // Tested before the key file is opened, so only an admin session can learn whether a key
    // exists.
    if (!request_is_god(req)) return error("403 Forbidden", "god gerekli");
    const std::string key = cloud_speech_key();
    if (key.empty()) return error("404 Not Found", "no_elevenlabs_key");
    static const js::Schema kTtsReq{"struct TtsReq",
                                    {{"text", js::Kind::String}, {"voice_id", js::Kind::String, js::Presence::Defaulted}}};
    auto body = read_body(req, kTtsReq);
    if (!body) return error("400 Bad Request", body.error());
    const std::string text = (*body)["text"].get<std::string>();
    if (trim(text).empty()) return error("400 Bad Request", "empty");
    // The byte length would refuse Turkish text early, since letters such as "ğ" take two bytes,
    // so characters are counted.
    if (char_count(text) > kMaxCloudText) return error("400 Bad Request", "metin çok uzun (en çok 5000 karakter)");
    std::string voice = body->value("voice_id", std::string());
    // Covers both a missing voice_id and one sent as an empty text.
    if (voice.empty()) voice = "21m00Tcm4TlvDq8ikWAM";
    const std::string base = cloud_speech_base();
    // Must come before the request is built, because the key is added to its headers below.
    if (!key_may_travel_to(base)) return error("500 Internal Server Error", "client");
    // The voice id is caller's text placed in the URL path, hence the percent encoding.
    auto request = base::json_post(base + "/v1/text-to-speech/" + base::percent_encode(voice),
                                   json{{"model_id", "eleven_multilingual_v2"},
                                        {"text", text},
                                        {"voice_settings", {{"similarity_boost", 0.75}, {"stability", 0.5}}}});
    request.headers.emplace_back("xi-api-key", key);
    request.headers.emplace_back("Accept", "audio/mpeg");
    request.timeout = kCloudLimit;
    request.max_body_bytes = kMaxCloudAudio;
    // No redirect is followed: it could lead to a host that key_may_travel_to has not checked,
    // with the key still in the headers.
    request.max_redirects = 0;
    auto answer = base::http_request(request);
    if (!answer) return error("502 Bad Gateway", answer.error());
    if (answer->status >= 200 && answer->status <= 299)
        return static_response("200 OK", "audio/mpeg", answer->body);
    // The service's error text may be long or not valid UTF-8. It is repaired first, since the
    // strict JSON dump in error() would throw on a bad byte, and then cut to 200 characters.
    return error("502 Bad Gateway", "elevenlabs " + std::to_string(answer->status) + ": " +
                                        models::first_chars(base::utf8_lossy(answer->body), 200));
}

Answer route_speak_text(const Request& req) {
    static const js::Schema kSpeak{"struct SpeakRequest", {{"text", js::Kind::String}}};
    auto body = read_body(req, kSpeak);
    if (!body) return invalid_json(body.error());
    return text_response("200 OK", media::speak_text((*body)["text"].get<std::string>()));
}

// The audio arrives as a JSON array of byte values, so [82, 73] becomes a two-byte string. A body
// that does not decode is handled like one without audio: the answer is a 200 with an empty
// transcript and a note, not a 400.
Answer route_transcribe(const Request& req) {
    static const js::Schema kTranscribe{
        "struct TranscribeRequest", {{"audioData", js::sequence_of(js::Kind::U8), js::Presence::Defaulted}}};
    std::string audio;
    if (auto body = read_body(req, kTranscribe); body && body->contains("audioData"))
        for (const auto& b : (*body)["audioData"]) audio.push_back(static_cast<char>(b.get<unsigned>()));
    if (audio.empty()) return ok(json{{"note", "Use Web Speech API client-side"}, {"transcript", ""}});
    auto text = media::transcribe_audio(audio);
    if (!text) return error("500 Internal Server Error", text.error());
    return ok(json{{"transcript", text.value()}});
}

Answer route_play_youtube_music(const Request& req) {
    static const js::Schema kPlay{"struct PlayMusicRequest", {{"query", js::Kind::String}}};
    auto body = read_body(req, kPlay);
    if (!body) return invalid_json(body.error());
    const std::string query = (*body)["query"].get<std::string>();
    // The query is checked apart from playing it, so that a refused query is the caller's 400 and
    // a failed start is a 500.
    if (auto st = media::check_music_query(query); !st) return error("400 Bad Request", st.error());
    if (auto st = media::play_youtube_music(query); !st) return error("500 Internal Server Error", st.error());
    return ok(json{{"status", "success"}});
}

Answer route_open_media_url(const Request& req) {
    static const js::Schema kOpen{"struct OpenMediaRequest", {{"url", js::Kind::String}}};
    auto body = read_body(req, kOpen);
    if (!body) return invalid_json(body.error());
    if (auto st = media::open_media_url((*body)["url"].get<std::string>()); !st)
        return error("500 Internal Server Error", st.error());
    return ok(json{{"status", "success"}});
}

Answer route_generate_image(const Request& req) {
    static const js::Schema kGReq{"struct GReq",
                                  {{"prompt", js::Kind::String}, {"steps", js::Kind::U32, js::Presence::Defaulted}}};
    auto body = read_body(req, kGReq);
    if (!body) return error("400 Bad Request", body.error());
    const auto steps = body->value("steps", 28u);
    const std::string prompt = (*body)["prompt"].get<std::string>();
    // Checked before the generator is called: a bad prompt gets a 400 here, while an error from
    // the generator itself would be reported as 503.
    if (auto st = media::check_prompt(prompt); !st) return error("400 Bad Request", st.error());
    // Holds the calling thread until the generator returns with a file path or an error; a missing
    // steps field was turned into 28 above.
    auto made = media::image::generate_blocking(prompt, steps);
    return generated_answer(made, media::image::kMaxOutputBytes, "image/png", "image_b64");
}

Answer route_generate_video(const Request& req) {
    // The VIP test comes first, so other callers are turned away before the prompt is read or a
    // generator is touched.
    if (!request_is_vip(req))
        return json_response("403 Forbidden", json{{"error", "Video üretimi yalnız VIP/god (GPU-yoğun)."},
                                                   {"ok", false},
                                                   {"vip_required", true}}
                                                  .dump());
    static const js::Schema kVReq{"struct VReq",
                                  {{"prompt", js::Kind::String}, {"seconds", js::Kind::U32, js::Presence::Defaulted}}};
    auto body = read_body(req, kVReq);
    if (!body) return error("400 Bad Request", body.error());
    const auto seconds = body->value("seconds", 4u);
    const std::string prompt = (*body)["prompt"].get<std::string>();
    if (auto st = media::check_prompt(prompt); !st) return error("400 Bad Request", st.error());
    auto made = media::video::generate_blocking(prompt, seconds);
    return generated_answer(made, media::video::kMaxOutputBytes, "video/mp4", "video_b64");
}

Answer route_swarm_engine(const Request&) {
    models::EngineInfo text;
    // Only this field of the text entry is looked up per call; the engine, node count, model and
    // note below are fixed texts and do not follow the real setup.
    text.available = models::engine_available();
    text.engine = "llama.cpp RPC (dağıtık, ombral)";
    text.nodes = 3;
    text.model = "olmoe-1b-7b (MoE, PoC)";
    text.note = "Tek makinede 3 node PoC. Gerçek büyük model + çok-makine = aynı boru (BIG-5).";
    json out;
    // Dumping and parsing again converts the value to the plain json type used by out, which sorts
    // its keys.
    out["text"] = json::parse(models::to_json(text).dump());
    out["image"] = media::to_json(media::image::info());
    out["video"] = media::to_json(media::video::info());
    return ok(out);
}

}  // namespace zevo::http
