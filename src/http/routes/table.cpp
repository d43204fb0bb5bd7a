/*
 * Maps an HTTP method and path to the handler that answers it, and checks the texts of a request
 * body against the row that was found. The rows sit in one constant list built on first use;
 * lookup walks it twice, first for exact paths and then for prefixes, and returns a pointer into
 * it. The caller can pass that row on to the size check before running its handler. Nothing here
 * reads a row's access value, so finding a route says nothing about whether the request may use
 * it.
 */
#include "http/routes/table.hpp"

#include <nlohmann/json.hpp>

#include "http/routes/agents.hpp"
#include "http/routes/auth.hpp"
#include "http/routes/commander.hpp"
#include "http/routes/live_sources.hpp"
#include "http/routes/manifests.hpp"
#include "http/routes/media.hpp"
#include "http/routes/memory.hpp"
#include "http/routes/memory_graph.hpp"
#include "http/routes/models.hpp"
#include "http/routes/onboarding.hpp"
#include "http/routes/orchestra.hpp"
#include "http/routes/project.hpp"
#include "http/routes/skills.hpp"
#include "http/routes/swarm.hpp"
#include "http/routes/swarm_shards.hpp"
#include "http/routes/synthesis.hpp"
#include "http/routes/tasks.hpp"
#include "http/routes/telemetry.hpp"
#include "http/routes/text_tools.hpp"
#include "http/routes/workspace.hpp"
#include "http/router.hpp"
#include "memory/text_limits.hpp"

