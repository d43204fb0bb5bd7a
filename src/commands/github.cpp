#include "commands/github.hpp"

#include "web/github.hpp"

namespace zevo::commands {
namespace {

template <class T>
Result<nlohmann::ordered_json> as_json(const Result<T>& value) {
    if (!value) return Result<nlohmann::ordered_json>::fail(value.error());
    return nlohmann::ordered_json(web::github::to_json(*value));
}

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

Result<nlohmann::json> search_github_repos(const std::string& query, std::optional<std::uint64_t> count) {
    auto hits = web::github::search_github(query, count.value_or(5));
    if (!hits) return Result<nlohmann::json>::fail(hits.error());
    nlohmann::json out = nlohmann::json::array();
    for (const auto& hit : *hits) out.push_back(web::github::to_json(hit));
    return out;
}

}  // namespace zevo::commands
