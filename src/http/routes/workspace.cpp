/*
 * Maps HTTP requests onto the builder's file operations and its WebAssembly sandbox, and their
 * results back onto status codes. Paths arrive in the query string for reading, writing and
 * listing, and in a schema-checked JSON body for creating, deleting and renaming. The path rules
 * themselves are enforced by the builder; handlers here recognise a refusal by comparing its error
 * text with the builder's constants, so those texts are part of the contract. The changing
 * operations all end in one shared mapping from result to answer.
 */
#include "http/routes/workspace.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "builder/wasm_sandbox.hpp"
#include "builder/workspace_fs.hpp"

namespace zevo::http {

using nlohmann::json;
namespace js = base::json_strict;

namespace {

Answer answer(std::string_view status, const json& body) { return json_response(status, body.dump()); }
Answer error(std::string_view status, const std::string& text) { return answer(status, json{{"error", text}}); }
Answer success() { return answer("200 OK", json{{"status", "success"}}); }
// No workspace folder until one is chosen: the caller's next step, not a failure of the node.
bool no_workspace(const std::string& text) { return text.starts_with(builder::kNoWorkspace); }
Answer no_workspace_answer(const std::string& text) { return error("409 Conflict", text); }

// A path into a .git folder is the caller's mistake (400); other failures,
// refusals by the path check included, are 500.
Answer from_status(const Status& st) {
    if (st) return success();
    // Compared as a whole, unlike the workspace test below: an error text with anything added to
    // it would fall through to the 500.
    if (st.error() == builder::kGitPathRefused) return error("400 Bad Request", st.error());
    if (no_workspace(st.error())) return no_workspace_answer(st.error());
    return error("500 Internal Server Error", st.error());
}

// Keeps a missing parameter (no value) apart from an empty one (empty string).
std::optional<std::string> decoded_query(const Request& req, std::string_view name) {
    auto raw = query_param(req.query, name);
    if (!raw) return std::nullopt;
    // Decoding follows the split into parameters, so an encoded "&" (%26) inside a file name stays
    // part of the name.
    return url_decode(*raw);
}

// The body record, or the 400 answer for it.
Result<nlohmann::ordered_json> body_record(const Request& req, const js::Schema& schema) {
    return js::read_record(trim(get_clean_body(req)), schema);
}
Answer invalid_json(const std::string& message) { return error("400 Bad Request", "Invalid JSON: " + message); }

}  // namespace

Answer route_file(const Request& req) {
    const auto path = decoded_query(req, "path");
    // The path is tested before the method: a DELETE without a path gets 400, and with one it gets
    // 404.
    if (!path) return error("400 Bad Request", "Missing path parameter");
    if (req.method != "GET" && req.method != "POST") return json_response("404 Not Found", R"({"error":"Not Found"})");
    // The operation checks the path as it walks it: a refusal there is this route's 403.
    auto refused = [](const std::string& why) { return why == builder::kPathRefused; };
    if (req.method == "POST") {
        // The request body is the new file content itself, not a JSON record; the path comes from
        // the query.
        const Status st = builder::write_workspace_file(*path, get_clean_body(req));
        // Has to precede the shared mapping, which would report a refused path as a 500. The
        // remaining outcomes, a .git path or a missing workspace among them, are left to that
        // mapping.
        if (!st && refused(st.error())) return error("403 Forbidden", "Invalid path");
        return from_status(st);
    }
    auto text = builder::read_workspace_file(*path);
    // Tested before the general failure, so that reading without a chosen workspace gives the same
    // 409 as writing.
    if (!text && no_workspace(text.error())) return no_workspace_answer(text.error());
    if (!text) return refused(text.error()) ? error("403 Forbidden", "Invalid path")
                                            : error("500 Internal Server Error", text.error());
    return text_response("200 OK", text.value());
}

Answer route_workspace(const Request&) {
    // The listing call hands back no error that could be reported here, so the root is asked for
    // first; without this, having no workspace could not be told from a listing.
    if (auto root = builder::workspace_root(); !root) return no_workspace_answer(root.error());
    return answer("200 OK", json(builder::list_workspace_files()));
}

Answer route_desktop(const Request& req) {
    // No "sub" means the empty string, and the decoded value is echoed so the client can match the
    // entries to its request.
    const std::string sub = decoded_query(req, "sub").value_or("");
    return answer("200 OK", json{{"entries", builder::list_desktop_dir(sub)}, {"sub", sub}});
}

Answer route_desktop_file(const Request& req) {
    const auto path = decoded_query(req, "path");
    if (!path) return error("400 Bad Request", "Missing path");
    const auto root = builder::desktop_root();
    // A Desktop root that cannot be determined and a path that does not resolve under it end in
    // the same 403.
    const auto safe = root ? builder::get_safe_path_under(*root, *path) : std::nullopt;
    if (!safe) return error("403 Forbidden", "Invalid desktop path");
    // The read takes the resolved path, not the client's text; passing the raw path here would
    // skip the check above.
    auto text = builder::read_checked_text_file(*safe);
    if (!text) return error("500 Internal Server Error", text.error());
    return text_response("200 OK", text.value());
}

Answer route_create_workspace_item(const Request& req) {
    static const js::Schema kSchema{"struct CreateRequest", {{"path", js::Kind::String}, {"is_dir", js::Kind::Bool}}};
    auto body = body_record(req, kSchema);
    if (!body) return invalid_json(body.error());
    // Direct access without a presence test relies on the schema, which declares both fields
    // without a defaulted or optional mark; relaxing it would require handling a missing value
    // here.
    return from_status(builder::create_workspace_item((*body)["path"].get<std::string>(), (*body)["is_dir"].get<bool>()));
}

Answer route_delete_workspace_item(const Request& req) {
    static const js::Schema kSchema{"struct DeleteRequest", {{"path", js::Kind::String}}};
    auto body = body_record(req, kSchema);
    if (!body) return invalid_json(body.error());
    return from_status(builder::delete_workspace_item((*body)["path"].get<std::string>()));
}

Answer route_rename_workspace_item(const Request& req) {
    static const js::Schema kSchema{"struct RenameRequest",
                                    {{"old_path", js::Kind::String}, {"new_path", js::Kind::String}}};
    auto body = body_record(req, kSchema);
    if (!body) return invalid_json(body.error());
    // Old path first, then new: both are strings, so a swap would compile and rename in the wrong
    // direction.
    return from_status(builder::rename_workspace_item((*body)["old_path"].get<std::string>(),
                                                      (*body)["new_path"].get<std::string>()));
}

Answer route_run_wasi_sandbox(const Request& req) {
    static const js::Schema kSchema{"struct WasiRequest", {{"wasmCode", js::Kind::String}}};
    auto body = body_record(req, kSchema);
    if (!body) return invalid_json(body.error());
    auto result = builder::run_wasi_sandbox((*body)["wasmCode"].get<std::string>());
    // A failed run is a 500 carrying the sandbox's message; a successful one returns its result as
    // plain text rather than JSON.
    if (!result) return error("500 Internal Server Error", result.error());
    return text_response("200 OK", result.value());
}

Answer route_wasi_capabilities(const Request&) {
    // The limits quoted in the notes come from the live settings, so they follow a change there.
    // The lists of allowed and denied capabilities are fixed text and have to be edited by hand
    // when the sandbox's grants change.
    const auto s = builder::sandbox_settings();
    // The key differs by list: allowed entries explain themselves under "detail", denied ones
    // under "reason".
    auto entry = [](const char* capability, const char* key, const std::string& text) {
        return json{{"capability", capability}, {key, text}};
    };
    // The lists use json::array because a bare braced list can be taken for an object when its
    // elements look like key and value pairs. Memory is converted from WebAssembly pages of 64
    // KiB, 16 to a MiB: 256 pages print as 16 MiB, and the integer division drops any remainder.
    const json body = {
        {"allowed",
         json::array({entry("stdout", "detail", "stdout_to_node — çıktı terminal/log'a yönlendirilir"),
                      entry("exit", "detail", "proc_exit() — process çıkışına izin verilir")})},
        {"denied",
         json::array({entry("stdin", "reason", "stdin_passthrough çağrılmadı — etkileşimli giriş yok"),
                      entry("filesystem", "reason", "preopened_dirs yok — hiçbir dizine erişim yok"),
                      entry("env_vars", "reason", "environment_passthrough ile değişken aktarılmadı — ortam izole"),
                      entry("network", "reason", "WASI Preview 1 native ağ desteği yok"),
                      entry("thread", "reason", "thread yok — tek iş parçacıklı yürütme"),
                      entry("host_ffi", "reason", "linker'a eklenmedi — host fonksiyon bağlantısı yok")})},
        {"notes",
         json::array({"Modüller sadece kendi doğrusal belleğinde çalışır.", "Host belleğine doğrudan erişim mümkün değil.",
                      fmt::format("Yürütme sınırlı: en fazla {} komut, {} ms, {} MiB bellek, {} bayt çıktı, {} bayt modül.",
                                  s.instruction_budget, s.wall_time.count(), s.max_memory_pages / 16,
                                  s.max_output_bytes, s.max_module_bytes)})},
        {"sandbox_version", "wabt-1 / WASI Preview 1"},
    };
    return answer("200 OK", body);
}

}  // namespace zevo::http
