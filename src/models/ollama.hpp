#pragma once
// Small stateless pieces of the model gateway: the local Ollama server's
// address and installed models, a size estimate from a model name, the four
// pickers, think-block stripping and the fixed model catalog.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::models {

// OLLAMA_BASE_URL exactly as set, else "http://127.0.0.1:11434".
std::string ollama_base_url();

// Installed model names from GET {base}/api/tags; empty on any failure.
// Blocking; the caller chooses the time limit.
std::vector<std::string> ollama_fetch_models(std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The names of a tags reply body, or nothing when it is unusable.
std::optional<std::vector<std::string>> parse_ollama_tags(std::string_view body);

// One chat exchange with the local Ollama server: POST {base}/api/chat with
// exactly "messages", "model", "options" (only the numbers named) and
// "stream": false, keys sorted; no User-Agent.
struct ChatMessage {
    std::string role;  // "system", "user" or "assistant"
    std::string content;
};
struct ChatOptions {
    std::optional<int> num_ctx;
    std::optional<int> num_predict;
    std::optional<double> temperature;
    std::optional<double> top_p;
};
struct ChatCall {
    std::string base_url;  // empty: ollama_base_url()
    std::string model;
    std::vector<ChatMessage> messages;
    ChatOptions options;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(3)};
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
    // Statuses outside 200-299 fail the call only when asked.
    bool check_status = false;
    // A longer answer body fails the call.
    std::size_t max_body_bytes = 8u << 20;
    // Set to true (from any thread) to end the call early.
    std::shared_ptr<const std::atomic<bool>> cancel;
    // A reply whose message has no text "content" is unreadable (else it counts as empty).
    bool content_required = false;
};
// Why a chat call failed: the exchange itself (connection, time limit,
// cancel, a checked status) or a reply that cannot be read (over the body
// cap, not JSON, no message).
enum class ChatFailure { Exchange, Reply };
// The request body as sent.
nlohmann::json chat_request_body(const ChatCall& call);
// The answer text: message.content unless it is blank, else message.thinking.
// Fails on a transport error, a checked status, an unreadable body or an
// answer without "message".
Result<std::string> ollama_chat(const ChatCall& call, ChatFailure* failure = nullptr);
// The answer text of a chat reply body, or nothing when it has no "message"
// object (or, when required, no text "content").
std::optional<std::string> chat_answer_text(std::string_view body, bool content_required = false);

// Parameter count in billions read from a name ("qwen2.5:7b" → 7); 7.0 when none.
float model_size_b(std::string_view name);

// Pickers with the preference given explicitly.
std::optional<std::string> pick_llm_model_with(const std::vector<std::string>& names, const std::optional<std::string>& preferred);
std::optional<std::string> pick_fast_model_with(const std::vector<std::string>& names, const std::optional<std::string>& preferred);
std::optional<std::string> pick_quality_model_with(const std::vector<std::string>& names, const std::optional<std::string>& preferred);
// Pickers reading the preferred model of the local preferences.
std::optional<std::string> pick_llm_model(const std::vector<std::string>& names);
std::optional<std::string> pick_fast_model(const std::vector<std::string>& names);
std::optional<std::string> pick_quality_model(const std::vector<std::string>& names);
std::optional<std::string> pick_code_model(const std::vector<std::string>& names);

// The text without <think>…</think> blocks, trimmed.
std::string strip_think(std::string_view text);

struct ModelCatalogEntry {
    std::string id;
    std::string branch;
    std::string label;
    std::string engine;
    std::string ollama_name;
    float size_gb = 0;
    std::string tier;
    std::string license;
    std::string note;
};

std::vector<ModelCatalogEntry> model_catalog();
nlohmann::ordered_json to_json(const ModelCatalogEntry& entry);

}  // namespace zevo::models
