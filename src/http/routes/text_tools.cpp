/*
 * Turns small JSON requests into prompts for the language model and wraps its replies as JSON. The
 * handlers share one path: the body is checked against a strict schema, unusable input is refused
 * before costly work, a template is filled, and the model's reply or error is mapped to a status.
 * The image handler departs from it by reporting readiness without a model call, and the
 * distributed run checks the caller's tier before it looks at the body. Apart from the constant
 * schemas, nothing is kept between requests.
 */
#include "http/routes/text_tools.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json_strict.hpp"
#include "builder/documents.hpp"
#include "http/gates.hpp"
#include "models/text.hpp"
#include "models/zevo_engine.hpp"
#include "web/crawler.hpp"
#include "web/text.hpp"

namespace zevo::http {

using nlohmann::json;
namespace js = base::json_strict;

namespace {

// The engine gets its prompt as one program argument, which Linux caps at
// 128 KiB: longer texts are refused up front.
constexpr std::size_t kMaxPromptChars = 16000;
// Cut length for mind map and page text: what lies beyond it is dropped without an error, unlike
// the prompt cap above, which refuses.
constexpr std::size_t kContentChars = 16000;
constexpr std::size_t kDocumentChars = 12000;

// These templates go through fmt, so a literal brace of the JSON sample has to be doubled; the
// single pair at the end takes the content.
constexpr const char* kMindmapTemplate =
    "Aşağıdaki içeriğin zihin haritasını çıkar. SADECE şu formatta GEÇERLİ JSON döndür, başka hiçbir şey yazma: "
    "{{\"title\":\"ANA KONU\",\"children\":[{{\"title\":\"...\",\"children\":[{{\"title\":\"...\"}}]}}]}}. "
    "En fazla 3 derinlik, kısa başlıklar.\n\nİÇERİK:\n{}";
constexpr const char* kTranslateTemplate =
    "Translate the following text into {}. Output ONLY the translation, no explanations, no notes, keep "
    "formatting.\n\n{}";
// Placeholders in order: the language phrase, the page address, the page text. The arguments are
// matched by position alone.
constexpr const char* kSummaryTemplate =
    "Aşağıdaki web/transkript içeriğini {} özetle. Ana noktaları kısa madde madde, doğrulanabilir, uydurma yok. "
    "Sonunda 1 cümlelik genel sonuç.\n\nKAYNAK: {}\n\nİÇERİK:\n{}";
// Placeholders in order: the question, the file name, the extracted text.
constexpr const char* kDocumentTemplate = "{}\n\n[BELGE: {}]\n{}";
constexpr const char* kVisionPending =
    "⚠️ The ombral vision model is downloaded, but the image-modality engine isn't wired yet — coming very soon.";
constexpr const char* kEmptyDocument = "[Belgeden metin çıkarılamadı — boş veya desteklenmeyen içerik.]";
constexpr const char* kDefaultQuestion = "Bu belgeyi özetle ve önemli noktalarını madde madde çıkar.";
constexpr const char* kInferRefusal = "Tam kolektif güç yalnız VIP'e açık (VRAM ≥ 20 GB) ya da god moduna.";

Answer answer(std::string_view status, const json& body) { return json_response(status, body.dump()); }
Answer error(std::string_view status, const std::string& text) { return answer(status, json{{"error", text}}); }
// Carries "ok": false beside the error, matching the "ok": true of the replies that succeed.
Answer offline(const std::string& text) { return answer("503 Service Unavailable", json{{"error", text}, {"ok", false}}); }
Answer too_long() {
    return error("400 Bad Request", fmt::format("metin çok uzun (en fazla {} karakter)", kMaxPromptChars));
}

// Text of nothing but whitespace counts as empty, so it is refused or replaced by a default just
// as a missing value is.
bool blank(std::string_view text) { return models::trim_unicode(text).empty(); }

Result<nlohmann::ordered_json> body_record(const Request& req, const js::Schema& schema) {
    return js::read_record(trim(get_clean_body(req)), schema);
}

// A missing or null field reads as an empty string, so callers handle an omitted optional field
// and a blank one in the same way.
std::string text_field(const nlohmann::ordered_json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A model answer cleaned of code fences and cut to its outermost braces.
std::string clean_json_answer(const std::string& raw) {
    // The "```json" fence has to go before the plain one, or the word "json" would stay in front
    // of the object. A reply of "```json", an object and "```" on separate lines is left as the
    // object alone once the line breaks are trimmed.
    std::string s(models::trim_unicode(raw));
    while (s.starts_with("```json")) s.erase(0, 7);
    while (s.starts_with("```")) s.erase(0, 3);
    while (s.ends_with("```")) s.erase(s.size() - 3);
    s = models::trim_unicode(s);
    const auto open = s.find('{');
    const auto close = s.rfind('}');
    // Drops chatter around the object: 'Here: {"title":"A"} done' becomes '{"title":"A"}'. Without
    // an opening brace before a closing one the text stays as it is, and the caller's parse
    // decides.
    if (open != std::string::npos && close != std::string::npos && open < close) s = s.substr(open, close - open + 1);
    return s;
}

}  // namespace

Answer route_mindmap(const Request& req) {
    static const js::Schema kSchema{"struct MReq", {{"text", js::Kind::String}}};
    auto body = body_record(req, kSchema);
    if (!body) return error("400 Bad Request", body.error());
    const std::string text = text_field(*body, "text");
    if (blank(text)) return answer("400 Bad Request", json{{"error", "boş metin"}});
    auto reply = models::quick_ollama_chat(fmt::format(kMindmapTemplate, web::first_chars(text, kContentChars)), "");
    if (!reply) return offline(reply.error());
    // With exceptions turned off, a malformed reply yields a discarded value that is tested below,
    // rather than a throw.
    const json tree = json::parse(clean_json_answer(reply.value()), nullptr, false);
    // The model did answer, so this is a 200 with "ok": false, and the uncleaned reply goes along
    // for the client to show.
    if (tree.is_discarded())
        return answer("200 OK", json{{"error", "model geçerli JSON üretmedi"}, {"ok", false}, {"raw", reply.value()}});
    return answer("200 OK", json{{"mindmap", tree}, {"ok", true}});
}

Answer route_translate(const Request& req) {
    static const js::Schema kSchema{
        "struct TReq", {{"text", js::Kind::String}, {"target", js::Kind::String, js::Presence::Defaulted}}};
    auto body = body_record(req, kSchema);
    if (!body) return error("400 Bad Request", body.error());
    const std::string text = text_field(*body, "text");
    if (blank(text)) return answer("400 Bad Request", json{{"error", "boş metin"}});
    // A translation has to cover the whole text, so a long one is refused here where the mind map
    // cuts it. Exactly 16000 characters still pass.
    if (web::char_count(text) > kMaxPromptChars) return too_long();
    const std::string given = text_field(*body, "target");
    // A target that is not blank goes into the prompt untrimmed, and the same value is echoed in
    // the answer.
    const std::string target = blank(given) ? "Türkçe" : given;
    auto reply = models::quick_ollama_chat(fmt::format(kTranslateTemplate, target, text), "");
    if (!reply) return offline(reply.error());
    return answer("200 OK", json{{"ok", true}, {"target", target}, {"translation", reply.value()}});
}

Answer route_summarize_url(const Request& req) {
    static const js::Schema kSchema{
        "struct UReq", {{"url", js::Kind::String}, {"lang", js::Kind::String, js::Presence::Defaulted}}};
    auto body = body_record(req, kSchema);
    if (!body) return error("400 Bad Request", body.error());
    const std::string url = text_field(*body, "url");
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return answer("400 Bad Request", json{{"error", "Sadece http(s) URL"}});
    auto page = web::scrape_first_url(url);
    // A page that could not be fetched is a 502, while a failing model further down is a 503, so
    // the client can tell which side broke.
    if (!page) return error("502 Bad Gateway", "Sayfa çekilemedi: " + page.error());
    const std::string lang = text_field(*body, "lang");
    // The default is a Turkish phrase meaning "in the user's language", worded to fit the middle
    // of the summary sentence.
    const std::string language = blank(lang) ? "kullanıcının dilinde" : lang;
    auto reply = models::quick_ollama_chat(
        fmt::format(kSummaryTemplate, language, url, web::first_chars(page.value(), kContentChars)), "");
    if (!reply) return offline(reply.error());
    return answer("200 OK", json{{"ok", true}, {"summary", reply.value()}, {"url", url}});
}

Answer route_analyze_image(const Request& req) {
    static const js::Schema kSchema{
        "struct ImgReq", {{"image_base64", js::Kind::String}, {"query", js::Kind::String, js::Presence::Optional}}};
    auto body = body_record(req, kSchema);
    if (!body) return error("400 Bad Request", body.error());
    // The image and query are checked for their type only; the reply depends on whether the vision
    // model is reported ready.
    return answer("200 OK", json{{"result", models::ombral_ready("vision") ? kVisionPending : models::NO_MODEL_NOTICE}});
}

Answer route_analyze_document(const Request& req) {
    static const js::Schema kSchema{"struct DocReq",
                                    {{"filename", js::Kind::String},
                                     {"content_base64", js::Kind::String},
                                     {"query", js::Kind::String, js::Presence::Optional}}};
    auto body = body_record(req, kSchema);
    if (!body) return error("400 Bad Request", "Invalid JSON: " + body.error());
    const std::string filename = text_field(*body, "filename");
    const auto bytes = base::base64_decode(trim(text_field(*body, "content_base64")));
    if (!bytes) return error("400 Bad Request", "base64: Invalid Base64 text (standard alphabet with padding expected)");
    const std::string query = text_field(*body, "query");
    // Checked before extraction, so an overlong question costs no document parsing. The question
    // is refused when too long, whereas the document text is cut.
    if (web::char_count(query) > kMaxPromptChars) return too_long();
    auto text = builder::extract_document_text(filename, *bytes);
    if (!text) return error("422 Unprocessable Entity", text.error());
    // A document without text is a normal 200 with a notice, and the model is not asked.
    if (blank(text.value())) return answer("200 OK", json{{"result", kEmptyDocument}});
    // The cut text is also what "chars" counts: a document of 20000 characters reports 12000, one
    // of 300 reports 300.
    const std::string content = web::first_chars(text.value(), kDocumentChars);
    const std::string question = blank(query) ? kDefaultQuestion : query;
    auto reply = models::quick_ollama_chat(fmt::format(kDocumentTemplate, question, filename, content), "");
    if (!reply) return error("502 Bad Gateway", reply.error());
    return answer("200 OK", json{{"chars", web::char_count(content)}, {"result", reply.value()}});
}

Answer route_swarm_infer(const Request& req) {
    // The tier comes before the body, so a standard caller gets this 403 even when the JSON is
    // malformed.
    if (!request_is_vip(req))
        return answer("403 Forbidden", json{{"error", kInferRefusal}, {"tier", "STANDARD"}, {"vip_required", true}});
    static const js::Schema kSchema{
        "struct InferReq", {{"prompt", js::Kind::String}, {"n", js::Kind::U32, js::Presence::Optional}}};
    auto body = body_record(req, kSchema);
    if (!body) return error("400 Bad Request", body.error());
    // A missing or null n means 80. The contains test comes first because operator[] on a mutable
    // record would insert the key. The conversion does no range check of its own, so the bound has
    // to come from the schema's U32 kind.
    const auto n = body->contains("n") && (*body)["n"].is_number() ? (*body)["n"].get<std::uint32_t>() : 80u;
    auto reply = models::run_distributed_blocking(text_field(*body, "prompt"), n);
    if (!reply) return error("503 Service Unavailable", reply.error());
    // The fields beside the answer are constants, not readings from the run; they need changing
    // together with the engine setup.
    return answer("200 OK", json{{"answer", reply.value()},
                                 {"distributed", true},
                                 {"engine", "llama.cpp-rpc"},
                                 {"model", "olmoe-1b-7b"},
                                 {"nodes", 3}});
}

}  // namespace zevo::http
