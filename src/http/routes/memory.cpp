/*
 * Turns HTTP requests for notes, shared skills, conversations, backups, corrections and embeddings
 * into calls on the memory, commander and commands code, and their results into JSON answers.
 * Handlers that take a body share one path: a static schema, read_body, a 400 answer when decoding
 * fails, then the store call, whose error goes out through failed or store_failed. The handlers
 * keep nothing between requests except those schemas, so the data lives in the stores. Local notes
 * pass through mask_integration_value on their way out, in the single read as well as in the list.
 */
#include "http/routes/memory.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <limits>

#include "automation/integration_settings.hpp"
#include "base/json_strict.hpp"
#include "commander/corrections.hpp"
#include "commands/node_cmd.hpp"
#include "core/agent_identity.hpp"
#include "http/routes/route_support.hpp"
#include "memory/audit.hpp"
#include "memory/conversations.hpp"
#include "memory/notes.hpp"
#include "memory/secure_store.hpp"
#include "memory/skills.hpp"
#include "memory/text_limits.hpp"

namespace zevo::http {

using nlohmann::json;
namespace js = base::json_strict;
namespace fs = std::filesystem;
using namespace routes;

namespace {

// Shared ending for reads that yield a vector: an error becomes the failure answer, and no rows
// give [] rather than null because the array is created explicitly. The ordered type keeps keys in
// insertion order, where plain json would sort them by name.
template <class T>
Answer array_answer(const Result<std::vector<T>>& rows) {
    if (!rows) return failed(rows.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : *rows) out.push_back(memory::to_json(row));
    return json_response("200 OK", out.dump());
}

}  // namespace

// A key without declared secret fields returns its text byte for byte. A masked value is
// serialized again, so its spacing and key order can differ from the stored text.
std::string mask_integration_value(const std::string& key, const std::string& value) {
    if (automation::integration_secret_keys(key).empty()) return value;
    const json withheld = automation::withhold_secrets(key, value);
    return withheld.is_object() ? withheld.dump() : value;
}

// An absent or empty key parameter is a 400, while a key that has no stored value is a normal 200
// with {"value":null}. Callers can therefore tell a bad request from an unset note.
Answer route_memory_get_local(const Request& req) {
    const auto key = query_value(req, "key");
    if (!key || key->empty()) return json_response("400 Bad Request", R"({"error":"Missing key parameter"})");
    auto value = memory::memory_get_local(*key);
    if (!value) return failed(value.error());
    // Stored credentials never leave through this read either.
    return ok(json{{"value", *value ? json(mask_integration_value(*key, **value)) : json(nullptr)}});
}

Answer route_memory_list_local(const Request& req) {
    auto rows = memory::memory_list_local(query_value(req, "category"));
    if (!rows) return failed(rows.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Iterates by copy, so masking rewrites only the row that goes into the answer. This step is
    // also why the list does not use array_answer, which would send the rows as they were read.
    for (auto row : *rows) {
        // Stored credentials never leave through the end-user list.
        row.value = mask_integration_value(row.key, row.value);
        out.push_back(memory::to_json(row));
    }
    return json_response("200 OK", out.dump());
}

Answer route_memory_store_local(const Request& req) {
    static const js::Schema schema = strings("struct StoreLocalRequest", {"key", "value"}, {"category"});
    auto body = read_body(req, schema);
    if (!body) return invalid_json(body.error());
    // A body without a category files the note under "general".
    const std::string category = body->value("category", std::string("general"));
    auto status = memory::memory_store_local((*body)["key"], (*body)["value"], category);
    return status ? success() : store_failed(status.error());
}

Answer route_memory_delete_local(const Request& req) {
    static const js::Schema schema = strings("struct DeleteLocalRequest", {"key"});
    auto body = read_body(req, schema);
    if (!body) return invalid_json(body.error());
    auto status = memory::memory_delete_local((*body)["key"]);
    return status ? success() : failed(status.error());
}

Answer route_memory_shared_store(const Request& req) {
    static const js::Schema schema{"struct SharedSkill",
                                   {{"skill_id", js::Kind::String},
                                    {"skill_type", js::Kind::String},
                                    {"name", js::Kind::String},
                                    {"description", js::Kind::String},
                                    {"payload_json", js::Kind::String},
                                    {"version", js::Kind::U32},
                                    {"source_agent", js::Kind::String},
                                    {"created_at", js::Kind::String},
                                    {"executor", js::Kind::String, js::Presence::Defaulted}}};
    auto body = read_body(req, schema);
    if (!body) return invalid_json(body.error());
    memory::SharedSkill skill;
    skill.skill_id = (*body)["skill_id"];
    skill.skill_type = (*body)["skill_type"];
    skill.name = (*body)["name"];
    skill.description = (*body)["description"];
    skill.payload_json = (*body)["payload_json"];
    // get converts without a range check and would wrap a number above 32 bits, so this line
    // depends on the schema's U32 kind. The two have to change together.
    skill.version = (*body)["version"].get<std::uint32_t>();
    skill.source_agent = (*body)["source_agent"];
    skill.created_at = (*body)["created_at"];
    // The executor is the one field a sender may leave out; default_executor then supplies it.
    skill.executor = body->value("executor", memory::default_executor());
    auto status = memory::shared_memory_store_skill(skill);
    return status ? success() : store_failed(status.error());
}

Answer route_memory_shared_search(const Request& req) {
    static const js::Schema schema = strings("struct SearchSkillRequest", {"query"});
    std::string query = query_value(req, "query").value_or("");
    // The query string wins and the body is read only when it gives nothing: ?query=pdf with a
    // body asking for "csv" searches for "pdf". A body that does not decode is not reported as
    // such, it ends in the same "Missing query parameter" answer as no query at all.
    if (query.empty()) {
        if (auto body = read_body(req, schema)) query = (*body)["query"].get<std::string>();
    }
    if (query.empty()) return json_response("400 Bad Request", R"({"error":"Missing query parameter"})");
    return array_answer(memory::shared_memory_search(query));
}

Answer route_memory_shared_list(const Request& req) {
    return array_answer(memory::shared_memory_list_skills(query_value(req, "skill_type")));
}

Answer route_memory_shared_delete(const Request& req) {
    static const js::Schema schema = strings("struct DeleteSkillRequest", {"skill_id"});
    auto body = read_body(req, schema);
    if (!body) return invalid_json(body.error());
    auto status = memory::shared_memory_delete_skill((*body)["skill_id"]);
    return status ? success() : failed(status.error());
}

Answer route_memory_secure_backup(const Request& req) {
    static const js::Schema schema = strings("struct BackupReq", {"dest_path"});
    auto body = read_body(req, schema);
    if (!body) return invalid_json(body.error());
    const fs::path dest = (*body)["dest_path"].get<std::string>();
    // The error_code overload reports trouble without throwing. symlink_status does not follow
    // links, so a dangling link also counts as an existing file, and a path whose status cannot be
    // read is refused too, since its type is then not not_found.
    std::error_code ec;
    // A backup never replaces a file that is already there.
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found)
        return failed("DB error: backup copy failed: " + dest.string() + " already exists");
    auto status = memory::backup_to(dest);
    return status ? ok(json{{"status", "backup_ok"}}) : failed(status.error());
}

Answer route_memory_secure_restore(const Request& req) {
    static const js::Schema schema = strings("struct RestoreReq", {"backup_path"});
    auto body = read_body(req, schema);
    if (!body) return invalid_json(body.error());
    const fs::path source = (*body)["backup_path"].get<std::string>();
    // With an error_code, is_regular_file returns false instead of throwing, so a missing path, a
    // directory and a path that cannot be examined all stop here.
    std::error_code ec;
    // The source is checked before anything of the current store is touched.
    if (!fs::is_regular_file(source, ec))
        return failed("DB error: restore copy failed: " + source.string() + " is not a readable file");
    auto status = memory::restore_from(source);
    return status ? ok(json{{"note", "reopen required to verify passphrase"}, {"status", "restore_ok"}})
                  : failed(status.error());
}

Answer route_conversation_save(const Request& req) {
    static const js::Schema schema =
        strings("struct SaveConvRequest", {"role", "content"}, {"agent_name", "session_id"});
    auto body = read_body(req, schema);
    if (!body) return invalid_json(body.error());
    // Tests contains instead of using value(), which would evaluate its default, and so call
    // get_agent_name, even when the sender named an agent.
    const std::string agent = body->contains("agent_name") ? (*body)["agent_name"].get<std::string>() : core::get_agent_name();
    // The same fallback name as in route_conversation_history, so a client that never sends a
    // session_id reads back what it saved.
    const std::string session = body->value("session_id", std::string("default"));
    auto id = memory::save_conversation((*body)["role"], (*body)["content"], agent, session);
    return id ? ok(json{{"id", *id}}) : store_failed(id.error());
}

Answer route_conversation_history(const Request& req) {
    const std::string session = query_value(req, "session_id").value_or("default");
    std::int64_t limit = 50;
    // A limit that is not a plain number is ignored, not rejected: "abc", "-5", "+" and an empty
    // value all keep 50. One leading plus is accepted, so "+20" gives 20, and "0" is passed on as
    // 0.
    if (auto raw = query_param(req.query, "limit")) {
        std::string_view digits = *raw;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::uint64_t n = 0;
        bool valid = !digits.empty();
        for (char c : digits) {
            // The bound is tested before multiplying, because unsigned arithmetic would wrap
            // silently. With n at 1844674407370955161 a next digit 5 still fits and gives exactly
            // UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and makes the limit
            // invalid.
            if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
                valid = false;
                break;
            }
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        // Values between the signed and unsigned maximum are capped, since a bare cast would turn
        // them negative: 9223372036854775808 becomes 9223372036854775807.
        if (valid) limit = static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
    }
    return array_answer(memory::get_conversation_history(session, limit));
}

Answer route_conversation_sessions(const Request&) {
    auto sessions = memory::get_all_sessions();
    if (!sessions) return failed(sessions.error());
    return ok(json(*sessions));
}

Answer route_conversation_delete_session(const Request& req) {
    static const js::Schema schema = strings("struct DeleteSessionRequest", {"session_id"});
    auto body = read_body(req, schema);
    if (!body) return invalid_json(body.error());
    auto status = memory::delete_conversation_session((*body)["session_id"]);
    return status ? success() : failed(status.error());
}

Answer route_memory_stale_paths(const Request&) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& entry : memory::scan_for_stale_paths()) out.push_back(memory::to_json(entry));
    return json_response("200 OK", out.dump());
}

