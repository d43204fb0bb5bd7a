/*
 * Stores the workflow list in one JSON file and runs workflows step by step, handing each step's
 * output to the next as the carry. Changes go through modify() or persist(), which hold WF_LOCK
 * during the file access; the _unlocked helpers expect their caller to hold it. A run works on its
 * own copy with the lock free, and takes the lock again at the end to stamp last_run. The
 * scheduler sleeps, collects due ids from a fresh load and runs them one after another, while
 * g_running keeps two runs of one id apart.
 */
#include "automation/workflows.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

#include "automation/dispatch.hpp"
#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json_strict.hpp"
#include "memory/conversations.hpp"
#include "models/zevo_engine.hpp"
#include "web/crawler.hpp"
#include "web/live_report.hpp"
#include "web/text.hpp"

namespace zevo::automation {

namespace {

namespace fs = std::filesystem;
namespace js = base::json_strict;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kNotFound = "iş akışı bulunamadı";
constexpr const char* kAlreadyRunning = "iş akışı zaten çalışıyor";
constexpr std::size_t kFetchChars = 12000;

// Schema of the stored list, built once on first use. The fields marked Defaulted are the ones
// from_record() reads with a fallback; the rest it reads with at(), which throws on a missing key,
// so the two must change together.
const js::Type& list_type() {
    static const js::Type type = [] {
        js::Schema step{"struct Step",
                        {{"kind", js::Kind::String},
                         {"query", js::Kind::String, js::Presence::Defaulted},
                         {"text", js::Kind::String, js::Presence::Defaulted}}};
        js::Schema workflow{"struct Workflow",
                            {{"id", js::Kind::String},
                             {"name", js::Kind::String},
                             {"interval_secs", js::Kind::U64, js::Presence::Defaulted},
                             {"last_run", js::Kind::I64, js::Presence::Defaulted},
                             {"steps", js::sequence_of(js::record_of(std::move(step)))}}};
        return js::sequence_of(js::record_of(std::move(workflow)));
    }();
    return type;
}

Workflow from_record(const ordered_json& r) {
    Workflow w;
    w.id = r.at("id").get<std::string>();
    w.name = r.at("name").get<std::string>();
    // The type of the fallback decides the type read: a plain 0 would read the number as int and
    // cut large intervals.
    w.interval_secs = r.value("interval_secs", std::uint64_t{0});
    w.last_run = r.value("last_run", std::int64_t{0});
    for (const auto& s : r.at("steps"))
        w.steps.push_back({s.at("kind").get<std::string>(), s.value("query", std::string()),
                           s.value("text", std::string())});
    return w;
}

// J decides the key order: persist_unlocked() uses ordered_json, which keeps the order written
// here, while list_json() uses json, which sorts keys by name.
template <class J>
J to_json_value(const Workflow& w) {
    J steps = J::array();
    for (const auto& s : w.steps) steps.push_back(J{{"kind", s.kind}, {"query", s.query}, {"text", s.text}});
    return J{{"id", w.id}, {"name", w.name}, {"interval_secs", w.interval_secs}, {"last_run", w.last_run},
             {"steps", std::move(steps)}};
}

// Missing and Unreadable both come with an empty list; modify() needs the difference because an
// unreadable file still has content worth setting aside.
enum class FileState { Missing, Read, Unreadable };

// The list and whether the file was there and readable. Caller holds WF_LOCK.
std::pair<std::vector<Workflow>, FileState> load_unlocked() {
    const fs::path path = store_path();
    std::error_code ec;
    if (!fs::exists(path, ec)) return {{}, FileState::Missing};
    auto text = base::read_file(path);
    if (!text || !base::is_valid_utf8(*text)) return {{}, FileState::Unreadable};
    auto parsed = js::read(*text, list_type());
    // A failed parse rejects the whole file, so no partial list is returned that a later write
    // could make permanent.
    if (!parsed) return {{}, FileState::Unreadable};
    std::vector<Workflow> out;
    for (const auto& r : *parsed) out.push_back(from_record(r));
    return {std::move(out), FileState::Read};
}

// Replaces the whole file with `list`, so the caller must pass every workflow that is to survive,
// not just the changed ones.
Status persist_unlocked(const std::vector<Workflow>& list) {
    const fs::path path = store_path();
    std::error_code ec;
    fs::create_directories(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
    if (ec) return Status::fail(ec.message());
    ordered_json arr = ordered_json::array();
    for (const auto& w : list) arr.push_back(to_json_value<ordered_json>(w));
    return base::write_file_atomic(path, arr.dump(2));
}

// Sizes are bytes, not characters, and the limits are inclusive: 100 steps and a text of 65,536
// bytes pass, 101 steps or 65,537 bytes fail.
Status check_limits(const std::string& name, const std::vector<Step>& steps) {
    if (steps.size() > kMaxSteps) return Status::fail("en fazla " + std::to_string(kMaxSteps) + " adım");
    bool too_long = name.size() > kMaxWorkflowText;
    for (const auto& s : steps)
        too_long = too_long || s.kind.size() > kMaxWorkflowText || s.query.size() > kMaxWorkflowText ||
                   s.text.size() > kMaxWorkflowText;
    if (too_long) return Status::fail("metin 64 KiB sınırını aşıyor");
    return Status::success();
}

// Ids of the runs in progress.
std::mutex g_running_mutex;
std::set<std::string> g_running;

// Claims an id in g_running for the lifetime of the object, so every return path out of run()
// frees it. The caller must check taken() before going on.
class RunSlot {
public:
    explicit RunSlot(std::string id) : id_(std::move(id)) {
        std::lock_guard lock(g_running_mutex);
        // insert() reports false when the id is already in the set, which means another run holds
        // it.
        taken_ = g_running.insert(id_).second;
    }
    ~RunSlot() {
        // A refused slot must not erase the id, or it would free the claim of the run still in
        // progress.
        if (!taken_) return;
        std::lock_guard lock(g_running_mutex);
        g_running.erase(id_);
    }
    bool taken() const { return taken_; }

private:
    std::string id_;
    bool taken_ = false;
};

// Fills in only the services the caller left empty, so a caller can replace one and keep the live
// rest. After this, run() and run_step() call them without checking.
RunServices with_defaults(RunServices s) {
    if (!s.search) s.search = web::search_web_live;
    if (!s.fetch) s.fetch = web::scrape_first_url;
    if (!s.chat) s.chat = models::quick_ollama_chat;
    if (!s.email) s.email = j_dispatch_autonomous_email;
    if (!s.save_note)
        s.save_note = [](const std::string& content, const std::string& session) {
            (void)memory::save_conversation("workflow", content, "Workflow", session);
        };
    if (!s.now) s.now = [] { return base::now(); };
    if (!s.steady_now) s.steady_now = [] { return std::chrono::steady_clock::now(); };
    if (s.deadline.count() <= 0) s.deadline = env::seconds_or("ZEVO_WORKFLOW_DEADLINE_SECS", std::chrono::seconds(1800));
    return s;
}

// Runs one step and returns its output or an error. The step's query and text mean different
// things per kind, and search and fetch ignore the carry; llm passes it as context, while
// summarize puts it into the prompt itself.
Result<std::string> run_step(const Step& step, const std::string& carry, const std::string& workflow_id,
                             const RunServices& s) {
    using R = Result<std::string>;
    if (step.kind == "search") return s.search(step.query);
    if (step.kind == "llm") return s.chat(step.query, carry);
    if (step.kind == "fetch") {
        auto page = s.fetch(step.query);
        if (!page) return page;
        return web::first_chars(*page, kFetchChars);
    }
    if (step.kind == "email") {
        // A blank subject, including one of spaces only, is replaced by the fixed one; otherwise
        // the text is passed untrimmed.
        const std::string subject = web::trim(step.text).empty() ? "ZEVO-OS · Workflow" : step.text;
        return s.email(step.query, subject, carry);
    }
    if (step.kind == "summarize")
        return s.chat("Aşağıdaki içeriği kısa, madde madde, doğrulanabilir özetle:\n\n" + carry, "");
    if (step.kind == "save_note") {
        s.save_note(carry, workflow_id);
        // This confirmation is the step's output, so it replaces the carry: a step after save_note
        // receives it instead of the saved text.
        return std::string("not kaydedildi");
    }
    return R::fail("bilinmeyen adım türü: " + step.kind);
}

// Interval 0 is never due. With interval 60 and last_run 940, a workflow is due from now = 1000
// on. A new one has last_run 0, so its elapsed time is the whole Unix time.
bool due(const Workflow& w, std::int64_t now) {
    if (w.interval_secs == 0) return false;
    // 128 bits hold the full unsigned 64-bit interval and the difference of two signed 64-bit
    // times without overflow, and keep a negative elapsed time negative; as unsigned it would look
    // huge and count as due.
    const __int128 interval = w.interval_secs;
    const __int128 elapsed = static_cast<__int128>(now) - w.last_run;
    return elapsed >= interval;  // a last run later than now is not due
}

}  // namespace

fs::path store_path() {
    return base::zevo_dir() / "workflows.json";
}

std::vector<Workflow> load() {
    std::lock_guard lock(WF_LOCK);
    return load_unlocked().first;
}

Status persist(const std::vector<Workflow>& list) {
    std::lock_guard lock(WF_LOCK);
    return persist_unlocked(list);
}

// `change` runs while WF_LOCK is held, and that mutex is not recursive, so it must not call
// load(), persist(), modify() or anything built on them. A false return still gives success, so
// callers that refuse a change must record that themselves.
Status modify(const std::function<bool(std::vector<Workflow>&)>& change) {
    std::lock_guard lock(WF_LOCK);
    auto [list, state] = load_unlocked();
    if (!change(list)) return Status::success();
    // Must come before the write, which would otherwise replace the unreadable content under the
    // same name.
    if (state == FileState::Unreadable) {
        const fs::path path = store_path();
        std::error_code ec;
        fs::rename(path, path.string() + ".bad-" + std::to_string(base::unix_seconds()), ec);
    }
    return persist_unlocked(list);
}

// Limits on the input are checked before the lock is taken; the limit on the number of workflows
// needs the current list, so it is checked inside modify().
Result<std::string> create(const std::string& name, std::uint64_t interval_secs, const std::vector<Step>& steps) {
    if (auto st = check_limits(name, steps); !st) return Result<std::string>::fail(st.error());
    std::string id;
    // Carries the reason out of the lambda, because modify() reports success when nothing was
    // written. It is therefore tested before `written`.
    std::string refusal;
    auto written = modify([&](std::vector<Workflow>& list) {
        if (list.size() >= kMaxWorkflows) {
            refusal = "en fazla " + std::to_string(kMaxWorkflows) + " iş akışı";
            return false;
        }
        std::set<std::string> taken;
        for (const auto& w : list) taken.insert(w.id);
        // Two creates in the same millisecond would clash: if wf_1700000000000 is taken, the loop
        // moves on to wf_1700000000001. Check and append share one lock, so no other create can
        // take the id in between.
        std::int64_t n = base::unix_millis();
        while (taken.count("wf_" + std::to_string(n))) ++n;
        id = "wf_" + std::to_string(n);
        list.push_back({id, name, interval_secs, 0, steps});
        return true;
    });
    if (!refusal.empty()) return Result<std::string>::fail(refusal);
    if (!written) return Result<std::string>::fail(std::string(kStoreFailed) + written.error());
    return id;
}

bool delete_workflow(const std::string& id) {
    bool removed = false;
    auto written = modify([&](std::vector<Workflow>& list) {
        auto before = list.size();
        std::erase_if(list, [&](const Workflow& w) { return w.id == id; });
        removed = list.size() < before;
        return removed;
    });
    // A match whose removal could not be written also gives false, since the workflow was then not
    // removed from the store.
    return removed && written.ok();
}

json list_json() {
    json arr = json::array();
    for (const auto& w : load()) arr.push_back(to_json_value<json>(w));
    return json{{"workflows", std::move(arr)}};
}

Result<json> run(const std::string& id) { return run(id, RunServices{}); }

// Runs the steps in order on the calling thread. A failed step is logged and the next one still
// runs with the carry it would have had, so the call itself fails only for an unknown id or one
// already running.
Result<json> run(const std::string& id, RunServices services) {
    const RunServices s = with_defaults(std::move(services));
    const auto list = load();
    auto it = std::find_if(list.begin(), list.end(), [&](const Workflow& w) { return w.id == id; });
    if (it == list.end()) return Result<json>::fail(kNotFound);
    // Held until the function returns, so the last_run stamp below is still covered by the claim.
    RunSlot slot(id);
    if (!slot.taken()) return Result<json>::fail(kAlreadyRunning);
    const Workflow w = *it;
    // The deadline is measured on the steady clock, which changes to the system time do not move;
    // last_run needs the wall clock instead.
    const auto start = s.steady_now();
    std::string carry;
    json log = json::array();
    for (const auto& step : w.steps) {
        if (s.steady_now() - start >= s.deadline) {
            log.push_back({{"error", "zaman aşımı"}, {"ok", false}, {"step", step.kind}});
            // Going on instead of leaving the loop gives every remaining step its own log entry.
            continue;
        }
        auto out = run_step(step, carry, w.id, s);
        if (!out) {
            log.push_back({{"error", out.error()}, {"ok", false}, {"step", step.kind}});
            continue;
        }
        log.push_back({{"ok", true}, {"out_len", out->size()}, {"step", step.kind}});
        // Blank output counts as success but keeps the earlier carry, so an empty answer does not
        // wipe the text later steps work on.
        if (!web::trim(*out).empty()) carry = std::move(out).value();
    }
    // Taken after the steps, so the interval counts from the end of a run: one that ends at 1000
    // with interval 60 is next due at 1060.
    const std::int64_t finished = base::unix_seconds(s.now());
    (void)modify([&](std::vector<Workflow>& current) {
        // The list is loaded anew by modify(), and only last_run is touched, so edits made during
        // the run are kept.
        for (auto& c : current) {
            if (c.id == id) {
                c.last_run = finished;
                return true;
            }
        }
        return false;  // deleted meanwhile
    });
    return json{{"id", id}, {"log", std::move(log)}, {"name", w.name}, {"result", carry}};
}

void run_due() { run_due(SchedulerOptions{}); }

// The time is read once, so every workflow is judged against the same moment however long the
// earlier runs take.
void run_due(const SchedulerOptions& options) {
    const std::int64_t now = base::unix_seconds(options.now ? options.now() : base::now());
    // Ids are collected first because load() frees WF_LOCK on return and run() needs it. A
    // workflow deleted before its turn just ends in the not-found error, which is dropped.
    std::vector<std::string> ids;
    for (const auto& w : load())
        if (due(w, now)) ids.push_back(w.id);
    for (const auto& id : ids) {
        if (options.run_workflow) {
            options.run_workflow(id);
        } else {
            (void)run(id);
        }
    }
}

void run_scheduler_loop(SchedulerOptions options) {
    if (!options.sleep) options.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
    if (!options.keep_running) options.keep_running = [] { return true; };
    while (options.keep_running()) {
        options.sleep(options.interval);
        // Asked again after the sleep, so a stop requested during the wait does not start another
        // pass.
        if (!options.keep_running()) break;
        run_due(options);
    }
}

void spawn_scheduler() {
    try {
        // Detached, so nothing joins it; with the default options its loop has no end and lasts as
        // long as the process.
        std::thread([] { run_scheduler_loop(SchedulerOptions{}); }).detach();
    } catch (const std::system_error&) {
        std::fprintf(stderr, "failed to spawn thread\n");
        std::abort();
    }
}

}  // namespace zevo::automation
