/*
 * Sorts a request into a task kind by keywords, picks a model for that role from the shard
 * manifests and publishes the plan in the shared builder pipeline. route opens the pipeline record
 * with pending stages and finish later closes them. The last label and model pair is kept apart
 * from it, behind its own mutex. The prompt half joins memory, live data and the message, cutting
 * context until the result fits the model; its size bookkeeping must agree with how render_memory
 * and chat_prompt build the text.
 */
#include "models/orchestra.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "builder/pipeline.hpp"
#include "models/text.hpp"
#include "shards/assignment.hpp"

namespace zevo::models {

namespace {

// Matches substrings, not whole words, so "decode" counts as "code". The text must already be
// lower case.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
    for (auto w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

// The declared size of these tables must equal their word count: a spare slot would be an empty
// view, which is found in every text. Words are lower case because the request is lowered before
// the search.
constexpr std::array<std::string_view, 6> VIDEO_WORDS = {"video", "animasyon", "animate", "klip", "sahne", "film"};
constexpr std::array<std::string_view, 11> CREATE_VERBS = {"oluştur", "üret",     "çiz",  "tasarla", "yap", "create",
                                                           "generate", "draw", "design", "animate", "make"};
constexpr std::array<std::string_view, 9> IMAGE_WORDS = {"görsel", "resim", "logo",  "poster", "afiş",
                                                         "çizim",  "illüstrasyon", "image", "picture"};
constexpr std::array<std::string_view, 10> VISION_WORDS = {
    "resmi oku", "görseli analiz", "bu resimde",    "resimdeki",      "fotoğraf",
    "ocr",       "describe image", "analyze image", "ne görüyorsun", "görselde ne"};
constexpr std::array<std::string_view, 23> CODE_WORDS = {
    "kod",   "code",       "fonksiyon",  "function",   "debug",      "hata ayıkla", "refactor",  "derle",
    "compile", "python",   "rust",       "javascript", "typescript", "golang",      "algoritma", "script yaz",
    "program yaz", "sql sorgu", "regex", "stack trace", "exception", "unit test",   "api endpoint"};

// A function-local static is built on first use and thread-safely, so it is ready even for calls
// made during static initialization.
std::mutex& last_mutex() {
    static std::mutex m;
    return m;
}
// Returns a reference to shared state; hold last_mutex for as long as it is used.
std::optional<std::pair<std::string, std::string>>& LAST_ORCHESTRA() {
    static std::optional<std::pair<std::string, std::string>> value;
    return value;
}

// A missing registry, entry or boolean flag counts as mandatory; only an explicit false exempts a
// model.
bool registry_mandatory(std::string_view model_id) {
    auto reg = shards::load_registry();
    if (!reg.is_object()) return true;
    auto entry = reg.find(std::string(model_id));
    if (entry == reg.end() || !entry->is_object()) return true;
    auto flag = entry->find("mandatory");
    if (flag == entry->end() || !flag->is_boolean()) return true;
    return flag->get<bool>();
}

// model_complete with the answers of one routing remembered.
struct CompleteMemo {
    // The transparent comparator lets find take a string_view without building a string; a key is
    // allocated only when a new answer is stored.
    std::map<std::string, bool, std::less<>> known;
    bool operator()(std::string_view id) {
        auto it = known.find(id);
        if (it != known.end()) return it->second;
        bool c = shards::model_complete(id);
        known.emplace(std::string(id), c);
        return c;
    }
};

// Chooses in three tiers: the largest complete model, else the smallest mandatory one, else the
// smallest of the role. With complete models of 10 and 40 GB the 40 is taken; with neither
// complete and both mandatory, the 10. Returns nothing only when no manifest has the role.
std::optional<ModelChoice> choose_for_role(const std::vector<std::shared_ptr<const shards::Manifest>>& all,
                                          std::string_view role, CompleteMemo& complete) {
    // Borrowed pointers into the manifests owned by the caller's list, which outlives this call.
    std::vector<const shards::Manifest*> of_role;
    for (const auto& m : all)
        if (shards::role_of(m->model_id).task == role) of_role.push_back(m.get());
    if (of_role.empty()) return std::nullopt;

    // Largest complete model, the later one on equal sizes: try candidates from
    // that end and stop at the first complete one (completeness costs a stat per part).
    std::vector<std::size_t> order(of_role.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Comparing indexes on equal sizes makes the order total: sizes 10, 40, 40 are tried as
    // indexes 2, 1, 0.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (of_role[a]->total_bytes != of_role[b]->total_bytes) return of_role[a]->total_bytes > of_role[b]->total_bytes;
        return a > b;
    });
    const shards::Manifest* pick = nullptr;
    for (std::size_t i : order)
        if (complete(of_role[i]->model_id)) {
            pick = of_role[i];
            break;
        }
    if (!pick)
        for (const auto* m : of_role)  // smallest mandatory; the earlier wins ties
            if (registry_mandatory(m->model_id) && (!pick || m->total_bytes < pick->total_bytes)) pick = m;
    // Reached when nothing is complete or mandatory. The role has at least one manifest, so pick
    // is set after this loop.
    if (!pick)
        for (const auto* m : of_role)
            if (!pick || m->total_bytes < pick->total_bytes) pick = m;

    auto role_info = shards::role_of(pick->model_id);
    return ModelChoice{pick->model_id, pick->hf_repo, role_info.label, role_info.icon};
}

}  // namespace

bool is_code_task_lower(std::string_view lower) { return contains_any(lower, CODE_WORDS); }
// The span refers to a constant with static storage, so callers may keep it.
std::span<const std::string_view> code_words() { return CODE_WORDS; }

// The order of the tests decides mixed requests: video before image, image before vision, vision
// before code. Video and image also need a creating verb, so merely mentioning a film does not
// start a generation. "animate" is in both the verb and the video table and is enough by itself.
std::string classify_task(std::string_view request) {
    std::string t = lower_unicode(request);
    bool verb = contains_any(t, CREATE_VERBS);
    if (verb && contains_any(t, VIDEO_WORDS)) return "video";
    if (verb && contains_any(t, IMAGE_WORDS)) return "image";
    if (contains_any(t, VISION_WORDS)) return "vision";
    if (is_code_task_lower(t)) return "code";
    return "general";
}

namespace {
// Both attempts use one loaded manifest list and one memo. A task without any manifest of its own
// falls back to the "general" role; nullopt means that role is empty too.
std::optional<ModelChoice> model_for_task_with(std::string_view task, CompleteMemo& memo) {
    auto all = shards::load_all_shared();
    if (auto c = choose_for_role(all, task, memo)) return c;
    return choose_for_role(all, "general", memo);
}
}  // namespace

std::optional<ModelChoice> model_for_task(std::string_view task) {
    // A fresh memo for every call, so completeness is asked again and a finished download can be
    // noticed.
    CompleteMemo memo;
    return model_for_task_with(task, memo);
}

// Gives the display names and descriptions of the steps; nothing is executed here. A kind without
// its own branch, "general" included, gets the research chain at the end.
std::vector<AgentStep> agents_for_task(std::string_view task) {
    static const AgentStep analyst{"Analyst", "Analyzes the request"};
    static const AgentStep planner{"Planner", "Lays out a step-by-step plan"};
    static const AgentStep security{"Security", "Safety / compliance check"};
    static const AgentStep reviewer{"Reviewer", "Reviews the result"};
    if (task == "code")
        return {analyst, planner, {"Coder", "Writes the code"}, security, {"Test", "Verifies / tests"}, reviewer};
    if (task == "image")
        return {analyst, {"PromptDesigner", "Crafts the image prompt"}, {"ImageGen", "Generates the image"}, reviewer};
    if (task == "video")
        return {analyst, {"Storyboard", "Plans the scenes"}, {"VideoGen", "Generates the video"}, reviewer};
    if (task == "vision")
        return {analyst, {"Vision", "Reads the image/document"}, {"Interpreter", "Interprets the findings"}, reviewer};
    return {analyst, planner, {"Researcher", "Gathers information"}, {"Synthesizer", "Composes the answer"}, security,
            reviewer};
}

nlohmann::json route(std::string_view request) {
    std::string kind = classify_task(request);
    // Shared by both model choices and the availability test below, so a model is checked once and
    // all three agree on the answer.
    CompleteMemo memo;
    // With no usable manifest a built-in "brain" choice stands in, so the code below has a label
    // and id to show.
    ModelChoice choice = model_for_task_with(kind, memo).value_or(ModelChoice{"brain", "", "Main Intelligence", "🧠"});
    auto steps = agents_for_task(kind);
    bool available = memo(choice.model_id);
    std::string executor = available ? choice.model_id + " (specialist)" : "local brain (fallback)";

    // Choice, steps and availability are settled before this call, so the callback only fills in
    // the record.
    builder::with_pipeline([&](std::optional<builder::Pipeline>& rec) {
        // An existing record is reused; fields not assigned below keep their earlier values.
        if (!rec) rec.emplace();
        rec->active = true;
        rec->done = false;
        rec->percent = 0;
        rec->project = choice.icon + " " + choice.label + " → " + choice.model_id;
        rec->current = available ? "Orchestra: '" + kind + "' → " + choice.label + " (specialist model ready)"
                                 : "Orchestra: '" + kind + "' → " + choice.model_id +
                                       " not yet downloaded; the LOCAL BRAIN took over (pipeline won't stall)";
        // Stages left from an earlier request would otherwise mix with the new ones and be closed
        // by finish as well.
        rec->stages.clear();
        // Routing has already happened, so its stage starts as "done"; the agent steps start as
        // "pending", the state finish looks for.
        rec->stages.push_back({"Orchestra", "🧠 Main Intelligence — routing", "done",
                               "Task: " + kind + " → " + choice.model_id + " | executor: " + executor});
        for (const auto& s : steps)
            rec->stages.push_back({s.name, choice.icon + " " + s.name, "pending",
                                   available ? s.desc : s.desc + " (local brain took over)"});
        rec->files.clear();
    });

    // Names the model of the "general" role, whatever the task was; "brain" remains when that role
    // has no manifest.
    std::string orchestrator = "brain";
    if (auto general = model_for_task_with("general", memo)) orchestrator = general->model_id;

    nlohmann::json agents = nlohmann::json::array();
    for (const auto& s : steps) agents.push_back({{"name", s.name}, {"desc", s.desc}});
    return {{"task", kind},
            {"role", choice.label},
            {"icon", choice.icon},
            {"model_id", choice.model_id},
            {"hf_repo", choice.hf_repo},
            {"available", available},
            {"executor", executor},
            {"orchestrator", orchestrator},
            {"agents", agents}};
}

// Does nothing when no pipeline record exists. The percentage reaches 100 on failure as well: it
// marks the end of the run, while the outcome shows in the stages and the current text.
void finish(bool success) {
    builder::with_pipeline([&](std::optional<builder::Pipeline>& rec) {
        if (!rec) return;
        for (auto& s : rec->stages)
            if (s.status == "pending") s.status = success ? "done" : "error";
        rec->done = true;
        rec->percent = 100;
        rec->current = success ? "Completed ✓" : "Error";
    });
}

void set_last_orchestra(std::string_view label, std::string_view model) {
    std::lock_guard lock(last_mutex());
    // Both views are copied into strings, so the caller's text need not outlive the call.
    LAST_ORCHESTRA() = std::make_pair(std::string(label), std::string(model));
}

std::optional<std::pair<std::string, std::string>> last_orchestra() {
    std::lock_guard lock(last_mutex());
    // The copy is made while the lock is still held, so label and model belong to the same update.
    return LAST_ORCHESTRA();
}

namespace {

// Head and tail both open with a blank line, so they stay apart from context and message without
// either ending in a newline. The tail tells the model to use the context silently and answer in
// the user's language.
constexpr std::string_view kContextTemplateHead = "\n\nKullanıcının yeni mesajı: ";
constexpr std::string_view kContextTemplateTail =
    "\n\nYukarıdaki bağlamı (hafıza + canlı veri) SESSİZ arka plan olarak kullan; ASLA olduğu gibi tekrar "
    "etme/geri kusma. Sadece kullanıcının mesajına, onun dilinde cevap ver.";

// Must count exactly what render_memory writes: a section without lines loses its heading too. A
// 10-byte heading with lines of 5 and 7 bytes gives 22.
std::size_t section_bytes(const MemorySection& s) {
    if (s.lines.empty()) return 0;
    std::size_t n = s.heading.size();
    for (const auto& line : s.lines) n += line.size();
    return n;
}

// Leaves out the oldest line of a section; returns the bytes it took from
// the memory block (its heading too when it was the last line).
std::size_t cut_oldest(MemorySection& s) {
    // The section must not be empty. The oldest line is last when the newest come first, otherwise
    // it is the first.
    const auto at = s.newest_first ? s.lines.end() - 1 : s.lines.begin();
    // Read before the erase, which invalidates the iterator.
    std::size_t freed = at->size();
    s.lines.erase(at);
    if (s.lines.empty()) freed += s.heading.size();
    return freed;
}

}  // namespace

// Lines are joined without separators, so each must carry its own line break. This display order
// differs from the order in which fit_chat_prompt cuts the sections.
std::string render_memory(const ChatMemory& memory) {
    std::string out;
    for (const MemorySection* s : {&memory.turns, &memory.notes, &memory.skills}) {
        if (s->lines.empty()) continue;
        out += s->heading;
        for (const auto& line : s->lines) out += line;
    }
    return out;
}

std::string chat_prompt(std::string_view context, std::string_view message) {
    // Without context the message goes out unchanged, with no template around it.
    if (trim_unicode(context).empty()) return std::string(message);
    std::string out;
    out.reserve(context.size() + kContextTemplateHead.size() + message.size() + kContextTemplateTail.size());
    out.append(context).append(kContextTemplateHead).append(message).append(kContextTemplateTail);
    return out;
}

// Counts one token per byte, so token and byte budgets compare directly; "görsel" counts as 7
// because "ö" takes two bytes in UTF-8.
std::uint64_t estimated_tokens(std::string_view text) { return text.size(); }

Result<FittedPrompt> fit_chat_prompt(ChatMemory memory, std::string_view live, std::string_view message,
                                     std::uint64_t context_tokens, std::uint32_t answer_tokens) {
    FittedPrompt fit;
    // The answer may take at most half of the context: 3000 requested from 4096 becomes 2048. The
    // inner max keeps the upper bound at 1 or more, since clamp needs it not to be below the lower
    // one.
    fit.answer_tokens = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(answer_tokens, 1, std::max<std::uint64_t>(context_tokens / 2, 1)));
    const std::uint64_t taken = fit.answer_tokens + kReservedPromptTokens;
    // The comparison guards the unsigned subtraction, which would wrap to a huge budget for a
    // small context.
    const std::uint64_t budget_tokens = context_tokens > taken ? context_tokens - taken : 0;
    const std::uint64_t budget = std::min<std::uint64_t>(budget_tokens, kMaxEnginePromptBytes);
    // The message is never shortened, so one that cannot fit alone is refused before any context
    // is cut.
    if (estimated_tokens(message) > budget_tokens || message.size() > kMaxEnginePromptBytes)
        return Result<FittedPrompt>::fail(fmt::format(
            "message too long for the model: at most {} bytes fit (a context of {} tokens, {} kept for the answer), "
            "this one has {}",
            budget, context_tokens, fit.answer_tokens, message.size()));

