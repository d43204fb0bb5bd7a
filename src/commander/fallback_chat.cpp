/*
 * Answers a chat message through the local Ollama server and, on a second path, gets the raw JSON
 * text of a scheduling request from it. Both paths first fetch the list of installed models and
 * pick one. The chat path then adds live weather or web results to the system prompt, sends it
 * with the message and turns a failure into a Turkish error text. It also reads and sets the
 * remembered weather city, so one turn affects a later one. The scheduling path builds its request
 * itself and reports a failure as nothing.
 */
#include "commander/fallback_chat.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "core/agent_identity.hpp"
#include "core/preferences.hpp"
#include "models/ollama.hpp"
#include "models/text.hpp"
#include "web/live_report.hpp"
#include "web/weather.hpp"

namespace zevo::commander {

namespace {

constexpr std::array<std::string_view, 17> kWebSearchWords = {
    "ara",   "araştır",    "arastir", "araştırma", "search",  "google",     "haber",     "güncel",      "guncel",
    "son dakika", "suche", "recherche", "look up", "search for", "find out", "wer ist", "was ist neu"};

constexpr std::size_t kWebBlockChars = 1500;

// Gives back the name as listed, since the server needs that spelling; the lower-cased copy serves
// the comparison, so the needle must be lower case itself. An empty result means no hit.
std::string find_lower(const std::vector<std::string>& names, std::string_view needle) {
    for (const auto& n : names)
        if (models::lower_unicode(n).find(needle) != std::string::npos) return n;
    return {};
}

}  // namespace

std::string choose_fallback_model(const std::vector<std::string>& names, bool code_task,
                                  const std::optional<std::string>& preferred) {
    if (preferred)
        for (const auto& n : names)
            if (n == *preferred) return n;
    // The order of the words outranks the order of the list: with gemma3:12b listed before a name
    // holding 2507, the second is chosen, as 2507 is tried before gemma.
    std::vector<std::string_view> order;
    if (code_task) order.push_back("coder");
    for (std::string_view s : {"2507", "gemma", "deepseek"}) order.push_back(s);
    for (auto needle : order)
        if (auto hit = find_lower(names, needle); !hit.empty()) return hit;
    // Undefined for an empty list, which is why fallback_ollama_chat returns before the call when
    // no model is installed.
    return names.front();
}

// Runs the pairs one after another over the whole text, so their order counts: the long label that
// starts with Yarınki must go before the bare Yarın, or half of it would stay Turkish. «Yarın
// İzmir için en yüksek 30» becomes «tomorrow İzmir max 30».
std::string rewrite_weather_labels(std::string_view weather) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kLabels = {{
        {"[CANLI HAVA DURUMU]", "[NOW]"},
        {"[YARIN HAVA DURUMU]", "[TOMORROW]"},
        {"Yarınki sıcaklık aralığı", "temp range"},
        {"anlık sıcaklık", "temp"},
        {"Rüzgar hızı", "wind"},
        {"en yüksek", "max"},
        {"en düşük", "min"},
        {" için", ""},
        {"Yarın", "tomorrow"},
        {"km/s", "km/h"},
    }};
    std::string text(weather);
    for (auto [from, to] : kLabels) {
        std::string out;
        std::size_t pos = 0;
        // Searching goes on behind the match, so the text put in is not searched again in the same
        // pass.
        for (std::size_t at; (at = text.find(from, pos)) != std::string::npos; pos = at + from.size())
            out.append(text, pos, at - pos).append(to);
        out.append(text, pos);
        text = std::move(out);
    }
    return text;
}

