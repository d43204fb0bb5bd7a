/*
 * Answers the model commands of the IPC table: download and load status, the blocking download,
 * and one chat turn on the in-process model. Chat reaches the model only through three callbacks
 * held in one mutex-guarded slot, so the slot must be filled at start-up before a chat can
 * succeed. A chat copies the callbacks, loads the model if needed, settles the prompt and token
 * limit, then generates.
 */
#include "commands/model_cmd.hpp"

#include <algorithm>
#include <mutex>

#include "core/agent_identity.hpp"
#include "models/local_engine.hpp"
#include "models/model_fetcher.hpp"

namespace zevo::commands {

nlohmann::ordered_json get_l0_download_status() { return models::to_json(models::poll_status()); }

// Relaxed order is enough because the number stands alone; no other data is read on the strength
// of it.
std::uint32_t get_qwen_download_progress() { return models::QWEN_DOWNLOAD_PROGRESS.load(std::memory_order_relaxed); }

Result<nlohmann::ordered_json> start_l0_model_download() {
    auto st = models::ensure_qwen_downloaded_quant(models::Quantization::Q4KM);
    if (!st) return Result<nlohmann::ordered_json>::fail(st.error());
    // Reached only after the download call succeeded, so a failed download starts no load.
    models::spawn_load_when_ready();
    return models::to_json(models::poll_status());
}

nlohmann::ordered_json get_l0_engine_status() { return models::to_json(models::status()); }

namespace {
std::mutex g_engine_mutex;
LocalChatEngine g_engine;
}  // namespace

void set_local_chat_engine(LocalChatEngine engine) {
    std::lock_guard lock(g_engine_mutex);
    g_engine = std::move(engine);
}

void install_local_chat_engine() {
    LocalChatEngine engine;
    engine.is_loaded = [] { return models::is_loaded(); };
    engine.ensure_loaded = [] { return models::ensure_loaded(); };
    engine.generate_chat = [](const std::string& system, const std::string& user, std::uint64_t limit,
                              float temperature) {
        return models::generate_chat(system, user, static_cast<std::size_t>(limit), temperature);
    };
    set_local_chat_engine(std::move(engine));
}

std::string default_local_chat_system_prompt() {
    // Dumped from a JSON value so quotes and braces come out valid; nlohmann::json sorts keys, so
    // "arguments" precedes "name" in the prompt.
    const nlohmann::json tool_call = {{"name", "web_search"}, {"arguments", {{"query", "..."}}}};
    return "Sen " + core::get_agent_name() +
           " adlı bir ZEVO-OS bilişsel ajansın. Kullanıcıya kısa, doğrudan, Türkçe yanıt ver. Gerekirse web aramak "
           "için <tool_call>" +
           tool_call.dump() + "</tool_call> sözdizimini kullan.";
}

// A request for 100 stays 100, 5000 becomes 2048, and an explicit 0 stays 0 rather than turning
// into the default.
std::uint64_t local_chat_token_limit(std::optional<std::uint64_t> requested) {
    if (!requested) return 512;
    return std::min<std::uint64_t>(*requested, 2048);
}

namespace {

InvokeResult h_local_chat(Ctx& c) {
    ARG(system, c.args.str("system"));
    ARG(user, c.args.str("user"));
    ARG(max_new_tokens, c.args.opt_u64("maxNewTokens"));
    LocalChatEngine engine;
    {
        // Hold the lock just for the copy: loading and generating can take long, and
        // set_local_chat_engine would wait behind them.
        std::lock_guard lock(g_engine_mutex);
        engine = g_engine;
    }
    // Calling an empty std::function throws std::bad_function_call, so all three are checked
    // before the first call.
    if (!engine.is_loaded || !engine.ensure_loaded || !engine.generate_chat)
        return InvokeResult::fail("Yerel model motoru bu derlemede yok (in-process model runner not built).");
    // This task already runs on the blocking pool, never on a runtime worker.
    if (!engine.is_loaded()) {
        Status loaded;
        try {
            loaded = engine.ensure_loaded();
        } catch (const std::exception& e) {
            return InvokeResult::fail(std::string("Yükleme thread hatası: ") + e.what());
        }
        if (!loaded) return InvokeResult::fail(loaded.error());
    }
    // An empty text also gives npos, so it counts as blank. Any other prompt is passed on
    // untrimmed.
    const bool blank = system.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    const std::string prompt = blank ? default_local_chat_system_prompt() : system;
    // Placeholder failure: either generate_chat replaces it or the catch returns before it is
    // read.
    Result<std::string> answer = Result<std::string>::fail("");
    try {
        answer = engine.generate_chat(prompt, user, local_chat_token_limit(max_new_tokens), 0.7f);
    } catch (const std::exception& e) {
        return InvokeResult::fail(std::string("Üretim thread hatası: ") + e.what());
    }
    return from_result(answer);
}

// Runs on the blocking pool (async row): the download blocks.
InvokeResult h_start_l0_model_download(Ctx&) { return start_l0_model_download(); }

InvokeResult h_get_l0_download_status(Ctx&) { return get_l0_download_status(); }

InvokeResult h_get_qwen_download_progress(Ctx&) { return Value(get_qwen_download_progress()); }

InvokeResult h_get_l0_engine_status(Ctx&) { return get_l0_engine_status(); }

}  // namespace

const std::vector<Row>& model_rows() {
    static const std::vector<Row> rows = {
        {"local_chat", Mode::Async, h_local_chat},
        {"start_l0_model_download", Mode::Async, h_start_l0_model_download},
        {"get_l0_download_status", Mode::Sync, h_get_l0_download_status},
        {"get_l0_engine_status", Mode::Sync, h_get_l0_engine_status},
        {"get_qwen_download_progress", Mode::Sync, h_get_qwen_download_progress},
    };
    return rows;
}

}  // namespace zevo::commands
