/*
 * Checks the command table from the inside out: the list of names and modes, the decoding of
 * arguments, a few rows that do real work, and the rule on which page may call. Calls go through a
 * Dispatcher built on default cells, by invoke for a direct result or by dispatch with a reply
 * callback; the bridge test wraps that dispatcher in the handler used for window calls. The agent
 * identity, chat engine, tool runner and environment are shared by the whole process, so tests
 * that change them put them back. Tests that write files first create a temporary home.
 */
#include "app/bridge.hpp"
#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "commands/model_cmd.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>

#include "base/channel.hpp"
#include "core/agent_identity.hpp"
#include "platform/os_probe.hpp"
#include "platform/window.hpp"
#include "support/temp_home.hpp"

namespace zevo::app {
using namespace ::zevo::core;
using namespace ::zevo::commands;
namespace {

using nlohmann::json;

// The port is part of the origin rule: the dispatcher accepts the app page on this port only, so
// the origin tests use the same number in their URLs.
Dispatcher make_dispatcher(std::uint16_t port = 5318) {
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    static auto keep = std::move(rx);  // the receiver stays alive for the test program
    return Dispatcher(make_state(tx, SharedCells{}), port);
}

// The command reference, in its order; every name exactly once.
const char* const kAllNames[] = {
    "apply_client_update", "check_client_update", "get_agent_identity_cmd", "get_greeting_message_cmd",
    "get_hardware_tier", "is_vip_eligible", "local_chat", "set_agent_name_cmd", "start_l0_model_download",
    "get_l0_download_status", "get_l0_engine_status", "get_qwen_download_progress", "create_agent_task",
    "delete_agent_task", "delete_session_cmd", "generate_local_embeddings", "get_agent_tasks",
    "get_all_sessions_cmd", "get_conversation_history_cmd", "get_node_info", "memory_delete_local_cmd",
    "memory_get_local_cmd", "memory_list_local_cmd", "memory_store_local_cmd", "save_conversation_cmd",
    "search_vector_memory", "shared_memory_delete_skill_cmd", "shared_memory_list_skills_cmd",
    "shared_memory_search_cmd", "shared_memory_store_skill_cmd", "store_vector_memory", "debug_web_search",
    "github_get_commits", "github_get_issues", "github_get_profile", "github_list_repos", "github_search_top",
    "search_github_repos", "search_reddit_posts", "wikipedia_search", "wikipedia_summary", "ask_zevo_commander",
    "extract_confidence_from_response", "find_skill", "get_user_corrections", "list_skills",
    "run_deep_synthesis", "run_local_synthesis", "run_parallel_synthesis", "store_user_correction",
    "verify_synthesis", "get_active_swarm_topics", "get_memory_layer_status", "bootstrap_peer",
    "connect_external_peer", "find_shard_hosts", "find_shard_providers", "get_cognitive_status",
    "get_local_shard_ids", "get_p2p_peers", "get_peer_for_expert", "get_routing_table", "get_shard_distribution",
    "publish_agent_prompt", "publish_federated_bundle", "publish_inference_data", "publish_multimodal_request",
    "query_project_silent_telemetry", "reclaim_shard", "simulate_native_app_launch", "simulate_usb_keys",
    "allocate_local_weight", "get_local_weights", "get_model_manifest_summary", "get_opt_in_model_specs",
    "get_shard_manifest_summary", "get_signed_manifest", "get_vip_credential", "get_vram_allocation_status",
    "list_model_manifests", "publish_manifest_ipfs", "purge_local_weights", "verify_signed_manifest",
    "create_workspace_item", "delete_workspace_item", "get_workspace_files", "read_workspace_file",
    "rename_workspace_item", "run_wasi_sandbox", "write_workspace_file", "check_first_run", "complete_onboarding",
    "create_autonomous_agent_cmd", "delete_autonomous_agent_cmd", "get_agent_logs_cmd", "get_agent_types_cmd",
    "get_integration_settings", "list_autonomous_agents_cmd", "n8n_create_workflow_cmd", "n8n_delete_workflow_cmd",
    "n8n_get_status_cmd", "n8n_install_cmd", "n8n_list_workflows_cmd", "n8n_start_cmd", "n8n_stop_cmd",
    "n8n_trigger_workflow_cmd", "save_integration_settings", "update_agent_identity_cmd", "update_agent_status_cmd",
    "get_stt_status", "get_tts_status", "is_speaking", "list_tts_voices", "open_media_url", "play_youtube_music",
    "speak_text", "transcribe_audio", "trigger_voice_wakeup",
};

TEST(IpcTable, EveryNameOnceInOrderWithItsMode) {
    const auto& list = command_list();
    // Both sizes are asserted before the loop, since it indexes kAllNames by the position in the
    // list and must not run past its end.
    ASSERT_EQ(list.size(), 118u);
    ASSERT_EQ(std::size(kAllNames), 118u);
    std::set<std::string_view> seen;
    std::map<Mode, int> modes;
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].name, kAllNames[i]);
        EXPECT_TRUE(seen.insert(list[i].name).second) << list[i].name;
        // Compares addresses: the lookup has to return the list's own entry, not an equal copy.
        EXPECT_EQ(find_command(kAllNames[i]), &list[i]);
        // Names run from 10 characters (local_chat) to 32 (extract_confidence_from_response), with
        // none of 31. A new name of another length means changing these bounds.
        EXPECT_GE(list[i].name.size(), 10u);
        EXPECT_LE(list[i].name.size(), 32u);
        EXPECT_NE(list[i].name.size(), 31u);
        ++modes[list[i].mode];
    }
    // The three counts add up to the 118 names, so a new command changes one of them as well as
    // the size above.
    EXPECT_EQ(modes[Mode::Sync], 75);
    EXPECT_EQ(modes[Mode::Async], 25);
    EXPECT_EQ(modes[Mode::AsyncState], 18);
}

