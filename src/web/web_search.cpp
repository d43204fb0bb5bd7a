/*
 * Fetches a DuckDuckGo HTML result page and extracts titles, links and snippets from it.
 * duckduckgo_search checks the query, sends the request, decodes the body and hands it to
 * parse_duckduckgo_page, which does no network work and can run on any HTML string. Failures at
 * each stage return as error text, and success is recorded only after parsing.
 */
#include "web/web_search.hpp"

#include "web/crawler.hpp"
#include "web/ext_health.hpp"
#include "web/html.hpp"
#include "web/settings.hpp"
#include "web/text.hpp"

namespace zevo::web {

Result<std::vector<SearchHit>> parse_duckduckgo_page(std::string_view html, std::size_t max) {
    using R = Result<std::vector<SearchHit>>;
    HtmlDocument doc(html);
    auto result_sel = Selector::parse(".result");
    auto title_sel = Selector::parse(".result__title a");
    auto snippet_sel = Selector::parse(".result__snippet");
    // All three selectors must be checked before the loop dereferences them.
    for (const auto* s : {&result_sel, &title_sel, &snippet_sel})
        if (!*s) return R::fail("Selector error: " + s->error());
    std::vector<SearchHit> hits;
    // Needed because the limit is tested after a push: the size would already be 1 and never equal
    // 0, leaving the list unlimited.
    if (max == 0) return hits;
    for (const HtmlNode* result : select_all(doc.root(), *result_sel)) {
        const HtmlNode* link = select_first(result, *title_sel);
        // A block without a title link is skipped and does not count towards max.
        if (link == nullptr) continue;
        SearchHit hit;
        hit.title = trim(element_text(link));
        const char* href = element_attribute(link, "href");
        hit.url = extract_real_url(trim(href ? href : ""));
        hit.snippet = trim(element_text(select_first(result, *snippet_sel)));
        // Dropped only when both are empty; a hit with just a title or just a URL is kept.
        if (hit.title.empty() && hit.url.empty()) continue;
        hits.push_back(std::move(hit));
        if (hits.size() == max) break;
    }
    return hits;
}

Result<std::vector<SearchHit>> duckduckgo_search(std::string_view query, std::size_t max) {
    using R = Result<std::vector<SearchHit>>;
    // A blank query fails here, before any request is sent.
    if (trim(query).empty()) return R::fail("Empty query");
    base::HttpRequest request;
    request.url = web_settings().duckduckgo_base + "/html/?q=" + url_encode(query);
    request.headers = {{"User-Agent", "Mozilla/5.0 ZEVO-OS/7.0 (compatible; autonomous-agent)"}};
    request.timeout = std::chrono::seconds(8);
    request.connect_timeout = std::chrono::seconds(8);
    auto sent = send_capped(std::move(request));
    if (!sent) return R::fail("Network error: " + sent.error());
    if (sent->status < 200 || sent->status > 299)
        return R::fail("DuckDuckGo HTTP error: status " + status_line(sent->status));
    std::string body = decode_body(sent->body, sent->header("content-type").value_or(""));
    auto hits = parse_duckduckgo_page(body, max);
    if (!hits) return hits;
    // Also reached when the page parsed but held no hits; network, status and selector errors
    // return earlier.
    record_duckduckgo();
    return hits;
}

}  // namespace zevo::web
