/*
 * Runs a local n8n server and talks to its REST API. It finds the program or installs it through
 * npm on a detached thread, starts it as its own process group, and records pid and start time in
 * a file so that a later stop can recognise it. Start and stop share one mutex, and an atomic flag
 * admits one install at a time. The workflow calls probe /healthz first, then send requests built
 * by one helper that adds the API key. Texts that may quote n8n or the HTTP client pass through
 * hide_key on their way out.
 */
#include "automation/n8n_bridge.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "automation/agents_store.hpp"
#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "web/text.hpp"

extern char** environ;

namespace zevo::automation {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kDefaultBase = "http://localhost:5678";
constexpr const char* kNotRunning = "n8n çalışmıyor.";
constexpr const char* kKeyMask = "********";

// ---- settings -------------------------------------------------------------

std::optional<std::string> api_key() {
    // A non-empty environment value wins over the file. The key is looked up again on every call,
    // so a changed file takes effect with the next request.
    if (auto v = env::get("ZEVO_N8N_API_KEY"); v && !v->empty()) return v;
    std::string stored = base::read_trimmed(base::zevo_dir() / "n8n_api_key.txt");
    if (stored.empty()) return std::nullopt;
    return stored;
}

// The key never leaves in a text of ours, whatever n8n or curl put in it.
std::string hide_key(std::string text) {
    if (auto key = api_key()) text = web::replace_all(std::move(text), *key, kKeyMask);
    return text;
}

// For error texts that carry foreign content, such as a transport error or an answer body. Fixed
// texts can use Result::fail directly.
template <class T>
Result<T> fail(const std::string& text) {
    return Result<T>::fail(hide_key(text));
}

// Every variable of ours stays out of the programs we start.
std::vector<std::string> our_variables() {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (entry.rfind("ZEVO_", 0) == 0) names.emplace_back(entry.substr(0, entry.find('=')));
    }
    return names;
}

// ---- REST -------------------------------------------------------------------

base::HttpRequest rest(std::string method, const std::string& path) {
    base::HttpRequest req;
    req.method = std::move(method);
    req.url = n8n_base_url() + path;
    req.timeout = kN8nCallLimit;
    req.max_body_bytes = kN8nMaxAnswerBytes;
    // Redirects are not followed, so the key header goes to the configured base address and is not
    // passed on to wherever an answer points.
    req.max_redirects = 0;
    if (auto key = api_key()) req.headers.emplace_back("X-N8N-API-KEY", *key);
    return req;
}

base::HttpRequest rest_json(std::string method, const std::string& path, const json& body) {
    auto req = rest(std::move(method), path);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body.dump();
    return req;
}

// Looks at the body alone. A caller that cares about the HTTP status has to test it before coming
// here. The error text quotes nothing from the body, so it needs no masking.
Result<json> parse_answer(const base::HttpResponse& answer) {
    auto doc = json::parse(answer.body, nullptr, false);
    if (doc.is_discarded()) return Result<json>::fail("error decoding response body: expected JSON");
    return doc;
}

// The id comes from the caller, so it is percent-encoded before it joins the path.
std::string workflow_path(const std::string& id) { return "/api/v1/workflows/" + base::percent_encode(id); }

bool ok_status(long status) { return status >= 200 && status < 300; }

// ---- our server process -----------------------------------------------------

fs::path pid_file() { return n8n_data_dir() / "n8n.pid"; }
fs::path log_file() { return n8n_data_dir() / "n8n.log"; }

// The two values that tell whether a pid still means the same process and whether it leads its
// group.
struct ProcStat {
    long pgrp = 0;
    unsigned long long start_time = 0;  // clock ticks after boot
};

// /proc/PID/stat: the process group (field 5) and start time (field 22).
std::optional<ProcStat> proc_stat(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name, field 2, stands in parentheses and may itself hold spaces or ')'.
    // Splitting after the last ')' keeps the field count right: f[0] is field 3, so field 5 is
    // f[2] and field 22 is f[19], which needs at least 20 entries.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::vector<std::string> f;  // f[0] is field 3
    for (std::string s; fields >> s;) f.push_back(s);
    if (f.size() < 20) return std::nullopt;
    ProcStat st;
    try {
        st.pgrp = std::stol(f[2]);
        st.start_time = std::stoull(f[19]);
    } catch (...) {
        return std::nullopt;
    }
    return st;
}

// The kernel reuses pids, so a pid alone could name a stranger after a while. Paired with the
// start time it identifies one process.
struct OurServer {
    long pid = 0;
    unsigned long long start_time = 0;
};

