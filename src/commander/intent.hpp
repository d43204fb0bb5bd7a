#pragma once
// The intent classifier: which of the commander's eight actions a request
// asks for, with the action's parameters (folder, file, recipient, city).
//
// A keyword stage decides most requests without I/O; an undecided request
// may go to a local chat model with a routing prompt. When the request
// carries recent turns ("[SON KONUŞMA BAĞLAMI]" … "[KULLANICININ ŞİMDİKİ
// İSTEĞİ]\n" request), the keyword tests and every parameter read the
// current request only; the earlier turns can only carry a site build over
// to a follow-up that extends the site («daha fazla ekle»), and the model
// sees the whole text (a site build it carries over to any other request is
// not taken).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commander/intent_kind.hpp"

namespace zevo::commander {

struct IntentResult {
    Intent intent = Intent::GeneralQuery;
    std::optional<std::string> folder_name;
    std::optional<std::string> file_name;
    std::optional<std::string> email_to;
    std::optional<std::string> query;  // weather city, or the model's query
    bool operator==(const IntentResult&) const = default;
};

// The recipient of a mail request that names no address: reaches nobody.
inline constexpr std::string_view PLACEHOLDER_RECIPIENT = "alici@example.invalid";

// Blocking (the model stage waits for the local server: 1.5 s probe, 30 s chat).
IntentResult classify_intent(std::string_view text, bool allow_model);

// The system prompt of the model stage.
std::string_view routing_system_prompt();

// The server of the model stage: ZEVO_INTENT_OLLAMA_URL, else http://127.0.0.1:11434.
std::string intent_ollama_url();

// Test seams: the steady clock of the probe throttle (empty: the real one),
// and a reset of the remembered probe (instant, model, online flag).
void set_intent_clock(std::function<std::chrono::steady_clock::time_point()> now);
void reset_intent_model_state();

}  // namespace zevo::commander
