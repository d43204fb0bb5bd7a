#include "app/startup.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "app/bridge.hpp"
#include "app/command_table.hpp"
#include "app/subsystem_seams.hpp"
#include "automation/daemon_monitor.hpp"
#include "automation/n8n_bridge.hpp"
#include "automation/usb_lock_watch.hpp"
#include "automation/workflows.hpp"
#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/signals.hpp"
#include "builder/wasm_engine.hpp"
#include "builder/wasm_sandbox.hpp"
#include "commander/site.hpp"
#include "commands/model_cmd.hpp"
#include "commands/node_cmd.hpp"
#include "core/agent_identity.hpp"
#include "http/god_auth.hpp"
#include "http/server.hpp"
#include "http/site_preview.hpp"
#include "http/static_files.hpp"
#include "memory/audit.hpp"
#include "memory/crypto_shield.hpp"
#include "memory/notes.hpp"
#include "memory/skills.hpp"
#include "memory/stores.hpp"
#include "models/embedding/embedding_model.hpp"
#include "platform/window.hpp"
#include "swarm/engine.hpp"
#include "swarm/ipfs_bootstrap.hpp"

namespace zevo {
namespace app {

namespace {
constexpr std::size_t kChannelCapacity = 256;
constexpr std::size_t kConfigStackBytes = 8388608;

void install_log_sink_from_env() {
    auto level = env::get("ZEVO_LOG");
    if (!level) return;
    if (*level == "error") log::install_stderr_sink(log::Level::Error);
    else if (*level == "warn") log::install_stderr_sink(log::Level::Warn);
    else if (*level == "debug") log::install_stderr_sink(log::Level::Debug);
    else log::install_stderr_sink(log::Level::Info);
}
}  // namespace

void create_privacy_table() {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(base::home_dir()) / ".zevo" / "memory";
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string file = (folder / "memory.db").string();
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        const char* sql =
            "CREATE TABLE IF NOT EXISTS personal_privacy_synapse ("
            "user_key TEXT PRIMARY KEY, "
            "user_experience_payload TEXT NOT NULL, "
            "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)";
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) sqlite3_step(stmt);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
}

void open_stores() {
    if (memory::init_local_memory().ok() && memory::init_shared_memory().ok()) {
        memory::seed_skills_from_agents_dir();
        log::info("[MEMORY] Tum bellek sistemleri baslatiildi.");
    }
    memory::init_audit_db();
    create_privacy_table();
    core::set_rename_note_writer(memory::memory_store_local);
}

// The swarm's expert runs go to the WebAssembly sandbox under their own time limit.
void connect_swarm_sandbox() {
    swarm::set_sandbox_runner([](const std::string& module,
                                 std::chrono::milliseconds limit) -> std::optional<swarm::SandboxFailure> {
        builder::SandboxSettings settings = builder::sandbox_settings();
        settings.wall_time = limit;
        auto ran = builder::run_wasi_sandbox_bytes(module, settings);
        if (ran) return std::nullopt;
        using builder::wasm::Stage;
        const std::pair<Stage, swarm::SandboxStage> stages[] = {
            {Stage::Configure, swarm::SandboxStage::Linker},   {Stage::Compile, swarm::SandboxStage::Compile},
            {Stage::Instantiate, swarm::SandboxStage::Instantiate}, {Stage::Entry, swarm::SandboxStage::Entry},
            {Stage::Execute, swarm::SandboxStage::Execute},
        };
        for (const auto& [stage, ours] : stages) {
            std::string_view prefix = builder::wasm::stage_prefix(stage);
            if (std::string_view(ran.error()).starts_with(prefix))
                return swarm::SandboxFailure{ours, ran.error().substr(prefix.size())};
        }
        return swarm::SandboxFailure{swarm::SandboxStage::Execute, ran.error()};
    });
}

// Hands the command layer the services it reaches through seams: the
// in-process chat engine and the embedding model (loaded on first use); the
// agents store makes each agent's workflow through the n8n bridge.
void connect_services() {
    commands::install_local_chat_engine();
    install_commander_seams();
    automation::connect_agent_workflows();
    commands::NodeSources sources;
    sources.embedding_model = []() -> Result<commands::EmbedBatch> {
        auto model = models::embedding::embedding_model();
        if (!model) return Result<commands::EmbedBatch>::fail(model.error());
        return commands::EmbedBatch([m = model.value()](const std::vector<std::string>& texts) {
            return m->embed(texts);
        });
    };
    // The swarm engine of this process publishes its peer id and addresses here.
    sources.peer_id = [] { return swarm::local_peer_id(); };
    sources.listen_addresses = [] { return swarm::get_listen_addresses(); };
    sources.joined_topics = [] { return swarm::get_joined_topics(); };
    commands::set_node_sources(std::move(sources));
    // A dial text that is no multiaddress is looked up on IPFS gateways.
    swarm::set_ipfs_bootstrap([](std::string cid, swarm::SwarmSender tx, swarm::UiLogSender ui_log) {
        swarm::spawn_ipfs_bootstrap(std::move(cid), std::move(tx), std::move(ui_log));
    });
    commander::set_site_preview(http::serve_site_preview);
    connect_swarm_sandbox();
}

StartupParts create_state_and_channels() {
    SharedCells cells;
    auto [swarm_tx, swarm_rx] = base::make_channel<swarm::SwarmCommand>(kChannelCapacity);
    auto [ui_tx, ui_rx] = base::make_channel<std::string>(kChannelCapacity);
    swarm::set_global_swarm_tx(swarm_tx);
    ZevoState state = make_state(swarm_tx, cells);
    return StartupParts{cells, std::move(state), std::move(swarm_rx), std::move(ui_tx), std::move(ui_rx),
                        std::move(swarm_tx)};
}

std::string locked_line(memory::CryptoShield::KeyCheck check) {
    using KeyCheck = memory::CryptoShield::KeyCheck;
    switch (check) {
        case KeyCheck::Open: return {};
        case KeyCheck::Missing:
            return "ZEVO is locked: the two USB key files (master_key_a.bin, master_key_b.bin) were not found; "
                   "see \"First start\" in README.md.\n";
        case KeyCheck::NotEnrolledPair:
            return "ZEVO is locked: the two USB key files (master_key_a.bin, master_key_b.bin) were found but are "
                   "not the pair enrolled on this node (~/.zevo/usb_keys.enrolled); see \"Enrolment\" in README.md.\n";
    }
    return {};
}

bool apply_first_key_check() {
    const auto check = memory::CryptoShield::key_check();
    const bool locked = check != memory::CryptoShield::KeyCheck::Open;
    memory::GLOBAL_SLEEP.store(locked);
    if (locked) std::fputs(locked_line(check).c_str(), stderr);
    return locked;
}

std::string started_line(const std::optional<std::string>& port_env) {
    // The port the HTTP server binds; a text it cannot use is named as given.
    const auto port = http::parse_port(port_env);
    const std::string named = port ? std::to_string(*port) : *port_env;
    return "[ZEVO-OS] Tüm sistemler başlatıldı. HTTP: " + named + " | Swarm: P2P aktif";
}

void run_setup_hook(StartupParts& parts) {
    // 1. Accessory activation policy: nothing to do outside macOS.
    // 2. The swarm engine. It owns its receiver; its failure is logged and
    //    ends only the engine.
    {
        auto engine = std::make_shared<swarm::ZevoSwarmEngine>(std::move(parts.swarm_rx), parts.ui_log_tx,
                                                               parts.hook_tx);
        std::thread([engine] {
            auto status = engine->run();
            if (!status) log::error("[SWARM] Fatal: " + status.error());
        }).detach();
    }
    // 3.-4. The first key check runs here, before the server below accepts.
    apply_first_key_check();
    automation::spawn_usb_lock_watch();
    automation::spawn_scheduler();
    // 5.-6. The PIN only has to exist before the first request.
    (void)http::load_or_create_god_key();
    http::load_persisted_god_session();
    // 7.
    const auto& c = parts.cells;
    automation::spawn_monitoring_loop(c.allocated_vram_gb, c.gpu_temp, c.hotspot_temp, c.native_app_active,
                                      c.host_idle);
    // 8.
    base::shared_runtime().spawn([state = parts.state] { http::start_telemetry_http_server(state); });
    // 9.
    log::info(started_line(env::get("ZEVO_HTTP_PORT")));
    // 10.
    parts.hook_tx = swarm::SwarmSender{};
}

void run_on_config_thread(const std::function<void()>& fn) {
    struct Job {
        const std::function<void()>* fn;
        bool failed = false;
    } job{&fn};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConfigStackBytes);
    pthread_t thread;
    auto entry = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
            (*j->fn)();
        } catch (...) {
            j->failed = true;
        }
        return nullptr;
    };
    if (pthread_create(&thread, &attr, entry, &job) != 0) {
        pthread_attr_destroy(&attr);
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::abort();
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (job.failed) {
        std::fprintf(stderr, "the generated context panicked during creation\n");
        std::fflush(stderr);
        std::_Exit(101);
    }
}

