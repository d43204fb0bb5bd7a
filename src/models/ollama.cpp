/*
 * Talks to the local Ollama server over HTTP and chooses among its installed models by name alone.
 * Request building and reply parsing are separate from the two blocking calls, so bodies can be
 * handled without a server. The parsers report an unexpected shape as nullopt, which the callers
 * turn into an empty list or a failed Result. Fetched names feed the pickers, which try a
 * preference first and then fall back to families or sizes guessed from the name. No mutable state
 * is kept here, so the functions need no set order of calls.
 */
#include "models/ollama.hpp"

#include <cstdlib>

#include "base/env.hpp"
#include "base/http_client.hpp"
#include "core/preferences.hpp"
#include "models/text.hpp"

namespace zevo::models {

// Callers append paths that begin with a slash, so the configured value is expected without a
// trailing one.
std::string ollama_base_url() {
    if (auto v = env::get("OLLAMA_BASE_URL")) return *v;
    return "http://127.0.0.1:11434";
}

// All or nothing: a single entry without a string name rejects the whole list. An empty vector
// therefore means a readable reply with no models, while nullopt means an unreadable one.
std::optional<std::vector<std::string>> parse_ollama_tags(std::string_view body) {
    // The last argument turns parse exceptions off; malformed text comes back as a discarded
    // value, tested on the next line.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto models = j.find("models");
    if (models == j.end() || !models->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& m : *models) {
        if (!m.is_object()) return std::nullopt;
        auto name = m.find("name");
        if (name == m.end() || !name->is_string()) return std::nullopt;
        names.push_back(name->get<std::string>());
    }
    return names;
}

// The HTTP status is not examined: a reply counts only if its body parses as a tag list. Callers
// cannot tell an unreachable server from one with nothing installed.
std::vector<std::string> ollama_fetch_models(std::chrono::milliseconds timeout) {
    base::HttpRequest req;
    req.url = ollama_base_url() + "/api/tags";
    req.timeout = timeout;
    // Connecting gets at most 5 s and never more than the whole call: a timeout of 2 s gives 2 s,
    // one of 30 s gives 5 s. The explicit type is needed because the two durations differ in unit.
    req.connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(5));
    req.max_body_bytes = 16u << 20;
    auto resp = base::http_request(req);
    if (!resp) return {};
    return parse_ollama_tags(resp->body).value_or(std::vector<std::string>{});
}

nlohmann::json chat_request_body(const ChatCall& call) {
    nlohmann::json messages = nlohmann::json::array();
    // The nested braces make one JSON object per message, since every inner pair starts with a
    // string key.
    for (const auto& m : call.messages) messages.push_back({{"role", m.role}, {"content", m.content}});
    nlohmann::json options = nlohmann::json::object();
    // The tests are on presence, not value, so an explicit 0 is sent while an unset option is left
    // to the server's default.
    if (call.options.num_ctx) options["num_ctx"] = *call.options.num_ctx;
    if (call.options.num_predict) options["num_predict"] = *call.options.num_predict;
    if (call.options.temperature) options["temperature"] = *call.options.temperature;
    if (call.options.top_p) options["top_p"] = *call.options.top_p;
    // With streaming off the answer arrives as one JSON object, which is what chat_answer_text
    // parses.
    return {{"messages", std::move(messages)}, {"model", call.model}, {"options", std::move(options)}, {"stream", false}};
}

std::optional<std::string> chat_answer_text(std::string_view body, bool content_required) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto message = j.find("message");
    if (message == j.end() || !message->is_object()) return std::nullopt;
    // Missing and non-text fields both read as empty here, so the strict case needs its own check
    // of "content" below.
    auto text_of = [&](const char* key) {
        auto it = message->find(key);
        return it != message->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (content_required) {
        auto it = message->find("content");
        if (it == message->end() || !it->is_string()) return std::nullopt;
    }
    std::string content = text_of("content");
    // Only the blank test uses the trimmed copy; the answer itself keeps its surrounding
    // whitespace. If "thinking" is absent too, the result is an empty string, not nullopt.
    if (!trim_unicode(content).empty()) return content;
    return text_of("thinking");
}

// The failure kind is written only when the call fails, so the caller's variable keeps its earlier
// value on success.
Result<std::string> ollama_chat(const ChatCall& call, ChatFailure* failure) {
    auto fail = [&](ChatFailure kind, std::string message) {
        if (failure) *failure = kind;
        return make_error(std::move(message));
    };
    base::HttpRequest req = base::json_post((call.base_url.empty() ? ollama_base_url() : call.base_url) + "/api/chat",
                                            chat_request_body(call));
    req.timeout = call.timeout;
    req.connect_timeout = call.connect_timeout;
    req.max_body_bytes = call.max_body_bytes;
    req.max_redirects = 0;
    req.cancel = call.cancel;
    auto resp = base::http_request(req);
    if (!resp) {
        // A starts-with test on the HTTP client's error text is what separates an oversized reply
        // from a failed exchange. If that wording changes, this prefix must change with it.
        const bool over_cap = resp.error().rfind("response body over ", 0) == 0;
        return fail(over_cap ? ChatFailure::Reply : ChatFailure::Exchange, resp.error());
    }
    // Without check_status an error reply goes on to the parser and fails as Reply if it has no
    // "message" object.
    if (call.check_status && (resp->status < 200 || resp->status > 299))
        return fail(ChatFailure::Exchange, "Ollama HTTP " + std::to_string(resp->status));
    auto text = chat_answer_text(resp->body, call.content_required);
    if (!text) return fail(ChatFailure::Reply, "Ollama yanıtı okunamadı");
    return *text;
}