Result<std::string> fallback_ollama_chat(std::string_view system_prompt, std::string_view message, bool code_task,
                                         const std::optional<std::string>& city, const CancelToken& cancel) {
    const SynthesisLimits limits = synthesis_limits();
    auto tags = fetch_model_list(limits.connect, limits.chat, cancel);
    if (!tags) return Result<std::string>::fail("Ollama bağlantı hatası: " + tags.error());
    auto names = models::parse_ollama_tags(tags->body);
    if (!names) return Result<std::string>::fail("Ollama yanıt ayrıştırma hatası: model listesi okunamadı");
    if (names->empty())
        return Result<std::string>::fail(
            "Ollama'da yüklü model bulunamadı. `ollama pull gemma3:12b` komutuyla model yükleyin.");
    const std::string model = choose_fallback_model(*names, code_task, core::preferred_llm_model());

    std::string system(system_prompt);
    if (city) {
        // The remembered city steps in for an empty one, and Istanbul when the name is still
        // blank. The choice is remembered for the next question.
        std::string name = city->empty() ? web::last_weather_city() : *city;
        if (models::trim_unicode(name).empty()) name = "Istanbul";
        web::set_last_weather_city(name);
        // Without a weather report the prompt stays as it is, and the model answers without live
        // numbers.
        if (auto weather = web::fetch_live_weather(name))
            system += fmt::format(
                "\n\n--- LIVE WEATHER DATA for {} (REAL — use these numbers, NEVER invent) ---\n{}\nConvey this to the "
                "user in THE USER'S LANGUAGE only, short and natural. Translate EVERY label; keep NO foreign words.\n",
                name, rewrite_weather_labels(*weather));
    } else {
        const std::string lower = models::lower_unicode(message);
        bool wants_web = false;
        for (auto w : kWebSearchWords) wants_web = wants_web || lower.find(w) != std::string::npos;
        if (wants_web)
            if (auto report = web::search_web_live(message))
                system += fmt::format(
                    "\n\n--- LIVE WEB SEARCH RESULTS (REAL — base your answer on these, do not invent) ---\n{}\n"
                    "Summarize the answer for the user in THE USER'S LANGUAGE only, short and accurate.\n",
                    models::first_chars(*report, kWebBlockChars));
    }

    const models::ChatCall call =
        answer_chat_call(model, {{"system", std::move(system)}, {"user", std::string(message)}}, 1024, cancel);
    models::ChatFailure failure = models::ChatFailure::Exchange;
    auto answer = models::ollama_chat(call, &failure);
    if (!answer)
        return Result<std::string>::fail(
            (failure == models::ChatFailure::Reply ? "Ollama chat yanıtı ayrıştırma hatası: " : "Ollama chat hatası: ") +
            answer.error());
    return core::inject_agent_name(models::strip_think(*answer));
}

std::optional<std::string> extract_schedule_json(std::string_view prompt, const CancelToken& cancel) {
    const SynthesisLimits limits = synthesis_limits();
    auto tags = fetch_model_list(limits.extraction, limits.extraction, cancel);
    if (!tags) return std::nullopt;
    // Parsing without exceptions: broken JSON gives a discarded value, which fails the is_object
    // test below.
    auto j = nlohmann::json::parse(tags->body, nullptr, false);
    if (!j.is_object() || !j.contains("models") || !j["models"].is_array() || j["models"].empty()) return std::nullopt;
    std::optional<std::string> model;
    // The first usable name with 2507 wins, and entries without a text name are passed over.
    // Failing that, the first entry is taken, and it must have a name.
    for (const auto& m : j["models"]) {
        if (!m.is_object() || !m.contains("name") || !m["name"].is_string()) continue;
        const std::string name = m["name"].get<std::string>();
        if (models::lower_unicode(name).find("2507") != std::string::npos) {
            model = name;
            break;
        }
    }
    if (!model) {
        const auto& first = j["models"].front();
        if (!first.is_object() || !first.contains("name") || !first["name"].is_string()) return std::nullopt;
        model = first["name"].get<std::string>();
    }

    models::ChatCall call;
    call.model = *model;
    call.messages = {{"user", std::string(prompt)}};
    call.options.num_predict = 300;
    call.options.temperature = 0.1;
    call.connect_timeout = limits.extraction;
    call.timeout = limits.extraction;
    // The content as sent, only when it is a text.
    base::HttpRequest req = base::json_post(models::ollama_base_url() + "/api/chat", models::chat_request_body(call));
    req.connect_timeout = call.connect_timeout;
    req.timeout = call.timeout;
    req.max_redirects = 0;
    req.max_body_bytes = call.max_body_bytes;
    req.cancel = cancel;
    auto resp = base::http_request(req);
    if (!resp) return std::nullopt;
    // The HTTP status is not looked at; what counts is a text at message.content, and an error
    // body without one ends as nothing.
    auto r = nlohmann::json::parse(resp->body, nullptr, false);
    if (!r.is_object() || !r.contains("message") || !r["message"].is_object()) return std::nullopt;
    const auto& msg = r["message"];
    if (!msg.contains("content") || !msg["content"].is_string()) return std::nullopt;
    return msg["content"].get<std::string>();
}

}  // namespace zevo::commander