namespace zevo::http {

// Built once, on the first call, which C++ makes safe against several threads arriving together.
// The list is constant and never grows, so its rows do not move and pointers to them, such as
// those find_route returns, stay valid until the program's static objects are destroyed. The views
// inside the rows point at string literals; a row whose path came from a temporary string would be
// left dangling.
const std::vector<Route>& route_table() {
    // Rows are filled by position: methods, path, handler, access, subsystem, prefix, min_length,
    // input_fields. A row that names input fields must therefore spell out false and 0 before
    // them, as the image and document rows do. Reordering the members of Route would shift the
    // values in all rows. One handler may serve several rows: both simulator paths share one, and
    // the weather handler has an exact row and a prefix row. A new path needs its row here, or
    // find_route will not find it.
    static const std::vector<Route> table = {
        {"*", "/api/lock_status", route_lock_status, Access::Open, "Lock status"},
        {"GET", "/api/authority", route_authority, Access::User, "Admin login"},
        {"POST", "/api/god_auth/challenge", route_god_auth_challenge, Access::User, "Admin login"},
        {"POST", "/api/god_auth/verify", route_god_auth_verify, Access::User, "Admin login"},
        {"POST", "/api/logout", route_logout, Access::User, "Admin login"},
        {"POST", "/api/verify_auth", route_verify_auth, Access::User, "Admin login"},
        {"POST", "/api/orchestra/ask", route_orchestra_ask, Access::User, "Chat"},
        {"POST", "/api/orchestra/route", route_orchestra_route, Access::User, "Chat"},
        {"POST", "/api/commander", route_commander, Access::Admin, "Synthesis, commander and search"},
        {"POST", "/api/deep_synthesis", route_deep_synthesis, Access::Admin, "Synthesis, commander and search"},
        {"POST", "/api/parallel_synthesis", route_parallel_synthesis, Access::Admin, "Synthesis, commander and search"},
        {"POST", "/api/search", route_search, Access::User, "Synthesis, commander and search"},
        {"POST", "/api/synthesis", route_synthesis, Access::User, "Synthesis, commander and search"},
        {"POST", "/api/verify_synthesis", route_verify_synthesis, Access::Admin, "Synthesis, commander and search"},
        {"POST", "/api/analyze_document", route_analyze_document, Access::User, "Text, document and media generation",
         false, 0, "content_base64"},
        {"POST", "/api/analyze_image", route_analyze_image, Access::User, "Text, document and media generation", false,
         0, "image_base64"},
        {"POST", "/api/generate_image", route_generate_image, Access::User, "Text, document and media generation"},
        {"POST", "/api/generate_video", route_generate_video, Access::User, "Text, document and media generation"},
        {"POST", "/api/mindmap", route_mindmap, Access::User, "Text, document and media generation"},
        {"POST", "/api/summarize_url", route_summarize_url, Access::User, "Text, document and media generation"},
        {"POST", "/api/swarm/infer", route_swarm_infer, Access::User, "Text, document and media generation"},
        {"POST", "/api/translate", route_translate, Access::User, "Text, document and media generation"},
        {"GET", "/api/weather", route_weather, Access::User, "Weather"},
        {"POST", "/api/allocate_local_weight", route_allocate_local_weight, Access::Admin, "Swarm, shard and manifest"},
        {"POST", "/api/connect_external_peer", route_connect_external_peer, Access::Admin, "Swarm, shard and manifest"},
        {"POST", "/api/manifest/publish", route_manifest_publish, Access::Admin, "Swarm, shard and manifest"},
        {"GET", "/api/manifest/signed", route_manifest_signed, Access::Admin, "Swarm, shard and manifest"},
        {"GET", "/api/project/status", route_project_status, Access::User, "Swarm, shard and manifest"},
        {"POST", "/api/publish_inference_data", route_publish_inference_data, Access::Admin, "Swarm, shard and manifest"},
        {"POST", "/api/purge_local_weights", route_purge_local_weights, Access::Admin, "Swarm, shard and manifest"},
        {"GET", "/api/shard/manifest", route_shard_manifest, Access::Admin, "Swarm, shard and manifest"},
        {"GET", "/api/shard/manifests", route_shard_manifests, Access::Admin, "Swarm, shard and manifest"},
        {"GET", "/api/swarm/assignment", route_swarm_assignment, Access::User, "Swarm, shard and manifest"},
        {"GET", "/api/swarm/catalog", route_swarm_catalog, Access::User, "Swarm, shard and manifest"},
        {"POST", "/api/swarm/download/start", route_swarm_download_start, Access::User, "Swarm, shard and manifest"},
        {"GET", "/api/swarm/download/status", route_swarm_download_status, Access::User, "Swarm, shard and manifest"},
        {"GET", "/api/swarm/engine", route_swarm_engine, Access::User, "Swarm, shard and manifest"},
        {"GET", "/api/swarm/held", route_swarm_held, Access::User, "Swarm, shard and manifest"},
        {"POST", "/api/swarm/model/add", route_swarm_model_add, Access::Admin, "Swarm, shard and manifest"},
        {"POST", "/api/swarm/model/remove", route_swarm_model_remove, Access::Admin, "Swarm, shard and manifest"},
        {"GET", "/api/memory/graph", route_memory_graph, Access::Admin, "Memory graph"},
        {"GET,POST", "/api/llm/model", route_llm_model, Access::User, "Model"},
        {"GET", "/api/llm/models", route_llm_models, Access::User, "Model"},
        {"GET", "/api/model/quantizations", route_model_quantizations, Access::Admin, "Model"},
        {"POST", "/api/model/upgrade", route_model_upgrade, Access::Admin, "Model"},
        {"GET", "/api/model/version", route_model_version, Access::User, "Model"},
        {"GET", "/api/models/catalog", route_models_catalog, Access::User, "Model"},
        {"POST", "/api/models/install", route_models_install, Access::Admin, "Model"},
        {"POST", "/api/generate_local_embeddings", route_generate_local_embeddings, Access::Admin, "Memory and conversation"},
        {"GET", "/api/memory/audit/stale_paths", route_memory_stale_paths, Access::Admin, "Memory and conversation"},
        {"POST", "/api/memory/conversation/delete_session", route_conversation_delete_session, Access::User, "Memory and conversation"},
        {"GET", "/api/memory/conversation/history", route_conversation_history, Access::User, "Memory and conversation"},
        {"POST", "/api/memory/conversation/save", route_conversation_save, Access::User, "Memory and conversation"},
        {"GET", "/api/memory/conversation/sessions", route_conversation_sessions, Access::Admin, "Memory and conversation"},
        {"POST", "/api/memory/delete_local", route_memory_delete_local, Access::Admin, "Memory and conversation"},
        {"GET", "/api/memory/get_local", route_memory_get_local, Access::Admin, "Memory and conversation"},
        {"GET", "/api/memory/list_local", route_memory_list_local, Access::User, "Memory and conversation"},
        {"POST", "/api/memory/secure/backup", route_memory_secure_backup, Access::Admin, "Memory and conversation"},
        {"POST", "/api/memory/secure/restore", route_memory_secure_restore, Access::Admin, "Memory and conversation"},
        {"POST", "/api/memory/shared/delete", route_memory_shared_delete, Access::Admin, "Memory and conversation"},
        {"GET", "/api/memory/shared/list", route_memory_shared_list, Access::User, "Memory and conversation"},
        {"*", "/api/memory/shared/search", route_memory_shared_search, Access::Admin, "Memory and conversation"},
        {"POST", "/api/memory/shared/store", route_memory_shared_store, Access::Admin, "Memory and conversation"},
        {"POST", "/api/memory/store_correction", route_memory_store_correction, Access::User, "Memory and conversation"},
        {"POST", "/api/memory/store_local", route_memory_store_local, Access::Admin, "Memory and conversation"},
        {"GET", "/api/integration/get", route_integration_get, Access::Admin, "Task, skill and integration"},
        {"POST", "/api/integration/save", route_integration_save, Access::Admin, "Task, skill and integration"},
        {"*", "/api/simulate/preempt", route_simulator_retired, Access::Admin, "Task, skill and integration"},
        {"*", "/api/simulate/usb", route_simulator_retired, Access::Admin, "Task, skill and integration"},
        {"GET", "/api/skills", route_skills_list, Access::Admin, "Task, skill and integration"},
        {"GET", "/api/skills/find", route_skills_find, Access::Admin, "Task, skill and integration"},
        {"GET", "/api/tasks", route_tasks_list, Access::User, "Task, skill and integration"},
        {"POST", "/api/tasks/create", route_tasks_create, Access::User, "Task, skill and integration"},
        {"POST", "/api/tasks/delete", route_tasks_delete, Access::User, "Task, skill and integration"},
        {"POST", "/api/agents/create", route_agents_create, Access::Admin, "Agent, workflow and n8n"},
        {"POST", "/api/agents/delete", route_agents_delete, Access::Admin, "Agent, workflow and n8n"},
        {"GET", "/api/agents/list", route_agents_list, Access::User, "Agent, workflow and n8n"},
        {"*", "/api/agents/logs", route_agents_logs, Access::User, "Agent, workflow and n8n"},
        {"GET", "/api/agents/types", route_agents_types, Access::User, "Agent, workflow and n8n"},
        {"POST", "/api/n8n/install", route_n8n_install, Access::Admin, "Agent, workflow and n8n"},
        {"POST", "/api/n8n/start", route_n8n_start, Access::Admin, "Agent, workflow and n8n"},
        {"GET", "/api/n8n/status", route_n8n_status, Access::Admin, "Agent, workflow and n8n"},
        {"POST", "/api/n8n/stop", route_n8n_stop, Access::Admin, "Agent, workflow and n8n"},
        {"GET", "/api/n8n/workflows", route_n8n_workflows, Access::Admin, "Agent, workflow and n8n"},
        {"POST", "/api/workflow/create", route_workflow_create, Access::Admin, "Agent, workflow and n8n"},
        {"POST", "/api/workflow/delete", route_workflow_delete, Access::Admin, "Agent, workflow and n8n"},
        {"GET", "/api/workflow/list", route_workflow_list, Access::Admin, "Agent, workflow and n8n"},
        {"POST", "/api/workflow/run", route_workflow_run, Access::Admin, "Agent, workflow and n8n"},
        {"POST", "/api/create_workspace_item", route_create_workspace_item, Access::User, "Workspace, desktop, file and sandbox"},
        {"POST", "/api/delete_workspace_item", route_delete_workspace_item, Access::User, "Workspace, desktop, file and sandbox"},
        {"GET", "/api/desktop", route_desktop, Access::Admin, "Workspace, desktop, file and sandbox"},
        {"GET", "/api/desktop/file", route_desktop_file, Access::Admin, "Workspace, desktop, file and sandbox"},
        // The body is the workspace file itself, held to the workspace's own cap.
        {"*", "/api/file", route_file, Access::User, "Workspace, desktop, file and sandbox", false, 0, "*"},
        {"POST", "/api/rename_workspace_item", route_rename_workspace_item, Access::Admin, "Workspace, desktop, file and sandbox"},
        {"POST", "/api/run_wasi_sandbox", route_run_wasi_sandbox, Access::Admin, "Workspace, desktop, file and sandbox",
         false, 0, "wasmCode"},
        {"GET", "/api/wasi/capabilities", route_wasi_capabilities, Access::Admin, "Workspace, desktop, file and sandbox"},
        {"GET", "/api/workspace", route_workspace, Access::User, "Workspace, desktop, file and sandbox"},
        {"GET", "/api/agent/greeting", route_agent_greeting, Access::User, "Onboarding and identity"},
        {"GET", "/api/agent/identity", route_agent_identity, Access::User, "Onboarding and identity"},
        {"POST", "/api/agent/set_name", route_agent_set_name, Access::Admin, "Onboarding and identity"},
        {"POST", "/api/agent/update_identity", route_agent_update_identity, Access::Admin, "Onboarding and identity"},
        {"POST", "/api/onboarding/complete", route_onboarding_complete, Access::User, "Onboarding and identity"},
        {"POST", "/api/onboarding/start", route_onboarding_start, Access::User, "Onboarding and identity"},
        {"GET", "/api/onboarding/status", route_onboarding_status, Access::User, "Onboarding and identity"},
        {"GET,POST", "/api/onboarding/workspace", route_onboarding_workspace, Access::User, "Onboarding and identity"},
        {"GET", "/api/external_source_health", route_external_source_health, Access::Admin, "Speech and media"},
        {"POST", "/api/open_media_url", route_open_media_url, Access::Admin, "Speech and media"},
        {"POST", "/api/play_youtube_music", route_play_youtube_music, Access::User, "Speech and media"},
        {"POST", "/api/speak_text", route_speak_text, Access::User, "Speech and media"},
        {"GET", "/api/stt/status", route_stt_status, Access::Admin, "Speech and media"},
        {"POST", "/api/transcribe", route_transcribe, Access::User, "Speech and media"},
        {"POST", "/api/tts/elevenlabs", route_tts_elevenlabs, Access::Admin, "Speech and media"},
        {"GET", "/api/tts/status", route_tts_status, Access::Admin, "Speech and media"},
        {"POST", "/api/tts/voice", route_tts_voice, Access::Admin, "Speech and media"},
        {"GET", "/api/tts/voices", route_tts_voices, Access::Admin, "Speech and media"},
        {"GET", "/api/telemetry", route_telemetry, Access::User, "Telemetry and metrics"},
        {"GET", "/metrics", route_metrics, Access::User, "Telemetry and metrics"},
        // Prefix routes, tried after every exact row.
        {"GET", "/api/swarm/shard/", route_swarm_shard, Access::User, "Swarm, shard and manifest", true, 17},
        {"GET", "/api/weather", route_weather, Access::User, "Weather", true, 12},
    };
    // Handed out by reference, so callers see the one shared list and pay for no copy.
    return table;
}

// Works on the body as received and needs the row, because the row decides which fields are
// exempt. It has to run before the handler, which may already store what it reads. A row without
// input fields exempts none, while "*" exempts the whole body, as for /api/file.
std::optional<Answer> refuse_oversize_texts(const Route& route, const Request& req) {
    // The result is the error text of a text over the cap, or empty. For /api/analyze_image the
    // exemption covers image_base64 alone, so a long text in another field of the same body is
    // still refused.
    auto error = memory::oversize_text_in_body(req.body(), route.input_fields);
    // Empty means there is no objection and the request may go on; it is not an answer to send.
    if (!error) return std::nullopt;
    // Building the body through the JSON library escapes quotes and control characters in the
    // message, which pasting it into a literal would not.
    return json_response("413 Payload Too Large", nlohmann::json{{"error", *error}}.dump());
}

// Compares whole names between commas, with exact case, so neither "get" nor "GE" matches a GET
// row. HEAD gets no special treatment and does not match GET either. A row must list its methods
// without spaces: in "GET, POST" the second name would be " POST" and match nothing.
bool method_matches(const Route& route, std::string_view method) {
    // The star counts only as the entire value; inside a list such as "GET,*" it would be compared
    // as an ordinary name.
    if (route.methods == "*") return true;
    // A view of its own, shortened from the front as names are used up; the row itself stays
    // unchanged.
    std::string_view rest = route.methods;
    // An empty method list skips the loop and matches no method.
    while (!rest.empty()) {
        // For "GET,POST" and a POST request the first comma is at 3, so "GET" is compared and
        // fails; four characters are then dropped and "POST" is compared next.
        const auto comma = rest.find(',');
        // Without a comma the position is npos, and substr then yields all that is left, so the
        // last name needs no case of its own.
        if (rest.substr(0, comma) == method) return true;
        // Must come before the step below: npos + 1 wraps around to 0, nothing would be removed,
        // and the loop would never end.
        if (comma == std::string_view::npos) break;
        // Drops the name and its comma, so the next round starts at the first letter of the
        // following name.
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// A known path asked with the wrong method gives nullptr just like an unknown path, so the caller
// cannot tell the two apart from this result. The path is compared as given, without decoding and
// without removing a query or a trailing slash; the caller has to pass the bare path. The returned
// row belongs to the table and must not be deleted.
const Route* find_route(std::string_view method, std::string_view path) {
    // Bound by reference on purpose: with a copy of the vector, the returned pointer would refer
    // to a row destroyed at the end of this function.
    const auto& table = route_table();
    // Exact rows go first wherever they stand in the list, so a prefix row cannot take a path that
    // has a row of its own. GET /api/weather fits both weather rows and gets the exact one. A row
    // whose path fits but whose method does not is passed over, and the search goes on.
    for (const auto& route : table)
        if (!route.prefix && route.path == path && method_matches(route, method)) return &route;
    // Here the first fitting row in list order wins, not the longest prefix, so of two overlapping
    // prefixes the longer must be listed first. GET /api/weather/istanbul has 21 characters,
    // passes the minimum of 12 and begins with the row's path. The shard row's minimum of 17 is
    // the length of its prefix, so the bare prefix still reaches the handler, which answers 404
    // for the empty names. A path shorter than the prefix is harmless to substr, which returns
    // what there is and compares unequal.
    for (const auto& route : table)
        if (route.prefix && path.size() >= route.min_length && path.substr(0, route.path.size()) == route.path &&
            method_matches(route, method))
            return &route;
    // Neither an exact nor a prefix row fits; callers must test for this before using the row.
    return nullptr;
}

}  // namespace zevo::http
