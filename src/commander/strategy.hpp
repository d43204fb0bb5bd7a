#pragma once
// How an answer should be shaped and judged: the answering strategy of a
// question, the user's technical level from the history, the history cut to
// its last twenty lines with a short summary of the rest, and a confidence
// label from marker words of an answer.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zevo::commander {

struct QueryStrategy {
    std::string_view label;        // "CAUSAL", "TECHNICAL", "ANALYTICAL", "CREATIVE", "FACTUAL", "CONVERSATIONAL"
    std::string_view instruction;  // one or two Turkish sentences for the prompt
};

// Every word group is tested (causal, creative, technical, factual,
// analytical); the winner goes by priority: causal, technical, analytical,
// creative, factual, else conversational.
QueryStrategy classify_query_strategy(std::string_view query);

// "BEGINNER", "INTERMEDIATE" or "EXPERT" from the technical words of the
// first ten history entries.
std::string_view detect_user_expertise(const std::vector<std::string>& history);

struct CompressedHistory {
    std::string summary;  // empty when nothing was compressed
    std::vector<std::string> recent;
};
// Keeps the last 20 lines; older ones become one summary line quoting the
// first five of them (100 characters each).
CompressedHistory compress_history_if_needed(const std::vector<std::string>& history);

// "HIGH" (live-data, encyclopedia or news marks), "LOW" (hedging words) or "MED".
std::string extract_confidence_from_response(std::string_view response);

}  // namespace zevo::commander
