// A sweep over both doors as the code builds them (the HTTP route table and
// the IPC command table): every string a request carries is refused over
// the stored-text cap before anything runs or is stored, and once the stores
// are filled through every row that stores, with the largest texts they
// accept, no read answers more than 8 MiB.
//
// A row's fields are found by asking it: an empty request answers with the
// first missing field, which is then added, until the row takes the request.
// Rows that would act outside the node on such a request (installers,
// downloads, the browser, the sound card, peers) are listed below with their
// reason: they still get the oversize requests, which never reach them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <regex>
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

bool not_run(std::span<const NotRun> list, std::string_view row) {
    return std::any_of(list.begin(), list.end(), [&](const NotRun& n) { return n.row == row; });
}

// The request a row takes, found field by field from its own refusals.
struct Fields {
    json body = json::object();
    std::vector<std::string> texts;  // the string fields, in the order found
    bool complete = false;           // false: a field of a kind this sweep does not fill
};

// A field the refusal names as missing, or nothing.
std::optional<std::string> missing_field(const std::string& error) {
    static const std::regex http("missing field `([^`]+)`");
    static const std::regex ipc("missing required key ([A-Za-z0-9_]+)");
    std::smatch m;
    if (std::regex_search(error, m, http) || std::regex_search(error, m, ipc)) return m[1].str();
    return std::nullopt;
}

// A value of the kind the refusal expects for the field just added, or nothing.
std::optional<json> value_for(const std::string& error) {
    const auto at = error.find("expected ");
    if (error.find("invalid type") == std::string::npos || at == std::string::npos) return std::nullopt;
    const std::string expected = error.substr(at + 9);
    if (expected.starts_with("u") || expected.starts_with("i") || expected.starts_with("f")) return json(1);
    if (expected.starts_with("a boolean")) return json(false);
    if (expected.starts_with("a sequence")) return json::array();
    return std::nullopt;
}

template <class Ask>
Fields discover(Ask ask) {
    Fields f;
    std::string last;
    for (int round = 0; round < 16; ++round) {
        const std::string error = ask(f.body);
        if (auto name = missing_field(error)) {
            f.body[*name] = "";
            f.texts.push_back(*name);
            last = *name;
            continue;
        }
        if (!last.empty())
            if (auto v = value_for(error)) {
                f.body[last] = *v;
                std::erase(f.texts, last);
                last.clear();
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

    Fields http_fields(const http::Route& r) {
        if (!posts(r) || not_run(kHttpNotRun, r.path) || memory::names_field(r.input_fields, "*")) return {};
        return discover([&](const json& body) { return http_error(http_call("POST", path_of(r), body.dump())); });
    }
    Fields ipc_fields(const CommandInfo& c) {
        if (not_run(kIpcNotRun, c.name)) return {};
        return discover([&](const json& args) {
            auto r = ipc_call(c.name, args);
            return r ? std::string() : r.error();
        });
    }

    zevo::testing::TempHome home;
    zevo::testing::FakePrograms programs;
    http::testing::TestServer srv;
    Dispatcher dispatcher = [] {
        auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
        return Dispatcher(make_state(tx, SharedCells{}), 5318);  // the receiver goes: swarm requests fail at once
    }();
};

TEST_F(StoredTextSweep, EveryDoorRefusesOversizeTextsAndEveryReadStaysBounded) {
    const std::string over(MAX_STORED_TEXT_BYTES + 1, 'x');
    const std::string huge(kHugeBody, 'x');

    // 1. Fields of every row, from the rows themselves.
    std::vector<std::pair<const http::Route*, Fields>> routes;
    for (const auto& r : http::route_table())
        if (r.handler) routes.emplace_back(&r, http_fields(r));
    std::vector<std::pair<const CommandInfo*, Fields>> commands;
    for (const auto& c : command_list())
        if (c.available) commands.emplace_back(&c, ipc_fields(c));
    const auto before = sizes(home.path());

    // 2. Each string field over the cap, a further field over it, and a 30 MiB body.
    for (const auto& [route, fields] : routes) {
        std::vector<std::pair<std::string, json>> probes;
        for (const auto& name : fields.texts) {
            json body = fields.body;
            body[name] = over;
            probes.emplace_back(name, body);
        }
        json extra = fields.body;
        extra["note"] = over;
        probes.emplace_back("note", extra);
        probes.emplace_back("prompt", json{{"prompt", huge}});
        for (const auto& method : methods_of(*route)) {
            for (const auto& [name, body] : probes) {
                const bool input = memory::names_field(route->input_fields, name);
                const Reply r = http_call(method, path_of(*route), body.dump());
                if (input) {
                    EXPECT_NE(r.status, "HTTP/1.1 413 Payload Too Large") << method << " " << route->path << " " << name;
                    continue;
                }
                EXPECT_EQ(r.status, "HTTP/1.1 413 Payload Too Large") << method << " " << route->path << " " << name;
                EXPECT_EQ(http_error(r), memory::too_large_text(name)) << method << " " << route->path;
            }
        }
    }
    for (const auto& [command, fields] : commands) {
        std::vector<std::pair<std::string, json>> probes;
        for (const auto& name : fields.texts) {
            json args = fields.body;
            args[name] = over;
            probes.emplace_back(name, args);
        }
        probes.emplace_back("note", json{{"note", over}});
        probes.emplace_back("prompt", json{{"prompt", huge}});
        for (const auto& [name, args] : probes) {
            if (memory::names_field(command->input_fields, name)) continue;  // an input, never kept
            auto r = ipc_call(command->name, args);
            ASSERT_FALSE(r) << command->name << " " << name;
            EXPECT_EQ(r.error(), memory::too_large_text(name)) << command->name;
        }
    }
    // Nothing of a refused request was kept: no file grew by more than
    // the stores' own bookkeeping.
    std::uintmax_t grown = 0;
    for (const auto& [path, size] : sizes(home.path())) {
        const auto it = before.find(path);
        const std::uintmax_t was = it == before.end() ? 0 : it->second;
        if (size > was) grown += size - was;
    }
    EXPECT_LT(grown, 1u << 20);

    // 3. The stores filled through every row that takes texts, with the
    // largest each accepts: plain letters, then control characters (six
    // bytes each once written as JSON).
    for (const char fill : {'a', '\x01', 'b'}) {
        for (const auto& [route, fields] : routes) {
            if (!fields.complete || fields.texts.empty() || not_run(kHttpNotRun, route->path)) continue;
            json body = fields.body;
            for (std::size_t i = 0; i < fields.texts.size(); ++i) {
                std::string text(MAX_STORED_TEXT_BYTES, fill);
                text.replace(0, 8, fmt::format("{:c}{:07}", 'A' + static_cast<int>(i), std::rand() % 10000000));
                body[fields.texts[i]] = text;
            }
            (void)http_call("POST", path_of(*route), body.dump());
        }
        for (const auto& [command, fields] : commands) {
            if (!fields.complete || fields.texts.empty() || not_run(kIpcNotRun, command->name)) continue;
            json args = fields.body;
            for (std::size_t i = 0; i < fields.texts.size(); ++i) {
                std::string text(MAX_STORED_TEXT_BYTES, fill);
                text.replace(0, 8, fmt::format("{:c}{:07}", 'A' + static_cast<int>(i), std::rand() % 10000000));
                args[fields.texts[i]] = text;
            }
            // Vectors as long as the embedding model's, so that searches find them.
            if (args.contains("embedding")) args["embedding"] = std::vector<float>(memory::MAX_EMBEDDING_VALUES, 1.0f);
            (void)ipc_call(command->name, args);
        }
    }

    // 4. Every read answers within the ceiling.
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
