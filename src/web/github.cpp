/*
 * Queries the GitHub REST API along two separate routes. The record commands build a path and call
 * gh_fetch, which has gh_get send it and check the status, then decode_body parse the answer and
 * pass it to a strict reader; one missing or mistyped required field fails the whole answer.
 * search_github builds its own request with its own time limits and reads leniently, putting
 * defaults in place of bad fields. It is also the only function here that stamps the health time.
 * Failures travel back as Result messages.
 */
#include "web/github.hpp"

#include <algorithm>

#include "web/crawler.hpp"
#include "web/ext_health.hpp"
#include "web/json_read.hpp"
#include "web/settings.hpp"
#include "web/text.hpp"

namespace zevo::web::github {
namespace {

namespace jr = json_read;

// Evaluates expr once, returns its error from the enclosing function or moves its value into a new
// variable. The function must define the alias Out as its result type. It expands to several
// statements, so it cannot be the body of an if without braces, and ZEVO_TRY(name, ...) also
// leaves a name_r in scope.
#define ZEVO_TRY(var, expr)                                   \
    auto var##_r = (expr);                                    \
    if (!var##_r) return Result<Out>::fail(var##_r.error());  \
    auto var = std::move(var##_r).value()

// An absent value is written as null instead of dropping the key, so the set of keys in the output
// stays fixed.
nlohmann::ordered_json opt(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A name placed into the path as one segment: "." and ".." are refused and
// every byte that could end or leave the segment ("/", "?", "#", "%") is encoded.
Result<std::string> path_segment(const std::string& name) {
    // Encoding would not help with the dot names, since URL parsers treat "%2E%2E" as a step to
    // the parent as well.
    if (name == "." || name == "..") return Result<std::string>::fail("invalid name \"" + name + "\" in the request path");
    return percent_encode_all(name);
}

// Header values may not hold control characters (a line break would split the header).
bool valid_header_value(const std::string& value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters. Tab is let through and DEL is not.
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// Malformed JSON and well-formed JSON of the wrong shape both come back under the same "JSON parse
// error" prefix.
template <class T>
Result<T> decode_body(const std::string& body, Result<T> (*read)(const nlohmann::json&)) {
    auto doc = jr::parse_strict(body);
    if (!doc) return Result<T>::fail("JSON parse error: " + doc.error());
    auto value = read(*doc);
    if (!value) return Result<T>::fail("JSON parse error: " + value.error());
    return value;
}

// All or nothing: the first element that read rejects fails the whole list, and an empty array
// gives an empty vector. The order of the answer is kept.
template <class T>
Result<std::vector<T>> read_list(const nlohmann::json& j, Result<T> (*read)(const nlohmann::json&)) {
    using Out = std::vector<T>;
    if (auto ok = jr::expect_array(j, "a sequence"); !ok) return Result<Out>::fail(ok.error());
    Out out;
    for (const auto& e : j) {
        auto v = read(e);
        if (!v) return Result<Out>::fail(v.error());
        out.push_back(std::move(v).value());
    }
    return out;
}

// Sends one request of the record commands and returns the raw body of a 2xx answer.
Result<std::string> gh_get(const std::string& path, const std::optional<std::string>& token) {
    auto client = gh_client();
    if (!client) return Result<std::string>::fail(client.error());
    base::HttpRequest request = *client;
    // The path is appended as it stands, so it must begin with "/" and already be percent-encoded,
    // query included.
    request.url = web_settings().github_api_base + path;
    if (token) {
        // Tested before the header is built, and the message leaves the token itself out.
        if (!valid_header_value(*token))
            return Result<std::string>::fail("GitHub API request failed: the token is not a valid header value");
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    request.headers.emplace_back("Accept", "application/vnd.github+json");
    // Redirects stay allowed (renamed repositories answer 301); the HTTP
    // client sends Authorization only to the first URL's origin.
    auto sent = send_capped(std::move(request));
    if (!sent) return Result<std::string>::fail("GitHub API request failed: " + sent.error());
    // The answer's body goes into the message, so the caller sees the server's own explanation of
    // the failure.
    if (sent->status < 200 || sent->status > 299)
        return Result<std::string>::fail("GitHub API error " + status_line(sent->status) + ": " + sent->body);
    return std::move(sent->body);
}

// The reader's signature carries T, so the compiler rejects a reader that does not produce the
// requested record type.
template <class T>
Result<T> gh_fetch(const std::string& path, const std::optional<std::string>& token,
                   Result<T> (*read)(const nlohmann::json&)) {
    auto body = gh_get(path, token);
    if (!body) return Result<T>::fail(body.error());
    return decode_body<T>(*body, read);
}

// gh_fetch takes a plain one-argument function pointer, so each list type needs a named wrapper
// that binds its element reader.
Result<std::vector<GitHubRepo>> read_repo_list(const nlohmann::json& j) { return read_list<GitHubRepo>(j, read_repo); }
Result<std::vector<GitHubCommit>> read_commit_list(const nlohmann::json& j) { return read_list<GitHubCommit>(j, read_commit); }
Result<std::vector<GitHubIssue>> read_issue_list(const nlohmann::json& j) { return read_list<GitHubIssue>(j, read_issue); }
// Search answers wrap the list in an object. Only "items" is read, and its elements go through the
// same strict reader as a plain repository list.
Result<std::vector<GitHubRepo>> read_search_result(const nlohmann::json& j) {
    using Out = std::vector<GitHubRepo>;
    if (auto ok = jr::expect_object(j, "struct SearchResult"); !ok) return Result<Out>::fail(ok.error());
    ZEVO_TRY(items, jr::array_field(j, "items"));
    return read_repo_list(*items);
}

}  // namespace

// Fields are read in turn and the first bad one ends the call, so the error concerns a single
// field. Description and language are optional because GitHub sends null for repositories without
// them.
Result<GitHubRepo> read_repo(const nlohmann::json& j) {
    using Out = GitHubRepo;
    if (auto ok = jr::expect_object(j, "struct GitHubRepo"); !ok) return Result<Out>::fail(ok.error());
    Out r;
    ZEVO_TRY(name, jr::string_field(j, "name"));
    ZEVO_TRY(full_name, jr::string_field(j, "full_name"));
    ZEVO_TRY(description, jr::optional_string_field(j, "description"));
    ZEVO_TRY(html_url, jr::string_field(j, "html_url"));
    ZEVO_TRY(stars, jr::u64_field(j, "stargazers_count"));
    ZEVO_TRY(forks, jr::u64_field(j, "forks_count"));
    ZEVO_TRY(language, jr::optional_string_field(j, "language"));
    ZEVO_TRY(updated_at, jr::string_field(j, "updated_at"));
    ZEVO_TRY(is_private, jr::bool_field(j, "private"));
    // The values are matched to the struct by position. Swapping two neighbours of one type, such
    // as stars and forks, would still compile, so this list must follow the declared field order.
    return Out{name, full_name, description, html_url, stars, forks, language, updated_at, is_private};
}

Result<GitHubProfile> read_profile(const nlohmann::json& j) {
    using Out = GitHubProfile;
    if (auto ok = jr::expect_object(j, "struct GitHubProfile"); !ok) return Result<Out>::fail(ok.error());
    ZEVO_TRY(login, jr::string_field(j, "login"));
    ZEVO_TRY(name, jr::optional_string_field(j, "name"));
    ZEVO_TRY(avatar_url, jr::string_field(j, "avatar_url"));
    ZEVO_TRY(public_repos, jr::u64_field(j, "public_repos"));
    ZEVO_TRY(followers, jr::u64_field(j, "followers"));
    ZEVO_TRY(following, jr::u64_field(j, "following"));
    ZEVO_TRY(bio, jr::optional_string_field(j, "bio"));
    // Also positional: public_repos, followers and following share a type, and a mix-up would go
    // unnoticed.
    return Out{login, name, avatar_url, public_repos, followers, following, bio};
}

// Message, author name and date come from the nested "commit" object, which holds the data
// recorded in git, while sha and html_url sit at the top level. A missing level fails the record
// like a missing field.
Result<GitHubCommit> read_commit(const nlohmann::json& j) {
    using Out = GitHubCommit;
    if (auto ok = jr::expect_object(j, "struct GitHubCommit"); !ok) return Result<Out>::fail(ok.error());
    ZEVO_TRY(sha, jr::string_field(j, "sha"));
    ZEVO_TRY(detail, jr::object_field(j, "commit"));
    ZEVO_TRY(message, jr::string_field(*detail, "message"));
    ZEVO_TRY(author, jr::object_field(*detail, "author"));
    ZEVO_TRY(author_name, jr::string_field(*author, "name"));
    ZEVO_TRY(date, jr::string_field(*author, "date"));
    ZEVO_TRY(html_url, jr::string_field(j, "html_url"));
    return Out{sha, CommitDetail{message, CommitAuthor{author_name, date}}, html_url};
}

// The nested "user" object is required, and its two strings are flattened out here and regrouped
// in the result.
Result<GitHubIssue> read_issue(const nlohmann::json& j) {
    using Out = GitHubIssue;
    if (auto ok = jr::expect_object(j, "struct GitHubIssue"); !ok) return Result<Out>::fail(ok.error());
    ZEVO_TRY(number, jr::u64_field(j, "number"));
    ZEVO_TRY(title, jr::string_field(j, "title"));
    ZEVO_TRY(state, jr::string_field(j, "state"));
    ZEVO_TRY(html_url, jr::string_field(j, "html_url"));
    ZEVO_TRY(created_at, jr::string_field(j, "created_at"));
    ZEVO_TRY(user, jr::object_field(j, "user"));
    ZEVO_TRY(login, jr::string_field(*user, "login"));
    ZEVO_TRY(avatar_url, jr::string_field(*user, "avatar_url"));
    return Out{number, title, state, html_url, created_at, GitHubUser{login, avatar_url}};
}

// The keys are the ones read_repo looks up, so the output keeps the shape of GitHub's answer.
// ordered_json keeps insertion order, which makes the order of these statements the order of the
// keys.
nlohmann::ordered_json to_json(const GitHubRepo& r) {
    nlohmann::ordered_json j;
    j["name"] = r.name;
    j["full_name"] = r.full_name;
    j["description"] = opt(r.description);
    j["html_url"] = r.html_url;
    j["stargazers_count"] = r.stargazers_count;
    j["forks_count"] = r.forks_count;
    j["language"] = opt(r.language);
    j["updated_at"] = r.updated_at;
    j["private"] = r.is_private;
    return j;
}

nlohmann::ordered_json to_json(const GitHubProfile& p) {
    nlohmann::ordered_json j;
    j["login"] = p.login;
    j["name"] = opt(p.name);
    j["avatar_url"] = p.avatar_url;
    j["public_repos"] = p.public_repos;
    j["followers"] = p.followers;
    j["following"] = p.following;
    j["bio"] = opt(p.bio);
    return j;
}

// Built from the inside out: assigning one JSON value into another copies it, so author must be
// complete before it goes into detail, and detail before it goes into j. A later change to either
// would not show in the result.
nlohmann::ordered_json to_json(const GitHubCommit& c) {
    nlohmann::ordered_json author;
    author["name"] = c.commit.author.name;
    author["date"] = c.commit.author.date;
    nlohmann::ordered_json detail;
    detail["message"] = c.commit.message;
    detail["author"] = author;
    nlohmann::ordered_json j;
    j["sha"] = c.sha;
    j["commit"] = detail;
    j["html_url"] = c.html_url;
    return j;
}

// The user object is filled first for the same reason as the nested parts of a commit.
nlohmann::ordered_json to_json(const GitHubIssue& i) {
    nlohmann::ordered_json user;
    user["login"] = i.user.login;
    user["avatar_url"] = i.user.avatar_url;
    nlohmann::ordered_json j;
    j["number"] = i.number;
    j["title"] = i.title;
    j["state"] = i.state;
    j["html_url"] = i.html_url;
    j["created_at"] = i.created_at;
    j["user"] = user;
    return j;
}

// Plain json sorts its keys by name, so the listed order has no effect on the output, unlike in
// the overloads above.
nlohmann::json to_json(const GithubRepo& hit) {
    return {{"description", hit.description}, {"full_name", hit.full_name}, {"language", hit.language},
            {"stars", hit.stars}, {"url", hit.url}};
}

Result<base::HttpRequest> gh_client() {
    base::HttpRequest request;
    request.user_agent = "ZEVO-OS/8.0";
    request.timeout = web_settings().github_timeout;
    // Connecting gets at most 10 s and never more than the whole request: a limit of 30 s gives 10
    // s, a limit of 5 s gives 5 s. The explicit type is needed because std::min cannot deduce one
    // from two different duration types.
    request.connect_timeout = std::min<std::chrono::milliseconds>(request.timeout, std::chrono::seconds(10));
    return request;
}

// "%3E" is an encoded ">", so the query reads stars:>10000. No token is sent, so GitHub applies
// its limits for anonymous callers.
Result<std::vector<GitHubRepo>> search_top() {
    return gh_fetch<std::vector<GitHubRepo>>(
        "/search/repositories?q=stars:%3E10000&sort=stars&order=desc&per_page=100", std::nullopt, read_search_result);
}

// "/user" names no account: GitHub answers for the owner of the token.
Result<GitHubProfile> get_profile(const std::string& token) {
    return gh_fetch<GitHubProfile>("/user", token, read_profile);
}

Result<std::vector<GitHubCommit>> get_commits(const std::string& token, const std::string& owner,
                                              const std::string& repo) {
    using Out = std::vector<GitHubCommit>;
    auto o = path_segment(owner), r = path_segment(repo);
    // Both names are encoded before either is used, and if both are bad the owner's error is the
    // one reported.
    if (!o || !r) return Result<Out>::fail("GitHub API request failed: " + (!o ? o.error() : r.error()));
    return gh_fetch<Out>("/repos/" + *o + "/" + *r + "/commits?per_page=20", token, read_commit_list);
}

Result<std::vector<GitHubIssue>> get_issues(const std::string& token, const std::string& owner,
                                            const std::string& repo) {
    using Out = std::vector<GitHubIssue>;
    auto o = path_segment(owner), r = path_segment(repo);
    if (!o || !r) return Result<Out>::fail("GitHub API request failed: " + (!o ? o.error() : r.error()));
    return gh_fetch<Out>("/repos/" + *o + "/" + *r + "/issues?state=open&per_page=20", token, read_issue_list);
}

Result<std::vector<GitHubRepo>> list_repos(const std::string& token, const std::string& username) {
    using Out = std::vector<GitHubRepo>;
    // This case must come before the path is built, since an empty name would give
    // "/users//repos". With "octo" the path is "/users/octo/repos", which lists that account's
    // public repositories.
    if (username.empty()) return gh_fetch<Out>("/user/repos?sort=updated&per_page=30", token, read_repo_list);
    auto u = path_segment(username);
    if (!u) return Result<Out>::fail("GitHub API request failed: " + u.error());
    return gh_fetch<Out>("/users/" + *u + "/repos?sort=updated&per_page=30", token, read_repo_list);
}

Result<std::vector<GithubRepo>> search_github(std::string_view query, std::uint64_t count) {
    using Out = std::vector<GithubRepo>;
    const WebSettings settings = web_settings();
    base::HttpRequest request;
    request.user_agent = "ZEVO-OS/8.0 (ombral AI; " + settings.github_web_domain + ")";
    request.timeout = std::chrono::seconds(6);
    request.connect_timeout = std::chrono::seconds(6);
    // The query is encoded whole, so "&" or "#" in it cannot start another parameter or cut the
    // URL short. A count of 25 becomes per_page=10, while 3 stays 3.
    request.url = settings.github_api_base + "/search/repositories?q=" + percent_encode_all(query) +
                  "&sort=stars&order=desc&per_page=" + std::to_string(std::min<std::uint64_t>(count, 10));
    auto sent = send_capped(std::move(request));
    if (!sent) return Result<Out>::fail(sent.error());
    if (sent->status < 200 || sent->status > 299) return Result<Out>::fail("GitHub API HTTP " + status_line(sent->status));
    // The false argument turns exceptions off, so malformed text yields a discarded value that is
    // tested next.
    auto doc = nlohmann::json::parse(sent->body, nullptr, false);
    if (doc.is_discarded()) return Result<Out>::fail("error decoding response body: expected JSON");
    // The order of the tests matters: contains() comes before operator[], which on a non-const
    // object would insert a null for a missing key.
    if (!doc.is_object() || !doc.contains("items") || !doc["items"].is_array())
        return Result<Out>::fail("GitHub API: items field missing");
    Out hits;
    // An absent key, a null and a value of another type all give the fallback, so a repository
    // with a null language shows as "unknown".
    auto str = [](const nlohmann::json& e, const char* key, const char* fallback) {
        auto it = e.find(key);
        return it != e.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
    };
    for (const auto& e : doc["items"]) {
        // Starts from the defaults, so an entry that is not an object still yields a hit and the
        // result has as many hits as "items" has entries.
        GithubRepo hit{"", "", 0, "", "unknown"};
        if (e.is_object()) {
            hit.full_name = str(e, "full_name", "");
            hit.description = str(e, "description", "");
            auto stars = e.find("stargazers_count");
            // A negative or fractional number counts as 0 stars instead of being converted.
            hit.stars = stars != e.end() && stars->is_number_unsigned() ? stars->get<std::uint64_t>() : 0;
            hit.url = str(e, "html_url", "");
            hit.language = str(e, "language", "unknown");
        }
        hits.push_back(std::move(hit));
    }
    // Reached only once the answer has been decoded, so a failure leaves the earlier time in
    // place. An empty result list still counts as a success.
    record_github();
    return hits;
}

}  // namespace zevo::web::github
