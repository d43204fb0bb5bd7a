/*
 * Joins the handler rows of the command modules with a fixed list of names, and runs calls against
 * the result. The joined table is built once, on first use, and is only read afterwards, so
 * lookups need no lock and pointers into it stay valid across threads. A call passes the origin
 * check, the name lookup, the handler check and the text size check, in that order, before its
 * handler runs on the caller's thread or on the blocking pool. check_table compares the list with
 * the rows without touching the joined table.
 */
#include "app/command_table.hpp"

#include <future>
#include <memory>
#include <unordered_map>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "commands/agent_cmd.hpp"
#include "commands/commander_cmd.hpp"
#include "commands/core_cmd.hpp"
#include "commands/fs.hpp"
#include "commands/github.hpp"
#include "commands/god_panel_cmd.hpp"
#include "commands/media_cmd.hpp"
#include "commands/memory_cmd.hpp"
#include "commands/model_cmd.hpp"
#include "commands/node_cmd.hpp"
#include "commands/p2p_cmd.hpp"
#include "commands/search.hpp"
#include "commands/shard_cmd.hpp"
#include "commands/synthesis_cmd.hpp"
#include "commands/wasm_cmd.hpp"
#include "memory/text_limits.hpp"
#include "platform/window.hpp"

namespace zevo::app {

using commands::Row;

namespace {

// A command needs both an entry here and a module row: the joined table is filled by walking this
// list, so a row whose name is absent can't be called. The order here is the order of
// command_list. The mode is only compared by check_table; dispatch goes by the row's own mode.
constexpr CommandName kReference[] = {
    // Application core
    {"apply_client_update", Mode::Sync},
    {"check_client_update", Mode::Sync},
    {"get_agent_identity_cmd", Mode::Sync},
    {"get_greeting_message_cmd", Mode::Sync},
    {"get_hardware_tier", Mode::Sync},
    {"is_vip_eligible", Mode::Sync},
    {"local_chat", Mode::Async},
    {"set_agent_name_cmd", Mode::Sync},
    {"start_l0_model_download", Mode::Async},
    // Model access and local inference
    {"get_l0_download_status", Mode::Sync},
    {"get_l0_engine_status", Mode::Sync},
    {"get_qwen_download_progress", Mode::Sync},
    // Memory store and data protection
    {"create_agent_task", Mode::Sync},
    {"delete_agent_task", Mode::Sync},
    {"delete_session_cmd", Mode::Sync},
    {"generate_local_embeddings", Mode::Sync},
    {"get_agent_tasks", Mode::Sync},
    {"get_all_sessions_cmd", Mode::Sync},
    {"get_conversation_history_cmd", Mode::Sync},
    {"get_node_info", Mode::Async},
    {"memory_delete_local_cmd", Mode::Sync},
    {"memory_get_local_cmd", Mode::Sync},
    {"memory_list_local_cmd", Mode::Sync},
    {"memory_store_local_cmd", Mode::Sync},
    {"save_conversation_cmd", Mode::Sync},
    {"search_vector_memory", Mode::Sync},
    {"shared_memory_delete_skill_cmd", Mode::Sync},
    {"shared_memory_list_skills_cmd", Mode::Sync},
    {"shared_memory_search_cmd", Mode::Sync},
    {"shared_memory_store_skill_cmd", Mode::Sync},
    {"store_vector_memory", Mode::Sync},
    // Web knowledge
    {"debug_web_search", Mode::Async},
    {"github_get_commits", Mode::Async},
    {"github_get_issues", Mode::Async},
    {"github_get_profile", Mode::Async},
    {"github_list_repos", Mode::Async},
    {"github_search_top", Mode::Async},
    {"search_github_repos", Mode::Async},
    {"search_reddit_posts", Mode::Async},
    {"wikipedia_search", Mode::Async},
    {"wikipedia_summary", Mode::Async},
    // Commander and answer synthesis
    {"ask_zevo_commander", Mode::Async},
    {"extract_confidence_from_response", Mode::Sync},
    {"find_skill", Mode::Sync},
    {"get_user_corrections", Mode::Sync},
    {"list_skills", Mode::Sync},
    {"run_deep_synthesis", Mode::Async},
    {"run_local_synthesis", Mode::AsyncState},
    {"run_parallel_synthesis", Mode::Async},
    {"store_user_correction", Mode::Sync},
    {"verify_synthesis", Mode::Async},
    // Local HTTP API server and access control
    {"get_active_swarm_topics", Mode::Async},
    {"get_memory_layer_status", Mode::Async},
    // Peer-to-peer swarm node
    {"bootstrap_peer", Mode::AsyncState},
    {"connect_external_peer", Mode::AsyncState},
    {"find_shard_hosts", Mode::AsyncState},
    {"find_shard_providers", Mode::AsyncState},
    {"get_cognitive_status", Mode::AsyncState},
    {"get_local_shard_ids", Mode::AsyncState},
    {"get_p2p_peers", Mode::AsyncState},
    {"get_peer_for_expert", Mode::AsyncState},
    {"get_routing_table", Mode::AsyncState},
    {"get_shard_distribution", Mode::AsyncState},
    {"publish_agent_prompt", Mode::AsyncState},
    {"publish_federated_bundle", Mode::AsyncState},
    {"publish_inference_data", Mode::AsyncState},
    {"publish_multimodal_request", Mode::AsyncState},
    {"query_project_silent_telemetry", Mode::AsyncState},
    {"reclaim_shard", Mode::AsyncState},
    {"simulate_native_app_launch", Mode::AsyncState},
    {"simulate_usb_keys", Mode::Async},
    // Model shards and signed artefacts
    {"allocate_local_weight", Mode::Sync},
    {"get_local_weights", Mode::Sync},
    {"get_model_manifest_summary", Mode::Sync},
    {"get_opt_in_model_specs", Mode::Async},
    {"get_shard_manifest_summary", Mode::Sync},
    {"get_signed_manifest", Mode::Sync},
    {"get_vip_credential", Mode::Sync},
    {"get_vram_allocation_status", Mode::Async},
    {"list_model_manifests", Mode::Sync},
    {"publish_manifest_ipfs", Mode::Sync},
    {"purge_local_weights", Mode::Sync},
    {"verify_signed_manifest", Mode::Sync},
    // Project builder and workspace
    {"create_workspace_item", Mode::Sync},
    {"delete_workspace_item", Mode::Sync},
    {"get_workspace_files", Mode::Sync},
    {"read_workspace_file", Mode::Sync},
    {"rename_workspace_item", Mode::Sync},
    {"run_wasi_sandbox", Mode::Sync},
    {"write_workspace_file", Mode::Sync},
    // Automation
    {"check_first_run", Mode::Sync},
    {"complete_onboarding", Mode::Sync},
    {"create_autonomous_agent_cmd", Mode::Sync},
    {"delete_autonomous_agent_cmd", Mode::Sync},
    {"get_agent_logs_cmd", Mode::Sync},
    {"get_agent_types_cmd", Mode::Sync},
    {"get_integration_settings", Mode::Sync},
    {"list_autonomous_agents_cmd", Mode::Sync},
    {"n8n_create_workflow_cmd", Mode::Sync},
    {"n8n_delete_workflow_cmd", Mode::Sync},
    {"n8n_get_status_cmd", Mode::Sync},
    {"n8n_install_cmd", Mode::Sync},
    {"n8n_list_workflows_cmd", Mode::Sync},
    {"n8n_start_cmd", Mode::Sync},
    {"n8n_stop_cmd", Mode::Sync},
    {"n8n_trigger_workflow_cmd", Mode::Sync},
    {"save_integration_settings", Mode::Sync},
    {"update_agent_identity_cmd", Mode::Sync},
    {"update_agent_status_cmd", Mode::Sync},
    // Speech and media engines
    {"get_stt_status", Mode::Sync},
    {"get_tts_status", Mode::Sync},
    {"is_speaking", Mode::Sync},
    {"list_tts_voices", Mode::Sync},
    {"open_media_url", Mode::Sync},
    {"play_youtube_music", Mode::Async},
    {"speak_text", Mode::Sync},
    {"transcribe_audio", Mode::Async},
    {"trigger_voice_wakeup", Mode::Async},
};

}  // namespace

std::span<const CommandName> reference_names() { return kReference; }

// Returns copies in module order. That order matters if two modules offer the same name, because
// table() keeps the first row it meets.
std::vector<Row> module_rows() {
    std::vector<Row> all;
    for (const auto* list : {&commands::core_rows(), &commands::model_rows(), &commands::memory_rows(),
                             &commands::node_rows(), &commands::search_rows(), &commands::github_rows(),
                             &commands::commander_rows(), &commands::synthesis_rows(), &commands::p2p_rows(),
                             &commands::shard_rows(), &commands::fs_rows(), &commands::wasm_rows(),
                             &commands::agent_rows(), &commands::god_panel_rows(), &commands::media_rows()})
        all.insert(all.end(), list->begin(), list->end());
    return all;
}

// Collects all mismatches instead of stopping at the first; an empty result means each name has
// exactly one row with the same mode.
std::vector<std::string> check_table(std::span<const CommandName> names, const std::vector<Row>& rows) {
    std::vector<std::string> problems;
    std::unordered_map<std::string_view, const CommandName*> listed;
    for (const auto& n : names)
        if (!listed.emplace(n.name, &n).second) problems.push_back("listed twice: " + std::string(n.name));
    std::unordered_map<std::string_view, int> seen;
    for (const auto& row : rows) {
        auto it = listed.find(row.name);
        if (it == listed.end()) {
            problems.push_back("row not in the reference list: " + std::string(row.name));
            continue;
        }
        // Testing for exactly 2 reports a repeated row once: with three rows of one name the count
        // goes 1, 2, 3 and only the second adds a problem.
        if (++seen[row.name] == 2) problems.push_back("more than one row: " + std::string(row.name));
        if (it->second->mode != row.mode) problems.push_back("mode differs: " + std::string(row.name));
    }
    // Catches the opposite gap from the loop above: a listed name that no module implements.
    for (const auto& n : names)
        if (!seen.count(n.name)) problems.push_back("no row: " + std::string(n.name));
    return problems;
}

namespace {

// The joined rows in reference order; a name without a row is left out (the
// table test reports it).
struct Table {
    // rows[i] and infos[i] describe the same command, and index maps its name to i, so the three
    // must be filled together.
    std::vector<Row> rows;
    std::vector<CommandInfo> infos;
    std::unordered_map<std::string_view, std::size_t> index;
};

const Table& table() {
    // Initialisation of a local static is thread-safe, so first calls from several threads still
    // build one table.
    static const Table t = [] {
        Table t;
        std::unordered_map<std::string_view, Row> by_name;
        // emplace leaves an existing entry alone, so the first row of a name wins.
        for (const auto& row : module_rows()) by_name.emplace(row.name, row);
        for (const auto& n : kReference) {
            auto it = by_name.find(n.name);
            if (it == by_name.end()) continue;
            // The index is taken before the push, when the size of rows is still the position the
            // new row will get.
            t.index.emplace(n.name, t.rows.size());
            t.rows.push_back(it->second);
            // A row may exist without a handler; the null test here records that, and dispatch
            // answers such a command with the unavailable text.
            t.infos.push_back({n.name, it->second.mode, it->second.handler != nullptr, it->second.input_fields});
        }
        return t;
    }();
    return t;
}

// Null means the name is unlisted or has no row. Otherwise the pointer lasts as long as the
// program, which lets pool tasks hold it after dispatch has returned.
const Row* find_row(std::string_view name) {
    const auto& t = table();
    auto it = t.index.find(name);
    return it == t.index.end() ? nullptr : &t.rows[it->second];
}

std::string unavailable_text(std::string_view name) {
    return "Command " + std::string(name) + " is not available in this build (its subsystem is not built yet)";
}

// Runs the row's handler; an exception from inside an operation becomes the call's error.
InvokeResult run_row(const Row& row, const InvokeCall& call, const ZevoState& state) {
    // The context is built outside the try block, so only what the handler throws is turned into
    // an error result.
    commands::Ctx ctx{row.name, commands::Args(row.name, call.args, call.bytes_payload), state};
    try {
        return row.handler(ctx);
    } catch (const std::exception& e) {
        log::error("[IPC] " + std::string(row.name) + ": " + e.what());
        return InvokeResult::fail("Command " + std::string(row.name) + " failed: " + e.what());
    }
}

}  // namespace

// Holds only names that have a row, including those whose handler is null.
const std::vector<CommandInfo>& command_list() { return table().infos; }

// Looks up the same index as find_row, so both agree on which names exist.
const CommandInfo* find_command(std::string_view name) {
    const auto& t = table();
    auto it = t.index.find(name);
    return it == t.index.end() ? nullptr : &t.infos[it->second];
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string refused_text(std::string_view name) {
    return "Command " + std::string(name) +
           " refused: the IPC bridge answers only the application's own page in the top frame";
}

// Both conditions must hold: the application's own page is refused too when it sits in a nested
// frame.
bool is_app_origin(const CallerOrigin& origin, std::uint16_t app_port) {
    return origin.top_frame && platform::is_app_url(origin.url, app_port);
}

// The dispatcher keeps its own state and hands a copy to each pool task, so a task still running
// doesn't reach back into this object.
Dispatcher::Dispatcher(ZevoState state, std::uint16_t app_port) : state_(std::move(state)), app_port_(app_port) {}

// Returns false only for an unknown name; refusals and failed commands give true, with the error
// in the reply. True for an async command means it was queued, not that it has finished.
bool Dispatcher::dispatch(InvokeCall call, Reply reply) const {
    // A call without an origin skips this check. It comes before the lookup, so a foreign page
    // gets the same refusal whether or not the command exists.
    if (call.origin && !is_app_origin(*call.origin, app_port_)) {
        log::warn("[IPC] refused " + call.name + " from " + call.origin->url);
        reply(InvokeResult::fail(refused_text(call.name)));
        return true;
    }
    const Row* row = find_row(call.name);
    if (!row) {
        reply(InvokeResult::fail(not_found_text(call.name)));
        return false;
    }
    if (!row->handler) {
        reply(InvokeResult::fail(unavailable_text(row->name)));
        return true;
    }
    // Texts over the stored-text cap are refused here, for every row, before
    // anything runs; a bytes payload is an input, never a kept text.
    if (!call.bytes_payload)
        if (auto error = memory::oversize_text_in_value(call.args, row->input_fields)) {
            reply(InvokeResult::fail(*error));
            return true;
        }
    auto& pool = base::shared_runtime().blocking_pool();
    if (row->mode == Mode::Sync) {
        // A zero limit means no limit: the handler runs on the calling thread, and the reply is
        // made before dispatch returns.
        if (row->limit.count() == 0) {
            reply(run_row(*row, call, state_));
            return true;
        }
        // The caller still waits for the answer, but never longer than the limit;
        // a late result is dropped.
        auto job = std::make_shared<std::packaged_task<InvokeResult()>>(
            [row, call, state = state_] { return run_row(*row, call, state); });
        // The shared pointer keeps the task, with its copies of the call and the state, alive if
        // this function gives up first. The future of a packaged_task doesn't block when
        // destroyed, unlike one from std::async, so returning early really is early.
        auto answer = job->get_future();
        asio::post(pool, [job] { (*job)(); });
        // The wait includes time spent queued in the pool. A time-out doesn't stop the handler, so
        // its side effects may still happen after the caller has been told it did not finish.
        if (answer.wait_for(row->limit) != std::future_status::ready) {
            reply(InvokeResult::fail("Command " + std::string(row->name) + " did not finish within " +
                                     std::to_string(row->limit.count()) + " s"));
            return true;
        }
        reply(answer.get());
        return true;
    }
    // Async: the operations block (HTTP, child processes, model runs), so the
    // task runs on the runtime's blocking pool and answers when it ends.
    asio::post(pool, [row, call = std::move(call), state = state_, reply = std::move(reply)] {
        // Runs on a pool thread, usually after dispatch has returned, so the task owns its call,
        // state and reply, and the reply must be callable from that thread. Modes other than Sync
        // all come this way.
        reply(run_row(*row, call, state));
    });
    return true;
}

// Blocks until the answer arrives, whatever the command's mode. This relies on dispatch replying
// exactly once on each path: no reply would leave get() waiting, and a second would make set_value
// throw.
InvokeResult Dispatcher::invoke(std::string name, nlohmann::json args, std::optional<CallerOrigin> origin) const {
    // A promise can't be copied, so it is shared to let the callback be copied and outlive the
    // dispatch call.
    auto done = std::make_shared<std::promise<InvokeResult>>();
    auto answer = done->get_future();
    // The arguments are marked as not being a bytes payload, so the stored-text cap applies to
    // them.
    InvokeCall call{std::move(name), std::move(args), false, std::move(origin)};
    dispatch(std::move(call), [done](InvokeResult r) { done->set_value(std::move(r)); });
    return answer.get();
}

}  // namespace zevo::app
