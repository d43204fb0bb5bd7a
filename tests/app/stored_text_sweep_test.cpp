// A sweep over both doors as the code builds them (the HTTP route table and
// the IPC command table): every string a request carries is refused over
// the stored-text cap before anything runs or is stored, and once the stores
// are filled through every row that stores, with the largest texts they
// accept, no read answers more than 8 MiB.
//
// A row's fields are found by asking it: an empty request answers with the
// first missing field (inside a record argument too), which is then added,
// until the row takes the request. Rows that would act outside the node on
// such a request (installers, downloads, the browser, the sound card, peers)
// are listed below with their reason: they still get the oversize requests,
// which never reach them. A row whose request cannot be found this way must
// be listed in kNotDriven with its reason.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <regex>
#include <thread>
#include <mutex>
#include <array>
#include <atomic>
#include <set>

#include "app/command_table.hpp"
#include "base/channel.hpp"
#include "http/http_test_support.hpp"
#include "http/routes/table.hpp"
#include "memory/stores.hpp"
#include "memory/text_limits.hpp"
#include "platform/volumes.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"
#include "swarm/commands.hpp"

namespace zevo::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using memory::MAX_STORED_TEXT_BYTES;

constexpr std::size_t kAnswerCeiling = 8u << 20;
constexpr std::size_t kHugeBody = 30u << 20;

struct NotRun {
    std::string_view row;
    const char* reason;
};

// Never sent an empty or an accepted request.
constexpr NotRun kHttpNotRun[] = {
    {"/api/n8n/install", "starts the n8n installer"},
    {"/api/n8n/start", "starts the n8n daemon"},
    {"/api/n8n/stop", "stops the n8n daemon"},
    {"/api/swarm/download/start", "starts a model download"},
    {"/api/model/upgrade", "starts a model download"},
    {"/api/models/install", "starts a model download"},
    {"/api/swarm/model/add", "adds a model to download"},
    {"/api/allocate_local_weight", "allocates weight files"},
    {"/api/open_media_url", "opens the system browser"},
    {"/api/play_youtube_music", "looks the text up on a video site and opens it"},
    {"/api/speak_text", "speaks through the sound card"},
    {"/api/tts/elevenlabs", "calls an outside speech service"},
    {"/api/connect_external_peer", "dials a peer"},
    {"/api/summarize_url", "fetches an outside page"},
    {"/api/logout", "ends the admin session the sweep runs in"},
};
constexpr NotRun kIpcNotRun[] = {
    {"apply_client_update", "replaces the program"},
    {"check_client_update", "asks the update server"},
    {"start_l0_model_download", "starts a model download"},
    {"n8n_install_cmd", "starts the n8n installer"},
    {"n8n_start_cmd", "starts the n8n daemon"},
    {"n8n_stop_cmd", "stops the n8n daemon"},
    {"trigger_voice_wakeup", "listens on the microphone"},
    {"speak_text", "speaks through the sound card"},
    {"open_media_url", "opens the system browser"},
    {"play_youtube_music", "looks the text up on a video site and opens it"},
    {"allocate_local_weight", "allocates weight files"},
    {"bootstrap_peer", "dials a peer"},
    {"connect_external_peer", "dials a peer"},
    {"github_get_commits", "asks an outside service"},
    {"github_get_issues", "asks an outside service"},
    {"github_get_profile", "asks an outside service"},
    {"github_list_repos", "asks an outside service"},
    {"github_search_top", "asks an outside service"},
    {"search_github_repos", "asks an outside service"},
    {"search_reddit_posts", "asks an outside service"},
    {"wikipedia_search", "asks an outside service"},
    {"wikipedia_summary", "asks an outside service"},
    {"debug_web_search", "asks an outside service"},
};

// Rows whose arguments this sweep cannot make from their refusals alone:
// they get the oversize requests, not the fill.
// None at present: every row's request is found.
constexpr std::array<NotRun, 0> kNotDriven{};

bool not_run(std::span<const NotRun> list, std::string_view row) {
    return std::any_of(list.begin(), list.end(), [&](const NotRun& n) { return n.row == row; });
}

