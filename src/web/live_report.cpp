/*
 * Collects search hits and headlines for a query and lays them out as one CRLF-terminated text
 * report. search_web_live makes the two requests and hands each body to its parser, which returns
 * plain lines and gives an empty list for input it cannot use. build_live_report then tags and
 * merges the lines, extracts the years, guesses the language and picks the matching captions. The
 * parsers and the builder do no network work, so they can be run on stored answers.
 */
#include "web/live_report.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "web/crawler.hpp"
#include "web/settings.hpp"
#include "web/text.hpp"
#include "web/url_safety.hpp"

namespace zevo::web {
namespace {

// `header` holds a "{}" for the query and brings its own line ends, as does the end of `context2`.
// The other three have none, so the builder adds them; a new language has to follow the same
// split.
struct Captions {
    const char* header;
    const char* years;
    const char* fragments;
    const char* context1;
    const char* context2;
};

// The sets are static, so the returned reference stays valid for the whole run.
const Captions& captions_for(ReportLanguage lang) {
    static const Captions turkish{"\r\n📡 ZEVO-SİBER BELLEK: {} — KOVAN SENTEZİ\r\n", "📅 Tespit Edilen Kronolojik İzler:",
                                  "⚡ ÇEKİLEN SİNAPTİK HARİTA ŞARDLARI:",
                                  "🔒 [BİLİŞSEL BAĞLAM] Veri yerel ONNX sinapslarında saklı durum (hidden state)",
                                  "   vektörüne dönüştürülerek WASI sandbox kovan zihnine entegre edildi.\r\n"};
    static const Captions german{"\r\n📡 ZEVO KOGNITIVER SPEICHER: {} — KOVAN-SYNTHESE\r\n",
                                 "📅 Erkannte chronologische Spuren:", "⚡ ERFASSTE SYNAPTISCHE KARTEN-SHARDS:",
                                 "🔒 [KOGNITIVER KONTEXT] Daten wurden in lokalen ONNX-Synapsen",
                                 "   in verborgene Zustandsvektoren transformiert und in den WASI-Sandbox-Kovan-Geist "
                                 "integriert.\r\n"};
    static const Captions french{"\r\n📡 MÉMOIRE COGNITIVE ZEVO: {} — SYNTHÈSE HIVE\r\n",
                                 "📅 Traces chronologiques détectées:", "⚡ FRAGMENTS DE CARTE SYNAPTIQUE CAPTURÉS:",
                                 "🔒 [CONTEXTE COGNITIF] Les données ont été transformées en vecteur d'état",
                                 "   caché dans les synapses ONNX locales et intégrées dans l'esprit Kovan du bac à "
                                 "sable WASI.\r\n"};
    static const Captions spanish{"\r\n📡 MEMORIA COGNITIVA ZEVO: {} — SÍNTESIS HIVE\r\n",
                                  "📅 Trazas cronológicas detectadas:", "⚡ FRAGMENTOS DE MAPA SINÁPTICO CAPTURADOS:",
                                  "🔒 [CONTEXTO COGNITIVO] Los datos se transformaron en un vector de estado",
                                  "   oculto en las sinapsis ONNX locales y se integraron en la mente Kovan de WASI "
                                  "sandbox.\r\n"};
    static const Captions english{"\r\n📡 ZEVO COGNITIVE MEMORY: {} — HIVE SYNTHESIS\r\n",
                                  "📅 Detected Chronological Traces:", "⚡ CAPTURED SYNAPTIC MAP SHARDS:",
                                  "🔒 [COGNITIVE CONTEXT] Data was transformed into hidden state vector",
                                  "   in local ONNX synapses and integrated into the WASI sandbox kovan mind.\r\n"};
    switch (lang) {
        case ReportLanguage::Turkish: return turkish;
        case ReportLanguage::German: return german;
        case ReportLanguage::French: return french;
        case ReportLanguage::Spanish: return spanish;
        case ReportLanguage::English: return english;
    }
    // Reached only for a value outside the enumerators; the switch has no default.
    return turkish;
}

// The ampersand goes last so that nothing is decoded twice: "&amp;quot;" ends as "&quot;", whereas
// decoding "&amp;" first would turn it into a bare quote.
std::string clean_entities(std::string text) {
    text = replace_all(std::move(text), "&quot;", "\"");
    text = replace_all(std::move(text), "&#039;", "'");
    return replace_all(std::move(text), "&amp;", "&");
}

// A line end that is already CRLF becomes "\r\r\n" in the first step, and the second step folds it
// back to "\r\n".
std::string with_crlf(const std::string& line) {
    std::string out = replace_all(line, "\n", "\r\n");
    return replace_all(std::move(out), "\r\r", "\r");
}

}  // namespace

// Counts whole-word hits against a short list per language. A word found in two lists scores for
// both: "weather in berlin" gives English 2 and German 1, so English wins.
ReportLanguage detect_language(std::string_view text) {
    static const std::vector<std::string> turkish{"ve", "bu", "bir", "hava", "için", "nedir", "fethi", "durumu", "sıcaklık"};
    static const std::vector<std::string> english{"is", "in", "of", "to", "the", "and", "for", "weather", "conquest"};
    static const std::vector<std::string> german{"im", "der", "die", "das", "und", "ist", "für", "weather", "temperatur"};
    static const std::vector<std::string> french{"le", "la", "et", "les", "est", "dans", "pour", "temps", "température"};
    static const std::vector<std::string> spanish{"el", "es", "los", "las", "con", "para", "tiempo", "temperatura"};
    int scores[5] = {0, 0, 0, 0, 0};
    const std::vector<std::string>* lists[5] = {&turkish, &english, &german, &french, &spanish};
    for (const auto& word : split_words_alphabetic(to_lower(text)))
        for (int i = 0; i < 5; ++i)
            if (std::find(lists[i]->begin(), lists[i]->end(), word) != lists[i]->end()) ++scores[i];
    // Must keep the same order as `lists`, since the winning index is looked up here. It differs
    // from the order of the enumerators, so the index cannot simply be cast.
    static const ReportLanguage order[5] = {ReportLanguage::Turkish, ReportLanguage::English, ReportLanguage::German,
                                            ReportLanguage::French, ReportLanguage::Spanish};
    // The comparison is strict, so a tie goes to the earlier language, and text without a single
    // hit comes out as Turkish.
    int best = 0;
    for (int i = 1; i < 5; ++i)
        if (scores[i] > scores[best]) best = i;
    return order[best];
}

std::vector<std::string> wiki_lines_from_json(std::string_view body) {
    std::vector<std::string> lines;
    // With exceptions turned off, bad JSON yields a discarded value, which ends in an empty list
    // like any unexpected shape.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return lines;
    auto q = doc.find("query");
    if (q == doc.end() || !q->is_object()) return lines;
    auto search = q->find("search");
    if (search == q->end() || !search->is_array()) return lines;
    std::size_t looked = 0;
    for (const auto& hit : *search) {
        // Counts hits examined, not lines produced. If the first hit is skipped as unusable, at
        // most two lines come back.
        if (looked++ == 3) break;
        if (!hit.is_object()) continue;
        auto title = hit.find("title");
        auto snippet = hit.find("snippet");
        if (title == hit.end() || snippet == hit.end() || !title->is_string() || !snippet->is_string()) continue;
        std::string text = snippet->get<std::string>();
        text = replace_all(std::move(text), "<span class=\"searchmatch\">", "");
        text = replace_all(std::move(text), "</span>", "");
        text = trim(clean_entities(std::move(text)));
        if (text.empty()) continue;
        lines.push_back(title->get<std::string>() + ": " + text);
    }
    return lines;
}

// Plain substring search, not an XML parser. Each piece runs from one "<item>" to the next, or to
// the end of the body, and anything before the first item, such as a channel title, is passed
// over. At most four items are examined, including those without a usable title.
std::vector<std::string> news_titles_from_rss(std::string_view body) {
    std::vector<std::string> titles;
    std::size_t pos = body.find("<item>");
    for (int n = 0; n < 4 && pos != std::string_view::npos; ++n) {
        std::size_t start = pos + 6;
        std::size_t next = body.find("<item>", start);
        std::string_view piece = body.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        // Moved on before the checks below, so that a `continue` still advances to the next item.
        pos = next;
        auto open = piece.find("<title>");
        if (open == std::string_view::npos) continue;
        auto close = piece.find("</title>", open);
        if (close == std::string_view::npos) continue;
        // 7 is the length of "<title>", so the slice starts after the tag and ends before the
        // closing one.
        std::string title = trim(clean_entities(std::string(piece.substr(open + 7, close - open - 7))));
        if (!title.empty()) titles.push_back(std::move(title));
    }
    return titles;
}

std::vector<std::string> years_in(const std::vector<std::string>& lines) {
    // All entries have four digits, so the set's string order is also numeric order.
    std::set<std::string> years;
    for (const auto& line : lines)
        for (const auto& token : split_words_alphanumeric(line)) {
            if (token.size() != 4) continue;
            // The size above is in bytes, so other scripts' digits or letters can get this far.
            // Only ASCII digits may reach stoi, which throws when it finds no number. "1453'te"
            // splits at the apostrophe and yields 1453, but "2024te" is one token of six bytes and
            // is dropped.
            if (!std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
            int value = std::stoi(token);
            if (value >= 1000 && value <= 2099) years.insert(token);
        }
    return {years.begin(), years.end()};
}

std::string build_live_report(std::string_view query, const std::vector<std::string>& wiki_lines,
                              const std::vector<std::string>& news_titles) {
    // Encyclopedia lines come first, so three of them fill the fragment section and leave no
    // headline in it.
    std::vector<std::string> lines;
    for (const auto& l : wiki_lines) lines.push_back("[📚 Wikipedia] " + l);
    for (const auto& t : news_titles) lines.push_back("[📰 Google Haber] " + t);
    if (lines.empty()) return LIVE_NO_DATA;

    // Years and language are taken from all the lines, including those beyond the three printed
    // below.
    std::vector<std::string> years = years_in(lines);
    std::string lang_text(query);
    for (const auto& l : lines) lang_text += " " + l;
    const Captions& c = captions_for(detect_language(lang_text));
    const std::string rule = std::string(70, '=') + "\r\n";

    // replace_all does not rescan what it inserts, so a "{}" inside the query is left as typed.
    std::string out = replace_all(c.header, "{}", to_upper(query));
    out += rule;
    if (!years.empty()) {
        out += c.years;
        out += ' ';
        for (std::size_t i = 0; i < years.size(); ++i) out += (i ? ", " : "") + years[i];
        out += "\r\n\r\n";
    }
    out += c.fragments;
    out += "\r\n";
    for (std::size_t i = 0; i < lines.size() && i < 3; ++i)
        out += "  [" + std::to_string(i + 1) + "] " + with_crlf(lines[i]) + "\r\n\r\n";
    out += rule;
    out += c.context1;
    out += "\r\n";
    out += c.context2;
    return out;
}

Result<std::string> search_web_live(std::string_view query) {
    // One copy serves both requests, so a settings change in between cannot mix two
    // configurations.
    const WebSettings settings = web_settings();
    const std::string q(query);
    // The requests run one after the other, each with its own limit of 4 seconds.
    auto get = [&](std::string url) {
        base::HttpRequest request;
        request.url = std::move(url);
        request.timeout = std::chrono::seconds(4);
        request.connect_timeout = std::chrono::seconds(4);
        return send_capped(std::move(request));
    };
    std::vector<std::string> wiki;
    auto w = get(settings.live_wiki_base + "/w/api.php?action=query&list=search&srsearch=" + url_encode(q) +
                 "&format=json&utf8=1");
    // A failed request is not passed on as an error: its list stays empty and the report is built
    // from the other source, or becomes the no-data text.
    if (w) wiki = wiki_lines_from_json(w->body);
    std::vector<std::string> news;
    auto n = get(settings.news_rss_base + "/rss/search?q=" + url_encode(q) + "&hl=tr&gl=TR&ceid=TR%3Atr");
    // The headlines are converted to UTF-8 first, using the charset named in the response header
    // if there is one.
    if (n) news = news_titles_from_rss(decode_body(n->body, n->header("content-type").value_or("")));
    return build_live_report(query, wiki, news);
}

}  // namespace zevo::web
