/*
 * Keeps one process-wide progress record behind a single mutex and lets several writers share it.
 * Whoever installs a record gets a fresh owner number and passes it along with later updates;
 * update_owned compares it with the current number while holding the lock and silently drops the
 * update when another writer has taken over. Readers get a copy, so turning it into JSON needs no
 * lock. The mutex is not recursive, so a callback run under it must not call the functions here
 * that take it.
 */
#include "builder/pipeline.hpp"

#include <mutex>

namespace zevo::builder {

namespace {
std::mutex& pipeline_mutex() {
    static std::mutex m;
    return m;
}
std::optional<Pipeline>& PIPELINE() {
    static std::optional<Pipeline> record;
    return record;
}
// The owner number of the record in PIPELINE (guarded by the same mutex).
PipeOwner& OWNER() {
    // Starts at 0, the value of kAnyOwner, and is raised before a number is handed out, so the
    // first real owner gets 1.
    static PipeOwner owner = 0;
    return owner;
}

// Runs fn on the record (installed empty when missing) if owner still owns it.
template <typename Fn>
void update_owned(PipeOwner owner, Fn&& fn) {
    std::lock_guard lock(pipeline_mutex());
    // Compared under the lock, so no replacement can slip in between this check and fn.
    if (owner != kAnyOwner && owner != OWNER()) return;
    auto& rec = PIPELINE();
    if (!rec) rec.emplace();
    fn(*rec);
}

void recompute_percent(Pipeline& p) {
    std::size_t done = 0;
    for (const auto& s : p.stages)
        if (s.status == "done") ++done;
    // An empty stage list counts as one stage, which avoids a division by zero and gives 0
    // percent. The division rounds down: 2 of 3 stages done give 66.
    const std::size_t total = p.stages.empty() ? 1 : p.stages.size();
    p.percent = static_cast<std::uint8_t>(done * 100 / total);
}

PipeFile* first_file(Pipeline& p, std::string_view path) {
    for (auto& f : p.files)
        if (f.name == path) return &f;
    return nullptr;
}

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

nlohmann::json to_json(const Pipeline& p) {
    nlohmann::json stages = nlohmann::json::array();
    for (const auto& s : p.stages)
        stages.push_back({{"role", s.role}, {"label", s.label}, {"status", s.status}, {"detail", s.detail}});
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : p.files) files.push_back({{"name", f.name}, {"status", f.status}});
    return {{"active", p.active}, {"done", p.done},       {"project", p.project}, {"percent", p.percent},
            {"current", p.current}, {"stages", stages}, {"files", files}};
}

void with_pipeline(const std::function<void(std::optional<Pipeline>&)>& fn) {
    std::lock_guard lock(pipeline_mutex());
    // Raised whatever fn does, so the previous owner loses the record even when fn changes
    // nothing.
    ++OWNER();
    fn(PIPELINE());
}

PipeOwner replace_pipeline(Pipeline record) {
    std::lock_guard lock(pipeline_mutex());
    PIPELINE() = std::move(record);
    return ++OWNER();
}

void pipe_stage(std::string_view role, std::string_view status, std::string_view detail, PipeOwner owner) {
    update_owned(owner, [&](Pipeline& p) {
        for (auto& s : p.stages)
            if (s.role == role) {
                s.status = status;
                s.detail = detail;
                break;
            }
        // Set even when no stage has this role, so the message still shows.
        p.current = detail;
        recompute_percent(p);
    });
}

void set_pipe(const PipeUpdate& update, PipeOwner owner) {
    update_owned(owner, [&](Pipeline& p) {
        std::visit(Overloaded{
                       [&](const SetFiles& u) {
                           p.files.clear();
                           for (const auto& path : u.paths) p.files.push_back({path, "pending"});
                       },
                       [&](const FileRunning& u) {
                           if (auto* f = first_file(p, u.path)) f->status = "running";
                       },
                       [&](const FileDone& u) {
                           if (auto* f = first_file(p, u.path)) f->status = "done";
                       },
                       [&](const Finish&) {
                           p.active = false;
                           p.done = true;
                           // Set directly instead of being computed from the stages, so it is 100
                           // even if some stage is not "done".
                           p.percent = 100;
                           p.current = kPipeFinished;
                       },
                   },
                   update);
    });
}

void fail_pipe(std::string_view role, std::string_view error, PipeOwner owner) {
    update_owned(owner, [&](Pipeline& p) {
        for (auto& s : p.stages)
            if (s.role == role) {
                s.status = "failed";
                s.detail = error;
                break;
            }
        // percent is not recomputed here and keeps the value of the last update.
        p.active = false;
        p.done = false;
        p.current = error;
    });
}

std::optional<Pipeline> pipeline_snapshot() {
    std::lock_guard lock(pipeline_mutex());
    return PIPELINE();
}

}  // namespace zevo::builder
