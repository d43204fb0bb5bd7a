/*
 * Describes this node to the page: identity and hardware, the size of its memory stores, and the
 * gossip topics it has joined; it also embeds single prompts. Facts owned by other modules come
 * through a set of optional callbacks kept in one mutex-guarded slot. Each function copies that
 * set first and calls the callbacks without the lock, falling back to a default or a failure when
 * one is unset. Store counts are taken straight from the SQLite files on each call.
 */
#include "commands/node_cmd.hpp"

#include <algorithm>
#include <cctype>
#include <sched.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/data_dir.hpp"
#include "core/client_update.hpp"
#include "core/hardware.hpp"
#include <sqlite3.h>
#include "memory/stores.hpp"
#include "platform/os_info.hpp"

namespace zevo::commands {

namespace {
std::mutex g_mutex;
NodeSources g_sources;

// Returns a copy so that callbacks run with the mutex free; one that is slow, or that itself calls
// set_node_sources, then blocks nobody.
NodeSources sources() {
    std::lock_guard lock(g_mutex);
    return g_sources;
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
}  // namespace

void set_node_sources(NodeSources s) {
    // Replaces the whole set, so a callback left empty in the new set goes back to its default
    // even if it was connected before.
    std::lock_guard lock(g_mutex);
    g_sources = std::move(s);
}

std::optional<std::string> local_peer_id() {
    const auto s = sources();
    return s.peer_id ? s.peer_id() : std::nullopt;
}

// Judges by name alone and the first match wins: "NVIDIA GeForce RTX 4090" gives 24, while a name
// with none of these marks gives 8.
int estimate_gpu_vram_gb(const std::string& gpu_model) {
    const std::string g = lower(gpu_model);
    if (g.find("apple") != std::string::npos) return 16;
    if (g.find("2080") != std::string::npos) return 8;
    if (g.find("3080") != std::string::npos) return 10;
    if (g.find("4090") != std::string::npos) return 24;
    return 8;
}

Result<std::vector<float>> generate_local_embeddings(const std::string& prompt) {
    using R = Result<std::vector<float>>;
    const auto s = sources();
    if (!s.embedding_model) return R::fail("Embedding model initialization failed: Embedding model init failed: not available");
    auto model = s.embedding_model();
    if (!model) return R::fail("Embedding model initialization failed: " + model.error());
    // model holds the embedding function itself, so this calls it with a batch of one text; the
    // answer wanted is therefore the first vector.
    auto vectors = (*model)({prompt});
    if (!vectors) return R::fail("Embedding generation failed: " + vectors.error());
    // front() on an empty vector is undefined, so an empty batch has to be turned away here.
    if (vectors->empty()) return R::fail("No embeddings were generated.");
    return std::move(vectors->front());
}

unsigned available_cores() {
    unsigned hw = std::thread::hardware_concurrency();
    cpu_set_t set;
    // The affinity mask counts only the CPUs this process may run on: pinned to 4 of 16 threads,
    // it gives 4. If the call fails, the hardware count stands.
    if (sched_getaffinity(0, sizeof set, &set) == 0) hw = static_cast<unsigned>(CPU_COUNT(&set));
    return hw == 0 ? 8u : hw;
}

std::vector<std::string> local_listen_addresses() {
    const auto s = sources();
    return s.listen_addresses ? s.listen_addresses() : std::vector<std::string>{};
}

nlohmann::json get_node_info() {
    const auto s = sources();
    const std::string version = s.version ? s.version() : core::get_current_version();
    std::optional<std::string> peer = s.peer_id ? s.peer_id() : std::nullopt;
    std::string gpu = s.gpu_model ? s.gpu_model() : core::detect_gpu().model;
    // Set before the estimate, so an undetected GPU is rated at 8 GB and misses the threshold.
    if (gpu.empty()) gpu = "Unknown GPU";
    const int vram = estimate_gpu_vram_gb(gpu);
    // The comparison is strict, so the 10 GB estimate for an RTX 3080 does not pass by size; the
    // "rtx" in its name passes it.
    const bool meets = vram > 10 || lower(gpu).find("rtx") != std::string::npos;
    nlohmann::json info;
    info["peer_id"] = peer.value_or("OFFLINE");
    info["listen_addresses"] = local_listen_addresses();
    info["version"] = version;
    info["protocol"] = "/zevo/" + version;
    // Plain strings in braces become a JSON array; nlohmann builds an object only when each
    // element is a pair that starts with a string.
    info["transport"] = {"tcp", "dns", "websocket"};
    info["behaviours"] = {"kademlia", "gossipsub", "mdns", "identify"};
    info["status"] = "active";
    info["cores"] = available_cores();
    info["os"] = s.os_name ? s.os_name() : platform::os_name();
    info["onboarding_diagnostics"] = {{"gpu_model", gpu},
                                      {"gpu_vram_gb", vram},
                                      {"meets_minimum_threshold", meets},
                                      {"static_vram_lock_gb", 2},
                                      {"static_vram_lock_compliant", true}};
    return info;
}

namespace {

// Rows of one table, or 0 when the file or the table cannot be read. The
// file is opened read-only: a missing store stays missing.
std::uint64_t count_rows(const std::filesystem::path& file, std::string_view table) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::uint64_t n = 0;
    if (rc == SQLITE_OK) {
        // Wait up to two seconds for a lock held by a writer; without this a busy store would be
        // counted as 0 at once.
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* stmt = nullptr;
        // SQL parameters cannot stand for a table name, so it is joined into the text. Pass fixed
        // names only, as get_memory_layer_status does.
        const std::string sql = "SELECT COUNT(*) FROM " + std::string(table);
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            const auto v = sqlite3_column_int64(stmt, 0);
            n = v > 0 ? static_cast<std::uint64_t>(v) : 0;
        }
        // Finalize before closing: sqlite3_close refuses a connection with open statements. A null
        // stmt, left by a failed prepare, is a no-op.
        sqlite3_finalize(stmt);
    }
    // Also needed after a failed open, since SQLite usually hands back a handle even then.
    sqlite3_close(db);
    return n;
}

std::uint64_t file_bytes(const std::filesystem::path& file) {
    std::error_code ec;
    // The error_code overload does not throw, so a missing store reads as 0 bytes.
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

nlohmann::json get_memory_layer_status() {
    const auto local = memory::local_memory_path();
    const auto shared = memory::shared_memory_path();
    const auto secure = base::zevo_dir() / "personal_secure.db";
    nlohmann::json out;
    out["personal"] = {{"file", "local_memory.db"},
                       {"bytes", file_bytes(local)},
                       {"conversations", count_rows(local, "conversations")},
                       {"kv_entries", count_rows(local, "local_kv")}};
    out["shared"] = {{"file", "shared_memory.db"}, {"bytes", file_bytes(shared)}, {"skills", count_rows(shared, "shared_skills")}};
    out["secure"] = {{"file", "personal_secure.db"}, {"bytes", file_bytes(secure)}};
    return out;
}

nlohmann::json get_active_swarm_topics() {
    static const struct {
        const char* name;
        const char* label;
        bool subscribed;
    } topics[] = {{"zevo-deepseek-v4-inference", "MoE Inference", true},
                  {"zevo-swarm-heartbeats", "Peer Heartbeat", true},
                  {"zevo-federated-knowledge", "Federated Knowledge (E3d)", true},
                  {"zevo-agent-prompts", "E2E Agent Prompts (E3d)", true},
                  {"zevo-vip-multimodal", "VIP Multimodal", false}};
    const auto s = sources();
    // Having a peer id is what counts as started; without the callback or without an id, each
    // topic below is inactive.
    const bool started = s.peer_id && s.peer_id().has_value();
    // The engine tells which topics it joined (the VIP topic only on a VIP
    // node); without that report a started engine has the four joined by all.
    std::optional<std::vector<std::string>> joined;
    if (started && s.joined_topics) joined = s.joined_topics();
    nlohmann::json out = nlohmann::json::array();
    for (const auto& t : topics) {
        bool active = false;
        // A reported list decides alone, even an empty one, which makes all topics inactive; the
        // table's subscribed flag counts only when no list was given.
        if (joined) active = std::find(joined->begin(), joined->end(), t.name) != joined->end();
        else active = started && t.subscribed;
        out.push_back({{"active", active}, {"label", t.label}, {"name", t.name}});
    }
    return out;
}

namespace {
// Runs on the blocking pool (async row): the GPU probe may start a program.
InvokeResult h_get_node_info(Ctx&) { return Value::parse(get_node_info().dump()); }
// The round trip through text rebuilds the nlohmann::json as the Value type that handlers return.
InvokeResult h_get_active_swarm_topics(Ctx&) { return Value::parse(get_active_swarm_topics().dump()); }
InvokeResult h_get_memory_layer_status(Ctx&) { return Value::parse(get_memory_layer_status().dump()); }
}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const std::vector<Row>& node_rows() {
    static const std::vector<Row> rows = {
        {"get_node_info", Mode::Async, h_get_node_info},
        {"get_active_swarm_topics", Mode::Async, h_get_active_swarm_topics},
        {"get_memory_layer_status", Mode::Async, h_get_memory_layer_status},
    };
    return rows;
}

}  // namespace zevo::commands
