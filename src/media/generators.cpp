/*
 * Runs the outside image and video generators as child processes and reports whether each one can
 * work. A generation checks the program, the model and the prompt first, so a request that cannot
 * succeed is refused without waiting. It then takes its turn in the queue of its kind, picks a
 * free name in the shared output folder and hands over to run_generator, which judges the result
 * by the file left behind. Image and video have separate queues, so one of each may run side by
 * side.
 */
#include "media/generators.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "models/text.hpp"
#include "models/orchestra.hpp"
#include "shards/assembly.hpp"

namespace zevo::media {

namespace {

std::optional<fs::path> home() {
    auto h = base::home_or_passwd();
    if (!h) return std::nullopt;
    return fs::path(*h);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Reads a limit in whole seconds. A value that is unset, not a number, too large for long or not
// above zero gives the fallback. std::stol stops at the first character that is no digit, so "90s"
// counts as 90.
std::chrono::seconds limit_from(const char* name, std::chrono::seconds fallback) {
    if (auto v = env::get(name)) {
        try {
            const long n = std::stol(*v);
            if (n > 0) return std::chrono::seconds(n);
        } catch (...) {
        }
    }
    return fallback;
}


// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "ş" is the
// bytes C5 9F: 9F & C0 is 80 and is skipped, so the letter counts once.
std::size_t char_count(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The catalog's model for a task kind, when its role is that kind and it is assembled.
std::optional<fs::path> catalog_model(std::string_view kind) {
    auto choice = models::model_for_task(kind);
    if (!choice || shards::role_of(choice->model_id).task != kind) return std::nullopt;
    return shards::assembled_model_path(choice->model_id);
}

// One generation per kind runs; up to four wait for it; more are told it is busy.
class Queue {
public:
    // Blocks until the running generation ends, unless four callers already wait; then it returns
    // false at once. With one running, the next four wait and the one after them is refused. After
    // true, leave() must follow. Turns need not come in order of arrival.
    bool enter() {
        std::unique_lock lock(mutex_);
        if (running_ && waiting_ >= 4) return false;
        ++waiting_;
        // The condition is tested again after each wake, so a waiter woken for no reason, or
        // beaten to the turn by a newcomer, goes back to sleep.
        turn_.wait(lock, [this] { return !running_; });
        --waiting_;
        running_ = true;
        return true;
    }
    void leave() {
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        // Notified after the lock is released, so the woken thread can take the mutex. Waking one
        // is enough, since a single turn came free.
        turn_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    bool running_ = false;
    int waiting_ = 0;
};

// Holds a turn for a scope, so each return path of a generation, failures included, frees the
// queue. When held is false no turn was taken, and calling leave() would clear running_ under the
// generation that has it.
struct QueueTurn {
    Queue& queue;
    bool held;
    explicit QueueTurn(Queue& q) : queue(q), held(q.enter()) {}
    ~QueueTurn() {
        if (held) queue.leave();
    }
};

// The output path {stem}_{ms}{ext}, with "_2", "_3"… when that name is taken.
// Only the path: the generator creates the file itself (many refuse to
// overwrite one that exists). Generations of one kind run one at a time, so
// the name a generation picks is not picked again before it ends.
Result<fs::path> output_path(const fs::path& dir, const std::string& stem, const std::string& ext) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string base = stem + "_" + std::to_string(ms);
    // The first try carries no number: img_1700000000000.png, then img_1700000000000_2.png, up to
    // _999. When all of these are taken the search fails.
    for (int n = 1; n < 1000; ++n) {
        const fs::path p = dir / (base + (n == 1 ? "" : "_" + std::to_string(n)) + ext);
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as a taken name. "No
        // such file" is the hoped-for answer; another error ends the search instead of passing for
        // a free name.
        const auto st = fs::symlink_status(p, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return Result<fs::path>::fail(ec.message());
        if (!fs::exists(st)) return p;
    }
    return Result<fs::path>::fail("no free output name");
}

// One launch: the command line, its time limit and the texts for its failures. start_error and
// fail_prefix get the cause appended; no_output is a whole message.
struct Run {
    std::vector<std::string> argv;
    std::chrono::seconds limit;
    std::string start_error;  // "{} başlatılamadı: " style prefix
    std::string fail_prefix;
    std::string no_output;
};

// Runs the generator, which writes `out`; an empty file counts as no output.
// Whatever the generator leaves there stays (the node deletes no output).
Result<fs::path> run_generator(const Run& run, const fs::path& out) {
    base::ProcessSpec spec;
    spec.argv = run.argv;
    spec.timeout = run.limit;
    auto r = base::run_process(spec);
    if (!r) return Result<fs::path>::fail(run.start_error + r.error());
    if (!r->success()) {
        // Error output can hold arbitrary bytes, so it is turned into valid UTF-8 before it is
        // shortened. After a timeout the error output is not reported.
        const std::string why = r->timed_out ? "süre sınırı aşıldı" : models::first_chars(base::utf8_lossy(r->err), 300);
        return Result<fs::path>::fail(run.fail_prefix + why);
    }
    std::error_code ec;
    // A successful exit is not enough: the file must exist and hold at least one byte. On error
    // file_size returns the largest value, not 0, so ec has to be tested after it.
    if (!is_file(out) || fs::file_size(out, ec) == 0 || ec) return Result<fs::path>::fail(run.no_output);
    return out;
}

// Gives the last part of the path only. A name that is not valid UTF-8 gives nothing, because
// nlohmann::json by default throws when it writes out such text; available can still be true then.
std::optional<std::string> file_name_text(const std::optional<fs::path>& p) {
    if (!p) return std::nullopt;
    const std::string name = p->filename().string();
    if (!base::is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace

// A missing model becomes null rather than a left-out key, so readers find the same five keys each
// time.
nlohmann::json to_json(const EngineInfo& i) {
    return nlohmann::json{{"available", i.available},
                          {"binary", i.binary},
                          {"engine", i.engine},
                          {"model", i.model ? nlohmann::json(*i.model) : nlohmann::json(nullptr)},
                          {"note", i.note}};
}

// The limit counts characters, not bytes: 8000 two-byte letters pass, 8001 characters of any size
// fail. An empty prompt passes.
Status check_prompt(std::string_view prompt) {
    if (char_count(prompt) > kMaxPromptChars) return Status::fail("İstem çok uzun (en çok 8000 karakter)");
    return Status::success();
}

std::optional<fs::path> generated_dir() {
    auto h = home();
    if (!h) return std::nullopt;
    return *h / ".zevo" / "generated";
}

namespace image {

std::optional<fs::path> sd_bin() {
    auto h = home();
    if (!h) return std::nullopt;
    return *h / "zevo-engine" / "sd.cpp" / "build" / "bin" / "sd";
}

// The assembled catalog model comes first. Otherwise the engine's models folder is read, one level
// deep, and the first fitting name in sorted order wins, since a folder listing has no fixed
// order. Capitals sort before small letters: of "SDXL.gguf", "flux.gguf" and "llama.gguf" the
// first is taken.
std::optional<fs::path> model_path() {
    if (auto m = catalog_model("image")) return m;
    auto h = home();
    if (!h) return std::nullopt;
    std::error_code ec;
    std::vector<fs::path> names;
    // increment(ec) is used instead of ++ so that a read error ends the listing without throwing.
    // A folder that is missing leaves the list empty.
    for (fs::directory_iterator it(*h / "zevo-engine" / "models", ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        names.push_back(it->path());
    }
    std::sort(names.begin(), names.end());
    for (const auto& p : names) {
        std::string lower = p.filename().string();
        if (!base::is_valid_utf8(lower)) continue;
        // Only A to Z are lowered, which keeps the match independent of the locale and leaves the
        // bytes of other letters alone.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        // The length is tested first because size() - 5 would wrap around for a shorter name.
        const bool gguf = lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".gguf") == 0;
        const bool keyword = lower.find("sd") != std::string::npos || lower.find("flux") != std::string::npos ||
                             lower.find("image") != std::string::npos || lower.find("diffu") != std::string::npos;
        if (gguf && keyword) return p;
    }
    return std::nullopt;
}

bool available() {
    auto bin = sd_bin();
    return bin && is_file(*bin) && model_path().has_value();
}

EngineInfo info() {
    EngineInfo i;
    auto bin = sd_bin();
    // Program and model are looked up separately, so the report shows which of the two is missing.
    i.binary = bin && is_file(*bin);
    auto model = model_path();
    i.available = i.binary && model.has_value();
    i.model = file_name_text(model);
    i.engine = "stable-diffusion.cpp (ombral)";
    i.note = "sd ikilisi (~/zevo-engine/sd.cpp) + difüzyon GGUF gerekir. Yoksa dürüstçe 'motor yok'.";
    return i;
}

// 0 becomes 1 and 100 becomes 60.
std::uint32_t clamp_steps(std::uint32_t steps) { return std::clamp<std::uint32_t>(steps, 1, 60); }

// Blocks the calling thread through the wait in the queue and the whole run; the time limit covers
// the run alone.
Result<fs::path> generate_blocking(std::string_view prompt, std::uint32_t steps) {
    auto bin = sd_bin();
    if (!bin || !is_file(*bin)) return Result<fs::path>::fail("Görsel motoru kurulu değil (~/zevo-engine/sd.cpp).");
    auto model = model_path();
    if (!model)
        return Result<fs::path>::fail(
            "Görsel difüzyon modeli yok (image-* shard tamamlanmadı / yerel sd modeli yok).");
    if (auto st = check_prompt(prompt); !st) return Result<fs::path>::fail(st.error());
    // Static, so that all callers share one queue. The turn must be taken before the output name
    // is picked and lasts until run_generator has returned.
    static Queue queue;
    QueueTurn turn(queue);
    if (!turn.held) return Result<fs::path>::fail(kImageBusy);
    // sd_bin() gave a path above, which needs the same home folder, so generated_dir() is taken to
    // have a value.
    const fs::path dir = *generated_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Result<fs::path>::fail(ec.message());
    auto out = output_path(dir, "img", ".png");
    if (!out) return out;
    Run run{{bin->string(), "-m", model->string(), "-p", std::string(prompt), "--steps",
             std::to_string(clamp_steps(steps)), "-o", out->string()},
            limit_from("ZEVO_IMAGE_TIMEOUT_SECS", std::chrono::minutes(15)),
            "sd başlatılamadı: ",
            "sd hata: ",
            "sd çıktı dosyası üretmedi"};
    return run_generator(run, *out);
}

}  // namespace image

namespace video {

std::optional<fs::path> video_script() {
    auto h = home();
    if (!h) return std::nullopt;
    return *h / "zevo-engine" / "video" / "infer_video.sh";
}

// The fallback is the folder itself, not a file in it: one entry of whatever kind makes it count
// as a model, while an empty or unreadable folder gives nothing.
std::optional<fs::path> model_path() {
    if (auto m = catalog_model("video")) return m;
    auto h = home();
    if (!h) return std::nullopt;
    const fs::path folder = *h / "zevo-engine" / "video" / "models";
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    fs::directory_iterator it(folder, ec);
    if (ec || it == fs::directory_iterator()) return std::nullopt;
    return folder;
}

EngineInfo info() {
    EngineInfo i;
    auto script = video_script();
    i.binary = script && is_file(*script);
    auto model = model_path();
    i.available = i.binary && model.has_value();
    // For the local fallback this is "models", the folder's own name.
    i.model = file_name_text(model);
    i.engine = "wan2.2 video köprüsü (ombral)";
    i.note = "Video köprüsü (~/zevo-engine/video/infer_video.sh) + model gerekir (GPU-yoğun, VIP). Yoksa dürüstçe "
             "'motor yok'.";
    return i;
}

std::uint32_t clamp_steps(std::uint32_t steps) { return std::clamp<std::uint32_t>(steps, 1, 30); }

// Follows the steps of the image generator, but the model only has to exist: its path is not
// handed to the script.
Result<fs::path> generate_blocking(std::string_view prompt, std::uint32_t steps) {
    auto script = video_script();
    if (!script || !is_file(*script))
        return Result<fs::path>::fail("Video motoru kurulu değil (~/zevo-engine/video/infer_video.sh).");
    if (!model_path())
        return Result<fs::path>::fail("Video modeli yok (video-* shard tamamlanmadı / yerel video modeli yok).");
    if (auto st = check_prompt(prompt); !st) return Result<fs::path>::fail(st.error());
    static Queue queue;
    QueueTurn turn(queue);
    if (!turn.held) return Result<fs::path>::fail(kVideoBusy);
    const fs::path dir = *generated_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Result<fs::path>::fail(ec.message());
    auto out = output_path(dir, "vid", ".mp4");
    if (!out) return out;
    // Started through bash, so the script needs no execute permission. It gets the prompt, the
    // step count and the output path as $1, $2 and $3.
    Run run{{"bash", script->string(), std::string(prompt), std::to_string(clamp_steps(steps)), out->string()},
            limit_from("ZEVO_VIDEO_TIMEOUT_SECS", std::chrono::minutes(60)),
            "video motoru başlatılamadı: ",
            "video motoru hata: ",
            "video motoru çıktı dosyası üretmedi"};
    return run_generator(run, *out);
}

}  // namespace video

}  // namespace zevo::media
