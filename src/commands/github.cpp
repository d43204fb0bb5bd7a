/*
 * Offers the GitHub lookups twice: as plain blocking functions that return JSON or an error, and
 * as command handlers that decode arguments and call those functions. Data runs from the handler
 * to the public function, on to web::github, and back through a conversion to JSON. An error from
 * the lookup is passed on with its text unchanged. Nothing is kept between calls, and the token
 * travels as an argument each time.
 */
#include "commands/github.hpp"

#include "web/github.hpp"

namespace zevo::commands {
namespace {

// Converts a single record. The error test comes first because *value may be read only on success.
template <class T>
Result<nlohmann::ordered_json> as_json(const Result<T>& value) {
    if (!value) return Result<nlohmann::ordered_json>::fail(value.error());
    return nlohmann::ordered_json(web::github::to_json(*value));
}

// For a Result holding a vector, overload resolution prefers this more specialised template, so
// items are converted one by one. A lookup that finds nothing yields [], while a failed one yields
// the error; callers can tell the two apart.
template <class T>
Result<nlohmann::ordered_json> as_json(const Result<std::vector<T>>& list) {
    if (!list) return Result<nlohmann::ordered_json>::fail(list.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : *list) out.push_back(web::github::to_json(item));
    return out;
}

}  // namespace

Result<nlohmann::ordered_json> github_search_top() { return as_json(web::github::search_top()); }

Result<nlohmann::ordered_json> github_get_profile(const std::string& token) {
    return as_json(web::github::get_profile(token));
}

Result<nlohmann::ordered_json> github_get_commits(const std::string& token, const std::string& owner,
                                                  const std::string& repo) {
    return as_json(web::github::get_commits(token, owner, repo));
}

Result<nlohmann::ordered_json> github_get_issues(const std::string& token, const std::string& owner,
                                                 const std::string& repo) {
    return as_json(web::github::get_issues(token, owner, repo));
}

Result<nlohmann::ordered_json> github_list_repos(const std::string& token, const std::string& username) {
    return as_json(web::github::list_repos(token, username));
}

// An absent count becomes 5, but an explicit 0 is passed on as 0. The loop is written out here
// because as_json returns ordered_json, which keeps insertion order, whereas this command promises
// plain json, whose objects sort their keys.
Result<nlohmann::json> search_github_repos(const std::string& query, std::optional<std::uint64_t> count) {
    auto hits = web::github::search_github(query, count.value_or(5));
    if (!hits) return Result<nlohmann::json>::fail(hits.error());
    nlohmann::json out = nlohmann::json::array();
    for (const auto& hit : *hits) out.push_back(web::github::to_json(hit));
    return out;
}

namespace {

InvokeResult h_github_get_commits(Ctx& c) {
    ARG(token, c.args.str("token"));
    ARG(owner, c.args.str("owner"));
    ARG(repo, c.args.str("repo"));
    return from_json_result(github_get_commits(token, owner, repo));
}

InvokeResult h_github_get_issues(Ctx& c) {
    ARG(token, c.args.str("token"));
    ARG(owner, c.args.str("owner"));
    ARG(repo, c.args.str("repo"));
    return from_json_result(github_get_issues(token, owner, repo));
}

InvokeResult h_github_get_profile(Ctx& c) {
    ARG(token, c.args.str("token"));
    return from_json_result(github_get_profile(token));
}

// The username is forwarded even when empty, since an empty one selects the token's own
// repositories.
InvokeResult h_github_list_repos(Ctx& c) {
    ARG(token, c.args.str("token"));
    ARG(username, c.args.str("username"));
    return from_json_result(github_list_repos(token, username));
}

InvokeResult h_github_search_top(Ctx&) { return from_json_result(github_search_top()); }

InvokeResult h_search_github_repos(Ctx& c) {
    ARG(query, c.args.str("query"));
    ARG(count, c.args.opt_u64("count"));
    return from_json_result(search_github_repos(query, count));
}

}  // namespace

// Every row is Async because the functions behind them block until the lookup is done. The first
// field is the command's name, so renaming a handler does not change what callers use.
const std::vector<Row>& github_rows() {
    static const std::vector<Row> rows = {
        {"github_get_commits", Mode::Async, h_github_get_commits},
        {"github_get_issues", Mode::Async, h_github_get_issues},
        {"github_get_profile", Mode::Async, h_github_get_profile},
        {"github_list_repos", Mode::Async, h_github_list_repos},
        {"github_search_top", Mode::Async, h_github_search_top},
        {"search_github_repos", Mode::Async, h_search_github_repos},
    };
    return rows;
}

}  // namespace zevo::commands
