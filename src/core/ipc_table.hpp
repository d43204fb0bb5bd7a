#pragma once
// The IPC command table: the one door through which the application's page
// reaches the program. A call names a command and carries a JSON object of
// arguments; it is answered exactly once, with a JSON value or an error text.
// Sync commands run on the caller's thread (long ones on the blocking pool
// under a time limit, the caller waiting); async commands run as tasks on the
// shared runtime and answer when they finish. Only the application's own
// page, in the top frame, is answered.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/state.hpp"
#include "platform/window.hpp"

namespace zevo::core {

using Value = nlohmann::ordered_json;  // replies keep record fields in declared order
using InvokeResult = Result<Value>;    // the error text is the call's error value
using Reply = std::function<void(InvokeResult)>;

enum class Mode { Sync, Async, AsyncState };

struct CommandInfo {
    std::string_view name;
    Mode mode;
    bool available;  // false while the subsystem behind the row is not built
};

// The 118 rows, in the table's order.
const std::vector<CommandInfo>& command_list();
// Exact, case-sensitive lookup.
const CommandInfo* find_command(std::string_view name);

// Who is calling: the address of the page and whether it is the top frame.
struct CallerOrigin {
    std::string url;
    bool top_frame = true;
};

// True for http://127.0.0.1:{port} or http://localhost:{port} with a path
// under /app/, in the top frame.
bool is_app_origin(const CallerOrigin& origin, std::uint16_t app_port);

struct InvokeCall {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    bool bytes_payload = false;           // the call carried raw bytes instead of a JSON object
    std::optional<CallerOrigin> origin;   // absent: a call from inside the program
};

// The texts of the door itself.
std::string not_found_text(std::string_view name);
std::string refused_text(std::string_view name);

// The in-process model as local_chat sees it; the runner module installs it.
struct LocalChatEngine {
    std::function<bool()> is_loaded;
    std::function<Status()> ensure_loaded;
    std::function<Result<std::string>(const std::string& system, const std::string& user,
                                      std::uint64_t max_new_tokens, float temperature)>
        generate_chat;
};
void set_local_chat_engine(LocalChatEngine engine);
// The system prompt local_chat uses when the page's one is blank.
std::string default_local_chat_system_prompt();
// 512 when absent, else capped at 2048.
std::uint64_t local_chat_token_limit(std::optional<std::uint64_t> requested);

class Dispatcher;
// The workspace folder the window's file plugin may reach: the trimmed path in
// {data folder}/workspace.txt when usable, else {home}/Documents/ZEVO.
std::filesystem::path plugin_workspace_root();
// The window's bridge handler: each call goes to the dispatcher with the page's
// address as its origin; the answer goes back as JSON text or error text.
platform::BridgeHandler make_bridge_handler(std::shared_ptr<const Dispatcher> dispatcher);

class Dispatcher {
public:
    Dispatcher(ZevoState state, std::uint16_t app_port);

    // Handles one call: answers through `reply` exactly once (before returning
    // for sync commands, from a task for async ones). Returns false when the
    // name is not a command (the reply then carries the not-found text).
    bool dispatch(InvokeCall call, Reply reply) const;

    // Convenience for in-process callers and tests: waits for the answer.
    InvokeResult invoke(std::string name, nlohmann::json args,
                        std::optional<CallerOrigin> origin = std::nullopt) const;

    std::uint16_t app_port() const { return app_port_; }
    const ZevoState& state() const { return state_; }

private:
    ZevoState state_;
    std::uint16_t app_port_;
};

// The port the HTTP API listens on: ZEVO_HTTP_PORT, default 5318.
std::uint16_t http_port_from_env();

}  // namespace zevo::core
