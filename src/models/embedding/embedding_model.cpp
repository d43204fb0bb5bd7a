/*
 * Turns texts into unit-length vectors by running an encoder through the ONNX Runtime C API, which
 * is opened with dlopen at run time. embedding_model() is the way in: it fetches the files that
 * are not there, builds one model with EmbeddingModel::create and hands the same shared pointer to
 * later callers. create opens the runtime before it makes any other ONNX call; embed then
 * tokenizes, runs and pools each text. Without the ONNX Runtime headers, create and embed just
 * return an error.
 */
#include "models/embedding/embedding_model.hpp"

#include <dlfcn.h>
#include <stdlib.h>

#include <cmath>
#include <mutex>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "models/model_fetcher.hpp"
#include "models/embedding/wordpiece.hpp"

#ifdef ZEVO_HAVE_ORT_HEADERS
#define ORT_API_MANUAL_INIT
#include <onnxruntime_c_api.h>
#endif

namespace zevo::models::embedding {

namespace fs = std::filesystem;

namespace {

// The environment flags of the model hub client are set once, before any
// thread starts (static initialisation), never from a worker with setenv.
struct HubFlags {
    HubFlags() {
        ::setenv("HF_HUB_OFFLINE", "1", 1);
        ::setenv("HF_HUB_DISABLE_TELEMETRY", "1", 1);
        ::setenv("TRANSFORMERS_OFFLINE", "1", 1);
    }
} const HUB_FLAGS;

std::shared_ptr<EmbeddingModel>& EMBEDDING_MODEL() {
    static std::shared_ptr<EmbeddingModel> model;
    return model;
}
// Held through the download and the load, so one thread does the slow work and the others wait
// here. Take it before cell_mutex(), as embedding_model() does.
std::mutex& EMBEDDING_INIT_LOCK() {
    static std::mutex m;
    return m;
}
std::mutex& cell_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

fs::path embedding_cache_dir() { return base::zevo_dir() / "embedding_cache" / "nomic-embed-text-v1.5"; }

#ifdef ZEVO_HAVE_ORT_HEADERS

namespace {

// Set by open_ort() through ort_once and not written again, so after call_once threads read it
// without a lock. It points into the opened library, so the handle must stay open.
const OrtApi* ORT = nullptr;
std::string ort_error = "ONNX Runtime not opened";
std::once_flag ort_once;

// Runs once per process, so a failure lasts until restart: ort_error keeps the reason and each
// later create() returns it. A non-empty ZEVO_ONNXRUNTIME_LIB wins over the path set at build
// time.
void open_ort() {
    std::string lib;
    if (auto v = env::get("ZEVO_ONNXRUNTIME_LIB"); v && !v->empty())
        lib = *v;
#ifdef ZEVO_ORT_LIB_DEFAULT
    else
        lib = ZEVO_ORT_LIB_DEFAULT;
#endif
    void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        ort_error = "ONNX Runtime açılamadı (" + lib + "): " + (why ? why : "?");
        return;
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
    // GetApi returns null when the library is too old for the headers used in the build; that case
    // and a missing OrtGetApiBase end in the same error.
    const OrtApi* api = get_base ? get_base()->GetApi(ORT_API_VERSION) : nullptr;
    if (!api) {
        ort_error = "ONNX Runtime: API sürümü " + std::to_string(ORT_API_VERSION) + " yok";
        return;
    }
    ORT = api;
    ort_error.clear();
}

// Consumes the status: the message belongs to it, so the text is copied before the release and st
// must not be used afterwards.
std::string take_error(OrtStatus* st) {
    std::string msg = ORT->GetErrorMessage(st);
    ORT->ReleaseStatus(st);
    return msg;
}

}  // namespace

// Owns the C handles. The destructor skips null ones, so a create() that fails half way frees just
// what it had made; the session goes before the environment it was created in.
struct EmbeddingModel::Impl {
    OrtEnv* env = nullptr;
    OrtSession* session = nullptr;
    OrtMemoryInfo* memory = nullptr;
    std::shared_ptr<WordPiece> tokenizer;
    std::vector<std::string> inputs;  // names the session takes, of input_ids/attention_mask/token_type_ids
    std::string output;
    ~Impl() {
        if (memory) ORT->ReleaseMemoryInfo(memory);
        if (session) ORT->ReleaseSession(session);
        if (env) ORT->ReleaseEnv(env);
    }
};

Result<std::shared_ptr<EmbeddingModel>> EmbeddingModel::create(const fs::path& model_onnx, const fs::path& tok) {
    using R = Result<std::shared_ptr<EmbeddingModel>>;
    std::call_once(ort_once, open_ort);
    if (!ORT) return R::fail(ort_error);
    auto wp = WordPiece::load_file(tok);
    if (!wp) return R::fail("tokenizer: " + wp.error());
    std::shared_ptr<EmbeddingModel> m(new EmbeddingModel());
    m->impl_ = std::make_unique<Impl>();
    auto& im = *m->impl_;
    im.tokenizer = wp.value();
    if (OrtStatus* st = ORT->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "zevo-embedding", &im.env)) return R::fail(take_error(st));
    OrtSessionOptions* opts = nullptr;
    if (OrtStatus* st = ORT->CreateSessionOptions(&opts)) return R::fail(take_error(st));
    (void)ORT->SetIntraOpNumThreads(opts, 0);
    OrtStatus* st = ORT->CreateSession(im.env, model_onnx.c_str(), opts, &im.session);
    ORT->ReleaseSessionOptions(opts);
    if (st) return R::fail(take_error(st));
    if (OrtStatus* s2 = ORT->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &im.memory))
        return R::fail(take_error(s2));
    OrtAllocator* alloc = nullptr;
    (void)ORT->GetAllocatorWithDefaultOptions(&alloc);
    size_t n_in = 0, n_out = 0;
    (void)ORT->SessionGetInputCount(im.session, &n_in);
    for (size_t i = 0; i < n_in; ++i) {
        char* name = nullptr;
        if (ORT->SessionGetInputName(im.session, i, alloc, &name) == nullptr && name) {
            im.inputs.emplace_back(name);
            (void)ORT->AllocatorFree(alloc, name);
        }
    }
    // embed() gives any input that is neither input_ids nor attention_mask the all-zero types, so
    // an unknown input has to be refused here.
    for (const auto& n : im.inputs)
        if (n != "input_ids" && n != "attention_mask" && n != "token_type_ids")
            return R::fail("beklenmeyen model girdisi: " + n);
    (void)ORT->SessionGetOutputCount(im.session, &n_out);
    if (n_out == 0) return R::fail("modelin çıktısı yok");
    char* out_name = nullptr;
    if (ORT->SessionGetOutputName(im.session, 0, alloc, &out_name) != nullptr || !out_name)
        return R::fail("model çıktısının adı okunamadı");
    im.output = out_name;
    (void)ORT->AllocatorFree(alloc, out_name);
    return m;
}

