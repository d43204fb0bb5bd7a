#pragma once
// The onboarding wizard: five steps that check the system, the local Ollama
// engine, a local base model and the held model shards, then mark the
// onboarding as done and put a panel shortcut on the Desktop. Its progress
// lives in SETUP_STATE, which the HTTP API serves while it runs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::core {

struct SetupStep {
    std::string key;
    std::string label;
    std::string status;  // "pending", "running", "done", "info", "error"
    std::string detail;
};

struct SetupState {
    bool running = false;
    bool done = false;
    std::uint8_t percent = 0;
    std::string current;
    std::vector<SetupStep> steps;
    std::optional<std::string> error;
};

nlohmann::ordered_json to_json(const SetupStep& step);
nlohmann::ordered_json to_json(const SetupState& state);

// A copy of SETUP_STATE (empty until the first run starts).
std::optional<SetupState> setup_state();

// Starts a run on a worker thread unless one is running; returns at once.
void run_onboarding_setup();
// The wizard body, run to its end on the calling thread (the worker's job).
void run_onboarding_body();

// {home}/.zevo/.onboarding_done
std::filesystem::path onboarding_marker_path();
// True while the marker is missing (any kind of entry counts as present).
bool first_run();
// {home}/.zevo/.share_consent: the user's agreement to share memory and
// compute with the collective, its own record beside the first-run marker.
// Only a completion that carries the consent writes it (the completion route
// and the completing command); the setup run's marker says nothing about it.
std::filesystem::path sharing_consent_path();
// True when the consent record is a regular file in the account's home.
bool sharing_consent_given();
// Writes the consent record ("1") atomically; refused without HOME.
Status record_sharing_consent();

// The automation commands on the same marker, whose home falls back to the
// working folder instead: {HOME or "."}/.zevo/.onboarding_done. With
// `ram_consent` the completion also records the user's consent to share.
bool check_first_run();
Status complete_onboarding(bool ram_consent = false);

// The panel shortcut file's bytes, and its writer ({home}/Desktop/ZEVO-OS.webloc,
// only when that Desktop folder exists).
std::string webloc_text();
void create_desktop_shortcut();

// The web address shown when Ollama is missing.
inline constexpr const char* OLLAMA_DOWNLOAD_URL = "https://ollama.com/download";

// Empties SETUP_STATE (tests).
void reset_setup_state_for_tests();

}  // namespace zevo::core
