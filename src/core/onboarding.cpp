/*
 * Runs the setup wizard on a detached worker and keeps its progress in one mutex-guarded record
 * that other threads copy out through setup_state. A start replaces the record with a fresh one,
 * the worker then moves each step from running to its result, and finish closes the run. A step
 * that ends in error does not stop the later ones. The marker and consent helpers work on files
 * alone and do not touch the record.
 */
#include "core/onboarding.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "models/ollama.hpp"
#include "shards/assignment.hpp"

namespace zevo::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Guards g_state. It is not recursive, and step, finish and setup_state take it themselves, so
// none of them may be called with it held.
std::mutex g_state_mutex;
std::optional<SetupState> g_state;  // SETUP_STATE

constexpr auto kOllamaTimeout = std::chrono::seconds(10);

// The key ties a row to the step calls in run_onboarding_body; a key found in no row changes no
// status, though percent and current are still updated.
struct StepDef {
    const char* key;
    const char* label;
};
// The row order is the order of the steps in the record, and the row count sets the share of each:
// with five rows a finished step adds 20 percent.
constexpr StepDef kSteps[] = {
    {"system", "System & security check"},
    {"ollama", "Local engine (Ollama)"},
    {"base", "Local base model (qwen3:4b, ~2.5 GB)"},
    {"collective", "Collective swarm (model shards)"},
    {"finalize", "Finalizing"},
};

const char* kNoShards =
    "No shards yet — join the collective from the panel. Distributed inference engine still being proven.";

SetupState start_record() {
    SetupState s;
    s.running = true;
    s.current = "Başlatılıyor…";
    for (const auto& def : kSteps) s.steps.push_back({def.key, def.label, "pending", ""});
    return s;
}

// The one change of a step: status, detail, percent and current together.
void step(const std::string& key, const std::string& status, const std::string& detail) {
    std::lock_guard lock(g_state_mutex);
    // The record can be empty here if it was reset during a run; the default one has no steps,
    // which is why the percent below checks for an empty list before dividing.
    if (!g_state) g_state = SetupState{};
    for (auto& s : g_state->steps)
        if (s.key == key) {
            s.status = status;
            s.detail = detail;
            break;
        }
    // Recounted from all steps instead of added up, so repeating a call cannot push percent too
    // high. A step in error is not counted: with system done, ollama in error and base at info, 2
    // * 100 / 5 gives 40.
    std::size_t counted = 0;
    for (const auto& s : g_state->steps)
        if (s.status == "done" || s.status == "info") ++counted;
    g_state->percent =
        g_state->steps.empty() ? 0 : static_cast<std::uint8_t>(counted * 100 / g_state->steps.size());
    g_state->current = detail;
}

void finish() {
    std::lock_guard lock(g_state_mutex);
    if (!g_state) g_state = SetupState{};
    // These fields change under one lock, so a reader cannot see done set while running still is.
    // Percent is forced because a step in error keeps the computed value at 80 or less.
    g_state->running = false;
    g_state->done = true;
    g_state->percent = 100;
    g_state->current = "Ready! Opening your panel…";
}

base::HttpRequest tags_request() {
    base::HttpRequest req;
    req.url = models::ollama_base_url() + "/api/tags";
    req.timeout = kOllamaTimeout;
    req.connect_timeout = kOllamaTimeout;
    req.max_body_bytes = 16u << 20;
    return req;
}

// Counts entries two levels down: subfolders holding 3 and 2 entries give 5, and files directly in
// the shards folder are passed over. Nothing is returned when that folder cannot be opened; a
// subfolder that cannot be opened is skipped.
std::optional<std::size_t> count_shards() {
    std::error_code ec;
    fs::directory_iterator it(shards::shards_dir(), ec);
    if (ec) return std::nullopt;
    std::size_t total = 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code dec;
        if (!it->is_directory(dec)) continue;
        fs::directory_iterator sub(it->path(), dec);
        if (dec) continue;
        for (fs::directory_iterator send; sub != send; sub.increment(dec)) {
            if (dec) break;
            ++total;
        }
    }
    return total;
}

// rfind with position 0 can match only at the start, so this is a prefix test: "qwen3:8b" passes,
// "my-qwen3" does not.
bool is_local_fallback(const std::string& name) {
    return name == "qwen3:4b" || name.rfind("qwen3", 0) == 0 || name.rfind("gemma3", 0) == 0;
}

}  // namespace

nlohmann::ordered_json to_json(const SetupStep& s) {
    nlohmann::ordered_json j;
    j["key"] = s.key;
    j["label"] = s.label;
    j["status"] = s.status;
    j["detail"] = s.detail;
    return j;
}

nlohmann::ordered_json to_json(const SetupState& state) {
    nlohmann::ordered_json j;
    j["running"] = state.running;
    j["done"] = state.done;
    j["percent"] = state.percent;
    j["current"] = state.current;
    j["steps"] = nlohmann::ordered_json::array();
    for (const auto& s : state.steps) j["steps"].push_back(to_json(s));
    j["error"] = state.error ? nlohmann::ordered_json(*state.error) : nlohmann::ordered_json(nullptr);
    return j;
}

