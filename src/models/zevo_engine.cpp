/*
 * Answers prompts by running infer.sh as a child process and turning its output, failure or
 * timeout into a result. Every run goes through run_script, which takes one of the process-wide
 * slots, starts bash and gives the slot back on return. Calls that name a task first get a model
 * path from model_path_for, which is empty until the engine files and the assembled model are
 * there. A chat turn also reads the model's context length and fits the prompt to it before the
 * run.
 */
#include "models/zevo_engine.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "models/local_model/gguf_metadata.hpp"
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

// The error_code overload makes a path that cannot be examined count as "not a file" instead of
// throwing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Each run loads a model of several GB: at most engine_max_parallel() run at
// once, the others wait for a free slot within their own time limit.
class RunSlots {
public:
    // False means the deadline passed without a slot, and then release() must not be called. The
    // limit is read again at each check, so a changed setting counts from the next wake-up.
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
        // Every waiter wakes and tests the count again under the lock, so no more go on than there
        // are free slots.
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

// Whole seconds only: a limit of 1500 ms is reported as 1.
Result<std::string> timed_out(std::chrono::milliseconds limit) {
    return Result<std::string>::fail("motor hata: zaman aşımı (" + std::to_string(limit.count() / 1000) + " sn)");
}

// How a run ended, for the log.
std::string how_it_ended(const base::ProcessOutput& out) {
    // Tested before the signal, so a run that has both marks is reported as a timeout.
    if (out.timed_out) return "stopped at its time limit";
    if (out.term_signal != 0) return "ended by signal " + std::to_string(out.term_signal);
    return "exit status " + std::to_string(out.exit_code);
}

void log_failed_run(const base::ProcessOutput& out, std::string_view what) {
    const std::string line = engine_error_line(out.err);
    log::warn("[ENGINE] infer.sh " + std::string(what) + " (" + how_it_ended(out) +
              "): " + (line.empty() ? std::string("no error output") : line));
}

Result<std::string> run_script(std::vector<std::string> args) {
    const auto limit = engine_timeout();
    // One deadline covers the wait and the run: with a limit of 600 s and 45 s spent waiting for a
    // slot, the process gets about 555 s.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!run_slots().acquire(deadline)) return timed_out(limit);
    // Made only after acquire() succeeded, so the slot is given back exactly once on each return
    // below, and also when an exception passes through.
    struct Release {
        ~Release() { run_slots().release(); }
    } release;

    base::ProcessSpec spec;
    // The arguments reach infer.sh as positional parameters: prompt, token count and, for a single
    // model, its path. Bash does not parse them as command text here, so quotes or dollar signs in
    // a prompt arrive unchanged.
    spec.argv = {"bash", (engine_dir() / "infer.sh").string()};
    for (auto& a : args) spec.argv.push_back(std::move(a));
    // The wait for a slot counts against the run's limit.
    spec.timeout = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               deadline - std::chrono::steady_clock::now()));
    auto out = base::run_process(spec);
    if (!out) {
        log::warn("[ENGINE] infer.sh could not start: " + out.error());
        return Result<std::string>::fail("motor başlatılamadı: " + out.error());
    }
    // Logged ahead of the timeout return, so timed-out runs get their log line too.
    if (!out->success()) log_failed_run(*out, "failed");
    if (out->timed_out) return timed_out(limit);
    if (!out->success()) return Result<std::string>::fail("motor hata: " + first_chars(out->err, kEngineErrorChars));
    std::string text = trim_unicode(utf8_lossy(out->out));
    // An exit status of 0 is not enough: output of nothing but white space counts as a failed run.
    if (text.empty()) {
        log_failed_run(*out, "gave no answer");
        return Result<std::string>::fail("motor boş çıktı verdi");
    }
    return text;
}

// llama.cpp's logger writes "E" as the level of an error line, alone or
// after a time stamp of digits and dots.
bool marked_error(std::string_view line) {
    // Returns the next space-separated word and moves `at` past it; at the end of the line the
    // word is empty.
    auto word = [&](std::size_t& at) {
        while (at < line.size() && line[at] == ' ') ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ') ++at;
        return line.substr(start, at - start);
    };
    std::size_t at = 0;
    std::string_view first = word(at);
    if (first == "E") return true;
    // In "0.12.345 E failed" the first word is all digits and dots, so the second decides. In
    // "Error: failed" the first word is neither a stamp nor "E", and the line is left to
    // says_error.
    if (first.empty() || first.find_first_not_of("0123456789.") != std::string_view::npos) return false;
    return word(at) == "E";
}

// Finds "error" in any ASCII case and also inside longer words such as "errors". Setting bit 0x20
// turns 'E' (0x45) into 'e' (0x65) and leaves lower-case letters as they are.
bool says_error(std::string_view line) {
    constexpr std::string_view kWord = "error";
    for (std::size_t i = 0; i + kWord.size() <= line.size(); ++i) {
        std::size_t k = 0;
        while (k < kWord.size() && (line[i + k] | 0x20) == kWord[k]) ++k;
        if (k == kWord.size()) return true;
    }
    return false;
}

}  // namespace