// The request a row takes, found field by field from its own refusals.
struct Fields {
    json body = json::object();
    std::vector<json::json_pointer> texts;  // the string fields, in the order found
    bool complete = false;                  // false: a field of a kind this sweep does not fill
};

// The name the doors give a field: the key that holds it.
std::string name_of(const json::json_pointer& field) { return field.back(); }

// A field the refusal names as missing, or nothing; inside the record
// argument the refusal names, when it names one.
std::optional<json::json_pointer> missing_field(const std::string& error, const json& body) {
    static const std::regex http("missing field `([^`]+)`");
    static const std::regex ipc("missing required key ([A-Za-z0-9_]+)");
    static const std::regex record("^invalid args `([A-Za-z0-9_]+)`");
    std::smatch m, r;
    if (!std::regex_search(error, m, http) && !std::regex_search(error, m, ipc)) return std::nullopt;
    json::json_pointer field;
    if (std::regex_search(error, r, record) && body.contains(r[1].str()) && body[r[1].str()].is_object())
        field /= r[1].str();
    return field / m[1].str();
}

// A value of the kind the refusal expects for the field just added, or nothing.
std::optional<json> value_for(const std::string& error) {
    const auto at = error.find("expected ");
    if (error.find("invalid type") == std::string::npos || at == std::string::npos) return std::nullopt;
    const std::string expected = error.substr(at + 9);
    if (expected.starts_with("u") || expected.starts_with("i") || expected.starts_with("f")) return json(1);
    if (expected.starts_with("a boolean")) return json(false);
    if (expected.starts_with("a sequence")) return json::array();
    if (expected.starts_with("a map")) return json::object();
    return std::nullopt;
}

template <class Ask>
Fields discover(Ask ask) {
    Fields f;
    std::optional<json::json_pointer> last;
    for (int round = 0; round < 24; ++round) {
        const std::string error = ask(f.body);
        if (auto field = missing_field(error, f.body)) {
            f.body[*field] = "";
            f.texts.push_back(*field);
            last = *field;
            continue;
        }
        if (last)
            if (auto v = value_for(error)) {
                f.body[*last] = *v;
                std::erase(f.texts, *last);
                last.reset();
                continue;
            }
        f.complete = error.find("invalid type") == std::string::npos;
        return f;
    }
    return f;
}

// Every file under the folder with its size.
std::map<std::string, std::uintmax_t> sizes(const fs::path& root) {
    std::map<std::string, std::uintmax_t> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) out[it->path().string()] = it->file_size(ec);
    return out;
}

class StoredTextSweep : public ::testing::Test {
protected:
    void SetUp() override {
        http::testing::reset_gate_state();
        platform::set_volume_roots(std::vector<fs::path>{});
        programs.isolate(false);
        fs::create_directories(home.zevo_dir());
        ASSERT_TRUE(memory::init_local_memory().ok());
        ASSERT_TRUE(memory::init_shared_memory().ok());
    }
    void TearDown() override {
        http::testing::reset_gate_state();
        platform::set_volume_roots(std::nullopt);
    }

    struct Reply {
        std::string status;
        std::string body;
    };
    Reply http_call(const std::string& method, const std::string& path, const std::string& body) {
        const std::string answer = http::testing::call(srv.port(), method, path, body, http::testing::as_admin());
        return {http::testing::status_line(answer), http::testing::body_of(answer)};
    }
    static std::string http_error(const Reply& r) {
        const json j = json::parse(r.body, nullptr, false);
        return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
    }
    commands::InvokeResult ipc_call(std::string_view name, const json& args) {
        return dispatcher.invoke(std::string(name), args);
    }

    static std::vector<std::string> methods_of(const http::Route& r) {
        if (r.methods == "*") return {"POST"};
        std::vector<std::string> out;
        std::string_view rest = r.methods;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            out.emplace_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return out;
    }
    static std::string path_of(const http::Route& r) {
        std::string p(r.path);
        while (p.size() < r.min_length) p += "x";
        if (r.prefix && p.size() == r.path.size() && p.back() == '/') p += "x";
        return p;
    }
    static bool posts(const http::Route& r) { return r.methods == "*" || r.methods.find("POST") != std::string_view::npos; }

