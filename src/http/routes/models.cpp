/*
 * Serves the model settings: reading and choosing the Ollama model, listing catalog and
 * quantizations, and starting upgrades and installs. Reads and the choice of a model finish within
 * the request, while an upgrade runs on the shared blocking pool and an install on a detached
 * thread, both answered before the download ends. Upgrades share one set of running quantizations
 * under a mutex: the handler enters its quantization before posting the task, and the task takes
 * it out when the work is over.
 */
#include "http/routes/models.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/env.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "core/preferences.hpp"
#include "http/routes/route_support.hpp"
#include "models/model_fetcher.hpp"
#include "models/ollama.hpp"
#include "models/orchestra.hpp"

namespace zevo::http {

using nlohmann::json;
namespace js = base::json_strict;
namespace fs = std::filesystem;
using namespace routes;

namespace {

constexpr auto kOllamaTimeout = std::chrono::seconds(5);
// `ollama pull` of a large model can take hours; it still gets an end.
constexpr auto kPullTimeout = std::chrono::hours(6);


// An empty optional becomes an explicit null, so the key stays in the answer.
json nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The quantizations being upgraded now: a second upgrade of the same file
// would move the half-fetched file over the kept copy.
std::mutex& upgrades_mutex() {
    // A function-local static is built on first use, and the language makes that safe when several
    // threads arrive together.
    static std::mutex m;
    return m;
}
// Touch the returned set only while holding upgrades_mutex, because request handlers and pool
// threads both change it.
std::set<models::Quantization>& upgrades_running() {
    static std::set<models::Quantization> running;
    return running;
}

// Keeps the installed file aside while the new one is fetched, so that a
// failed download leaves the model in place.
void upgrade_task(models::Quantization q) {
    const fs::path file = models::gguf_path_for(q);
    // The suffix is appended to the whole name, so "model.gguf" is kept as "model.gguf.previous"
    // in the same directory, where a rename needs no copying.
    const fs::path kept = file.string() + ".previous";
    std::error_code ec;
    // Remembered before anything moves: a first download has no earlier file, so there is nothing
    // to put back on failure or to delete on success.
    const bool had_file = fs::exists(file, ec);
    if (had_file) fs::rename(file, kept, ec);
    auto status = models::ensure_qwen_downloaded_quant(q);
    if (!status) {
        // The request was answered long before this point, so the log is where a failed upgrade
        // shows up.
        log::error("[MODEL UPGRADE] Hata: " + status.error());
        if (had_file) {
            // Clears whatever the failed fetch left under the final name, then gives the kept copy
            // that name again.
            fs::remove(file, ec);
            fs::rename(kept, file, ec);
        }
        return;
    }
    if (had_file) fs::remove(kept, ec);
}

}  // namespace

Answer route_llm_model(const Request& req) {
    if (req.method == "GET") {
        const auto names = models::ollama_fetch_models(kOllamaTimeout);
        const auto last = models::last_orchestra();
        // "preferred" is the saved choice and "effective" is what pick_llm_model settles on given
        // the names just fetched, so the two can differ.
        json body = {{"preferred", nullable(core::preferred_llm_model())},
                     {"effective", nullable(models::pick_llm_model(names))},
                     {"available", names},
                     {"env_override", nullable(env::get("ZEVO_LLM_MODEL"))},
                     {"last_path", last ? json(last->first) : json(nullptr)},
                     {"last_model", last ? json(last->second) : json(nullptr)}};
        return ok(body);
    }
    static const js::Schema kM{"struct M", {{"name", js::Kind::String}}};
    auto parsed = js::read_record(trim(get_clean_body(req)), kM);
    if (!parsed) return invalid_json(parsed.error());
    const std::string name = (*parsed)["name"].get<std::string>();
    const std::string wanted(trim(name));
    // A blank name, including one made only of spaces, clears the saved choice and returns to
    // automatic selection.
    if (wanted.empty()) {
        core::set_preferred_llm_model("");
        return ok(json{{"status", "Otomatik model seçimine dönüldü."}});
    }
    const auto names = models::ollama_fetch_models(kOllamaTimeout);
    // An exact name is tried first, and only then the first listed name that contains the text.
    // With "mistral-nemo" listed before "mistral", asking for "mistral" still picks "mistral",
    // while "nemo" picks "mistral-nemo". The full listed name is saved, not the fragment that was
    // typed.
    auto choice = std::find(names.begin(), names.end(), wanted);
    if (choice == names.end())
        choice = std::find_if(names.begin(), names.end(),
                              [&](const std::string& n) { return n.find(wanted) != std::string::npos; });
    if (choice != names.end()) {
        core::set_preferred_llm_model(*choice);
        return ok(json{{"status", "Aktif model ayarlandı: " + *choice}});
    }
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    return json_response("400 Bad Request",
                         json{{"error", "'" + name + "' Ollama'da bulunamadı. Mevcut: " + (list.empty() ? "(yok)" : list)}}
                             .dump());
}

Answer route_llm_models(const Request&) { return ok(json(models::ollama_fetch_models(kOllamaTimeout))); }

Answer route_model_version(const Request&) {
    return json_response("200 OK", models::to_json(models::check_upgrade_status()).dump());
}

Answer route_model_upgrade(const Request& req) {
    static const js::Schema kUpgradeReq{"struct UpgradeReq",
                                        {{"quantization", js::Kind::String, js::Presence::Optional}}};
    std::optional<models::Quantization> q;
    // The body is optional here: one that does not decode is passed over without an error. The
    // choice then falls to the version file, and to Q4KM when that yields nothing either.
    if (auto parsed = js::read_record(trim(get_clean_body(req)), kUpgradeReq); parsed && parsed->contains("quantization"))
        q = models::quant_from_id((*parsed)["quantization"].get<std::string>());
    if (!q) q = models::version_file_quantization();
    const models::Quantization chosen = q.value_or(models::Quantization::Q4KM);
    {
        std::lock_guard lock(upgrades_mutex());
        // insert checks and marks in one step under the lock, so of two simultaneous requests for
        // the same quantization one gets the 409. Different quantizations may run side by side.
        if (!upgrades_running().insert(chosen).second)
            return json_response("409 Conflict",
                                 json{{"error", "Bu model için bir yükseltme zaten sürüyor."}, {"status", "upgrade_running"}}.dump());
    }
    // Blocking download: on the blocking pool, nobody waits for it.
    asio::post(base::shared_runtime().blocking_pool(), [chosen] {
        upgrade_task(chosen);
        // Locked only after the task returns, so the mutex is not held during the download, and
        // the mark stays until the files have been moved or removed.
        std::lock_guard lock(upgrades_mutex());
        upgrades_running().erase(chosen);
    });
    return ok(json{{"status", "upgrade_started"}});
}

Answer route_model_quantizations(const Request&) {
    const auto downloaded = models::downloaded_quantizations();
    json rows = json::array();
    for (const auto& row : models::all_quantizations()) {
        rows.push_back({{"approx_mb", row.approx_mb},
                        {"description", row.description},
                        {"downloaded", std::find(downloaded.begin(), downloaded.end(), row.id) != downloaded.end()},
                        {"filename", row.filename},
                        {"id", row.id},
                        {"label", row.label}});
    }
    return ok(rows);
}

Answer route_models_catalog(const Request&) {
    const auto names = models::ollama_fetch_models(kOllamaTimeout);
    json rows = json::array();
    for (const auto& row : models::model_catalog()) {
        // Only Ollama rows can show as installed, and the name has to match in full, tag included.
        // Rows of other engines report false here.
        const bool installed =
            row.engine == "ollama" && std::find(names.begin(), names.end(), row.ollama_name) != names.end();
        rows.push_back({{"branch", row.branch},
                        {"engine", row.engine},
                        {"id", row.id},
                        {"installed", installed},
                        {"label", row.label},
                        {"license", row.license},
                        {"note", row.note},
                        {"ollama_name", row.ollama_name},
                        {"size_gb", static_cast<double>(row.size_gb)},
                        {"tier", row.tier}});
    }
    return ok(rows);
}

Answer route_models_install(const Request& req) {
    static const js::Schema kInstallReq{"struct InstallReq", {{"id", js::Kind::String}}};
    auto parsed = js::read_record(trim(get_clean_body(req)), kInstallReq);
    if (!parsed) return invalid_json(parsed.error());
    const std::string id = (*parsed)["id"].get<std::string>();
    // A local copy that must outlive row, which is an iterator into it and is still read for the
    // final answer.
    const auto catalog = models::model_catalog();
    const auto row = std::find_if(catalog.begin(), catalog.end(), [&](const auto& r) { return r.id == id; });
    if (row == catalog.end()) return json_response("404 Not Found", json{{"error", "bilinmeyen model: " + id}}.dump());
    // Only Ollama rows can be pulled; the others need their own engine.
    if (row->engine != "ollama" || row->ollama_name.empty())
        return ok(json{{"started", false}, {"status", "'" + row->label + "' harici motor gerektirir: " + row->note}});
    // Copied out because the thread can outlive this call, and with it the catalog that row points
    // into.
    const std::string name = row->ollama_name;
    // The std::thread constructor throws when the system cannot start a thread. Detaching is
    // required as well, since destroying a joinable thread ends the program.
    try {
        std::thread([name] {
            base::ProcessSpec spec;
            spec.argv = {"ollama", "pull", name};
            spec.timeout = kPullTimeout;
            spec.max_output_bytes = 1 << 16;
            (void)base::run_process(spec);
        }).detach();
    } catch (const std::exception&) {
        return json_response("500 Internal Server Error", json{{"error", "could not start the download"}}.dump());
    }
    // "started" says only that the thread is running. The result of the pull is discarded, so a
    // client learns of success by asking the catalog again.
    return ok(json{{"started", true},
                   {"status", fmt::format("İndirme başladı: {} ({} GB). Bitince katalogda 'kurulu' görünecek.",
                                          row->label, row->size_gb)}});
}

}  // namespace zevo::http