std::optional<OurServer> read_pid_file() {
    auto text = base::read_file(pid_file());
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    OurServer s;
    // Pids of 1 and below are refused because the pid is later negated for kill: -1 would signal
    // every process we may signal, and 0 our own group.
    if (!(in >> s.pid >> s.start_time) || s.pid <= 1) return std::nullopt;
    return s;
}

// The recorded process is still the one we started, leading its own group.
bool is_ours(const OurServer& s) {
    auto st = proc_stat(s.pid);
    // The group test matters because stopping signals the whole group -pid, which is right only
    // while the process leads it.
    return st && st.value().start_time == s.start_time && st.value().pgrp == s.pid;
}

// Signal 0 delivers nothing and just checks existence. EPERM means the group exists but may not be
// signalled, so it still counts as alive.
bool group_alive(long pgid) { return ::kill(static_cast<pid_t>(-pgid), 0) == 0 || errno == EPERM; }

// Polls every 25 ms. The group is checked before the deadline, so even a zero limit gives one real
// answer.
bool wait_group_gone(long pgid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (group_alive(pgid)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

// A log over its cap keeps its last megabyte.
void cut_log(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A missing file sets ec and there is nothing to cut. The cap must be no smaller than `keep`,
    // or the unsigned `size - keep` below could wrap around.
    if (ec || size <= kN8nMaxLogBytes) return;
    std::ifstream in(path, std::ios::binary);
    constexpr std::uintmax_t keep = 1u << 20;
    in.seekg(static_cast<std::streamoff>(size - keep));
    std::string tail(keep, '\0');
    in.read(tail.data(), static_cast<std::streamsize>(keep));
    // The read can come up short if the file shrank meanwhile. Without this the rest of the buffer
    // would be written as zero bytes.
    tail.resize(static_cast<std::size_t>(in.gcount()));
    (void)base::write_file_atomic(path, tail, base::FileMode::Private);
}

// Held by start and stop for their whole run, so one cannot remove the pid file while the other is
// launching a server and writing it.
std::mutex& server_mutex() {
    static std::mutex m;
    return m;
}

// True from the moment an install is accepted until its thread ends or its preparation fails.
std::atomic<bool> g_installing{false};

}  // namespace

nlohmann::ordered_json to_json(const N8nStatus& s) {
    nlohmann::ordered_json j;
    j["installed"] = s.installed;
    j["running"] = s.running;
    j["url"] = s.url;
    // An unknown version is written as null, so the member is present in every answer.
    j["version"] = s.version ? nlohmann::ordered_json(*s.version) : nlohmann::ordered_json(nullptr);
    return j;
}

std::string n8n_base_url() {
    // Trailing slashes are removed because the callers append paths that begin with one. A value
    // of just "/" becomes empty and falls back to the default.
    std::string base = env::get("ZEVO_N8N_URL").value_or("");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base.empty() ? kDefaultBase : base;
}

std::uint16_t n8n_port() {
    const std::string base = n8n_base_url();
    auto start = base.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    const auto end = base.find_first_of("/?#", start);
    const std::string host = base.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto colon = host.rfind(':');
    // In an IPv6 address such as "[::1]" the last colon lies inside the brackets, with a ']' after
    // it, so there is no port. In "[::1]:6000" the last colon follows the bracket and 6000 is
    // read.
    if (colon == std::string::npos || host.find(']', colon) != std::string::npos) return 5678;
    unsigned port = 0;
    const char* first = host.data() + colon + 1;
    const char* last = host.data() + host.size();
    auto [ptr, ec] = std::from_chars(first, last, port);
    // The whole text after the colon must be a number from 1 to 65535. "60a" stops before the end,
    // an empty port fails to parse and 70000 is out of range, so each gives 5678.
    if (ec != std::errc() || ptr != last || port == 0 || port > 65535) return 5678;
    return static_cast<std::uint16_t>(port);
}

fs::path n8n_data_dir() { return base::zevo_dir() / "n8n"; }
fs::path n8n_install_prefix() { return n8n_data_dir() / "npm"; }

// Our own npm install comes before a copy on the PATH, so the version we installed is the one
// used.
std::optional<fs::path> find_n8n_program() {
    const fs::path local = n8n_install_prefix() / "node_modules" / ".bin" / "n8n";
    if (::access(local.c_str(), X_OK) == 0) return local;
    return base::find_program("n8n");
}

// Goes from cheap to costly: a file check, then `which`, then running n8n itself. The first
// success ends the search, so the slowest probe runs only when the others found nothing.
bool check_n8n_installed() {
    const fs::path local = n8n_install_prefix() / "node_modules" / ".bin" / "n8n";
    if (::access(local.c_str(), X_OK) == 0) return true;
    auto ran = [](std::vector<std::string> argv, std::chrono::seconds limit) {
        base::ProcessSpec spec;
        spec.argv = std::move(argv);
        spec.env_unset = our_variables();
        spec.timeout = limit;
        spec.max_output_bytes = 64 * 1024;
        auto out = base::run_process(spec);
        return out && out->success();
    };
    return ran({"which", "n8n"}, kN8nWhichLimit) || ran({"n8n", "--version"}, kN8nVersionLimit);
}

// True for any server that answers /healthz with a 2xx status, whether or not we started it.
// Compare our_n8n_running, which looks at our own process.
bool check_n8n_running() {
    base::HttpRequest req;
    req.url = n8n_base_url() + "/healthz";
    req.timeout = kN8nProbeLimit;
    req.connect_timeout = kN8nProbeLimit;
    req.max_redirects = 0;
    req.max_body_bytes = 64 * 1024;
    auto answer = base::http_request(req);
    return answer && ok_status(answer->status);
}

std::optional<std::string> get_n8n_version() {
    auto program = find_n8n_program();
    base::ProcessSpec spec;
    spec.argv = {program ? program->string() : "n8n", "--version"};
    spec.env_unset = our_variables();
    spec.timeout = kN8nVersionLimit;
    spec.max_output_bytes = 64 * 1024;
    auto out = base::run_process(spec);
    // Output that is not valid UTF-8 counts as no version, since the text goes on into JSON.
    if (!out || !base::is_valid_utf8(out->out)) return std::nullopt;
    return web::trim(out->out);
}

N8nStatus get_n8n_status() {
    N8nStatus s;
    s.url = n8n_base_url();
    s.installed = check_n8n_installed();
    // The probes for a running server and a version are skipped when no program is found, and
    // those members keep their defaults.
    if (s.installed) {
        s.running = check_n8n_running();
        s.version = get_n8n_version();
    }
    return s;
}

// ---- install ----------------------------------------------------------------

Status install_n8n_background() {
    // Returns once the install has been handed to a thread, so success means started, not
    // finished. The outcome appears in the log and npm's output in install.log, while
    // n8n_install_running tells when it is over.
    auto npm = base::find_program("npm");
    if (!npm) return Status::fail("npm bulunamadı: n8n kurulamaz");
    // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
    // exactly one sees false and goes on. From here every way out must clear the flag, or later
    // installs would be refused.
    if (g_installing.exchange(true)) return Status::fail("n8n kurulumu zaten sürüyor");
    const fs::path prefix = n8n_install_prefix();
    if (auto st = base::ensure_private_dir(n8n_data_dir()); !st) {
        g_installing = false;
        return st;
    }
    (void)base::ensure_dir(prefix);
    base::ProcessSpec spec;
    spec.argv = {npm->string(), "install", "--prefix", prefix.string(), "n8n"};
    spec.env_unset = our_variables();
    spec.timeout = kN8nInstallLimit;
    spec.max_output_bytes = 4u << 20;
    const fs::path log_path = n8n_data_dir() / "install.log";
    // The thread outlives this call, so it owns its data: the spec is moved in and the path
    // copied.
    std::thread([spec = std::move(spec), log_path] {
        // argv[3] is the prefix directory, after npm, "install" and "--prefix".
        log::info("[n8n] n8n kuruluyor (npm install --prefix " + spec.argv[3] + " n8n)...");
        auto out = base::run_process(spec);
        if (!out) {
            log::warn("[n8n] npm çalıştırılamadı: " + out.error());
        } else {
            (void)base::write_file_atomic(log_path, out->out + out->err, base::FileMode::Private);
            if (out->success()) {
                log::info("[n8n] n8n basariyla kuruldu.");
            } else if (out->timed_out) {
                log::warn("[n8n] npm zaman aşımı (30 dk)");
            } else {
                log::warn("[n8n] npm exit code: exit status: " + std::to_string(out->exit_code));
            }
        }
        // Reached after success, failure and timeout alike, and only after the output has been
        // written.
        g_installing = false;
    }).detach();
    return Status::success();
}

bool n8n_install_running() { return g_installing.load(); }

// ---- start / stop -----------------------------------------------------------

bool our_n8n_running() {
    // Judged from the pid file rather than from memory, so a server started by an earlier run of
    // this program is recognised too.
    auto s = read_pid_file();
    return s && is_ours(*s);
}

Result<N8nStart> start_n8n_background() {
    std::lock_guard lock(server_mutex());
    // Both tests are needed. A server of ours that is still booting does not answer /healthz yet,
    // and one started by someone else has no pid file of ours.
    if (our_n8n_running() || check_n8n_running()) return N8nStart::AlreadyRunning;
    auto program = find_n8n_program();
    if (!program) {
        log::warn("[n8n] n8n kurulu değil; başlatılamadı");
        return N8nStart::NotInstalled;
    }
    const fs::path dir = n8n_data_dir();
    if (auto st = base::ensure_private_dir(dir); !st) return Result<N8nStart>::fail(st.error());
    // Done before the launch, while no server of ours has the log open.
    cut_log(log_file());

    const std::string port = std::to_string(n8n_port());
    base::ProcessSpec spec;
    spec.argv = {program->string(), "start"};
    spec.env_unset = our_variables();
    // The port comes from the configured address. The listen address keeps the server on the
    // loopback interface, the user folder keeps its data under our directory, and the last entry
    // stops workflow nodes from reading environment variables.
    spec.env_set = {{"N8N_PORT", port},
                    {"N8N_USER_FOLDER", base::utf8_lossy(dir.string())},
                    {"N8N_PROTOCOL", "http"},
                    {"N8N_HOST", "localhost"},
                    {"N8N_LISTEN_ADDRESS", "127.0.0.1"},
                    {"N8N_LOG_LEVEL", "warn"},
                    {"N8N_BASIC_AUTH_ACTIVE", "false"},
                    {"N8N_BLOCK_ENV_ACCESS_IN_NODE", "true"}};
    log::info("[n8n] n8n baslatiliyor port " + port + "...");
    auto pid = base::spawn_detached(spec, log_file());
    if (!pid) return Result<N8nStart>::fail(pid.error());
    // The start time is read right after the launch to pair it with this pid. The record is one
    // line such as "4321 987654", which read_pid_file splits at the space.
    auto st = proc_stat(*pid);
    if (!st) return N8nStart::Started;  // already ended: nothing to record
    const std::string record = std::to_string(*pid) + " " + std::to_string(st->start_time) + "\n";
    if (auto written = base::write_file_atomic(pid_file(), record, base::FileMode::Private); !written) {
        ::kill(-*pid, SIGTERM);  // a server we could not stop later is not left behind
        return Result<N8nStart>::fail(written.error());
    }
    return N8nStart::Started;
}

// Asks the group to end with SIGTERM, waits up to `grace`, then sends SIGKILL and waits one more
// second. Signalling the group also reaches the children n8n has started. A server we did not
// start is left alone.
Status stop_n8n(std::chrono::milliseconds grace) {
    std::lock_guard lock(server_mutex());
    auto s = read_pid_file();
    if (s && is_ours(*s)) {
        const auto pgid = static_cast<pid_t>(s->pid);
        log::info("[n8n] n8n durduruluyor (pid " + std::to_string(pgid) + ")");
        ::kill(-pgid, SIGTERM);
        if (!wait_group_gone(pgid, grace)) {
            ::kill(-pgid, SIGKILL);
            (void)wait_group_gone(pgid, std::chrono::seconds(1));
        }
    }
    // The record goes even when it was stale or unreadable. The error_code form keeps a missing
    // file from throwing.
    std::error_code ec;
    fs::remove(pid_file(), ec);
    return Status::success();
}

// ---- workflows ----------------------------------------------------------------

Result<std::vector<json>> n8n_list_workflows() {
    using R = Result<std::vector<json>>;
    // A stopped server gives an empty list here, while create, delete and trigger report it as an
    // error.
    if (!check_n8n_running()) return std::vector<json>{};
    auto answer = base::http_request(rest("GET", "/api/v1/workflows"));
    if (!answer) return fail<std::vector<json>>("n8n API hatası: " + answer.error());
    auto doc = parse_answer(*answer);
    if (!doc) return R::fail(doc.error());
    std::vector<json> out;
    // The list is expected under "data". An answer of another shape gives an empty list rather
    // than an error.
    if (doc->is_object()) {
        auto it = doc->find("data");
        if (it != doc->end() && it->is_array())
            for (auto& w : *it) out.push_back(std::move(w));
    }
    return out;
}

// Builds the workflow without contacting n8n: a manual trigger followed by an HTTP request that
// posts the goal to the local agent endpoint.
Result<json> agent_workflow(const std::string& name, const std::string& agent_type) {
    // n8n evaluates "{{ … }}" in the body as an expression.
    if (agent_type.find("{{") != std::string::npos || agent_type.find("}}") != std::string::npos)
        return Result<json>::fail("Geçersiz ajan türü");
    const char* description = agent_type_description(agent_type_from_str(agent_type));
    // The request body is text inside the workflow, because n8n fills in {{$json.goal}} when it
    // runs. The type and description go through json().dump(), which adds quotes and escapes: a
    // type of a"b becomes "a\"b" and cannot break out of its string.
    const std::string body = std::string("{\"agent_type\": ") + json(agent_type).dump() +
                             ", \"goal\": \"{{$json.goal}}\", \"description\": " + json(description).dump() + "}";
    json trigger = {{"id", "start"},
                    {"name", "Start"},
                    {"parameters", json::object()},
                    {"position", {100, 200}},
                    {"type", "n8n-nodes-base.manualTrigger"}};
    json request = {{"id", "agent_task"},
                    {"name", agent_type + " Agent Task"},
                    {"parameters",
                     {{"bodyContentType", "json"},
                      {"jsonBody", body},
                      {"method", "POST"},
                      {"sendBody", true},
                      {"url", "http://localhost:1420/api/agent/execute"}}},
                    {"position", {300, 200}},
                    {"type", "n8n-nodes-base.httpRequest"}};
    return json{{"active", true},
                {"connections",
                 {{"Start", {{"main", json::array({json::array({{{"index", 0}, {"node", "agent_task"}, {"type", "main"}}})})}}}}},
                {"name", name},
                {"nodes", json::array({trigger, request})},
                {"settings", {{"executionOrder", "v1"}}},
                {"tags", json::array({agent_type, "zevo-agent"})}};
}

Result<std::string> n8n_create_workflow(const std::string& name, const std::string& agent_type) {
    using R = Result<std::string>;
    // The workflow is built before the probe, so a refused agent type fails without any network
    // call.
    auto workflow = agent_workflow(name, agent_type);
    if (!workflow) return R::fail(workflow.error());
    if (!check_n8n_running()) return R::fail("n8n çalışmıyor. Önce n8n başlatın.");
    auto answer = base::http_request(rest_json("POST", "/api/v1/workflows", *workflow));
    if (!answer) return fail<std::string>("n8n API hatası: " + answer.error());
    if (!ok_status(answer->status))
        return fail<std::string>("n8n workflow oluşturma hatası " + web::status_line(answer->status) + ": " +
                                 answer->body);
    auto doc = parse_answer(*answer);
    if (!doc) return R::fail(doc.error());
    // A 2xx answer counts as created even without a text id. The caller then receives "unknown"
    // instead of an error.
    std::string id = "unknown";
    if (doc->is_object())
        if (auto it = doc->find("id"); it != doc->end() && it->is_string()) id = it->get<std::string>();
    log::info(hide_key("[n8n] Workflow olusturuldu: " + name + " (ID: " + id + ")"));
    return id;
}

Status n8n_delete_workflow(const std::string& workflow_id) {
    if (!check_n8n_running()) return Status::fail(kNotRunning);
    auto answer = base::http_request(rest("DELETE", workflow_path(workflow_id)));
    if (!answer) return Status::fail(hide_key("n8n silme hatası: " + answer.error()));
    // Names just the status and leaves out the answer body, so nothing here needs masking.
    if (!ok_status(answer->status)) return Status::fail("n8n workflow silinemedi: " + web::status_line(answer->status));
    return Status::success();
}

Result<std::string> n8n_trigger_workflow(const std::string& workflow_id, const json& input) {
    using R = Result<std::string>;
    if (!check_n8n_running()) return R::fail(kNotRunning);
    auto answer = base::http_request(rest_json("POST", workflow_path(workflow_id) + "/execute", input));
    if (!answer) return fail<std::string>("n8n tetikleme hatası: " + answer.error());
    auto doc = parse_answer(*answer);
    if (!doc) return R::fail(doc.error());
    // The answer goes back as compact JSON text. The replace handler substitutes bad UTF-8 where
    // dump would otherwise throw, and masking comes last so that it covers the whole text.
    return hide_key(doc->dump(-1, ' ', false, json::error_handler_t::replace));
}

// Registers the create and delete calls with the agents store, which can then reach n8n through
// these hooks. They are passed by position: create first, then delete.
void connect_agent_workflows() {
    set_agent_workflow_hooks({n8n_create_workflow, n8n_delete_workflow});
}

}  // namespace zevo::automation
