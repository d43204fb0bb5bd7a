#pragma once
// The one shared progress record that the user interface polls: the project
// builder writes it for its builds, the chat-turn routing for its turns.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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
// Any writer going through here takes the record over: updates of a build
// that opened the record earlier are dropped from then on.
void with_pipeline(const std::function<void(std::optional<Pipeline>&)>& fn);

// A copy of PIPELINE, or nothing.
std::optional<Pipeline> pipeline_snapshot();

// Who owns the record: each replace hands out a new number. Updates carrying
// an older number than the record's are dropped; kAnyOwner always applies.
using PipeOwner = std::uint64_t;
inline constexpr PipeOwner kAnyOwner = 0;

// Installs a complete new record, dropping the one there; returns its owner number.
PipeOwner replace_pipeline(Pipeline record);

// Sets the first stage with this exact role (none is created), sets current
// to detail, and recomputes percent as done stages * 100 / stages.
void pipe_stage(std::string_view role, std::string_view status, std::string_view detail,
                PipeOwner owner = kAnyOwner);

// The in-place updates of set_pipe.
struct SetFiles {
    std::vector<std::string> paths;  // in plan order, each becomes "pending"
};
struct FileRunning {
    std::string path;
};
struct FileDone {
    std::string path;
};
struct Finish {};
using PipeUpdate = std::variant<SetFiles, FileRunning, FileDone, Finish>;

// Applies one update, installing an empty record first when there is none.
void set_pipe(const PipeUpdate& update, PipeOwner owner = kAnyOwner);

// A build that stopped with an error: active false, the stage "failed" with
// the error as its detail and as current; done stays false.
void fail_pipe(std::string_view role, std::string_view error, PipeOwner owner = kAnyOwner);

inline constexpr std::string_view kPipeFinished = "Done — your project is ready.";

}  // namespace zevo::builder