// Scans for digit runs directly followed by "b"; the last valid one wins. In "qwen2.5-coder:1.5b"
// the run 2.5 is followed by "-" and skipped, then 1.5 is taken. "8x7b" gives 7.
float model_size_b(std::string_view name) {
    std::string lower = lower_unicode(name);
    float v = 0.0f;
    std::size_t i = 0;
    const std::size_t n = lower.size();
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < n) {
        if (!is_digit(lower[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && (is_digit(lower[j]) || lower[j] == '.')) ++j;
        // A run that reaches the end has no unit letter after it, so nothing is left to find.
        if (j >= n) break;
        if (lower[j] == 'b') {
            std::string run = lower.substr(i, j - i);
            // A decimal number: digits with at most one point, not ending in a point-only run.
            int dots = 0;
            for (char c : run) dots += c == '.';
            if (dots <= 1 && run != ".") {
                char* end = nullptr;
                float parsed = std::strtof(run.c_str(), &end);
                // The whole run must be consumed, otherwise a partly parsed number would replace
                // an earlier good one.
                if (end == run.c_str() + run.size()) v = parsed;
            }
        }
        // The run holds at least one digit, so this moves forward and the loop ends.
        i = j;
    }
    return v > 0.0f ? v : 7.0f;
}

namespace {

// Two passes let an exact name later in the list beat an earlier partial one: "qwen3:4b" picks
// itself even after "qwen3:4b-fast". An empty preference is contained in every name and so yields
// the first.
std::optional<std::string> resolve_preferred(const std::vector<std::string>& names, const std::string& p) {
    for (const auto& n : names)
        if (n == p) return n;
    for (const auto& n : names)
        if (n.find(p) != std::string::npos) return n;
    return std::nullopt;
}

std::optional<std::string> first_containing(const std::vector<std::string>& names, std::string_view needle) {
    for (const auto& n : names)
        if (n.find(needle) != std::string::npos) return n;
    return std::nullopt;
}

// Only the names are lowered, so the needle must already be lower case. The hit is returned in its
// original spelling, as the server knows it.
std::optional<std::string> first_lower_containing(const std::vector<std::string>& names, std::string_view needle) {
    for (const auto& n : names)
        if (lower_unicode(n).find(needle) != std::string::npos) return n;
    return std::nullopt;
}

}  // namespace

// A preference that matches nothing is dropped here and the search goes on. Family order outranks
// list order: from "qwen3:4b" and "gemma2:9b" the second is picked, because "gemma" is tried
// before "qwen3".
std::optional<std::string> pick_llm_model_with(const std::vector<std::string>& names, const std::optional<std::string>& p) {
    if (p)
        if (auto hit = resolve_preferred(names, *p)) return hit;
    for (const char* family : {"gemma3", "gemma", "qwen3"})
        if (auto hit = first_containing(names, family)) return hit;
    if (names.empty()) return std::nullopt;
    return names.front();
}

// An unmatched preference is returned as it stands, so the result may be a name that is not in the
// list, even when the list is empty.
std::optional<std::string> pick_fast_model_with(const std::vector<std::string>& names, const std::optional<std::string>& p) {
    if (p) return resolve_preferred(names, *p).value_or(*p);
    if (names.empty()) return std::nullopt;
    std::size_t best = 0;
    float best_size = model_size_b(names[0]);
    for (std::size_t i = 1; i < names.size(); ++i) {
        float s = model_size_b(names[i]);
        // Strictly smaller, so the earlier name wins ties. Names without a size count as 7 and can
        // tie with a real 7b model.
        if (s < best_size) {
            best = i;
            best_size = s;
        }
    }
    return names[best];
}

std::optional<std::string> pick_quality_model_with(const std::vector<std::string>& names, const std::optional<std::string>& p) {
    if (p) return resolve_preferred(names, *p).value_or(*p);
    // A name match here wins over size, however small that model is.
    if (auto hit = first_lower_containing(names, "deepseek")) return hit;
    if (names.empty()) return std::nullopt;
    std::size_t best = 0;
    float best_size = model_size_b(names[0]);
    for (std::size_t i = 1; i < names.size(); ++i) {
        float s = model_size_b(names[i]);
        // Unlike the fast picker, equal sizes move the choice to the later name.
        if (s >= best_size) {
            best = i;
            best_size = s;
        }
    }
    return names[best];
}

std::optional<std::string> pick_llm_model(const std::vector<std::string>& names) {
    return pick_llm_model_with(names, core::preferred_llm_model());
}
std::optional<std::string> pick_fast_model(const std::vector<std::string>& names) {
    return pick_fast_model_with(names, core::preferred_llm_model());
}
std::optional<std::string> pick_quality_model(const std::vector<std::string>& names) {
    return pick_quality_model_with(names, core::preferred_llm_model());
}
// Ignores the stored preference and has no fallback: without a "coder" name the caller gets
// nothing.
std::optional<std::string> pick_code_model(const std::vector<std::string>& names) {
    return first_lower_containing(names, "coder");
}

// Each block ends at the first closing tag after its opening, so nested blocks are not tracked.
// "a<think>x</think>b" becomes "ab", and a closing tag without an opening stays in the text.
std::string strip_think(std::string_view text) {
    static constexpr std::string_view open = "<think>";
    static constexpr std::string_view close = "</think>";
    std::string out;
    std::string_view rest = text;
    while (true) {
        auto at = rest.find(open);
        if (at == std::string_view::npos) {
            out.append(rest);
            break;
        }
        out.append(rest.substr(0, at));
        auto end = rest.find(close, at);
        // An unclosed block, as in an answer cut short, drops everything after its opening tag.
        if (end == std::string_view::npos) break;
        rest = rest.substr(end + close.size());
    }
    return trim_unicode(out);
}

// Entries are filled by position, so their order must follow the fields of ModelCatalogEntry. Only
// those with engine "ollama" carry an ollama_name. The "none" entry keeps its branch listed
// although it has no model to run.
std::vector<ModelCatalogEntry> model_catalog() {
    return {
        {"qwen3-4b", "genel", "Qwen3 4B (offline taban — ZORUNLU)", "ollama", "qwen3:4b", 2.5f, "Bronze", "Apache-2.0",
         "Offline/yerel taban. Online MoE çekirdek aktifken uyku moduna geçer, internet yokken devralır."},
        {"deepseek-v3", "genel", "DeepSeek-V3 671B MoE (kolektif — ZORUNLU)", "distributed", "", 400.0f, "VIP",
         "DeepSeek (açık ağırlık)",
         "Parçacık (shard) indir → herkes bir parça tutar, kolektif 671B tamamlanır. Dağıtık motor (BIG-6) gerektirir."},
        {"llama4-maverick", "genel", "Llama 4 Maverick 400B MoE (online çekirdek — çok-dilli+görü)", "distributed", "",
         240.0f, "VIP", "Llama 4 Community",
         "Online ANA model: en büyük her-dil + multimodal MoE. Aktifken qwen3:4b uyur. Parçacık + dağıtık motor."},
        {"qwen3-235b", "genel", "Qwen3-235B-A22B MoE (güçlü metin)", "distributed", "", 140.0f, "VIP", "Apache-2.0",
         "Opsiyonel daha güçlü genel MoE. Parçacık + dağıtık motor."},
        {"deepseek-coder-v2-lite", "kod", "DeepSeek-Coder-V2 16B MoE (yerel, kurulu)", "ollama", "deepseek-coder-v2:16b",
         8.9f, "Gold", "DeepSeek", "MoE kod modeli — yerel çalışır, branş router seçer."},
        {"qwen3-coder-480b", "kod", "Qwen3-Coder 480B-A35B MoE (dev kod)", "distributed", "", 290.0f, "VIP", "Apache-2.0",
         "Opsiyonel en büyük kod MoE. Parçacık + dağıtık motor."},
        {"deepseek-vl2", "görsel-anlama", "DeepSeek-VL2 MoE (görü-anlama, MoE)", "distributed", "", 16.0f, "Gold",
         "DeepSeek",
         "MoE multimodal (resim→metin). 'Sadece MoE' kuralına uygun görü modeli. Parçacık + dağıtık motor."},
        {"gemma3-12b-temp", "görsel-anlama", "Gemma3 12B (GEÇİCİ dense görü — yerel)", "ollama", "gemma3:12b", 8.1f,
         "Silver", "Gemma Terms",
         "DİKKAT: dense (MoE değil), kurala aykırı. Sadece DeepSeek-VL2 dağıtık motoru hazır olana kadar GEÇİCİ yerel "
         "görü."},
        {"wan22-moe", "video", "Wan 2.2 A14B MoE (text→video, GERÇEK MoE)", "distributed", "", 30.0f, "VIP",
         "Apache-2.0", "Tek gerçek MoE video modeli. Ayrı diffusion motoru + parçacık gerektirir."},
        {"image-gen-none", "görsel-üretim", "Görsel üretim: uygun MoE model YOK", "none", "", 0.0f, "—", "—",
         "Büyük açık görsel üreteçleri (FLUX/SD) DENSE — 'sadece MoE' kuralına aykırı. Gerçek MoE görsel üreteci "
         "çıkana kadar bu branş BEKLEMEDE (dürüstlük)."},
    };
}

nlohmann::ordered_json to_json(const ModelCatalogEntry& e) {
    return {{"id", e.id},           {"branch", e.branch},   {"label", e.label},
            {"engine", e.engine},   {"ollama_name", e.ollama_name}, {"size_gb", e.size_gb},
            {"tier", e.tier},       {"license", e.license}, {"note", e.note}};
}

}  // namespace zevo::models