std::uint16_t http_port_from_env() {
    auto v = env::get("ZEVO_HTTP_PORT");
    if (!v) return 5318;
    std::string_view t = *v;
    const auto b = t.find_first_not_of(" \t\r\n");
    t = b == std::string_view::npos ? std::string_view{} : t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
    unsigned long port = 0;
    for (char ch : t) {
        if (ch < '0' || ch > '9') return 5318;
        port = port * 10 + static_cast<unsigned long>(ch - '0');
        if (port > 65535) return 5318;
    }
    return t.empty() || port == 0 ? 5318 : static_cast<std::uint16_t>(port);
}

}  // namespace app

void run_daemon() {
    // Everything the node keeps lives under the account's home; without one
    // there is no private place for keys and the PIN, so it does not start.
    if (!base::home_or_passwd()) {
        std::fprintf(stderr, "%s\n", base::home_missing_line().c_str());
        std::exit(1);
    }
    // Stop signals go to the event loop only; block them before any thread exists.
    platform::block_stop_signals();
    // A peer or child that goes away mid-write makes the write fail, not the process.
    base::ignore_sigpipe();
    app::install_log_sink_from_env();
    // The folders static files come from are fixed now, before any request
    // or window call can set a workspace over one of them.
    http::choose_static_folders();
    app::open_stores();
    app::connect_services();
    auto parts = app::create_state_and_channels();
    platform::WindowConfig config;
    app::run_on_config_thread([&config] { config = platform::build_window_config(); });
    config.app_port = app::http_port_from_env();
    auto dispatcher = std::make_shared<const app::Dispatcher>(parts.state, config.app_port);
    platform::run_event_loop(config, [&parts] { app::run_setup_hook(parts); },
                             app::make_bridge_handler(dispatcher));
}

}  // namespace zevo