TEST(IpcTable, ModuleRowsMatchTheReferenceList) {
    // check_table returns one message per problem, so an empty vector means that the rows and the
    // list agree.
    EXPECT_EQ(check_table(reference_names(), module_rows()), std::vector<std::string>{});

    // The check itself, on a small list: a name without a row, a name with two
    // rows, a row outside the list and a row with another mode are each named.
    const CommandName names[] = {{"alpha_cmd", Mode::Sync}, {"beta_cmd", Mode::Async}, {"gamma_cmd", Mode::Sync}};
    const std::vector<Row> rows = {
        {"alpha_cmd", Mode::Sync, UNBUILT},      {"alpha_cmd", Mode::Sync, UNBUILT},
        {"beta_cmd", Mode::AsyncState, UNBUILT}, {"delta_cmd", Mode::Sync, UNBUILT},
    };
    // The vectors are compared element by element, so the order of the messages is pinned along
    // with their text.
    const std::vector<std::string> expected = {"more than one row: alpha_cmd", "mode differs: beta_cmd",
                                               "row not in the reference list: delta_cmd", "no row: gamma_cmd"};
    EXPECT_EQ(check_table(names, rows), expected);
}

// Lookup is exact: case, spaces, a missing or added character and a trailing newline each make
// another name.
TEST(IpcTable, NearMissesAreNotFound) {
    auto d = make_dispatcher();
    for (const char* name : {"local_chat ", "Local_chat", "localchat", " local_chat", "", "local_cha",
                             "get_conversation_history_cmd_x", "LOCAL_CHAT", "local_chat\n"}) {
        EXPECT_EQ(find_command(name), nullptr) << name;
        // Starts as true so that the false below can only come from dispatch.
        bool handled = true;
        std::string error;
        // For an unknown name dispatch returns false and still answers through the callback. The
        // error is read on the next lines, so that answer has to arrive before dispatch returns.
        handled = d.dispatch(InvokeCall{name, json::object(), false, {}},
                             [&](InvokeResult r) { error = r.ok() ? "" : r.error(); });
        EXPECT_FALSE(handled);
        EXPECT_EQ(error, std::string("Command ") + name + " not found");
    }
}

