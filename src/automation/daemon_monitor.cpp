/*
 * Samples the machine in a repeating background pass, publishes the results through shared cells,
 * and uses them to decide whether old chat messages may be condensed by a local model. Probes and
 * jobs are reached through replaceable functions; the live ones fill whatever the caller leaves
 * empty. Both model jobs read the same `ollama list` text: one records whether a chat model is
 * present, the other picks a model, asks it to summarise long sessions and swaps their oldest
 * messages for the answer. A mutex-guarded time of the last run spaces those condensing runs.
 */
#include "automation/daemon_monitor.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "automation/scheduled_tasks.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "core/hardware.hpp"
#include "memory/conversations.hpp"
#include "memory/crypto_shield.hpp"
#include "memory/envelope.hpp"
#include "memory/stores.hpp"
#include "models/ollama.hpp"
#include "web/text.hpp"

namespace zevo::automation {

namespace {

constexpr std::uint8_t kLowBattery = 20;
constexpr std::size_t kMinMessages = 20;
// Must not exceed kMinMessages, since the slice of oldest messages is taken with no further length
// check. A session of 20 messages loses 15, gains one summary and keeps 6 rows, too few to qualify
// again until it grows.
constexpr std::size_t kSummarised = 15;
constexpr auto kConsolidationGap = std::chrono::hours(1);

std::string fixed1(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(v));
    return buf;
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

std::optional<std::string> real_ollama_list() {
    base::ProcessSpec spec;
    spec.argv = {"ollama", "list"};
    spec.timeout = std::chrono::seconds(10);
    spec.max_output_bytes = 1u << 20;
    auto out = base::run_process(spec);
    if (!out) {
        log::info("[DAEMON] Ollama not reachable: " + out.error());
        return std::nullopt;
    }
    return base::utf8_lossy(out->out);
}

ConsolidationOptions with_defaults(ConsolidationOptions o) {
    if (!o.ollama_list) o.ollama_list = real_ollama_list;
    if (o.base_url.empty()) o.base_url = models::ollama_base_url();
    if (!o.steady_now) o.steady_now = [] { return std::chrono::steady_clock::now(); };
    return o;
}

template <class F>
void for_each_line(std::string_view text, F&& fn) {
    // A callback that returns true ends the walk. Blank lines inside the text are passed on, but a
    // trailing newline yields no extra line: "a\n\nb\n" gives a, an empty line and b.
    while (!text.empty()) {
        auto nl = text.find('\n');
        if (fn(text.substr(0, nl))) return;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// The words match as substrings and must be lower-case, because callers lower just the text being
// searched.
bool contains_any(const std::string& lowered, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (lowered.find(w) != std::string::npos) return true;
    return false;
}

std::mutex g_consolidation_mutex;
// Empty means no finished run. A zero time point would not do, because the steady clock's epoch is
// unspecified and zero could look like a run less than an hour ago.
std::optional<std::chrono::steady_clock::time_point> g_last_consolidation;

// Replaces the summarised messages by the summary in one write of the
// store's writer. The summary takes the oldest message's id as well as its
// timestamp, so it sorts first also among messages of the same second.
bool store_summary(const std::string& session, const std::vector<memory::ConversationEntry>& messages,
                   const std::string& summary) {
    const std::string sealed = memory::mem_encrypt("[ÖZET] " + summary);
    auto written = memory::write_local_store("", [&](memory::Db& db) {
        // The deletes come before the insert because the summary reuses the id of a row they
        // remove. `messages` must not be empty, since front() supplies that id and the timestamp.
        memory::Stmt del(db, "DELETE FROM conversations WHERE id = ?1");
        if (!del.ok()) return Status::fail(del.error());
        for (const auto& m : messages) {
            del.reset();
            del.bind_int64(1, m.id);
            if (auto st = del.run(); !st) return st;
        }
        memory::Stmt insert(db,
                            "INSERT INTO conversations (id, role, content, agent_name, session_id, timestamp) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!insert.ok()) return Status::fail(insert.error());
        insert.bind_int64(1, messages.front().id);
        insert.bind_text(2, "system");
        insert.bind_text(3, sealed);
        insert.bind_text(4, "ZEVO-IdleConsolidator");
        insert.bind_text(5, session);
        insert.bind_text(6, messages.front().timestamp);
        return insert.run();
    });
    return written.ok();
}

}  // namespace

bool is_heavy_app(std::string_view app_name) {
    const std::string name = web::to_lower(app_name);
    return contains_any(name, {"blender", "xcode", "unity", "unreal", "photoshop", "premiere", "figma", "game",
                               "simulator", "steam"});
}

std::uint64_t vram_allowance(std::uint32_t v) {
    // A fifth of the memory, raised to 20 GB on cards with 20 GB or more and to 1 GB on smaller
    // ones, and capped at what the card has. So 3 gives 1 (3 / 5 is 0), 16 gives 3, 24 gives 20
    // and 120 gives 24.
    if (v == 0) return 0;
    std::uint64_t a = v / 5;
    if (v >= 20) a = std::max<std::uint64_t>(a, 20);
    return a == 0 ? 1 : std::min<std::uint64_t>(a, v);
}

DaemonMonitor::DaemonMonitor(MonitorCells cells, MonitorOptions o) : cells_(std::move(cells)), options_(std::move(o)) {
    // pass() and run() call these functions and dereference lock_flag without checking them, so a
    // new option needs a default here too.
    auto& op = options_;
    if (!op.model_status_tick) op.model_status_tick = [] { run_ollama_model_status_tick(); };
    if (!op.scheduler_tick) op.scheduler_tick = [] { run_scheduler_tick(); };
    if (!op.consolidation) op.consolidation = [] { run_idle_consolidation(); };
    if (!op.recover_tasks) op.recover_tasks = [] { recover_interrupted_tasks(); };
    if (!op.check_keys) op.check_keys = [shield = memory::CryptoShield{}] { return shield.check_dual_usb_keys(); };
    if (!op.battery) op.battery = [] { return platform::query_battery_status(); };
    if (!op.metered) op.metered = [] { return platform::query_metered_status(); };
    if (!op.frontmost_app) op.frontmost_app = [] { return platform::query_frontmost_app(); };
    if (!op.cpu) op.cpu = [] { return platform::query_cpu_usage(); };
    if (!op.temps) op.temps = [] { return platform::query_gpu_temps(); };
    if (!op.vram_gb) op.vram_gb = [] { return core::detect_gpu().vram_gb; };
    if (!op.lock_flag) op.lock_flag = &memory::GLOBAL_SLEEP;
    if (!op.sleep) op.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
    if (!op.keep_running) op.keep_running = [] { return true; };
}

void DaemonMonitor::pass() {
    auto& o = options_;
    o.model_status_tick();
    o.scheduler_tick();
    const bool keys = o.check_keys();
    // The flag is true while the keys are absent. That does not end the pass: the samples below
    // are still taken and published, but consolidation is held back and an alert replaces the
    // status line.
    o.lock_flag->store(!keys);
    const auto battery = o.battery();
    const bool metered = o.metered();
    bool suspended = false;
    // The limit is exclusive: 19 % on battery suspends, 20 % does not, and off battery the charge
    // is ignored. When both reasons hold, just the battery one is logged.
    if (battery.on_battery && battery.percent < kLowBattery) {
        log::info("[DAEMON] Low battery (" + std::to_string(battery.percent) +
                  "%). Suspending background shard routing tasks.");
        suspended = true;
    } else if (metered) {
        log::info("[DAEMON] Metered network connection detected. Suspending background node bandwidth usage.");
        suspended = true;
    }
    const std::string app = o.frontmost_app();
    const bool heavy = is_heavy_app(app);
    cells_.native_app_active->store(heavy);
    const float cpu = o.cpu();
    const auto temps = o.temps();
    // Without a sensor reading the cells get 0, so a value from an earlier pass does not linger.
    cells_.gpu_temp->store(temps.measured ? temps.gpu : 0.0f);
    cells_.hotspot_temp->store(temps.measured ? temps.hotspot : 0.0f);
    const std::uint32_t vram = o.vram_gb();
    const bool idle = cells_.host_idle->load();
    std::uint64_t allowance = 0;
    if (!suspended) {
        allowance = vram_allowance(vram);
        // Published before the consolidation, which runs on this thread and may wait for several
        // model answers; readers would otherwise see the old allowance until it ended.
        cells_.allocated_vram_gb->store(allowance);
        if (idle && keys) o.consolidation();
    } else {
        cells_.allocated_vram_gb->store(0);
    }
    if (!keys) {
        log::info("[DAEMON ALERT] ZEVO-OS Security State: SLEEP. Dual USB Master Keys not detected.");
        return;
    }
    const std::string temp_text =
        temps.measured ? fixed1(temps.gpu) + "°C" + (temps.hotspot > 0 ? " (hotspot " + fixed1(temps.hotspot) + "°C)" : "")
                       : std::string("ölçülemiyor (sensör yok)");
    log::info("[DAEMON] CPU: " + fixed1(cpu) + "% | GPU temp: " + temp_text + " | VRAM: " + std::to_string(allowance) +
              "GB | Idle: " + yes_no(idle) + " | App: " + yes_no(heavy) + " (" + app + ") | Net: " +
              (suspended ? "SUSPENDED" : "OK"));
}

void DaemonMonitor::run() {
    options_.recover_tasks();
    while (options_.keep_running()) {
        pass();
        // The pause starts when the pass ends, so a 12-second pass with a 30-second interval puts
        // 42 seconds between starts.
        options_.sleep(options_.interval);
    }
}

void spawn_monitoring_loop(Cell<std::uint64_t> allocated_vram_gb, Cell<float> gpu_temp, Cell<float> hotspot_temp,
                           Cell<bool> native_app_active, Cell<bool> host_idle) {
    MonitorCells cells{std::move(allocated_vram_gb), std::move(gpu_temp), std::move(hotspot_temp),
                       std::move(native_app_active), std::move(host_idle)};
    try {
        // The default keep_running stays true, so the detached thread loops until the process
        // ends. `mutable` lets the lambda move its cells on into the monitor.
        std::thread([cells = std::move(cells)]() mutable { DaemonMonitor(std::move(cells), {}).run(); }).detach();
    } catch (const std::system_error&) {
        std::fprintf(stderr, "failed to spawn thread\n");
        std::abort();
    }
}

void run_ollama_model_status_tick() { run_ollama_model_status_tick(ConsolidationOptions{}); }

void run_ollama_model_status_tick(const ConsolidationOptions& options) {
    const auto o = with_defaults(options);
    auto listing = o.ollama_list();
    if (!listing) {
        OLLAMA_MODEL_STATUS.store(0);
        return;
    }
    bool found = false;
    for_each_line(*listing, [&](std::string_view line) {
        const std::string l = web::to_lower(line);
        // Skips the heading row, which begins with NAME. The first match ends the walk, so no
        // later row can set `found` back to false.
        if (l.rfind("name", 0) == 0) return false;
        found = contains_any(l, {"gemma3", "gemma", "qwen3", "qwen"});
        return found;
    });
    if (found) {
        // exchange returns the previous value, so the message appears when the status changes to
        // 100 and not on each tick that finds a model.
        if (OLLAMA_MODEL_STATUS.exchange(100) != 100)
            log::info("[DAEMON] Cognitive model detected in Ollama. Core ready.");
    } else {
        OLLAMA_MODEL_STATUS.store(0);
    }
}

void reset_consolidation_clock() {
    std::lock_guard lock(g_consolidation_mutex);
    g_last_consolidation.reset();
}

void run_idle_consolidation() { run_idle_consolidation(ConsolidationOptions{}); }

void run_idle_consolidation(const ConsolidationOptions& options) {
    const auto o = with_defaults(options);
    // Stored as the last run's time once the loop is over, so the hour counts from the start of a
    // run. The lock covers just the clock and is released before the model calls.
    const auto now = o.steady_now();
    {
        std::lock_guard lock(g_consolidation_mutex);
        if (g_last_consolidation && now - *g_last_consolidation < kConsolidationGap) return;
    }
    auto listing = o.ollama_list();
    // Returning here, or below for want of a model or a session list, leaves the clock alone, so
    // the next call tries again without waiting an hour.
    if (!listing) return;
    std::string model;
    for_each_line(*listing, [&](std::string_view line) {
        if (!contains_any(web::to_lower(line), {"gemma3", "gemma", "qwen"})) return false;
        auto words = web::split_whitespace(line);
        // The first column is the model name in its original case: a row starting "qwen3:8b" gives
        // "qwen3:8b". The heading needs no skip, as it holds none of the words.
        if (!words.empty()) model = words.front();
        return true;
    });
    if (model.empty()) return;
    auto sessions = memory::get_all_sessions();
    if (!sessions) {
        log::error("[IDLE-CONSOL] Session listesi alınamadı: " + sessions.error());
        return;
    }
    std::size_t done = 0;
    std::size_t tried = 0;
    for (const auto& session : *sessions) {
        if (tried >= o.max_sessions) break;
        auto history = memory::get_conversation_history(session, 200);
        if (!history || history->size() < kMinMessages) continue;
        // Counts each session long enough to be sent, whatever becomes of it, so failures use up
        // the limit too and short sessions do not.
        ++tried;
        std::vector<memory::ConversationEntry> oldest(history->begin(), history->begin() + kSummarised);
        std::string joined;
        for (const auto& m : oldest) joined += (joined.empty() ? "" : "\n") + m.role + ": " + m.content;
        const std::string prompt =
            "Aşağıdaki konuşmayı 3-5 madde halinde Türkçe özetle. Sadece özet maddeler, başka bir şey yazma:\n\n" +
            joined;
        nlohmann::json body = {{"messages", {{{"content", prompt}, {"role", "user"}}}},
                               {"model", model},
                               {"stream", false}};
        auto req = base::json_post(o.base_url + "/api/chat", body);
        req.timeout = o.chat_timeout;
        req.max_redirects = 0;
        req.max_body_bytes = 8u << 20;
        auto response = base::http_request(req);
        // A failed request ends the loop, because the remaining sessions would go to the same
        // server. The clock is still set below, so the next attempt waits out the hour.
        if (!response) {
            log::warn("[IDLE-CONSOL] Ollama ulaşılamıyor: " + response.error());
            break;
        }
        auto parsed = nlohmann::json::parse(response->body, nullptr, false);
        if (parsed.is_discarded()) continue;
        std::string summary;
        if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_object() &&
            parsed["message"].contains("content") && parsed["message"]["content"].is_string())
            summary = web::trim(parsed["message"]["content"].get<std::string>());
        // A reply of another shape, such as an object with just an error field, leaves the summary
        // empty. Skipping it keeps the session's messages, which are deleted only once there is a
        // text to replace them.
        if (summary.empty()) continue;
        if (!store_summary(session, oldest, summary)) continue;
        ++done;
        log::info("[IDLE-CONSOL] '" + session + "': " + std::to_string(kSummarised) + " mesaj → 1 özet");
    }
    if (done > 0) log::info("[IDLE-CONSOL] Tamamlandı. " + std::to_string(done) + " oturum konsolide edildi.");
    std::lock_guard lock(g_consolidation_mutex);
    g_last_consolidation = now;
}

}  // namespace zevo::automation
