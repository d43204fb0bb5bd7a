// The hand-written scanner of the Qwen2 split pattern against Oniguruma
// running the same pattern, on random texts from characters that sit on the
// edges of the pattern's classes.
#include <gtest/gtest.h>
#include <regex.h>

#include <random>

#include "models/local_model/split_regex.hpp"

using zevo::models::local_model::SplitRegex;

TEST(SplitRegex, HandScannerCutsLikeOniguruma) {
    const std::string pattern =
        R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
    auto fast = SplitRegex::compile(pattern);
    auto onig = SplitRegex::compile(pattern, false);
    ASSERT_TRUE(fast && onig);
    const std::vector<std::string> pieces = {
        "a", "Zed", "\u017f", "S", "'", "'s", "'LL", "'Re", "'D", "\u2019", " ", "  ", "\t", "\n", "\r", "\r\n",
        "\v", "\f", "\u0085", "\u00a0", "\u3000", "\u2003", "1", "42", "\u0663", "\u216b", "\u00bd", ".", "!?",
        "\u2014", "_", "\U0001F600", "\U0001F44D\U0001F3FD", "\u200d", "\u4e2d", "\ud55c", "\u00e9", "e\u0301",
        "\u00df", "\u0130", "\u01c5", "#", "$", "\x01", "<|", "x", "y"};
    std::mt19937 rng(1234);
    auto join = [](const std::vector<std::string_view>& v) {
        std::string s;
        for (auto p : v) s += std::string(p) + "\u2588";
        return s;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        int n = static_cast<int>(rng() % 16);
        for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
        auto a = (*fast)->split(text);
        auto b = (*onig)->split(text);
        ASSERT_EQ(join(a), join(b)) << "text: " << text;
    }
    // Invalid UTF-8 is left to Oniguruma.
    std::string bad = "ab\xff cd \xe4\xb8";
    EXPECT_EQ(join((*fast)->split(bad)), join((*onig)->split(bad)));
    EXPECT_TRUE((*fast)->split("").empty());
}

// Oniguruma's library exports regcomp/regexec/regfree of its own with another
// regex_t layout; linked with it, callers of the POSIX names (GoogleTest's
// death tests, GTK) must still reach the C library's, as a pair.
TEST(SplitRegex, PosixRegexNamesStillReachTheCLibrary) {
    regex_t re{};
    ASSERT_EQ(regcomp(&re, "(a)(b+)", REG_EXTENDED), 0);
    EXPECT_EQ(re.re_nsub, 2u);
    regmatch_t m[3];
    ASSERT_EQ(regexec(&re, "xabb", 3, m, 0), 0);
    EXPECT_EQ(m[0].rm_so, 1);
    EXPECT_EQ(m[2].rm_eo, 4);
    EXPECT_EQ(regexec(&re, "ba", 3, m, 0), REG_NOMATCH);
    regfree(&re);
}