    // Open rows are answered before the gates and the table, from state
    // alone; a row whose whole body is an input keeps nothing of it either.
    static bool answered_unread(const http::Route& r) {
        return r.access == http::Access::Open || memory::names_field(r.input_fields, "*");
    }

    Fields http_fields(const http::Route& r) {
        if (!posts(r) || not_run(kHttpNotRun, r.path) || answered_unread(r)) return {};
        return discover([&](const json& body) { return http_error(http_call("POST", path_of(r), body.dump())); });
    }
    Fields ipc_fields(const CommandInfo& c) {
        if (not_run(kIpcNotRun, c.name)) return {};
        return discover([&](const json& args) {
            auto r = ipc_call(c.name, args);
            return r ? std::string() : r.error();
        });
    }

    // The request of every row, from the rows themselves.
    void find_fields() {
        for (const auto& r : http::route_table())
            if (r.handler) routes.emplace_back(&r, http_fields(r));
        for (const auto& c : command_list())
            if (c.available) commands.emplace_back(&c, ipc_fields(c));
    }

    std::vector<std::pair<const http::Route*, Fields>> routes;
    std::vector<std::pair<const CommandInfo*, Fields>> commands;
    zevo::testing::TempHome home;
    zevo::testing::FakePrograms programs;
    http::testing::TestServer srv;
    Dispatcher dispatcher = [] {
        auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
        return Dispatcher(make_state(tx, SharedCells{}), 5318);  // the receiver goes: swarm requests fail at once
    }();
};

