/*
 * Answers the HTTP calls about models that are split into parts and spread over nodes. Adding a
 * model runs an external Python tool that writes its manifest, and the model is registered once
 * that has succeeded; the status and listing routes pass on JSON built by the shards code.
 * Assignment and download start derive their two arguments from the query in the same way, so
 * equal queries ask for the same selection. Handler threads share two process-wide atomics: the
 * tool's time limit and the count of part answers in progress.
 */
#include "http/routes/swarm_shards.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/data_dir.hpp"
#include "base/installation.hpp"
#include "base/json_strict.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "http/gates.hpp"
#include "shards/assignment.hpp"
#include "shards/catalog.hpp"
#include "shards/download.hpp"

namespace zevo::http {

using nlohmann::json;
namespace js = base::json_strict;
namespace fs = std::filesystem;

namespace {

// Kept as an atomic millisecond count because set_shard_tool_limit may write it while a handler
// reads it.
std::atomic<std::chrono::milliseconds::rep>& tool_limit_ms() {
    static std::atomic<std::chrono::milliseconds::rep> ms{std::chrono::milliseconds(std::chrono::minutes(10)).count()};
    return ms;
}
constexpr std::size_t kToolErrorChars = 400;

Answer ok(const json& body) { return json_response("200 OK", body.dump()); }
Answer god_required() { return json_response("403 Forbidden", R"({"error":"god gerekli"})"); }
Answer invalid_path() { return json_response("403 Forbidden", R"({"error":"Invalid path"})"); }
Answer parse_error(const std::string& message) {
    return json_response("400 Bad Request", json{{"error", message}}.dump());
}
Answer tool_error(const std::string& message) {
    return json_response("500 Internal Server Error", json{{"error", message}}.dump());
}

// Shared by add and remove, so the name _registry is refused as a model id on both paths.
bool usable_model_id(std::string_view id) { return shards::is_safe_component(id) && id != "_registry"; }

// The first `count` code points of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
    // The position stays on a code point boundary: each round takes one lead byte and then skips
    // its continuation bytes (10xxxxxx). For "çok" and a count of 1 it ends at 2, which keeps both
    // bytes of ç together. Text shorter than the count comes back whole.
    std::size_t at = 0;
    for (std::size_t n = 0; at < text.size() && n < count; ++n) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

// The shard tool of the installation the program belongs to, else the one
// beside the program file; never one of the working folder as such (it may
// lie in a workspace that anybody writes to).
std::optional<fs::path> shard_tool() {
    const fs::path rel = fs::path("tools") / "zevo_shard.py";
    std::error_code ec;
    if (auto dir = base::installation_dir(); dir && fs::is_regular_file(*dir / rel, ec)) return *dir / rel;
    if (const fs::path exe = base::program_dir(); !exe.empty() && fs::is_regular_file(exe / rel, ec)) return exe / rel;
    return std::nullopt;
}

// The data folder's Python environment when it has one, else python3 on PATH.
std::string python_program() {
    const fs::path venv = base::zevo_dir() / "hfvenv" / "bin" / "python";
    std::error_code ec;
    // The test follows links, so an environment whose python link points to nothing also falls
    // back to python3. With ec passed, a file system error counts as missing instead of throwing.
    if (fs::exists(venv, ec)) return venv.string();
    return "python3";
}

bool query_has(std::string_view query, std::string_view text) { return query.find(text) != std::string_view::npos; }

std::atomic<int>& shard_answers() {
    static std::atomic<int> n{0};
    return n;
}

}  // namespace

void set_shard_tool_limit(std::chrono::milliseconds limit) { tool_limit_ms() = limit.count(); }

std::uint64_t query_part_count(std::string_view query) {
    const auto at = query.find("n=");
    if (at == std::string_view::npos) return 1;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (std::size_t i = at + 2; i < query.size() && query[i] >= '0' && query[i] <= '9'; ++i, ++digits) {
        const std::uint64_t d = static_cast<std::uint64_t>(query[i] - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next
        // digit 5 still fits and gives UINT64_MAX, while a 6 would pass it and the count falls
        // back to 1.
        if (value > (UINT64_MAX - d) / 10) return 1;
        value = value * 10 + d;
    }
    // "n=" without a digit gives 1 like a missing count, but "n=0" gives 0, so callers can receive
    // zero.
    return digits == 0 ? 1 : value;
}

Answer route_swarm_model_add(const Request& req) {
    if (!request_is_god(req)) return god_required();
    static const js::Schema kAddReq{"struct AddReq",
                                    {{"repo", js::Kind::String},
                                     {"model_id", js::Kind::String},
                                     {"optional", js::Kind::Bool, js::Presence::Defaulted},
                                     {"shard_mb", js::Kind::U32, js::Presence::Defaulted}}};
    auto parsed = js::read_record(trim(get_clean_body(req)), kAddReq);
    if (!parsed) return parse_error(parsed.error());
    const std::string repo = (*parsed)["repo"].get<std::string>();
    const std::string model_id = (*parsed)["model_id"].get<std::string>();
    // Defaulted fields may be absent from the decoded record, so their fallbacks, true and 500,
    // are chosen here.
    const bool optional = parsed->contains("optional") ? (*parsed)["optional"].get<bool>() : true;
    const std::uint32_t shard_mb = parsed->contains("shard_mb") ? (*parsed)["shard_mb"].get<std::uint32_t>() : 500;
    // Must come before the id is put on the tool's command line and into the registry.
    if (!usable_model_id(model_id)) return invalid_path();

    const auto tool = shard_tool();
    if (!tool) return tool_error("shard tool not found: tools/zevo_shard.py of the node's installation");
    const fs::path out = shards::manifests_dir_for_writing();
    base::ProcessSpec spec;
    spec.argv = {python_program(), tool->string(), "hf-manifest", repo, model_id,
                 "--out", out.string(), "--shard-mb", std::to_string(shard_mb)};
    spec.timeout = std::chrono::milliseconds(tool_limit_ms().load());
    auto run = base::run_process(spec);
    // No result at all means there is no tool output to quote, hence the fixed text; a run that
    // ended badly is reported below with its own error output.
    if (!run) return tool_error("manifest üretilemedi (python/venv?)");
    if (!run->success()) {
        std::string err = first_chars(base::utf8_lossy(run->err), kToolErrorChars);
        // A tool stopped by the limit may have printed nothing, so the message is made here; the
        // default limit reads "600 s".
        if (err.empty() && run->timed_out)
            err = "manifest tool stopped after " + std::to_string(tool_limit_ms().load() / 1000) + " s";
        return tool_error(err);
    }
    // Reached after a successful run only, so a failed tool leaves the registry as it was.
    shards::register_model(model_id, optional);
    return ok(json{{"model_id", model_id}, {"ok", true}, {"optional", optional}, {"shard_mb", shard_mb}});
}

Answer route_swarm_model_remove(const Request& req) {
    if (!request_is_god(req)) return god_required();
    static const js::Schema kRmReq{"struct RmReq", {{"model_id", js::Kind::String}}};
    auto parsed = js::read_record(trim(get_clean_body(req)), kRmReq);
    if (!parsed) return parse_error(parsed.error());
    const std::string model_id = (*parsed)["model_id"].get<std::string>();
    if (model_id.find('/') != std::string::npos || !usable_model_id(model_id)) return invalid_path();
    shards::unregister_model(model_id);
    return ok(json{{"ok", true}, {"removed", model_id}});
}

Answer route_swarm_catalog(const Request&) { return ok(shards::catalog_json()); }

// The second argument is true unless the query contains "optional=1": "n=4&optional=1" asks for 4
// parts and false, an empty query for 1 and true.
Answer route_swarm_assignment(const Request& req) {
    return ok(shards::assignment_json(query_part_count(req.query), !query_has(req.query, "optional=1")));
}

Answer route_swarm_download_start(const Request& req) {
    shards::start_download(query_part_count(req.query), !query_has(req.query, "optional=1"));
    return ok(json{{"started", true}});
}

Answer route_swarm_held(const Request&) { return ok(shards::held_shards_json()); }

Answer route_swarm_download_status(const Request&) { return ok(shards::download_status_json()); }

Answer route_swarm_shard(const Request& req) {
    constexpr std::string_view kPrefix = "/api/swarm/shard/";
    // The min keeps substr within the path, as a start beyond its end would throw.
    std::string_view rest = std::string_view(req.path).substr(std::min(req.path.size(), kPrefix.size()));
    const auto slash = rest.find('/');
    // Split first, decode afterwards, so an encoded slash in the model name does not move the
    // split. "m1/part0" gives model "m1" and file "part0"; without a slash the file stays empty
    // and the answer is 404.
    const std::string model = url_decode(rest.substr(0, slash));
    const std::string file = slash == std::string_view::npos ? std::string() : url_decode(rest.substr(slash + 1));
    auto not_held = [] { return json_response("404 Not Found", R"({"error":"shard not held"})"); };
    if (model.empty() || file.empty()) return not_held();

    // fetch_add returns the count before this request: the eighth answer sees 7 and goes on, the
    // ninth sees 8 and is refused. The refused one has already counted itself and must undo that,
    // or the slot would be lost for good.
    if (shard_answers().fetch_add(1) >= kMaxShardAnswers) {
        shard_answers().fetch_sub(1);
        return json_response("503 Service Unavailable", R"({"error":"busy"})");
    }
    // The slot is given back when the answer has been sent (or dropped).
    auto release = [] { shard_answers().fetch_sub(1); };
    auto held = shards::open_held_shard(shards::ShardPaths::standard(), model, file);
    if (!held) {
        release();
        return not_held();
    }
    // Read before the call below, because the order in which arguments are evaluated is
    // unspecified and release() stands in the same list.
    const std::uint64_t size = held->size();
    return file_response(std::make_shared<FileBody>(held->release(), size, release));
}

}  // namespace zevo::http
