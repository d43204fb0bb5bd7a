#pragma once
// IPC commands of the GitHub lookups. Each is a plain blocking function; the
// IPC table decodes the camelCase arguments, runs the call as one task and
// passes the JSON value (or the error text) on. A token goes into that one
// request's Authorization header only; it is never logged or kept.
//
//   command               arguments (JSON keys)                  result
//   github_search_top     (none)                                 [GitHubRepo]
//   github_get_profile    token: string                          GitHubProfile
//   github_get_commits    token, owner, repo: string             [GitHubCommit]
//   github_get_issues     token, owner, repo: string             [GitHubIssue]
//   github_list_repos     token, username: string                [GitHubRepo] (empty username: the token's own)
//   search_github_repos   query: string, count?: u64|null        [{"description","full_name","language","stars","url"}]
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "commands/rows.hpp"

namespace zevo::commands {

Result<nlohmann::ordered_json> github_search_top();
Result<nlohmann::ordered_json> github_get_profile(const std::string& token);
Result<nlohmann::ordered_json> github_get_commits(const std::string& token, const std::string& owner,
                                                  const std::string& repo);
Result<nlohmann::ordered_json> github_get_issues(const std::string& token, const std::string& owner,
                                                 const std::string& repo);
Result<nlohmann::ordered_json> github_list_repos(const std::string& token, const std::string& username);
Result<nlohmann::json> search_github_repos(const std::string& query, std::optional<std::uint64_t> count);

const std::vector<Row>& github_rows();

}  // namespace zevo::commands
