#pragma once
// GitHub REST API lookups: typed records for the window's commands and the
// free-text repository search. Blocking.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/result.hpp"

namespace zevo::web::github {

struct GitHubRepo {
    std::string name;
    std::string full_name;
    std::optional<std::string> description;
    std::string html_url;
    std::uint64_t stargazers_count = 0;
    std::uint64_t forks_count = 0;
    std::optional<std::string> language;
    std::string updated_at;
    bool is_private = false;  // "private"
};

struct GitHubProfile {
    std::string login;
    std::optional<std::string> name;
    std::string avatar_url;
    std::uint64_t public_repos = 0;
    std::uint64_t followers = 0;
    std::uint64_t following = 0;
    std::optional<std::string> bio;
};

struct CommitAuthor {
    std::string name;
    std::string date;
};
struct CommitDetail {
    std::string message;
    CommitAuthor author;
};
struct GitHubCommit {
    std::string sha;
    CommitDetail commit;
    std::string html_url;
};

struct GitHubUser {
    std::string login;
    std::string avatar_url;
};
struct GitHubIssue {
    std::uint64_t number = 0;
    std::string title;
    std::string state;
    std::string html_url;
    std::string created_at;
    GitHubUser user;
};

// One hit of the free-text repository search.
struct GithubRepo {
    std::string full_name;
    std::string description;
    std::uint64_t stars = 0;
    std::string url;
    std::string language;
};

// JSON forms in declared field order.
nlohmann::ordered_json to_json(const GitHubRepo& r);
nlohmann::ordered_json to_json(const GitHubProfile& p);
nlohmann::ordered_json to_json(const GitHubCommit& c);
nlohmann::ordered_json to_json(const GitHubIssue& i);
// {"description","full_name","language","stars","url"}.
nlohmann::json to_json(const GithubRepo& hit);

// Decoders of the answers (unknown keys ignored; required keys and types enforced).
Result<GitHubRepo> read_repo(const nlohmann::json& j);
Result<GitHubProfile> read_profile(const nlohmann::json& j);
Result<GitHubCommit> read_commit(const nlohmann::json& j);
Result<GitHubIssue> read_issue(const nlohmann::json& j);

// The request template of the record commands: User-Agent "ZEVO-OS/8.0" and a time limit.
Result<base::HttpRequest> gh_client();

Result<std::vector<GitHubRepo>> search_top();
Result<GitHubProfile> get_profile(const std::string& token);
Result<std::vector<GitHubCommit>> get_commits(const std::string& token, const std::string& owner, const std::string& repo);
Result<std::vector<GitHubIssue>> get_issues(const std::string& token, const std::string& owner, const std::string& repo);
// An empty username lists the token's own repositories.
Result<std::vector<GitHubRepo>> list_repos(const std::string& token, const std::string& username);

// The repository search by free text (6 s, at most 10 hits); stamps the GitHub health time.
Result<std::vector<GithubRepo>> search_github(std::string_view query, std::uint64_t count);

}  // namespace zevo::web::github
