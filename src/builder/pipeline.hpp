#pragma once
// The one shared progress record that the user interface polls: the project
// builder writes it for its builds, the chat-turn routing for its turns.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zevo::builder {

struct PipeStage {
    std::string role;
    std::string label;
    std::string status;
    std::string detail;
};

struct PipeFile {
    std::string name;
    std::string status;
};

struct Pipeline {
    bool active = false;
    bool done = false;
    std::string project;
    std::uint8_t percent = 0;
    std::string current;
    std::vector<PipeStage> stages;
    std::vector<PipeFile> files;
};

// JSON form with sorted keys.
nlohmann::json to_json(const Pipeline& pipeline);

// Runs fn on PIPELINE under its lock; fn sees the optional record (empty at start).
void with_pipeline(const std::function<void(std::optional<Pipeline>&)>& fn);

// A copy of PIPELINE, or nothing.
std::optional<Pipeline> pipeline_snapshot();

}  // namespace zevo::builder