EmbeddingModel::~EmbeddingModel() = default;

// Each text is run alone as a batch of one, so no padding is needed and the batch size argument is
// ignored. An error on one text fails the whole call and drops the vectors already made; an empty
// list gives an empty list.
Result<std::vector<std::vector<float>>> EmbeddingModel::embed(const std::vector<std::string>& texts,
                                                               std::optional<std::size_t>) const {
    using R = Result<std::vector<std::vector<float>>>;
    const auto& im = *impl_;
    std::vector<std::vector<float>> out;
    for (const auto& text : texts) {
        // The 512 ids include [CLS] and [SEP], so even an empty text gives two ids and the mean
        // below never divides by zero.
        std::vector<std::int64_t> ids = im.tokenizer->encode(text, 512);
        std::vector<std::int64_t> mask(ids.size(), 1), types(ids.size(), 0);
        std::int64_t shape[2] = {1, static_cast<std::int64_t>(ids.size())};
        std::vector<OrtValue*> values;
        std::vector<const char*> names;
        auto release = [&] {
            for (auto* v : values) ORT->ReleaseValue(v);
        };
        for (const auto& n : im.inputs) {
            auto& data = n == "input_ids" ? ids : n == "attention_mask" ? mask : types;
            OrtValue* v = nullptr;
            // The tensor wraps the vector's memory without copying it, so ids, mask and types must
            // stay alive and unresized until Run has returned.
            if (OrtStatus* st = ORT->CreateTensorWithDataAsOrtValue(im.memory, data.data(), data.size() * sizeof(std::int64_t),
                                                                    shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v)) {
                release();
                return R::fail(take_error(st));
            }
            values.push_back(v);
            names.push_back(n.c_str());
        }
        OrtValue* result = nullptr;
        const char* out_names[] = {im.output.c_str()};
        OrtStatus* st = ORT->Run(im.session, nullptr, names.data(), values.data(), values.size(), out_names, 1, &result);
        release();
        if (st) return R::fail(take_error(st));
        OrtTensorTypeAndShapeInfo* info = nullptr;
        (void)ORT->GetTensorTypeAndShape(result, &info);
        size_t dims = 0;
        (void)ORT->GetDimensionsCount(info, &dims);
        std::vector<std::int64_t> d(dims);
        (void)ORT->GetDimensions(info, d.data(), dims);
        ONNXTensorElementDataType type{};
        (void)ORT->GetTensorElementType(info, &type);
        ORT->ReleaseTensorTypeAndShapeInfo(info);
        // Pooling indexes the raw buffer as one row of floats per token, so the shape is checked
        // first: 12 ids with 768 values each must come back as [1, 12, 768].
        if (dims != 3 || d[0] != 1 || d[1] != static_cast<std::int64_t>(ids.size()) || d[2] <= 0 ||
            type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            ORT->ReleaseValue(result);
            return R::fail("beklenmeyen model çıktısı biçimi");
        }
        float* data = nullptr;
        (void)ORT->GetTensorMutableData(result, reinterpret_cast<void**>(&data));
        const auto hidden = static_cast<std::size_t>(d[2]);
        std::vector<float> vec(hidden, 0.0f);
        for (std::size_t t = 0; t < ids.size(); ++t)  // every position is unmasked for one text
            for (std::size_t k = 0; k < hidden; ++k) vec[k] += data[t * hidden + k];
        ORT->ReleaseValue(result);
        // Mean, then division by the L2 norm: a mean of (3, 4) has norm 5 and becomes (0.6, 0.8).
        // A norm of 1e-12 or less leaves the vector as it is, which avoids dividing by zero.
        double norm = 0;
        for (auto& x : vec) {
            x /= static_cast<float>(ids.size());
            norm += static_cast<double>(x) * x;
        }
        norm = std::sqrt(norm);
        if (norm > 1e-12)
            for (auto& x : vec) x = static_cast<float>(x / norm);
        out.push_back(std::move(vec));
    }
    return out;
}

