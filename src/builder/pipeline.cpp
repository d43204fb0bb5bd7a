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
    fn(PIPELINE());
}

std::optional<Pipeline> pipeline_snapshot() {
    std::lock_guard lock(pipeline_mutex());
    return PIPELINE();
}

}  // namespace zevo::builder