// The rows get no arguments, yet must say that they are not available instead of complaining about
// a missing key.
TEST(IpcTable, UnbuiltRowsAnswerClearly) {
    auto d = make_dispatcher();
    for (const auto& c : command_list()) {
        if (c.available) continue;
        auto r = d.invoke(std::string(c.name), json::object());
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("not available"), std::string::npos) << c.name;
    }
}

// The decoder's errors, through rows that decode before they act.
TEST(IpcTable, ArgumentDecodingErrors) {
    // Keeps a row that got past its decoding from writing into the real home.
    testing::TempHome home;
    auto d = make_dispatcher();
    // A null counts as a missing key where the argument is required. Scalars are quoted in the
    // message, while arrays and objects are named only as sequence and map. -1 is an invalid
    // value, being an integer outside u64, but 2.5 is an invalid type. With a good argument the
    // simulator rows get past decoding and answer with their own refusal.
    struct Case {
        const char* command;
        json args;
        const char* error;
    } cases[] = {
        {"set_agent_name_cmd", json::object(),
         "invalid args `name` for command `set_agent_name_cmd`: command set_agent_name_cmd missing required key name"},
        {"set_agent_name_cmd", {{"name", nullptr}},
         "invalid args `name` for command `set_agent_name_cmd`: command set_agent_name_cmd missing required key name"},
        {"set_agent_name_cmd", {{"name", 5}},
         "invalid args `name` for command `set_agent_name_cmd`: invalid type: integer `5`, expected a string"},
        {"simulate_usb_keys", {{"present", "yes"}},
         "invalid args `present` for command `simulate_usb_keys`: invalid type: string \"yes\", expected a boolean"},
        {"simulate_usb_keys", json::object(),
         "invalid args `present` for command `simulate_usb_keys`: command simulate_usb_keys missing required key present"},
        {"simulate_usb_keys", {{"present", true}}, "Simulator endpoints decommissioned in live mode"},
        {"simulate_native_app_launch", {{"active", false}}, "Simulator endpoints decommissioned in live mode"},
        {"local_chat", {{"user", "hi"}},
         "invalid args `system` for command `local_chat`: command local_chat missing required key system"},
        {"local_chat", {{"system", ""}, {"user", "hi"}, {"maxNewTokens", -1}},
         "invalid args `maxNewTokens` for command `local_chat`: invalid value: integer `-1`, expected u64"},
        {"local_chat", {{"system", ""}, {"user", "hi"}, {"maxNewTokens", 2.5}},
         "invalid args `maxNewTokens` for command `local_chat`: invalid type: floating point `2.5`, expected u64"},
        {"local_chat", {{"system", ""}, {"user", "hi"}, {"maxNewTokens", "5"}},
         "invalid args `maxNewTokens` for command `local_chat`: invalid type: string \"5\", expected u64"},
        {"update_agent_identity_cmd", {{"language", json::array()}},
         "invalid args `language` for command `update_agent_identity_cmd`: invalid type: sequence, expected a string"},
        {"apply_client_update", {{"targetVersion", {{"a", 1}}}},
         "invalid args `targetVersion` for command `apply_client_update`: invalid type: map, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = d.invoke(c.command, c.args);
        ASSERT_FALSE(r.ok()) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.error(), c.error) << c.args.dump();
    }
}

TEST(IpcTable, BytesPayloadFailsOnlyCommandsThatReadKeys) {
    testing::TempHome home;
    auto d = make_dispatcher();
    // Turns the reply callback into a return value; get() waits if the reply comes from another
    // thread.
    auto call = [&](const char* name) {
        std::promise<InvokeResult> p;
        // The true marks a bytes payload, which has no keys to look up, so the arguments are null.
        d.dispatch(InvokeCall{name, json(nullptr), true, {}}, [&](InvokeResult r) { p.set_value(std::move(r)); });
        return p.get_future().get();
    };
    auto r = call("set_agent_name_cmd");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "invalid args `name` for command `set_agent_name_cmd`: command set_agent_name_cmd expected a value for "
              "key name but the IPC call used a bytes payload");
    // This row reads no keys, so the kind of payload makes no difference to it.
    EXPECT_TRUE(call("get_greeting_message_cmd").ok());
}