#else  // built without ONNX Runtime headers

struct EmbeddingModel::Impl {};
Result<std::shared_ptr<EmbeddingModel>> EmbeddingModel::create(const fs::path&, const fs::path&) {
    return Result<std::shared_ptr<EmbeddingModel>>::fail("ONNX Runtime bu derlemede yok: scripts/install-deps.sh çalıştırın");
}
EmbeddingModel::~EmbeddingModel() = default;
Result<std::vector<std::vector<float>>> EmbeddingModel::embed(const std::vector<std::string>&,
                                                               std::optional<std::size_t>) const {
    return Result<std::vector<std::vector<float>>>::fail("ONNX Runtime bu derlemede yok");
}

#endif

// Stops at the first failure; a file fetched before that stays, so the next call goes on with the
// missing one.
Status fetch_embedding_files() {
    struct File {
        const char* remote;
        const char* local;
        std::uint64_t max_bytes;
    };
    static const File files[] = {{"tokenizer.json", "tokenizer.json", kEmbeddingTokenizerMaxBytes},
                                 {"onnx/model.onnx", "model.onnx", kEmbeddingModelMaxBytes}};
    const std::string base = models::model_hub_origin() + "/" + kEmbeddingHubModel + "/resolve/main/";
    for (const auto& file : files) {
        const fs::path dest = embedding_cache_dir() / file.local;
        std::error_code ec;
        // Presence alone decides, not size or content: a file has to be deleted to be fetched
        // again.
        if (fs::exists(dest, ec)) continue;
        log::info(std::string("[EMBEDDING] ") + file.local + " indiriliyor: " + base + file.remote);
        models::DownloadOptions options;
        options.max_bytes = file.max_bytes;
        options.time_limit = kEmbeddingFetchTimeLimit;
        // Logs once per tenth reached: 130 of 550 bytes gives 1300 / 550 = 2, logged as %20, and
        // calls stay quiet until 3. Starting at -1 lets 0 be logged too. A total of 0 returns
        // before the division.
        int last_tenth = -1;
        options.on_progress = [&](std::uint64_t done, std::uint64_t total) {
            if (total == 0) return;
            const int tenth = static_cast<int>(done * 10 / total);
            if (tenth == last_tenth) return;
            last_tenth = tenth;
            log::info(std::string("[EMBEDDING] ") + file.local + " %" + std::to_string(tenth * 10));
        };
        if (auto st = models::download_with_progress(base + file.remote, dest, std::nullopt, options); !st)
            return Status::fail(std::string(file.local) + " indirilemedi: " + st.error());
    }
    return Status::success();
}

// Checks the cell, takes the init lock, then checks again, since another thread may have finished
// the model during the wait. A failure stores nothing, so the next call tries the files and the
// load again.
Result<std::shared_ptr<EmbeddingModel>> embedding_model() {
    using R = Result<std::shared_ptr<EmbeddingModel>>;
    {
        std::lock_guard lock(cell_mutex());
        if (EMBEDDING_MODEL()) return EMBEDDING_MODEL();
    }
    std::lock_guard init(EMBEDDING_INIT_LOCK());
    {
        std::lock_guard lock(cell_mutex());
        if (EMBEDDING_MODEL()) return EMBEDDING_MODEL();
    }
    std::error_code ec;
    fs::create_directories(embedding_cache_dir(), ec);
    fs::path onnx = embedding_cache_dir() / "model.onnx";
    fs::path tok = embedding_cache_dir() / "tokenizer.json";
    if (auto fetched = fetch_embedding_files(); !fetched) return R::fail("Embedding model init failed: " + fetched.error());
    auto created = EmbeddingModel::create(onnx, tok);
    if (!created) return R::fail("Embedding model init failed: " + created.error());
    std::lock_guard lock(cell_mutex());
    if (!EMBEDDING_MODEL()) EMBEDDING_MODEL() = created.value();
    if (!EMBEDDING_MODEL()) return R::fail("embedding model set failed");
    return EMBEDDING_MODEL();
}

}  // namespace zevo::models::embedding
