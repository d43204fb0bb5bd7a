/*
 * Runs the web, Wikipedia and Reddit lookups and shapes their hits as JSON. Each handler decodes
 * its arguments, calls the matching lookup function and converts the result into a reply. A failed
 * lookup passes its error text on unchanged, whereas a search without hits succeeds with an empty
 * array.
 */
#include "commands/search.hpp"

#include "web/reddit.hpp"
#include "web/web_search.hpp"
#include "web/wikipedia.hpp"

namespace zevo::commands {

// Uses ordered JSON, so the fields stay in the order to_json writes them; the other lookups return
// plain json, which sorts its keys.
Result<nlohmann::ordered_json> debug_web_search(const std::string& query) {
    auto hits = web::duckduckgo_search(query, 5);
    if (!hits) return Result<nlohmann::ordered_json>::fail(hits.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& hit : *hits) out.push_back(web::to_json(hit));
    return out;
}

// An absent language or count is handed on as absent, so the defaults are left to the Wikipedia
// module.
Result<nlohmann::json> wikipedia_search(const std::string& query, std::optional<std::string> lang,
                                        std::optional<std::uint64_t> count) {
    auto results = web::wikipedia::search(query, std::move(lang), count);
    if (!results) return Result<nlohmann::json>::fail(results.error());
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : *results) out.push_back(web::wikipedia::to_json(r));
    return out;
}

Result<nlohmann::json> wikipedia_summary(const std::string& title, std::optional<std::string> lang) {
    auto s = web::wikipedia::summary(title, std::move(lang));
    if (!s) return Result<nlohmann::json>::fail(s.error());
    return web::wikipedia::to_json(*s);
}

// The default of 5 is set here and replaces only an absent count; an explicit 0 is passed on as 0.
Result<nlohmann::json> search_reddit_posts(const std::string& query, std::optional<std::uint64_t> count) {
    auto posts = web::search_reddit(query, count.value_or(5));
    if (!posts) return Result<nlohmann::json>::fail(posts.error());
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : *posts) out.push_back(web::to_json(p));
    return out;
}

namespace {

// Web knowledge rows are async: each blocks on outside services.
InvokeResult h_debug_web_search(Ctx& c) {
    ARG(query, c.args.str("query"));
    return from_json_result(debug_web_search(query));
}

// ARG returns from the handler on a bad argument, so a negative count fails before any request
// goes out. A null count reads as absent.
InvokeResult h_search_reddit_posts(Ctx& c) {
    ARG(query, c.args.str("query"));
    ARG(count, c.args.opt_u64("count"));
    return from_json_result(search_reddit_posts(query, count));
}

InvokeResult h_wikipedia_search(Ctx& c) {
    ARG(query, c.args.str("query"));
    ARG(lang, c.args.opt_str("lang"));
    ARG(count, c.args.opt_u64("count"));
    return from_json_result(wikipedia_search(query, lang, count));
}

InvokeResult h_wikipedia_summary(Ctx& c) {
    ARG(title, c.args.str("title"));
    ARG(lang, c.args.opt_str("lang"));
    return from_json_result(wikipedia_summary(title, lang));
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::vector<Row>& search_rows() {
    static const std::vector<Row> rows = {
        {"debug_web_search", Mode::Async, h_debug_web_search},
        {"search_reddit_posts", Mode::Async, h_search_reddit_posts},
        {"wikipedia_search", Mode::Async, h_wikipedia_search},
        {"wikipedia_summary", Mode::Async, h_wikipedia_summary},
    };
    return rows;
}

}  // namespace zevo::commands