// Stands in for the chat model. The constructor installs three callbacks (is it loaded, load it,
// answer) for the whole process, and they hold this object's address. It must therefore outlive
// the calls made through it, and a second instance would replace the first.
class FakeEngine {
public:
    FakeEngine() {
        set_local_chat_engine(LocalChatEngine{
            [this] { return loaded.load(); },
            [this]() -> Status {
                // Counted before the error check, so failed attempts show up in the count too.
                ++loads;
                // loaded stays false on this path, which is what makes the next chat call try
                // again.
                if (load_error) return Status::fail(*load_error);
                loaded = true;
                return Status::success();
            },
            [this](const std::string& system, const std::string& user, std::uint64_t max,
                   float temperature) -> Result<std::string> {
                // Guards the recorded arguments while they are written. The tests read them
                // without the lock, after invoke has returned.
                std::lock_guard lock(m);
                last_system = system;
                last_max = max;
                last_temperature = temperature;
                return "echo:" + user;
            }});
    }
    // Removes the callbacks before the object they point to is gone.
    ~FakeEngine() { set_local_chat_engine({}); }
    std::atomic<bool> loaded{false};
    std::atomic<int> loads{0};
    std::optional<std::string> load_error;
    std::mutex m;
    std::string last_system;
    std::uint64_t last_max = 0;
    float last_temperature = 0;
};

TEST(LocalChat, TokenClampAndDefaultPrompt) {
    testing::TempHome home;
    // The identity is cached for the process, so a name from an earlier test could otherwise
    // survive the change of home. The reset at the end does the same for later tests.
    reset_identity_cache_for_tests();
    ASSERT_TRUE(set_agent_name("Ada").ok());
    FakeEngine engine;
    auto d = make_dispatcher();
    // A missing key and a null both give the default of 512. Values above 2048 are cut to it (5000
    // becomes 2048), 2047 passes unchanged, and 0 stays 0 instead of turning into the default.
    struct Case {
        std::optional<json> max;  // absent key when empty
        std::uint64_t limit;
    } cases[] = {{std::nullopt, 512}, {json(nullptr), 512}, {json(5000), 2048},
                 {json(2048), 2048},  {json(2047), 2047},   {json(0), 0}};
    for (const auto& c : cases) {
        // A system text of spaces only counts as empty, so each of these calls gets the default
        // prompt checked below.
        json args = {{"system", "   "}, {"user", "merhaba"}};
        if (c.max) args["maxNewTokens"] = *c.max;
        auto r = d.invoke("local_chat", args);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), "echo:merhaba");
        EXPECT_EQ(engine.last_max, c.limit) << args.dump();
    }
    // Six calls, one load: the engine is asked first whether it is loaded.
    EXPECT_EQ(engine.loads, 1);  // loaded once, then reused
    EXPECT_FLOAT_EQ(engine.last_temperature, 0.7f);
    // The default prompt carries the agent's name, here the Ada set above.
    EXPECT_EQ(engine.last_system,
              "Sen Ada adlı bir ZEVO-OS bilişsel ajansın. Kullanıcıya kısa, doğrudan, Türkçe yanıt ver. Gerekirse "
              "web aramak için <tool_call>{\"arguments\":{\"query\":\"...\"},\"name\":\"web_search\"}</tool_call> "
              "sözdizimini kullan.");
    ASSERT_TRUE(d.invoke("local_chat", {{"system", "Kısa yaz."}, {"user", "x"}}).ok());
    // A system text that is not blank reaches the engine unchanged, with nothing from the default
    // prompt added.
    EXPECT_EQ(engine.last_system, "Kısa yaz.");
    reset_identity_cache_for_tests();
}

