#pragma once
// The pre-tokenizer's split pattern, run with Oniguruma. Oniguruma's header
// stays inside split_regex.cpp: it clashes with glibc's <regex.h>.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zevo::models::local_model {

class SplitRegex {
public:
    // hand_scanner: the Qwen2 pattern runs on a hand-written scanner with the
    // same result (tests turn it off to compare).
    static Result<std::shared_ptr<SplitRegex>> compile(std::string_view pattern, bool hand_scanner = true);
    ~SplitRegex();
    SplitRegex(const SplitRegex&) = delete;
    SplitRegex& operator=(const SplitRegex&) = delete;

    // The text cut into the matches and the gaps between them ("isolated"),
    // in order; together they cover the whole text. Safe from many threads.
    std::vector<std::string_view> split(std::string_view text) const;

private:
    SplitRegex() = default;
    // The end of the match that starts at pos (Oniguruma, anchored there).
    std::size_t match_at(std::string_view text, std::size_t pos, void* region) const;
    // The Qwen2 pattern scanned by hand: same pieces, several times faster.
    std::vector<std::string_view> split_qwen2(std::string_view text) const;
    std::uint8_t char_class(std::uint32_t cp) const;

    void* regex_ = nullptr;
    bool qwen2_ = false;
    std::vector<std::uint8_t> bmp_class_;  // letter / number / space bits of U+0000..U+FFFF
    int letter_ctype_ = 0, number_ctype_ = 0;
};

}  // namespace zevo::models::local_model