    const bool live_blank = trim_unicode(live).empty();
    std::size_t memory_bytes = 0;
    for (const MemorySection* s : {&memory.turns, &memory.notes, &memory.skills}) memory_bytes += section_bytes(*s);
    // Predicts the length of chat_prompt's result without building it, including the case where
    // blank context drops the template. It reads memory_bytes and live_cut by reference, so each
    // call reflects the cuts made so far.
    auto prompt_bytes = [&] {
        if (memory_bytes == 0 && (fit.live_cut || live_blank)) return message.size();
        return memory_bytes + (fit.live_cut ? 0 : live.size()) + kContextTemplateHead.size() + message.size() +
               kContextTemplateTail.size();
    };
    // Skills go first, then turns, then notes, each emptied before the next is touched. With a
    // budget of 1000, a prompt of 1100 and many 60-byte skill lines, two are cut: 1040, then 980.
    for (MemorySection* s : {&memory.skills, &memory.turns, &memory.notes})
        while (prompt_bytes() > budget && !s->lines.empty()) {
            memory_bytes -= cut_oldest(*s);
            ++fit.lines_cut;
        }
    // Live data goes only after every memory line is gone. What remains is the bare message,
    // already known to fit.
    if (prompt_bytes() > budget) fit.live_cut = true;
    fit.prompt = chat_prompt(render_memory(memory) + std::string(fit.live_cut ? std::string_view() : live), message);
    return fit;
}

// Each status carries only the figures that apply to it. The return after the switch covers a
// value outside the enum and yields JSON null.
nlohmann::ordered_json to_json(const VramCheckResult& r) {
    switch (r.kind) {
        case VramCheckResult::Kind::Ok:
            return {{"status", "Ok"}, {"available_gb", r.available_gb}};
        case VramCheckResult::Kind::InsufficientForBase:
            return {{"status", "InsufficientForBase"}};
        case VramCheckResult::Kind::InsufficientForModel:
            return {{"status", "InsufficientForModel"}, {"needed_gb", r.needed_gb}, {"available_gb", r.available_gb}};
    }
    return {};
}

}  // namespace zevo::models
