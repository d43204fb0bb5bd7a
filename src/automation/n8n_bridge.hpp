#pragma once
// The bridge to a local n8n automation server: install it (npm, into the data
// folder), start and stop our own server process, report its status, and
// manage its workflows over its REST API on the loopback interface.
//
// Base address: ZEVO_N8N_URL, default "http://localhost:5678". An optional API
// key (ZEVO_N8N_API_KEY, else {data folder}/n8n_api_key.txt, read on every
// call) goes out as X-N8N-API-KEY and never appears in an answer, an error or
// the log. The running probe waits at most 2 s, each REST call 30 s, and
// answers are read up to 16 MiB.
//
// The server we start runs in a process group of its own, listening on
// 127.0.0.1 only, without any ZEVO_* variable in its environment; its pid and
// start time are kept in {data}/n8n/n8n.pid so that a stop (also after a
// restart of this node) signals that group and nothing else, and never a
// process that merely took over the pid.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::automation {

struct N8nStatus {
    bool installed = false;
    bool running = false;
    std::string url;
    std::optional<std::string> version;
};
// {"installed", "running", "url", "version"} in this order.
nlohmann::ordered_json to_json(const N8nStatus& status);

inline constexpr std::chrono::seconds kN8nProbeLimit{2};
inline constexpr std::chrono::seconds kN8nCallLimit{30};
// `which n8n` and `n8n --version`: a status stays within the call limit.
inline constexpr std::chrono::seconds kN8nWhichLimit{5};
inline constexpr std::chrono::seconds kN8nVersionLimit{10};
inline constexpr std::size_t kN8nMaxAnswerBytes = 16u << 20;
inline constexpr std::chrono::seconds kN8nStopGrace{10};
inline constexpr std::chrono::minutes kN8nInstallLimit{30};
inline constexpr std::uintmax_t kN8nMaxLogBytes = 10u << 20;

// ZEVO_N8N_URL without a trailing '/', or "http://localhost:5678".
std::string n8n_base_url();
// The port of the base address (5678 when it names none).
std::uint16_t n8n_port();
// {data folder}/n8n: n8n's own user folder, the pid file and the logs.
std::filesystem::path n8n_data_dir();
// {data folder}/n8n/npm: where the install puts n8n.
std::filesystem::path n8n_install_prefix();

// The n8n program: the one installed under the prefix, else the one on PATH.
std::optional<std::filesystem::path> find_n8n_program();

bool check_n8n_installed();
// GET {base}/healthz answers 2xx within 2 s.
bool check_n8n_running();
// `n8n --version`, trimmed; none when it cannot run or prints no UTF-8.
std::optional<std::string> get_n8n_version();
// Probes only when installed.
N8nStatus get_n8n_status();

// Starts `npm install --prefix {prefix} n8n` on a thread of its own (30 min
// at most, output in n8n/install.log). Refused without npm and while an
// install runs.
Status install_n8n_background();
bool n8n_install_running();

enum class N8nStart { Started, AlreadyRunning, NotInstalled };
// Starts our n8n server (detached, own group) unless ours runs or the base
// address already answers. Without n8n there is nothing to start: that is
// logged and reported as NotInstalled, not as an error, since callers answer
// with their notice at once and the status tells whether n8n came up.
Result<N8nStart> start_n8n_background();
// True when the pid file names a live process group that we started.
bool our_n8n_running();
// Ends the process group we started: SIGTERM, then SIGKILL after `grace`.
// Succeeds also when none of ours runs; nothing else is ever signalled.
Status stop_n8n(std::chrono::milliseconds grace = kN8nStopGrace);

// n8n's workflows (`data` of its answer); empty when n8n is down or the
// answer holds no list.
Result<std::vector<nlohmann::json>> n8n_list_workflows();
// The workflow made for an agent (keys sorted when written).
Result<nlohmann::json> agent_workflow(const std::string& name, const std::string& agent_type);
// The new workflow's id ("unknown" when n8n names none).
Result<std::string> n8n_create_workflow(const std::string& name, const std::string& agent_type);
Status n8n_delete_workflow(const std::string& workflow_id);
// n8n's answer as compact JSON with sorted keys, whatever its status.
Result<std::string> n8n_trigger_workflow(const std::string& workflow_id, const nlohmann::json& input);

// Makes and removes each agent's n8n workflow through this bridge.
void connect_agent_workflows();

}  // namespace zevo::automation