Answer route_memory_store_correction(const Request& req) {
    static const js::Schema schema = strings("struct CorrReq", {"wrong_answer", "correction"});
    auto body = read_body(req, schema);
    // This route answers the decoder's message without the "Invalid JSON: " prefix.
    if (!body) return json_response("400 Bad Request", json{{"error", body.error()}}.dump());
    // These references point into the decoded body and avoid copying the texts, so body has to
    // stay alive and unchanged until the correction is stored.
    const std::string& wrong = (*body)["wrong_answer"].get_ref<const std::string&>();
    const std::string& correction = (*body)["correction"].get_ref<const std::string&>();
    // Both texts are checked before either is handed on, and a rejection here answers through
    // store_failed, whereas an error from the storing itself answers through failed.
    if (auto st = memory::check_stored_texts({{"wrong_answer", wrong}, {"correction", correction}}); !st)
        return store_failed(st.error());
    auto status = commander::store_user_correction(wrong, correction);
    return status ? ok(json{{"status", "stored"}}) : failed(status.error());
}

Answer route_generate_local_embeddings(const Request& req) {
    static const js::Schema schema = strings("struct EmbedRequest", {"prompt"});
    auto body = read_body(req, schema);
    if (!body) return invalid_json(body.error());
    auto vector = commands::generate_local_embeddings((*body)["prompt"]);
    if (!vector) return failed(vector.error());
    // Starts as an explicit array so that an empty vector is sent as [] and not null. Widening to
    // double keeps each float's exact value, which shows in the text: 0.1f is written as
    // 0.10000000149011612.
    json out = json::array();
    for (float v : *vector) out.push_back(static_cast<double>(v));
    return ok(out);
}

}  // namespace zevo::http
