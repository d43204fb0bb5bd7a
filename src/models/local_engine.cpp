/*
 * Holds one in-process language model for the whole process and generates text with it.
 * ensure_loaded() builds a LocalEngine from the model folder and puts it in ENGINE(), where the
 * free functions generate_chat, status and is_loaded reach it under engine_mutex(). A chat request
 * becomes token ids in chat_prompt_ids; generate_ids then evaluates, samples and decodes in a loop
 * until a stop token or the limit. spawn_load_when_ready() does the loading from a background
 * thread once the model files are there.
 */
#include "models/local_engine.hpp"

#include <cmath>
#include <mutex>
#include <thread>

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/time_fmt.hpp"
#include "models/local_model/llama_runner.hpp"
#include "models/local_model/sampler.hpp"
#include "models/local_model/tokenizer.hpp"
#include "models/model_fetcher.hpp"
#include "models/text.hpp"

namespace zevo::models {

namespace fs = std::filesystem;
using local_model::LlamaModel;
using local_model::Tokenizer;

namespace {

// Guards ENGINE() and is held during a whole generation, as LocalEngine takes no lock of its own.
// It is not recursive, so is_loaded() must not be called with it held. ensure_loaded() takes it
// after load_mutex(); keep that order.
std::mutex& engine_mutex() {
    static std::mutex m;
    return m;
}
std::unique_ptr<LocalEngine>& ENGINE() {
    static std::unique_ptr<LocalEngine> engine;
    return engine;
}
// Only one load runs at a time; a second caller waits and then finds the engine held.
std::mutex& load_mutex() {
    static std::mutex m;
    return m;
}

// Accepts 64 to 131072; other numbers, and text that makes std::stol throw, fall back to 4096. So
// 8192 is used, while 32 and abc both give 4096.
std::uint32_t context_setting() {
    if (auto v = env::get("ZEVO_LOCAL_CTX")) {
        try {
            long n = std::stol(*v);
            if (n >= 64 && n <= 131072) return static_cast<std::uint32_t>(n);
        } catch (...) {
        }
    }
    return 4096;
}

}  // namespace

nlohmann::ordered_json to_json(const EngineStatus& s) {
    return {{"loaded", s.loaded}, {"model_path", s.model_path}, {"backend", s.backend}, {"model_id", s.model_id}};
}

EngineStatus base_status() {
    return EngineStatus{false, utf8_lossy((model_dir() / LOCAL_GGUF_FILE).string()), "libllama (CPU, in-process)",
                        "Qwen/Qwen2.5-1.5B-Instruct (Q4_K_M GGUF)"};
}

Result<std::unique_ptr<LocalEngine>> LocalEngine::load() {
    if (!is_model_ready_for(Quantization::Q4KM))
        return Result<std::unique_ptr<LocalEngine>>::fail("Model dosyaları yerelde mevcut değil. Önce indir.");
    return load_from(model_dir() / LOCAL_GGUF_FILE, model_dir() / "tokenizer.json");
}

// The checks of the file and its header come before the model load, so a wrong file is refused
// early. Each failure returns before the engine is handed out, so a caller never gets a
// half-filled one.
Result<std::unique_ptr<LocalEngine>> LocalEngine::load_from(const fs::path& gguf, const fs::path& tokenizer) {
    using R = Result<std::unique_ptr<LocalEngine>>;
    log::info("[LOCAL ENGINE] GGUF yükleniyor: \"" + gguf.string() + "\"");
    {
        std::error_code ec;
        if (!fs::is_regular_file(gguf, ec)) return R::fail("GGUF dosyası açılamadı: No such file or directory (os error 2)");
    }
    if (auto header = local_model::check_gguf_header(gguf); !header) return R::fail("GGUF okuma hatası: " + header.error());
    auto model = LlamaModel::load(gguf, context_setting());
    if (!model) return R::fail("Qwen2 model yükleme hatası: " + model.error());
    log::info("[LOCAL ENGINE] Tokenizer yükleniyor: \"" + tokenizer.string() + "\"");
    auto tok = Tokenizer::load_file(tokenizer);
    if (!tok) return R::fail("Tokenizer yükleme hatası: " + tok.error());
    std::unique_ptr<LocalEngine> e(new LocalEngine());
    e->model_ = std::move(model.value());
    e->tokenizer_ = std::move(tok.value());
    auto im_end = e->tokenizer_->token_to_id("<|im_end|>");
    if (!im_end) return R::fail("<|im_end|> token bulunamadı");
    auto im_start = e->tokenizer_->token_to_id("<|im_start|>");
    if (!im_start) return R::fail("<|im_start|> token bulunamadı");
    auto eot = e->tokenizer_->token_to_id("<|endoftext|>");
    e->im_end_ = *im_end;
    e->im_start_ = *im_start;
    // <|endoftext|> is optional: without it <|im_end|> fills both places, so generate_ids can
    // compare with both without a check.
    e->stop_tokens_ = {*im_end, eot.value_or(*im_end)};
    // The model may know more tokens than the tokenizer, but not fewer: the tokenizer could then
    // produce ids outside the model's vocabulary.
    if (e->tokenizer_->vocab_size() > e->model_->n_vocab())
        return R::fail("Tokenizer yükleme hatası: tokenizer " + std::to_string(e->tokenizer_->vocab_size()) +
                       " token tanıyor, model " + std::to_string(e->model_->n_vocab()));
    log::info("[LOCAL ENGINE] ✅ Qwen2.5-1.5B-Instruct hazır (CPU backend)");
    return e;
}

LocalEngine::~LocalEngine() = default;

std::uint32_t LocalEngine::context_size() const { return model_->n_ctx(); }

// Builds a system turn, a user turn and an opened assistant turn that has no end marker, so what
// the model adds next is the answer. The turn markers are pushed as ids, not encoded from text.
std::vector<std::uint32_t> LocalEngine::chat_prompt_ids(std::string_view system, std::string_view user) const {
    std::vector<std::uint32_t> ids;
    auto add_text = [&](std::string_view text) {
        auto part = tokenizer_->encode(text, false);
        ids.insert(ids.end(), part.begin(), part.end());
    };
    ids.push_back(im_start_);
    add_text("system\n" + trim_unicode(system));
    ids.push_back(im_end_);
    add_text("\n");
    ids.push_back(im_start_);
    add_text("user\n" + trim_unicode(user));
    ids.push_back(im_end_);
    add_text("\n");
    ids.push_back(im_start_);
    add_text("assistant\n");
    return ids;
}

Result<std::string> LocalEngine::generate_ids(const std::vector<std::uint32_t>& prompt, std::size_t limit,
                                              double temperature, std::uint64_t seed) {
    if (prompt.empty()) return Result<std::string>::fail("Boş prompt");
    if (limit == 0) return std::string();
    // The prompt is refused, not shortened: with a context of 4096, 4000 prompt tokens and a limit
    // of 200 make 4200 and fail.
    if (prompt.size() + limit > model_->n_ctx())
        return Result<std::string>::fail("Prompt ve üretim sınırı modelin bağlamını aşıyor (" +
                                         std::to_string(prompt.size()) + " + " + std::to_string(limit) + " > " +
                                         std::to_string(model_->n_ctx()) + " token)");
    local_model::Sampler sampler(seed, temperature, TOP_P);
    local_model::Utf8Stream stream;
    std::string answer;
    std::vector<std::uint32_t> context = prompt;
    std::uint32_t pos = 0;
    for (std::size_t step = 0; step < limit; ++step) {
        // The first round evaluates the whole prompt at position 0, later ones just the newest
        // token: a prompt of 20 gives 20 tokens at 0, then one at 20, one at 21.
        auto logits = model_->eval(context, pos);
        if (!logits) return Result<std::string>::fail("Forward hatası: " + logits.error());
        pos += static_cast<std::uint32_t>(context.size());
        std::uint32_t next = sampler.sample(*logits);
        // Checked before the token is added, so stop markers do not show up in the answer.
        if (next == stop_tokens_[0] || next == stop_tokens_[1]) break;
        answer += stream.push(tokenizer_->token_bytes(next));
        context.assign(1, next);
    }
    answer += stream.finish();
    return trim_unicode(answer);
}

// The seed is the clock in whole seconds, so calls within the same second share it.
Result<std::string> LocalEngine::generate_raw(std::string_view prompt, std::size_t limit, double temperature) {
    auto ids = tokenizer_->encode(prompt, true);
    return generate_ids(ids, limit, temperature, static_cast<std::uint64_t>(base::unix_seconds()));
}

Result<std::string> LocalEngine::generate_chat(std::string_view system, std::string_view user, std::size_t limit,
                                               double temperature) {
    return generate_ids(chat_prompt_ids(system, user), limit, temperature,
                        static_cast<std::uint64_t>(base::unix_seconds()));
}

EngineStatus LocalEngine::status() const {
    EngineStatus s = base_status();
    s.loaded = true;
    return s;
}

// Checks again under load_mutex(), since the thread waited for may have loaded the engine. The
// load runs without engine_mutex(), so status() and is_loaded() still answer meanwhile. A failure
// leaves ENGINE() unchanged and a later call tries again.
Status ensure_loaded() {
    if (is_loaded()) return Status::success();
    std::lock_guard load(load_mutex());
    if (is_loaded()) return Status::success();
    auto engine = LocalEngine::load();
    if (!engine) return Status::fail(engine.error());
    std::lock_guard lock(engine_mutex());
    ENGINE() = std::move(engine.value());
    return Status::success();
}

// Replaces the held engine, waiting for a running generation first; a null pointer unloads it.
void install_engine(std::unique_ptr<LocalEngine> engine) {
    std::lock_guard lock(engine_mutex());
    ENGINE() = std::move(engine);
}

bool is_loaded() {
    std::lock_guard lock(engine_mutex());
    return ENGINE() != nullptr;
}

// Does not load anything: without an engine it fails, so ensure_loaded() or install_engine() must
// have run.
Result<std::string> generate_chat(std::string_view system, std::string_view user, std::size_t limit,
                                  double temperature) {
    std::lock_guard lock(engine_mutex());
    if (!ENGINE()) return Result<std::string>::fail("Yerel motor yüklenmemiş");
    return ENGINE()->generate_chat(system, user, limit, temperature);
}

EngineStatus status() {
    std::lock_guard lock(engine_mutex());
    return ENGINE() ? ENGINE()->status() : base_status();
}

void spawn_load_when_ready() {
    try {
        std::thread([] {
            // 600 checks 2 seconds apart wait about 20 minutes, then the thread ends without a
            // message. It tries to load once: a failure is logged and not repeated.
            for (int check = 0; check < 600; ++check) {
                if (is_model_ready_for(Quantization::Q4KM)) {
                    auto r = ensure_loaded();
                    log::info(r ? std::string("[LOCAL ENGINE] Otomatik yükleme başarılı.")
                                : "[LOCAL ENGINE] Otomatik yükleme başarısız: " + r.error());
                    return;
                }
                std::this_thread::sleep_for(std::chrono::seconds(2));
            }
        }).detach();
    } catch (const std::system_error& e) {
        log::warn(std::string("[LOCAL ENGINE] Otomatik yükleme başlatılamadı: ") + e.what());
    }
}

}  // namespace zevo::models
