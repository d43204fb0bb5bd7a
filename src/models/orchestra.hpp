#pragma once
// The orchestra: the task kind of a chat request, the catalog model that
// serves it, the agent steps shown to the user, and the progress record.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zevo::models {

struct ModelChoice {
    std::string model_id;
    std::string hf_repo;
    std::string label;
    std::string icon;
};

struct AgentStep {
    std::string name;
    std::string desc;
};

// The code-request keyword test on an already lower-cased text, and its word
// list (the one list of the program), in test order.
bool is_code_task_lower(std::string_view lower);
std::span<const std::string_view> code_words();

// "video", "image", "vision", "code" or "general".
std::string classify_task(std::string_view request);
std::optional<ModelChoice> model_for_task(std::string_view task);
std::vector<AgentStep> agents_for_task(std::string_view task);
// Routing result (sorted keys); also writes PIPELINE.
nlohmann::json route(std::string_view request);
void finish(bool success);

void set_last_orchestra(std::string_view label, std::string_view model);
std::optional<std::pair<std::string, std::string>> last_orchestra();

// GPU-memory allocation check answer.
struct VramCheckResult {
    enum class Kind { Ok, InsufficientForBase, InsufficientForModel } kind = Kind::Ok;
    std::uint64_t available_gb = 0;
    std::uint64_t needed_gb = 0;
};
nlohmann::ordered_json to_json(const VramCheckResult& result);

}  // namespace zevo::models