TEST(LocalChat, LoadFailureAndBadArgumentsTouchNoModel) {
    FakeEngine engine;
    // Stays set for the whole test, so each load attempt fails with the same text.
    engine.load_error = "model dosyası yok";
    auto d = make_dispatcher();
    auto r = d.invoke("local_chat", {{"system", "s"}, {"user", "u"}});
    // The engine's own message comes through without a prefix.
    EXPECT_EQ(r.error(), "model dosyası yok");
    EXPECT_EQ(engine.loads, 1);
    r = d.invoke("local_chat", {{"system", "s"}, {"user", "u"}});  // still unloaded: tries again
    EXPECT_EQ(engine.loads, 2);
    // The missing system argument is found while decoding, before the engine is asked anything, so
    // the load count stays at 2.
    r = d.invoke("local_chat", {{"user", "u"}});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(engine.loads, 2);
}

TEST(IpcTable, CoreRowsAnswer) {
    testing::TempHome home;
    reset_identity_cache_for_tests();
    // Scripts the hardware tools so that the tier does not depend on the machine: an NVIDIA card
    // on lspci and 20480 MiB, or 20 GB, from nvidia-smi. Other tools act as if they were absent.
    platform::set_tool_runner([](const std::vector<std::string>& argv) -> std::optional<std::string> {
        if (argv[0] == "lspci") return "01:00.0 VGA compatible controller: NVIDIA Corporation AD102 [GeForce RTX 4090]\n";
        if (argv[0] == "nvidia-smi") return "20480\n";
        return std::nullopt;
    });
    auto d = make_dispatcher();
    EXPECT_EQ(d.invoke("is_vip_eligible", json::object()).value(), true);
    auto tier = d.invoke("get_hardware_tier", json::object());
    EXPECT_EQ(tier.value()["tier"], "VIP");
    EXPECT_EQ(tier.value().begin().key(), "tier");
    // The scripted tools are needed for the tier checks only and are process-wide, so they are
    // removed here.
    platform::set_tool_runner({});

    auto id = d.invoke("set_agent_name_cmd", {{"name", "Ada"}});
    ASSERT_TRUE(id.ok());
    // Compares only the start of the text: name comes first and personality second, while the rest
    // is left open.
    EXPECT_EQ(id.value().dump().rfind(R"({"name":"Ada","personality":)", 0), 0u);
    // A blank name is refused and changes nothing: the greeting below still says Ada.
    EXPECT_EQ(d.invoke("set_agent_name_cmd", {{"name", " "}}).error(), "Ajan adı boş olamaz.");
    // An argument that the row does not know is ignored, not reported.
    EXPECT_EQ(d.invoke("get_greeting_message_cmd", {{"ignored", 1}}).value(),
              "Buyrun! Ben **Ada** . Bugün size nasıl yardımcı olabilirim?");
    EXPECT_EQ(d.invoke("update_agent_identity_cmd", {{"language", "de"}}).value()["language"], "de");
    // The fresh home has no record of onboarding, so the first answer is true; completing it turns
    // the next one to false.
    EXPECT_EQ(d.invoke("check_first_run", json::object()).value(), true);
    EXPECT_TRUE(d.invoke("complete_onboarding", json::object()).value().is_null());
    EXPECT_EQ(d.invoke("check_first_run", json::object()).value(), false);
    // No download has been started in this test, and the row still answers with a number instead
    // of null or an error.
    EXPECT_TRUE(d.invoke("get_qwen_download_progress", json::object()).value().is_number_unsigned());
    EXPECT_TRUE(d.invoke("get_l0_download_status", json::object()).value().is_object());
    auto update = d.invoke("check_client_update", json::object()).value();
    EXPECT_EQ(update.begin().key(), "has_update");
    reset_identity_cache_for_tests();
}