std::string engine_error_line(std::string_view err) {
    // Calls `visit` with each line that holds more than white space, until it returns true.
    auto each_line = [&](auto visit) {
        for (std::size_t start = 0; start < err.size();) {
            std::size_t end = err.find('\n', start);
            if (end == std::string_view::npos) end = err.size();
            std::string_view line = err.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            start = end + 1;
            if (line.find_first_not_of(" \t") != std::string_view::npos && visit(line)) return;
        }
    };
    std::optional<std::string_view> found;
    // Each test goes over the whole text before the next one starts, so a line marked "E" near the
    // end wins over an earlier line that merely contains "error".
    for (auto is_error : {marked_error, says_error}) {
        // The assignment yields the optional just filled, which converts to true: the line is
        // stored and the walk stops at once.
        each_line([&](std::string_view line) { return is_error(line) && (found = line); });
        if (found) return first_chars(*found, kEngineErrorChars);
    }
    std::string_view last;
    // Returning false keeps the walk going to the end, so `last` holds the final non-blank line,
    // or stays empty when there is none.
    each_line([&](std::string_view line) {
        last = line;
        return false;
    });
    return first_chars(last, kEngineErrorChars);
}

fs::path engine_dir() {
    if (auto home = base::home_or_passwd()) return fs::path(*home) / "zevo-engine";
    // Relative, so it depends on the working directory of the process.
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
    // The whole value must be a positive number: "4x", "-1", " 4", "0" and a number too large for
    // size_t all give the default.
    if (ec != std::errc() || end != v->data() + v->size() || n == 0) return kDefaultEngineParallel;
    return n;
}

bool llama_bin_ready() {
    fs::path e = engine_dir();
    return is_file(e / "llama.cpp" / "build" / "bin" / "llama-completion") && is_file(e / "infer.sh");
}

// Asks for one fixed model file besides the engine files. Only run_distributed_blocking depends on
// it; runs of a named model check their own file instead.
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
    // The inner max keeps the upper bound at 1 or more, since std::clamp is undefined when the
    // bounds cross. With the default maximum, 0 becomes 1 and 5000 becomes 1024.
    tokens = std::clamp<std::uint32_t>(tokens, 1, std::max<std::uint32_t>(max_tokens, 1));
    return run_script({std::string(prompt), std::to_string(tokens), model.string()});
}

// Empty both when no model is ready and when the run failed; a caller cannot tell the two apart.
std::optional<std::string> run_ombral_if_ready(std::string_view task, std::string_view prompt, std::uint32_t tokens,
                                               std::uint32_t max_tokens) {
    auto path = model_path_for(task);
    if (!path) return std::nullopt;
    auto answer = run_model_blocking(*path, prompt, tokens, max_tokens);
    if (!answer) return std::nullopt;
    return std::move(answer.value());
}

std::uint64_t model_context_tokens(const fs::path& model) {
    auto meta = local_model::read_gguf_metadata(model);
    if (!meta) {
        log::warn("[ENGINE] no context length from " + model.string() + " (" + meta.error() + "): taking " +
                  std::to_string(kDefaultContextTokens) + " tokens");
        return kDefaultContextTokens;
    }
    // A length of 0 is treated like a missing one, as it would leave no room for any prompt.
    if (!meta->context_length || *meta->context_length == 0) {
        log::info("[ENGINE] " + model.string() + " names no context length: taking " +
                  std::to_string(kDefaultContextTokens) + " tokens");
        return kDefaultContextTokens;
    }
    return *meta->context_length;
}

ChatRun run_ombral_chat(std::string_view task, ChatMemory memory, std::string_view live, std::string_view message,
                        std::uint32_t tokens) {
    auto path = model_path_for(task);
    // An empty ChatRun carries the default outcome, Offline.
    if (!path) return {};
    const std::uint64_t context = model_context_tokens(*path);
    auto fit = fit_chat_prompt(std::move(memory), live, message, context, tokens);
    if (!fit) return {ChatRun::Outcome::TooLong, fit.error()};
    if (fit->lines_cut > 0 || fit->live_cut)
        log::info("[ENGINE] chat prompt cut to the model's context of " + std::to_string(context) + " tokens: " +
                  std::to_string(fit->lines_cut) + " memory lines left out" +
                  (fit->live_cut ? ", live data left out" : ""));
    // Takes the answer size from the fit, not the one asked for, because the prompt was cut to
    // leave just that room. The default maximum of 1024 still applies on top.
    auto answer = run_model_blocking(*path, fit->prompt, fit->answer_tokens);
    if (!answer) return {};
    return {ChatRun::Outcome::Answered, std::move(answer.value())};
}

Result<std::string> run_distributed_blocking(std::string_view prompt, std::uint32_t tokens) {
    if (!engine_available())
        return Result<std::string>::fail("Dağıtık motor kurulu değil (~/zevo-engine). PoC: run_distributed_poc.sh.");
    tokens = std::clamp<std::uint32_t>(tokens, 1, 512);
    return run_script({std::string(prompt), std::to_string(tokens)});
}

// A system text of only white space is dropped; otherwise it goes in front of the prompt,
// untrimmed, with a blank line between.
Result<std::string> quick_ollama_chat_with(std::string_view prompt, std::string_view system, std::string_view,
                                           float) {
    std::string text = trim_unicode(system).empty() ? std::string(prompt)
                                                    : std::string(system) + "\n\n" + std::string(prompt);
    auto answer = run_ombral_if_ready("general", text, 1024);
    // A failed or timed-out run gives this same notice, not just a missing model.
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
