#pragma once
// The orchestra: the task kind of a chat request, the catalog model that
// serves it, the agent steps shown to the user, and the progress record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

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

// The memory part of a chat prompt: recent turns of the main chat, notes
// about the user and shared knowledge, each section a heading and its lines
// in prompt order (each line ends with a line feed).
struct MemorySection {
    std::string heading;
    std::vector<std::string> lines;
    bool newest_first = false;  // the order of the lines: oldest first unless set
};
struct ChatMemory {
    MemorySection turns;
    MemorySection notes;
    MemorySection skills;
};
// The memory block as the prompt carries it: turns, notes, skills, each
// heading followed by its lines; a section without lines is left out.
std::string render_memory(const ChatMemory& memory);

// The chat prompt: the context template around the context (memory, then
// live data) and the user's message, or the message alone when the context
// is only white space.
std::string chat_prompt(std::string_view context, std::string_view message);

// Fitting a chat prompt to the model's context. Tokens are estimated from
// bytes without the model's tokenizer, at one token per byte: byte-level BPE
// and SentencePiece with byte fallback never make more tokens than bytes,
// and the tests' tiny model (a byte vocabulary and a few merges) makes about
// one a byte. The special tokens the engine adds (begin of text, a leading
// space) and the four positions llama.cpp keeps free are reserved on top.
inline constexpr std::uint64_t kReservedPromptTokens = 8;
// A model whose header names no context length is taken to have this many.
inline constexpr std::uint64_t kDefaultContextTokens = 2048;
// The prompt travels as one command-line argument: Linux takes at most
// 128 KiB in one, its terminating NUL included.
inline constexpr std::size_t kMaxEnginePromptBytes = 128 * 1024 - 1;

std::uint64_t estimated_tokens(std::string_view text);

struct FittedPrompt {
    std::string prompt;
    std::uint32_t answer_tokens = 0;  // the token count to run the engine with
    std::size_t lines_cut = 0;        // memory lines left out
    bool live_cut = false;            // the live block left out as well
};
// The answer keeps the tokens asked for, but at most half the context; the
// prompt gets the rest less the reserve, in bytes, and at most
// kMaxEnginePromptBytes. The memory is cut a line at a time until the prompt
// fits: first the shared knowledge, then the conversation turns,
// then the notes, each oldest first; when the memory is gone and the live
// block still does not fit, the live block goes too. The user's message is
// never cut: a message that alone does not fit fails with a message saying
// how much fits.
Result<FittedPrompt> fit_chat_prompt(ChatMemory memory, std::string_view live, std::string_view message,
                                     std::uint64_t context_tokens, std::uint32_t answer_tokens);

// GPU-memory allocation check answer.
struct VramCheckResult {
    enum class Kind { Ok, InsufficientForBase, InsufficientForModel } kind = Kind::Ok;
    std::uint64_t available_gb = 0;
    std::uint64_t needed_gb = 0;
};
nlohmann::ordered_json to_json(const VramCheckResult& result);

}  // namespace zevo::models