TEST_F(StoredTextSweep, EveryStringOverTheCapIsRefusedAndNothingOfItKept) {
    const std::string over(MAX_STORED_TEXT_BYTES + 1, 'x');
    const json huge_args = {{"prompt", std::string(kHugeBody, 'x')}};
    const std::string huge_body = huge_args.dump();
    find_fields();
    std::set<std::string> undriven;
    for (const auto& [command, fields] : commands)
        if (!fields.complete && !not_run(kIpcNotRun, command->name)) undriven.insert(std::string(command->name));
    for (const auto& [route, fields] : routes)
        if (!fields.complete && posts(*route) && !not_run(kHttpNotRun, route->path) && !answered_unread(*route))
            undriven.insert(std::string(route->path));
    std::set<std::string> listed;
    for (const auto& n : kNotDriven) listed.insert(std::string(n.row));
    EXPECT_EQ(undriven, listed);
    const auto before = sizes(home.path());

    // Each string field over the cap, a further field over it, and a 30 MiB
    // body; the rows are taken by three clients at once.
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::atomic<std::size_t> next_route{0};
    const auto probe_routes = [&] {
        for (std::size_t i; (i = next_route++) < routes.size();) {
            const auto& [route, fields] = routes[i];
            std::vector<std::pair<std::string, std::string>> probes;  // field, body
            for (const auto& field : fields.texts) {
                json body = fields.body;
                body[field] = over;
                probes.emplace_back(name_of(field), body.dump());
            }
            json extra = fields.body;
            extra["note"] = over;
            probes.emplace_back("note", extra.dump());
            probes.emplace_back("prompt", huge_body);
            for (const auto& method : methods_of(*route)) {
                for (const auto& [name, body] : probes) {
                    const bool kept = !memory::names_field(route->input_fields, name) && !answered_unread(*route);
                    const Reply r = http_call(method, path_of(*route), body);
                    const bool refused = r.status == "HTTP/1.1 413 Payload Too Large";
                    if (kept ? refused && http_error(r) == memory::too_large_text(name) : !refused) continue;
                    std::lock_guard lock(failures_mutex);
                    failures.push_back(method + " " + std::string(route->path) + " " + name + ": " + r.status + " " +
                                       r.body.substr(0, 200));
                }
            }
        }
    };
    {
        std::vector<std::thread> clients;
        for (int i = 0; i < 3; ++i) clients.emplace_back(probe_routes);
        for (auto& t : clients) t.join();
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
    for (const auto& [command, fields] : commands) {
        std::vector<std::pair<std::string, json>> probes;
        for (const auto& field : fields.texts) {
            json args = fields.body;
            args[field] = over;
            probes.emplace_back(name_of(field), args);
        }
        probes.emplace_back("note", json{{"note", over}});
        probes.emplace_back("prompt", huge_args);
        for (const auto& [name, args] : probes) {
            if (memory::names_field(command->input_fields, name)) continue;  // an input, never kept
            auto r = ipc_call(command->name, args);
            ASSERT_FALSE(r) << command->name << " " << name;
            EXPECT_EQ(r.error(), memory::too_large_text(name)) << command->name;
        }
    }
    // Nothing of a refused request was kept: the folder grew by no more than
    // the stores' own bookkeeping.
    std::uintmax_t grown = 0;
    for (const auto& [path, size] : sizes(home.path())) {
        const auto it = before.find(path);
        const std::uintmax_t was = it == before.end() ? 0 : it->second;
        if (size > was) grown += size - was;
    }
    EXPECT_LT(grown, 1u << 20);
}

TEST_F(StoredTextSweep, ReadsOfStoresFilledThroughEveryRowStayBounded) {
    find_fields();
    // The stores filled through every row that takes texts, with the
    // largest each accepts: plain letters, then control characters (six
    // bytes each once written as JSON).
    const auto largest = [](char fill, std::size_t i) {
        std::string text(MAX_STORED_TEXT_BYTES, fill);
        text.replace(0, 8, fmt::format("{:c}{:07}", 'A' + static_cast<int>(i % 26), std::rand() % 10000000));
        return text;
    };
    for (const char fill : {'a', '\x01'}) {
        for (const auto& [route, fields] : routes) {
            if (!fields.complete || fields.texts.empty() || not_run(kHttpNotRun, route->path)) continue;
            json body = fields.body;
            for (std::size_t i = 0; i < fields.texts.size(); ++i)
                if (!memory::names_field(route->input_fields, name_of(fields.texts[i])))  // inputs stay empty
                    body[fields.texts[i]] = largest(fill, i);
            (void)http_call("POST", path_of(*route), body.dump());
        }
        for (const auto& [command, fields] : commands) {
            if (!fields.complete || fields.texts.empty() || not_run(kIpcNotRun, command->name)) continue;
            json args = fields.body;
            for (std::size_t i = 0; i < fields.texts.size(); ++i)
                if (!memory::names_field(command->input_fields, name_of(fields.texts[i])))
                    args[fields.texts[i]] = largest(fill, i);
            // Vectors as long as the embedding model's, so that searches find them.
            if (args.contains("embedding")) args["embedding"] = std::vector<float>(memory::MAX_EMBEDDING_VALUES, 1.0f);
            (void)ipc_call(command->name, args);
        }
    }

    // Every read answers within the ceiling.
    for (const auto& [route, fields] : routes) {
        const auto methods = methods_of(*route);
        if (std::find(methods.begin(), methods.end(), "GET") == methods.end() && route->methods != "*") continue;
        const Reply r = http_call("GET", path_of(*route), "");
        EXPECT_LE(r.body.size(), kAnswerCeiling) << route->path;
    }
    static const std::regex reads("^(get_|list_|search_|find_|memory_list|memory_get|shared_memory_list|shared_memory_search).*");
    for (const auto& [command, fields] : commands) {
        if (!std::regex_match(std::string(command->name), reads) || not_run(kIpcNotRun, command->name)) continue;
        json args = fields.body;
        if (std::string_view(command->name) == "search_vector_memory")
            args = json{{"queryEmbedding", std::vector<float>(memory::MAX_EMBEDDING_VALUES, 1.0f)}, {"limit", 1000}};
        auto r = ipc_call(command->name, args);
        if (r) EXPECT_LE(r->dump(-1, ' ', false, json::error_handler_t::replace).size(), kAnswerCeiling) << command->name;
    }
}

}  // namespace
}  // namespace zevo::app
