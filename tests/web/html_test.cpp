/*
 * Checks the text taken from HTML, the small selector language that finds elements in it, and the
 * helpers for UTF-8, casing and character sets. Most checks compare a literal input with a literal
 * result, and the tests share no state.
 */
#include <gtest/gtest.h>

#include "web/html.hpp"
#include "web/text.hpp"

namespace zevo::web {
namespace {

TEST(VisibleText, BodyTextOnly) {
    struct Case {
        const char* html;
        const char* text;
    };
    // Separate text nodes are joined by one space, so "ab" beside a bold "cd" gives "ab cd". Runs
    // of whitespace shrink to one space, including the no-break and em spaces, and the title is
    // left out.
    const Case cases[] = {
        {"<p>ab<b>cd</b></p>", "ab cd"},
        {"<html><head><title>T</title></head><body> x \n\t y </body></html>", "x y"},
        {"<body>a<script>var s='<p>no</p>';</script>b<style>p{}</style>c<noscript>n</noscript>d</body>", "abcd"},  // stripped blocks leave one text node
        {"<body><!-- comment -->text</body>", "text"},
        {"", ""},
        {"<body>   </body>", ""},
        {"just text", "just text"},
        {"<div>un<div>closed", "un closed"},
        {"<p>a&amp;b &lt;c&gt;</p>", "a&b <c>"},
        {"<body>a\u00a0b\u2003c</body>", "a b c"},
    };
    for (const auto& c : cases) EXPECT_EQ(visible_text(c.html), c.text) << c.html;
}

// A walk that called itself once per level would use 5000 nested calls here.
TEST(VisibleText, DeepNestingDoesNotRecurse) {
    std::string html;
    for (int i = 0; i < 5000; ++i) html += "<div>";
    html += "deep";
    EXPECT_EQ(visible_text(html), "deep");
}

TEST(Selector, TypeClassAndDescendant) {
    // The middle block's class "results" must not match ".result", since classes compare as whole
    // words. In the last block the link lies inside a bold element, so the space in a selector
    // means any depth.
    HtmlDocument doc(
        "<div class='result x'><h2 class='result__title'><a href='/1'>One</a></h2><p class='result__snippet'>S1</p></div>"
        "<div class='results'><a href='/n'>not a title</a></div>"
        "<div class='result'><span class='result__title'><b><A href='/2'>Two</A></b></span></div>");
    auto result = Selector::parse(".result").value();
    auto title_link = Selector::parse(".result__title a").value();
    auto all = select_all(doc.root(), result);
    ASSERT_EQ(all.size(), 2u);
    // Each search starts at a matched block, so the second must find its own link and not the
    // first one again.
    EXPECT_STREQ(element_attribute(select_first(all[0], title_link), "href"), "/1");
    EXPECT_STREQ(element_attribute(select_first(all[1], title_link), "href"), "/2");
    EXPECT_EQ(select_all(doc.root(), Selector::parse("div.result.x h2 a").value()).size(), 1u);
    EXPECT_EQ(select_all(doc.root(), Selector::parse("DIV A").value()).size(), 3u);
    EXPECT_EQ(select_all(doc.root(), Selector::parse("span.result__title").value()).size(), 1u);
    EXPECT_EQ(element_text(select_first(doc.root(), Selector::parse("p").value())), "S1");
    // Syntax beyond tags, classes and descent is an error, not a selector that matches something
    // else.
    for (const char* bad : {"", "  ", "a > b", "#id", "a[href]", ".", "a,b", "a:hover"})
        EXPECT_FALSE(Selector::parse(bad).ok()) << bad;
}

TEST(Utf8, CutOnCharacterBoundary) {
    std::string text = "a";
    for (int i = 0; i < 1600; ++i) text += "é";
    // After the "a", each é takes two bytes, so one spans bytes 2999 and 3000. The cut drops it
    // whole: 1 + 1499 × 2 = 2999.
    EXPECT_EQ(cut_utf8(text, 3000).size(), 2999u);
    EXPECT_EQ(cut_utf8("abc", 3000), "abc");
    EXPECT_EQ(cut_utf8("€", 2), "");
    EXPECT_EQ(first_chars("çğüşöı", 3), "çğü");
    EXPECT_EQ(char_count("çğü"), 3u);
}

// Casing follows the general Unicode rules, not the Turkish ones: i becomes I, and İ becomes i
// plus a combining dot. An absent or unknown charset is read as UTF-8, with bad bytes replaced by
// U+FFFD.
TEST(Text, UnicodeCasingTrimAndDecoding) {
    EXPECT_EQ(to_upper("istanbul"), "ISTANBUL");
    EXPECT_EQ(to_lower("İSTANBUL"), "i\u0307stanbul");
    EXPECT_EQ(to_lower("IŞIK"), "işik");
    EXPECT_EQ(trim("\u3000 x y\u00a0\n"), "x y");
    EXPECT_EQ(decode_body("caf\xe9", "text/html; charset=ISO-8859-1"), "café");
    EXPECT_EQ(decode_body("\xfe\xfd", "text/html; charset=\"windows-1254\""), "şı");
    EXPECT_EQ(decode_body("ok\xff", "text/html"), "ok\uFFFD");
    EXPECT_EQ(decode_body("x\xc3", "text/plain; charset=no-such-charset"), "x\uFFFD");
    EXPECT_EQ(status_line(404), "404 Not Found");
    EXPECT_EQ(status_line(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace zevo::web
