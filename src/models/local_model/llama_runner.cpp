/*
 * Loads a GGUF model through a libllama opened at run time and turns token ids into logits on the
 * CPU. LlamaModel::load first has llama_library_ready fill a process-wide table of function
 * pointers, then checks the file header and creates the model and its context; eval feeds tokens
 * into that context. The table is filled once and only read afterwards, so calls through it must
 * come after llama_library_ready has succeeded. Built without the libllama headers, the same
 * functions exist, but load and eval return an error.
 */
#include "models/local_model/llama_runner.hpp"

#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <algorithm>
#include <mutex>
#include <thread>

#include "base/env.hpp"

#ifdef ZEVO_HAVE_LLAMA_HEADERS
#include <llama.h>
#endif

namespace zevo::models::local_model {

namespace fs = std::filesystem;

Status check_gguf_header(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return Status::fail(ec.message());
    std::ifstream in(path, std::ios::binary);
    if (!in) return Status::fail("dosya okunamadı");
    // Fixed layout: signature at byte 0, version at 4, tensor count at 8, pair count at 16. The
    // fields are copied out with memcpy because head has no alignment fit for the wider integers.
    char head[24];
    if (size < sizeof head || !in.read(head, sizeof head)) return Status::fail("GGUF başlığı eksik");
    if (std::memcmp(head, "GGUF", 4) != 0) return Status::fail("GGUF imzası yok");
    std::uint32_t version;
    std::uint64_t n_tensors, n_kv;
    std::memcpy(&version, head + 4, 4);
    std::memcpy(&n_tensors, head + 8, 8);
    std::memcpy(&n_kv, head + 16, 8);
    if (version < 2 || version > 3) return Status::fail("desteklenmeyen GGUF sürümü " + std::to_string(version));
    // Every key-value pair takes at least 12 bytes and every tensor entry at least 24.
    if (n_kv > size / 12 || n_tensors > size / 24 || n_kv * 12 + n_tensors * 24 > size)
        return Status::fail("GGUF sayıları dosya boyutunu aşıyor");
    return Status::success();
}

// Each count is the model size divided by a share per thread, rounded up and held between 1 and
// the core limit. With 16 logical cores the limit is 8, so a 100 MiB model gets 2 threads for
// decode and 8 for batch (25 before the limit).
ThreadCounts default_thread_counts(std::uint64_t model_bytes, unsigned logical_cores) {
    // About one thread per physical core (half the logical ones), at most 8.
    const std::uint64_t cores = std::clamp(logical_cores / 2, 1u, 8u);
    // One token's pass reads every weight once; below a few dozen MiB per
    // thread the threads' meeting points after each operation cost more than
    // their share of the work. A batch does that work for many tokens at once.
    constexpr std::uint64_t MiB = 1u << 20;
    auto per = [&](std::uint64_t bytes_per_thread) {
        return static_cast<int>(std::clamp<std::uint64_t>((model_bytes + bytes_per_thread - 1) / bytes_per_thread, 1, cores));
    };
    return {per(64 * MiB), per(4 * MiB)};
}

#ifdef ZEVO_HAVE_LLAMA_HEADERS

namespace {

// The pointer types are taken from the header's own declarations, while dlsym checks names only.
// The opened library must therefore match the headers used in the build.
struct Api {
    decltype(&::llama_backend_init) backend_init;
    decltype(&::llama_log_set) log_set;
    decltype(&::llama_model_default_params) model_default_params;
    decltype(&::llama_context_default_params) context_default_params;
    decltype(&::llama_model_load_from_file) model_load_from_file;
    decltype(&::llama_model_free) model_free;
    decltype(&::llama_init_from_model) init_from_model;
    decltype(&::llama_free) free;
    decltype(&::llama_model_get_vocab) model_get_vocab;
    decltype(&::llama_vocab_n_tokens) vocab_n_tokens;
    decltype(&::llama_n_ctx) n_ctx;
    decltype(&::llama_get_memory) get_memory;
    decltype(&::llama_memory_clear) memory_clear;
    decltype(&::llama_batch_get_one) batch_get_one;
    decltype(&::llama_decode) decode;
    decltype(&::llama_get_logits_ith) get_logits_ith;
};

Api API;
std::once_flag api_once;
// Empty means the library is ready. It starts non-empty and is cleared only at the very end of
// open_library, so an early return leaves the reason in place.
std::string api_error = "libllama not opened";

// An empty setting counts as unset. With an empty folder the library name has no slash, and dlopen
// then looks along the system's search path.
fs::path library_dir() {
    if (auto v = env::get("ZEVO_LLAMA_LIB_DIR"); v && !v->empty()) return *v;
#ifdef ZEVO_LLAMA_LIB_DIR_DEFAULT
    return ZEVO_LLAMA_LIB_DIR_DEFAULT;
#else
    return {};
#endif
}

// Threads of the forward pass: setting ZEVO_LOCAL_THREADS (both counts), else
// the default counts for the model's size on this machine.
ThreadCounts thread_setting(const fs::path& gguf) {
    if (auto v = env::get("ZEVO_LOCAL_THREADS")) {
        try {
            // Text that is no number or does not fit an int throws and falls through to the
            // defaults, as does a number outside 1 to 256.
            int n = std::stoi(*v);
            if (n >= 1 && n <= 256) return {n, n};
        } catch (...) {
        }
    }
    std::error_code ec;
    const auto bytes = fs::file_size(gguf, ec);
    // On an error file_size returns a huge value, so 0 is passed instead, which gives one thread
    // for each count.
    return default_thread_counts(ec ? 0 : bytes, std::thread::hardware_concurrency());
}

// Swallows the library's log lines.
void quiet_log(ggml_log_level, const char*, void*) {}

// Runs once per process through api_once, so a failure is final until restart. The handle stays
// open because the pointers in API lead into it.
void open_library() {
    fs::path dir = library_dir();
    fs::path lib = dir / "libllama.v0.9.0.so";
    // RTLD_NOW resolves the library's functions here, so a missing dependency shows up as an open
    // error and not in the middle of a generation.
    void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        api_error = std::string("libllama açılamadı (") + lib.string() + "): " + (why ? why : "?");
        return;
    }
    bool ok = true;
    // Does not stop at a missing symbol, so api_error ends up naming the last one not found.
    auto sym = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
        if (!fn) {
            ok = false;
            api_error = std::string("libllama: sembol yok: ") + name;
        }
    };
    sym(API.backend_init, "llama_backend_init");
    sym(API.log_set, "llama_log_set");
    sym(API.model_default_params, "llama_model_default_params");
    sym(API.context_default_params, "llama_context_default_params");
    sym(API.model_load_from_file, "llama_model_load_from_file");
    sym(API.model_free, "llama_model_free");
    sym(API.init_from_model, "llama_init_from_model");
    sym(API.free, "llama_free");
    sym(API.model_get_vocab, "llama_model_get_vocab");
    sym(API.vocab_n_tokens, "llama_vocab_n_tokens");
    sym(API.n_ctx, "llama_n_ctx");
    sym(API.get_memory, "llama_get_memory");
    sym(API.memory_clear, "llama_memory_clear");
    sym(API.batch_get_one, "llama_batch_get_one");
    sym(API.decode, "llama_decode");
    sym(API.get_logits_ith, "llama_get_logits_ith");
    if (!ok) return;
    // The CPU backends are separate libraries beside libggml; load the best one for this CPU.
    void* ggml = ::dlopen((dir / "libggml.v0.9.0.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    // If libggml or its loader function cannot be found, the step is passed over without setting
    // an error.
    if (ggml) {
        using LoadAll = void (*)(const char*);
        if (auto load_all = reinterpret_cast<LoadAll>(::dlsym(ggml, "ggml_backend_load_all_from_path")))
            load_all(dir.c_str());
    }
    // Set before backend_init so that start-up messages are silenced too.
    API.log_set(quiet_log, nullptr);
    API.backend_init();
    api_error.clear();
}

}  // namespace

Status llama_library_ready() {
    std::call_once(api_once, open_library);
    if (!api_error.empty()) return Status::fail(api_error);
    return Status::success();
}

Result<std::unique_ptr<LlamaModel>> LlamaModel::load(const fs::path& gguf, std::uint32_t n_ctx) {
    using R = Result<std::unique_ptr<LlamaModel>>;
    if (auto ready = llama_library_ready(); !ready) return R::fail(ready.error());
    if (auto header = check_gguf_header(gguf); !header) return R::fail(header.error());
    std::unique_ptr<LlamaModel> m(new LlamaModel());
    auto mp = API.model_default_params();
    mp.n_gpu_layers = 0;
    auto* model = API.model_load_from_file(gguf.c_str(), mp);
    if (!model) return R::fail("model dosyası yüklenemedi");
    // Handed to m before the context is made, so that the destructor frees the model if the next
    // steps fail.
    m->model_ = model;
    auto cp = API.context_default_params();
    cp.n_ctx = n_ctx;
    // Prompts go in by at most 512 tokens. n_ubatch is set to the same size, and eval cuts its
    // input by the same number through n_batch_.
    cp.n_batch = std::min<std::uint32_t>(n_ctx, 512);
    cp.n_ubatch = cp.n_batch;
    cp.no_perf = true;
    const auto threads = thread_setting(gguf);
    cp.n_threads = threads.decode;
    cp.n_threads_batch = threads.batch;
    auto* ctx = API.init_from_model(model, cp);
    if (!ctx) return R::fail("bağlam oluşturulamadı");
    m->ctx_ = ctx;
    m->n_vocab_ = static_cast<std::uint32_t>(API.vocab_n_tokens(API.model_get_vocab(model)));
    // Read back from the context, since the library may settle on another size than the one asked
    // for; eval checks against this one.
    m->n_ctx_ = API.n_ctx(ctx);
    m->n_batch_ = cp.n_batch;
    return m;
}

LlamaModel::~LlamaModel() {
    // The context was built on the model, so it has to go first. Either pointer is null when load
    // failed before setting it.
    if (ctx_) API.free(static_cast<llama_context*>(ctx_));
    if (model_) API.model_free(static_cast<llama_model*>(model_));
}

// pos must be the number of tokens already in the cache: the batches carry no positions, and the
// library goes on from where its cache ends. The returned span points into the context's own
// memory, so use it before the next eval and while the model lives.
Result<std::span<const float>> LlamaModel::eval(const std::vector<std::uint32_t>& tokens, std::uint32_t pos) {
    using R = Result<std::span<const float>>;
    auto* ctx = static_cast<llama_context*>(ctx_);
    if (tokens.empty()) return R::fail("boş girdi");
    // With a context of 4096 and pos 4000, 96 tokens still fit and 97 are refused.
    if (pos + tokens.size() > n_ctx_)
        return R::fail("bağlam dolu (" + std::to_string(pos + tokens.size()) + " > " + std::to_string(n_ctx_) + ")");
    for (auto t : tokens)
        if (t >= n_vocab_) return R::fail("geçersiz token " + std::to_string(t));
    // Comes after the checks, so a refused call leaves the cache as it was.
    if (pos == 0) API.memory_clear(API.get_memory(ctx), true);
    std::vector<llama_token> ids(tokens.begin(), tokens.end());
    // Feed in batches; logits are asked for the last token of the last batch.
    for (std::size_t off = 0; off < ids.size(); off += n_batch_) {
        // The last batch takes the rest: 1200 tokens with n_batch_ 512 go in as 512, 512 and 176.
        auto n = static_cast<int32_t>(std::min<std::size_t>(n_batch_, ids.size() - off));
        llama_batch batch = API.batch_get_one(ids.data() + off, n);
        // Batches decoded before a failure stay in the cache; a call with pos 0 clears them.
        if (int rc = API.decode(ctx, batch); rc != 0) return R::fail("decode hatası " + std::to_string(rc));
    }
    const float* logits = API.get_logits_ith(ctx, -1);
    if (!logits) return R::fail("logits yok");
    return std::span<const float>(logits, n_vocab_);
}

#else  // built without the libllama headers

Status llama_library_ready() {
    return Status::fail("yerel çıkarım kütüphanesi (libllama) bu derlemede yok: scripts/install-deps.sh çalıştırın");
}

Result<std::unique_ptr<LlamaModel>> LlamaModel::load(const fs::path&, std::uint32_t) {
    return Result<std::unique_ptr<LlamaModel>>::fail(llama_library_ready().error());
}
// Nothing to free, as load never creates a model in this build.
LlamaModel::~LlamaModel() = default;
Result<std::span<const float>> LlamaModel::eval(const std::vector<std::uint32_t>&, std::uint32_t) {
    return Result<std::span<const float>>::fail(llama_library_ready().error());
}

#endif

}  // namespace zevo::models::local_model
