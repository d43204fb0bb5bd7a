#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace zevo::base {
namespace {

constexpr std::string_view R = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string in, out;
    };
    const std::string r(R);
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"Türkçe 日本語 🎉", "Türkçe 日本語 🎉"},
        {"\xC0\x80", r + r},                      // overlong two-byte form
        {"\xE0\x80\x80", r + r + r},              // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},              // UTF-16 surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
        {"\xF5\x80", r + r},                      // never a lead byte
        {"a\xE2\x82", "a" + r},                   // cut short at the end
        {"\xE2\x82" "b", r + "b"},                // cut short before ASCII
        {"\xF0\x9F\x8E" "x\xF0\x9F\x8E\x89", r + "x🎉"},
        {"\x80\xBF", r + r},                      // stray continuation bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

}  // namespace
}  // namespace zevo::base
