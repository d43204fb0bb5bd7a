#include "memory/text_limits.hpp"

#include <string>

namespace zevo::memory {

namespace {
std::string too_large_tail() { return " too large: at most " + std::to_string(MAX_STORED_TEXT_BYTES) + " bytes"; }
}  // namespace

Status check_stored_texts(std::initializer_list<NamedText> texts) {
    for (const auto& t : texts)
        if (t.text.size() > MAX_STORED_TEXT_BYTES) return Status::fail(std::string(t.name) + too_large_tail());
    return Status::success();
}

bool is_text_too_large(std::string_view error) {
    static const std::string tail = too_large_tail();
    return error.ends_with(tail) && error.find(' ') == error.size() - tail.size();
}

bool AnswerBudget::take(std::initializer_list<std::string_view> texts) {
    std::size_t bytes = 0;
    for (auto t : texts) bytes += t.size();
    if (bytes > left_) {
        left_ = 0;  // later, smaller items would break the list's order
        return false;
    }
    left_ -= bytes;
    return true;
}

}  // namespace zevo::memory
