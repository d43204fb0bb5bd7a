#pragma once
// The pre-tokenizer's split pattern, run with Oniguruma. Oniguruma's header
// stays inside split_regex.cpp: it clashes with glibc's <regex.h>.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zevo::models::local_model {

class SplitRegex {
public:
    static Result<std::shared_ptr<SplitRegex>> compile(std::string_view pattern);
    ~SplitRegex();
    SplitRegex(const SplitRegex&) = delete;
    SplitRegex& operator=(const SplitRegex&) = delete;

    // The text cut into the matches and the gaps between them ("isolated"),
    // in order; together they cover the whole text. Safe from many threads.
    std::vector<std::string_view> split(std::string_view text) const;

private:
    SplitRegex() = default;
    void* regex_ = nullptr;
};

}  // namespace zevo::models::local_model
