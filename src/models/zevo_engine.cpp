#include "models/zevo_engine.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/process.hpp"
#include "models/ollama.hpp"
#include "models/orchestra.hpp"
#include "models/text.hpp"
#include "shards/assembly.hpp"

namespace zevo::models {

namespace fs = std::filesystem;

const char* const NO_MODEL_NOTICE =
    "⚠️ No real model is online yet. ZEVO answers only through its ombral model — once the downloaded shards "
    "assemble into the full model. There is no small fallback model and no external API. I'll respond automatically "
    "as soon as the first real model comes online.";

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Each run loads a model of several GB: at most engine_max_parallel() run at
// once, the others wait for a free slot within their own time limit.
class RunSlots {
public:
    bool acquire(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!free_.wait_until(lock, deadline, [this] { return running_ < engine_max_parallel(); })) return false;
        ++running_;
        return true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        free_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    std::size_t running_ = 0;
};

RunSlots& run_slots() {
    static RunSlots slots;
    return slots;
}

Result<std::string> timed_out(std::chrono::milliseconds limit) {
    return Result<std::string>::fail("motor hata: zaman aşımı (" + std::to_string(limit.count() / 1000) + " sn)");
}

Result<std::string> run_script(std::vector<std::string> args) {
    const auto limit = engine_timeout();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!run_slots().acquire(deadline)) return timed_out(limit);
    struct Release {
        ~Release() { run_slots().release(); }
    } release;

    base::ProcessSpec spec;
    spec.argv = {"bash", (engine_dir() / "infer.sh").string()};
    for (auto& a : args) spec.argv.push_back(std::move(a));
    // The wait for a slot counts against the run's limit.
    spec.timeout = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               deadline - std::chrono::steady_clock::now()));
    auto out = base::run_process(spec);
    if (!out) return Result<std::string>::fail("motor başlatılamadı: " + out.error());
    if (out->timed_out) return timed_out(limit);
    if (!out->success()) return Result<std::string>::fail("motor hata: " + first_chars(out->err, 300));
    std::string text = trim_unicode(utf8_lossy(out->out));
    if (text.empty()) return Result<std::string>::fail("motor boş çıktı verdi");
    return text;
}

}  // namespace

fs::path engine_dir() {
    if (auto home = base::home_or_passwd()) return fs::path(*home) / "zevo-engine";
    return fs::path("zevo-engine");
}

std::chrono::milliseconds engine_timeout() {
    return env::seconds_or("ZEVO_ENGINE_TIMEOUT_SECS", std::chrono::minutes(10));
}

std::size_t engine_max_parallel() {
    const auto v = env::get("ZEVO_ENGINE_MAX_PARALLEL");
    std::size_t n = 0;
    if (!v) return kDefaultEngineParallel;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size() || n == 0) return kDefaultEngineParallel;
    return n;
}

bool llama_bin_ready() {
    fs::path e = engine_dir();
    return is_file(e / "llama.cpp" / "build" / "bin" / "llama-completion") && is_file(e / "infer.sh");
}

bool engine_available() {
    return llama_bin_ready() && is_file(engine_dir() / "models" / "olmoe-1b-7b-q4_k_m.gguf");
}

namespace {
std::optional<fs::path> model_path_for(std::string_view task) {
    if (!llama_bin_ready()) return std::nullopt;
    auto choice = model_for_task(task);
    if (!choice) return std::nullopt;
    return shards::assembled_model_path(choice->model_id);
}
}  // namespace

bool ombral_ready(std::string_view task) { return model_path_for(task).has_value(); }

Result<std::string> run_model_blocking(const fs::path& model, std::string_view prompt, std::uint32_t tokens,
                                       std::uint32_t max_tokens) {
    if (!llama_bin_ready()) return Result<std::string>::fail("Dorvan motor (llama.cpp) kurulu değil (~/zevo-engine).");
    if (!is_file(model)) return Result<std::string>::fail("Model dosyası yok: " + model.string());
    tokens = std::clamp<std::uint32_t>(tokens, 1, std::max<std::uint32_t>(max_tokens, 1));
    return run_script({std::string(prompt), std::to_string(tokens), model.string()});
}

std::optional<std::string> run_ombral_if_ready(std::string_view task, std::string_view prompt, std::uint32_t tokens,
                                               std::uint32_t max_tokens) {
    auto path = model_path_for(task);
    if (!path) return std::nullopt;
    auto answer = run_model_blocking(*path, prompt, tokens, max_tokens);
    if (!answer) return std::nullopt;
    return std::move(answer.value());
}

Result<std::string> run_distributed_blocking(std::string_view prompt, std::uint32_t tokens) {
    if (!engine_available())
        return Result<std::string>::fail("Dağıtık motor kurulu değil (~/zevo-engine). PoC: run_distributed_poc.sh.");
    tokens = std::clamp<std::uint32_t>(tokens, 1, 512);
    return run_script({std::string(prompt), std::to_string(tokens)});
}

Result<std::string> quick_ollama_chat_with(std::string_view prompt, std::string_view system, std::string_view,
                                           float) {
    std::string text = trim_unicode(system).empty() ? std::string(prompt)
                                                    : std::string(system) + "\n\n" + std::string(prompt);
    auto answer = run_ombral_if_ready("general", text, 1024);
    if (!answer) return Result<std::string>::fail(NO_MODEL_NOTICE);
    return strip_think(*answer);
}

Result<std::string> quick_ollama_chat(std::string_view prompt, std::string_view system) {
    return quick_ollama_chat_with(prompt, system, "", 0.7f);
}

nlohmann::ordered_json to_json(const EngineInfo& i) {
    return {{"available", i.available}, {"engine", i.engine}, {"nodes", i.nodes}, {"model", i.model}, {"note", i.note}};
}

}  // namespace zevo::models
