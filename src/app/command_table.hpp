#pragma once
// The IPC command table: the one door through which the application's page
// reaches the program. A call names a command and carries a JSON object of
// arguments; it is answered exactly once, with a JSON value or an error text.
// Sync commands run on the caller's thread (long ones on the blocking pool
// under a time limit, the caller waiting); async commands run as tasks on the
// shared runtime and answer when they finish. Only the application's own
// page, in the top frame, is answered.
//
// The rows live beside their handlers in the command modules; this table
// joins them and keeps the one list of command names in reference order.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/rows.hpp"
#include "core/state.hpp"

namespace zevo::app {

using commands::InvokeResult;
using commands::Mode;
using commands::Value;
using Reply = std::function<void(InvokeResult)>;

// One entry of the reference list: a command's name and mode.
struct CommandName {
    std::string_view name;
    Mode mode;
};

// The 118 command names, in the command reference's order.
std::span<const CommandName> reference_names();

// Every module's rows, joined (in module order, not reference order).
std::vector<commands::Row> module_rows();

// What is wrong between a reference list and the rows: a name without a row,
// a name with two rows, a row whose name is not in the list, a row whose mode
// differs. Empty when they match.
std::vector<std::string> check_table(std::span<const CommandName> names, const std::vector<commands::Row>& rows);

struct CommandInfo {
    std::string_view name;
    Mode mode;
    bool available;  // false while the subsystem behind the row is not built
    std::string_view input_fields = {};  // arguments never kept (commands::Row)
};

// The 118 rows, in the reference order.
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

}  // namespace zevo::app
