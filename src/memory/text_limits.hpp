#pragma once
// How much text the stores take from one request and give in one answer, so
// that the node's memory stays bounded whatever a client sends or has stored.
//
// Every text a store keeps from one call is at most MAX_STORED_TEXT_BYTES
// bytes (refused whole above that, nothing stored). One list built from
// stored texts holds only the items that fit in MAX_ANSWER_TEXT_BYTES bytes
// of text, read in the list's order (newest first where the list is), and
// stops reading there.
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "base/result.hpp"

namespace zevo::memory {

inline constexpr std::size_t MAX_STORED_TEXT_BYTES = 1048576;
inline constexpr std::size_t MAX_ANSWER_TEXT_BYTES = 4 * MAX_STORED_TEXT_BYTES;

struct NamedText {
    std::string_view name;
    std::string_view text;
};

// "{name} too large: at most 1048576 bytes" for the first text over the cap.
Status check_stored_texts(std::initializer_list<NamedText> texts);
// True for an error made by check_stored_texts (a route answers it with 413).
bool is_text_too_large(std::string_view error);

// The text budget of one answer.
class AnswerBudget {
public:
    explicit AnswerBudget(std::size_t bytes = MAX_ANSWER_TEXT_BYTES) : left_(bytes) {}
    // Counts the texts of one more item; false (counting nothing) when they do
    // not fit: the list ends before that item.
    bool take(std::initializer_list<std::string_view> texts);

private:
    std::size_t left_;
};

}  // namespace zevo::memory
