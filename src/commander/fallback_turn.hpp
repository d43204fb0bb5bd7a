#pragma once
// The plain chat turn: one message answered by the local Ollama server with
// a persona, the caller's dialogue lines, the editor file, live data, a
// reply-language rule and the three memory blocks in its system prompt. A
// scheduling request becomes a stored task, a build or fix request goes to
// the project builder, and an answered turn is saved in the main session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "commander/limits.hpp"

namespace zevo::commander {

struct TurnInput {
    std::string context;                // live data gathered by the caller; may be empty
    std::string query;                  // the user's message
    std::vector<std::string> history;   // recent dialogue lines, caller's order
    std::string workspace;              // the editor file's text; may be empty
    std::string active_file;            // its name
};

// Fixed replies of the turn.
extern const std::string_view kTurnNoTimeReply;
extern const std::string_view kTurnFixReply;
extern const std::string_view kTurnBuildReply;

// The reply-language label of a message ("Russian (Русский)", "Turkish
// (Türkçe)", …), or nothing when no script or word decides.
std::optional<std::string> reply_language(std::string_view message);

// The turn's system prompt (reads the memory stores and the clock).
std::string fallback_system_prompt(const TurnInput& in, std::uint32_t peer_count);

// A scheduled run time from the model's "datetime" text: its first 16 bytes
// as a real local "YYYY-MM-DD HH:MM" ("T" or a blank between) later than
// `now_unix`, given back as "YYYY-MM-DD HH:MM:00"; else nothing.
std::optional<std::string> schedule_run_time(std::string_view datetime, std::int64_t now_unix);

// Blocking. Never fails: every failure becomes a reply text.
Result<std::string> run_local_synthesis_fallback(const TurnInput& in, std::uint32_t peer_count,
                                                 const CancelToken& cancel = {});

}  // namespace zevo::commander