std::optional<SetupState> setup_state() {
    std::lock_guard lock(g_state_mutex);
    return g_state;
}

void reset_setup_state_for_tests() {
    std::lock_guard lock(g_state_mutex);
    g_state.reset();
}

fs::path onboarding_marker_path() { return fs::path(base::home_dir()) / ".zevo" / ".onboarding_done"; }

bool first_run() {
    std::error_code ec;
    auto st = fs::symlink_status(onboarding_marker_path(), ec);
    // symlink_status does not follow links, so a dangling link still counts as a marker. A failed
    // check counts as a first run.
    return ec || !fs::exists(st);
}

fs::path sharing_consent_path() { return fs::path(base::home_dir()) / ".zevo" / ".share_consent"; }

namespace {
// Without any home the record would have no fixed, private place.
bool home_is_set() { return !base::home_dir().empty(); }
}  // namespace

bool sharing_consent_given() {
    if (!home_is_set()) return false;
    std::error_code ec;
    // The link itself is examined, so a symlink to a regular file does not count as consent;
    // neither does a failed lookup.
    return fs::is_regular_file(fs::symlink_status(sharing_consent_path(), ec));
}

Status record_sharing_consent() {
    if (!home_is_set()) return Status::fail("HOME ayarlı değil");
    const fs::path record = sharing_consent_path();
    if (auto made = base::ensure_dir(record.parent_path()); !made) return made;
    return base::write_file_atomic(record, "1");
}

bool check_first_run() {
    std::error_code ec;
    auto st = fs::symlink_status(base::zevo_dir() / ".onboarding_done", ec);
    return ec || !fs::exists(st);
}

Status complete_onboarding(bool ram_consent) {
    const fs::path dir = base::zevo_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Status::fail(ec.message());
    // The consent is written only after the marker succeeded, so a failure here returns with no
    // new consent recorded.
    if (auto written = base::write_file_atomic(dir / ".onboarding_done", "1"); !written) return written;
    return ram_consent ? record_sharing_consent() : Status::success();
}

std::string webloc_text() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "\t<key>URL</key>\n"
           "\t<string>http://localhost:5318/app/</string>\n"
           "</dict>\n"
           "</plist>\n";
}

void create_desktop_shortcut() {
    const fs::path desktop = fs::path(base::home_dir()) / "Desktop";
    std::error_code ec;
    if (!fs::is_directory(desktop, ec)) return;
    (void)base::write_file_atomic(desktop / "ZEVO-OS.webloc", webloc_text());
}

void run_onboarding_body() {
    // 1. System.
    step("system", "running", "Checking system and encryption layer…");
    // Leaves the running status visible for 400 ms; the next call would otherwise replace it at
    // once.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    step("system", "done", "System ready.");

    // 2. Ollama: any 2xx answer of the tags route means the engine runs.
    step("ollama", "running", "Connecting to the local AI engine…");
    auto resp = base::http_request(tags_request());
    if (resp && resp.value().status >= 200 && resp.value().status <= 299)
        step("ollama", "done", "Engine is running.");
    else
        step("ollama", "error", std::string("Ollama not found. Please install Ollama (") + OLLAMA_DOWNLOAD_URL + ").");

    // 3. A local base model among the installed ones.
    step("base", "running", "Checking local fallback…");
    bool found = false;
    for (const auto& name : models::ollama_fetch_models(kOllamaTimeout)) found = found || is_local_fallback(name);
    if (found)
        step("base", "done", "Local fallback ready (a model is already installed).");
    else
        step("base", "info",
             "Skipped — intelligence comes from the central brain. (Optional: install a local model later for "
             "offline use.)");

    // 4. Shards held on disk.
    step("collective", "running", "Checking your collective shards…");
    auto shards = count_shards();
    if (shards && *shards > 0)
        step("collective", "done",
             "Holding " + std::to_string(*shards) +
                 " model shard(s) on disk. Distributed inference engine still being proven.");
    else
        step("collective", "info", kNoShards);

    // 5. Marker and shortcut; their errors do not stop the wizard.
    step("finalize", "running", "Final touches…");
    const fs::path marker = onboarding_marker_path();
    std::error_code ec;
    fs::create_directories(marker.parent_path(), ec);
    (void)base::write_file_atomic(marker, "1");
    create_desktop_shortcut();
    step("finalize", "done", "Ready.");
    finish();
}

void run_onboarding_setup() {
    {
        std::lock_guard lock(g_state_mutex);
        // The check and the new record share one lock, so of two callers at once only one starts a
        // worker. A finished run has running cleared and lets a new one through.
        if (g_state && g_state->running && !g_state->done) return;
        g_state = start_record();
    }
    try {
        std::thread(run_onboarding_body).detach();
    } catch (const std::system_error& e) {
        // Without a worker the record would stay "running" for ever and refuse later starts.
        log::error(std::string("[ONBOARDING] failed to spawn thread: ") + e.what());
        std::lock_guard lock(g_state_mutex);
        g_state->running = false;
        g_state->error = std::string("failed to spawn thread: ") + e.what();
    }
}

}  // namespace zevo::core
