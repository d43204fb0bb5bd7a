#pragma once
// The time limits of every exchange answer synthesis has with the local model
// server, in one place so that tests can shorten them, and the token a caller
// sets to end a running exchange early.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/result.hpp"
#include "models/ollama.hpp"

namespace zevo::commander {

struct SynthesisLimits {
    // Every request of an answer or a synthesis, the model list included.
    std::chrono::milliseconds connect{std::chrono::seconds(3)};
    std::chrono::milliseconds chat{std::chrono::seconds(300)};
    // Each request of the scheduling extraction of the chat turn (connect and whole request).
    std::chrono::milliseconds extraction{std::chrono::seconds(60)};
    // How long a synthesis waits for the swarm engine's peer count.
    std::chrono::milliseconds peer_count{std::chrono::seconds(2)};
};

SynthesisLimits synthesis_limits();
void set_synthesis_limits(const SynthesisLimits& limits);

// Set to true (from any thread) to end the model exchanges of a call within
// about a second; empty: never cancelled.
using CancelToken = std::shared_ptr<const std::atomic<bool>>;

// GET {ollama}/api/tags with the given limits (no redirects, 8 MiB at most).
Result<base::HttpResponse> fetch_model_list(std::chrono::milliseconds connect, std::chrono::milliseconds total,
                                            const CancelToken& cancel = {});
// The names the server lists under the synthesis limits (connect and chat);
// nothing when unusable.
std::optional<std::vector<std::string>> server_model_names(const CancelToken& cancel = {});

// An answer chat under the synthesis limits: context 8192, temperature 0.7,
// top_p 0.9, a readable text "content" required.
models::ChatCall answer_chat_call(std::string model, std::vector<models::ChatMessage> messages, int num_predict,
                                  const CancelToken& cancel);

}  // namespace zevo::commander
