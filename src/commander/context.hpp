#pragma once
// Background text put before a chat message: the memory context (recent
// turns of the main chat, the user's notes, shared knowledge) and at most one
// live block (weather, exchange rates or web search results).
#include <string>
#include <string_view>

#include "models/orchestra.hpp"

namespace zevo::commander {

// The conversation session of the main chat.
inline constexpr std::string_view MAIN_SESSION = "kavu-main";

// One live block for the message, or "". Blocking (outside lookups); never fails.
// A weather question remembers its city (or uses the remembered one).
std::string live_context_for(std::string_view message);

// The memory block: 8 turns of the main chat, 12 notes with their values in
// full (never the stored mail or messaging settings), the 8 newest shared
// skills (name and description cut to their prompt lengths); ""
// when all are empty.
std::string build_memory_context();
// The same block in its sections and lines, for a prompt that has to be cut
// to a model's context (build_memory_context renders it).
models::ChatMemory memory_context_parts();

}  // namespace zevo::commander
