/*
 * Turns a title query or an article name into one HTTP request to the configured language edition,
 * and the JSON answer into plain structs. Both lookups take the same path: check the language
 * code, copy the request template, build the URL, send it, refuse a status outside 200 to 299,
 * then decode the body. A lookup is recorded as a success only after decoding, so an unreadable
 * answer does not count as one. Errors from the language check, sending, the status and decoding
 * each get a prefix that tells which stage ended the lookup.
 */
#include "web/wikipedia.hpp"

#include <algorithm>

#include "web/crawler.hpp"
#include "web/ext_health.hpp"
#include "web/json_read.hpp"
#include "web/settings.hpp"
#include "web/text.hpp"

namespace zevo::web::wikipedia {
namespace {

// The code is spliced unescaped into the origin of the URL, so a '.', '/' or ':' in it could
// change which host is addressed. "pt-br" passes; "en.x/" and the empty string do not.
bool is_host_label(const std::string& lang) {
    return !lang.empty() && std::all_of(lang.begin(), lang.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Does no checking of its own: lang must have passed is_host_label first.
std::string origin_for(const std::string& lang) {
    return replace_all(web_settings().wikipedia_origin, "{lang}", lang);
}

// The page name is encoded before it is joined on, so that a '?' or '#' in a title does not end
// the path early.
std::string article_link(const std::string& lang, std::string_view page) {
    return origin_for(lang) + "/wiki/" + percent_encode_all(page);
}

// T appears only in the return type, so it cannot be deduced and callers must spell it out.
template <class T>
Result<T> lookup_error(const char* prefix, const std::string& detail) {
    return Result<T>::fail(std::string(prefix) + detail);
}

// An absent value becomes an explicit null, which keeps the key in the output. Both arms are
// wrapped in json because the conditional needs one common type.
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// All or nothing: a single page without a readable title or key fails the whole answer, and the
// hits read before it are dropped. An empty "pages" array is a success with no hits.
Result<std::vector<WikiSearchResult>> read_search(std::string_view body, const std::string& lang) {
    using R = Result<std::vector<WikiSearchResult>>;
    auto doc = json_read::parse_strict(body);
    if (!doc) return R::fail(doc.error());
    if (auto ok = json_read::expect_object(*doc, "struct SearchResponse"); !ok) return R::fail(ok.error());
    auto pages = json_read::array_field(*doc, "pages");
    if (!pages) return R::fail(pages.error());
    std::vector<WikiSearchResult> out;
    for (const auto& page : **pages) {
        if (auto ok = json_read::expect_object(page, "struct SearchPage"); !ok) return R::fail(ok.error());
        auto title = json_read::string_field(page, "title");
        if (!title) return R::fail(title.error());
        auto key = json_read::string_field(page, "key");
        if (!key) return R::fail(key.error());
        auto description = json_read::optional_string_field(page, "description");
        // This tests the Result, not the optional inside it: a page with no description passes,
        // one of the wrong type does not.
        if (!description) return R::fail(description.error());
        // The link is built from the key, while the title is kept for display.
        out.push_back({*title, article_link(lang, *key), *description});
    }
    return out;
}

// Title and extract are required. The other fields may be absent, but one of the wrong type fails
// the whole summary. `requested` serves only for the fallback link.
Result<WikiSummary> read_summary(std::string_view body, const std::string& lang, std::string_view requested) {
    using R = Result<WikiSummary>;
    auto doc = json_read::parse_strict(body);
    if (!doc) return R::fail(doc.error());
    if (auto ok = json_read::expect_object(*doc, "struct SummaryResponse"); !ok) return R::fail(ok.error());
    WikiSummary s;
    auto title = json_read::string_field(*doc, "title");
    if (!title) return R::fail(title.error());
    auto extract = json_read::string_field(*doc, "extract");
    if (!extract) return R::fail(extract.error());
    auto display = json_read::optional_string_field(*doc, "displaytitle");
    if (!display) return R::fail(display.error());
    auto description = json_read::optional_string_field(*doc, "description");
    if (!description) return R::fail(description.error());
    s.title = *title;
    s.extract = *extract;
    s.display_title = *display;
    s.description = *description;
    // Optional nested records: missing or null means absent; another type is unreadable.
    auto nested = [&](const nlohmann::json& obj, const char* key) -> Result<const nlohmann::json*> {
        auto it = obj.find(key);
        // Absence is a success holding a null pointer, so callers test twice: first the Result for
        // an error, then the pointer for presence.
        if (it == obj.end() || it->is_null()) return static_cast<const nlohmann::json*>(nullptr);
        return json_read::object_field(obj, key);
    };
    auto thumb = nested(*doc, "thumbnail");
    if (!thumb) return R::fail(thumb.error());
    if (*thumb) {
        auto source = json_read::optional_string_field(**thumb, "source");
        if (!source) return R::fail(source.error());
        s.thumbnail_url = *source;
    }
    // Stays unset when "content_urls", "desktop" or "page" is absent at its level; the fallback
    // below then supplies the link.
    std::optional<std::string> page;
    auto urls = nested(*doc, "content_urls");
    if (!urls) return R::fail(urls.error());
    if (*urls) {
        auto desktop = nested(**urls, "desktop");
        if (!desktop) return R::fail(desktop.error());
        if (*desktop) {
            auto p = json_read::optional_string_field(**desktop, "page");
            if (!p) return R::fail(p.error());
            page = *p;
        }
    }
    // The fallback uses the title as the caller gave it, not the one in the answer: a request for
    // "Ada" links to "/wiki/Ada" on that edition's origin.
    s.content_url = page ? *page : article_link(lang, requested);
    return s;
}

}  // namespace

nlohmann::json to_json(const WikiSearchResult& r) {
    return {{"description", opt(r.description)}, {"title", r.title}, {"url", r.url}};
}

nlohmann::json to_json(const WikiSummary& s) {
    return {{"content_url", s.content_url}, {"description", opt(s.description)},
            {"display_title", opt(s.display_title)}, {"extract", s.extract},
            {"thumbnail_url", opt(s.thumbnail_url)}, {"title", s.title}};
}

// Only fills in a request and opens no connection; each lookup sets the URL on its own copy.
Result<base::HttpRequest> http_client() {
    base::HttpRequest request;
    request.user_agent = "ZEVO-OS/8.0 (wikipedia-integration; contact: " + web_settings().wikipedia_contact + ")";
    request.timeout = std::chrono::seconds(10);
    request.connect_timeout = std::chrono::seconds(10);
    return request;
}

Result<std::vector<WikiSearchResult>> search(std::string_view query, std::optional<std::string> lang_arg,
                                             std::optional<std::uint64_t> count) {
    using R = Result<std::vector<WikiSearchResult>>;
    const std::string lang = lang_arg.value_or("en");
    // An explicitly empty code is refused here, since value_or replaces only an absent one.
    // Nothing has been sent yet.
    if (!is_host_label(lang))
        return lookup_error<std::vector<WikiSearchResult>>("Wikipedia search request failed: ",
                                                           "invalid language code \"" + lang + "\"");
    auto client = http_client();
    if (!client) return R::fail(client.error());
    base::HttpRequest request = *client;
    // Absent gives 5 and 50 gives 20; an explicit 0 has no lower bound and is sent as limit=0.
    const std::uint64_t limit = std::min<std::uint64_t>(count.value_or(5), 20);
    request.url = origin_for(lang) + "/api/rest_v1/page/search/title?q=" + percent_encode_all(query) +
                  "&limit=" + std::to_string(limit);
    // Copied first because the request is moved into the send, and the status error below still
    // needs the URL.
    const std::string url = request.url;
    auto sent = send_capped(std::move(request));
    if (!sent) return lookup_error<std::vector<WikiSearchResult>>("Wikipedia search request failed: ", sent.error());
    if (sent->status < 200 || sent->status > 299)
        return R::fail("Wikipedia search HTTP " + status_line(sent->status) + ": " + url);
    auto results = read_search(sent->body, lang);
    if (!results) return R::fail("Wikipedia search JSON parse: " + results.error());
    record_wikipedia();
    return results;
}

Result<WikiSummary> summary(std::string_view title, std::optional<std::string> lang_arg) {
    using R = Result<WikiSummary>;
    const std::string lang = lang_arg.value_or("en");
    if (!is_host_label(lang))
        return lookup_error<WikiSummary>("Wikipedia summary request failed: ", "invalid language code \"" + lang + "\"");
    auto client = http_client();
    if (!client) return R::fail(client.error());
    base::HttpRequest request = *client;
    // The title is part of the path here, not a query parameter, so it has to be encoded to stay
    // one segment.
    request.url = origin_for(lang) + "/api/rest_v1/page/summary/" + percent_encode_all(title);
    const std::string url = request.url;
    auto sent = send_capped(std::move(request));
    if (!sent) return lookup_error<WikiSummary>("Wikipedia summary request failed: ", sent.error());
    if (sent->status < 200 || sent->status > 299)
        return R::fail("Wikipedia summary HTTP " + status_line(sent->status) + ": " + url);
    auto s = read_summary(sent->body, lang, title);
    if (!s) return R::fail("Wikipedia summary JSON parse: " + s.error());
    record_wikipedia();
    return s;
}

}  // namespace zevo::web::wikipedia