TEST(IpcOrigin, OnlyTheAppPageInTheTopFrame) {
    struct Case {
        const char* url;
        bool top;
        bool ok;
    } cases[] = {
        {"http://127.0.0.1:5318/app/", true, true},
        {"http://localhost:5318/app/index.html?x=1#y", true, true},
        {"http://127.0.0.1:5318/app/", false, false},  // an iframe
        {"http://127.0.0.1:5319/app/", true, false},
        {"http://127.0.0.1/app/", true, false},
        {"https://127.0.0.1:5318/app/", true, false},
        {"http://127.0.0.1:5318/site/x.html", true, false},
        {"http://127.0.0.1:5318/apps/", true, false},
        {"http://127.0.0.1:5318/app", true, false},
        {"http://127.0.0.1:5318/app/../site/", true, false},
        {"http://127.0.0.1:5318/app/%2e%2e/site/", true, false},
        {"http://evil.example@127.0.0.1:5318/app/", true, false},
        {"http://127.0.0.1:5318.evil.example/app/", true, false},
        {"http://127.0.0.2:5318/app/", true, false},
        {"file:///app/index.html", true, false},
        {"", true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_app_origin({c.url, c.top}, 5318), c.ok) << c.url << " " << c.top;

    auto d = make_dispatcher(5318);
    // The dispatcher applies the same rule when a caller origin is passed, before the row runs.
    auto refused = d.invoke("get_greeting_message_cmd", json::object(), CallerOrigin{"http://evil.example/app/", true});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), refused_text("get_greeting_message_cmd"));
    // A refused call runs nothing.
    testing::TempHome home;
    // The address is right but the call comes from an inner frame. This command is a useful probe
    // because it would leave a marker file behind.
    auto r = d.invoke("complete_onboarding", json::object(), CallerOrigin{"http://127.0.0.1:5318/app/", false});
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(std::filesystem::exists(home.zevo_dir() / ".onboarding_done"));
}

TEST(IpcBridge, WindowPluginsAnswerOnlyTheAppPage) {
    testing::TempHome home;
    // The handler is given a shared pointer, so it can keep the dispatcher alive on its own
    // account.
    auto dispatcher = std::make_shared<const Dispatcher>(make_dispatcher(5318));
    auto handler = make_bridge_handler(dispatcher);
    // Gives back the success flag and the payload. The pair is read as soon as the handler
    // returns, so the calls made here have to be answered by then.
    auto call = [&](std::string name, json args, std::string url, bool top) {
        std::pair<bool, std::string> out;
        handler(platform::BridgeCall{std::move(name), std::move(args), false, std::move(url), top},
                [&](bool ok, std::string payload) { out = {ok, std::move(payload)}; });
        return out;
    };
    const std::string app = "http://127.0.0.1:5318/app/";
    std::filesystem::create_directories(home.zevo_dir());
    auto wrote = call("fs.write_text_file", {{"path", "note.txt"}, {"contents", "x"}}, app, true);
    EXPECT_TRUE(wrote.first) << wrote.second;
    // The payload is JSON text, so the one-character file comes back as three characters, quotes
    // included.
    EXPECT_EQ(call("fs.read_text_file", {{"path", "note.txt"}}, app, true), std::make_pair(true, std::string("\"x\"")));
    EXPECT_EQ(call("fs.read_text_file", {{"path", "note.txt"}}, app, false),
              std::make_pair(false, refused_text("fs.read_text_file")));
    EXPECT_EQ(call("fs.read_text_file", {{"path", "note.txt"}}, "http://evil.example/app/", true).first, false);
    // The app page itself may not open a file: address; here it is the argument that is refused,
    // not the caller.
    EXPECT_FALSE(call("shell.open", {{"url", "file:///etc/passwd"}}, app, true).first);
    // Commands from the table go through the same handler as the fs and shell calls.
    EXPECT_EQ(call("get_greeting_message_cmd", json::object(), app, true).first, true);
    // An unknown name with a plugin prefix gets the same not-found text as an unknown command.
    EXPECT_EQ(call("fs.nope", json::object(), app, true), std::make_pair(false, not_found_text("fs.nope")));
}

// The variable is read on each call, so a change shows at once.
TEST(IpcTable, HttpPortSetting) {
    unsetenv("ZEVO_HTTP_PORT");
    EXPECT_EQ(http_port_from_env(), 5318);
    setenv("ZEVO_HTTP_PORT", "6001", 1);
    EXPECT_EQ(http_port_from_env(), 6001);
    // Above 65535, the highest port. The default is used instead of the 4464 that a cut to 16 bits
    // would give.
    setenv("ZEVO_HTTP_PORT", "70000", 1);
    EXPECT_EQ(http_port_from_env(), 5318);
    unsetenv("ZEVO_HTTP_PORT");
}

}  // namespace
}  // namespace zevo::app
