// The single-pass visible text against the gumbo tree it stands in for: the
// two must give the same bytes on every page, and the single pass must take
// the ordinary pages itself.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "web/html.hpp"

namespace zevo::web {
namespace {

// Prints the whole page on a mismatch, so a failure found in a loop can be copied into the list of
// pages below. EXPECT only records the failure, and the caller goes on with its next page.
void expect_same_as_tree(const std::string& html) {
    EXPECT_EQ(visible_text(html), visible_text_from_tree(html)) << "page: " << html;
}

// Each page aims at a rule of HTML tree building where a plain scan of tags could drift from a
// parser. The expected text is not written down: gumbo's tree decides it, so a new case needs only
// its markup.
TEST(VisibleTextDirect, MatchesTheTreeOnTrickyMarkup) {
    using namespace std::string_literals;
    // Held as std::string because one case has a zero byte: its s suffix keeps the b behind the
    // zero, where a plain literal would end at a. A literal is split in two where a letter such as
    // b follows a hex escape, which would otherwise swallow it as one more digit.
    const std::string pages[] = {
        // unclosed and misnested elements
        "<div>un<div>closed", "<p>a<div>b</p>c", "<p>a</span>b", "<p>a</p>b</p>c", "<b>a<p>b</b>c</p>d",
        "<b>1<i>2</b>3</i>4", "<a href=x>1<a href=y>2</a>3", "<b><b><b><b>x</b>y", "<li>a<li>b<ul><li>c</ul>d",
        // formatting closed by a block and opened again before the next text or element
        "<p><b>x</p>y", "<p><b><i>x</p>y</b>z", "<a>x<p>y</a>z", "<li><a>x<li>y</a>z", "<b>1</p>2", "<i>a</i></i>b",
        "<p><b><b><b>x</p>y</b>z", "<p><b>x</p> <p>y", "<p><b>x</p><!--c-->y", "<p><b>x</p><br>y<hr>z",
        "<p><b>x</p><textarea>y</textarea>z", "<p><font>x</p><table><tr><td>y</table>z", "<div><b>x</div></b>y",
        "<p><em>x</p><button>y</button><xmp>z</xmp><option>w", "<p><b>x</p><svg>y</svg>", "<p><u>x</p></p>y",
        "<dl><dt>a<dd>b<dt>c</dl>", "<h1>a<h2>b</h1>c", "<h1>a</h2>b", "<button>a<button>b", "<x-a>1</x-b>2",
        "<foo>a</bar>b", "<span>a<div>b</span>c</div>d", "<i>a</i>b</i>c", "<option>a<option>b<optgroup>c",
        // forms: one at a time, and the end tag that leaves the text node open
        "<form>a<form>b</form>c</form>d", "<div><form>a</div>b</form>c<form>d", "<form><p>a</form>b</p>c",
        // head, body and what comes around them
        "<!DOCTYPE html><html><head><title>T &amp; U</title><meta charset=utf-8></head><body>x</body></html>",
        "<head>a<title>t</title>", "</head><title>t</title>x", "<head></head> <title>t</title><body>x",
        "<body>a<title>t</title>b", "<body>a</body>b<!--c-->d</html>e<!--f-->g", "a</html> <p>b", "<html>a<body>b<head>c",
        "<head><link rel=x>a", "<head></x>a", "<head><base/><noframes>n</noframes></head>b",
        "<frameset><frame></frameset>", "<body><frameset>x",
        // scripts, styles, noscript and templates
        "<body>a<script>var s='<p>no</p>';</script>b<style>p{}</style>c<noscript>n</noscript>d</body>",
        "<scr<script></script>ipt>alert(1)</script>x", "<style>a</style b>c", "<template>a<b>c</b></template>d",
        "<head><noscript><p>n</p></noscript></head>x", "<noscri<style>y</style>pt>z</noscript>w",
        // comments, doctypes, CDATA and bogus comments
        "a<!--b-->c", "a<!-->b", "a<!--->b", "a<!---->b", "a<!-- -- -->b", "a<!--x--!>b", "a<!--x--!-->b",
        "a<!--x", "a<!x>b", "a<?x>b", "a</ x>b", "a</>b", "a<![CDATA[b]]>c", "<svg><![CDATA[a<b]]></svg>c",
        "<!doctype html public \"a>b\">c", "a<!DOCTYPE x>b",
        // character references
        "<p>a&amp;b &lt;c&gt; &quot;&apos;</p>", "a&amp b", "a&ampx;b", "a&notit;b", "a&copy b", "a&#65;&#x42;&#X43;c",
        "a&#0;b", "a&#128;b", "a&#x110000;b", "a&#32;b", "a & b &; &# &#x; &=", "a&foo;b", "a&nbsp;b&eacute;",
        "<title>&amp;</title>", "<textarea>a&lt;b</textarea>", "<xmp>a&lt;b</xmp>", "<iframe>a&lt;<b>c</iframe>d",
        // tables and foreign content; SVG end tags match by their whole text
        "<table><tr><td>a</td></tr>b</table>c", "<table>a<tr>b", "<p>a<table>b", "<svg><p>a</svg>b",
        "<math><mi>a</mi></math>b", "<select><option>a<p>b</select>c", "<div><svg>a</div>b", "<svg/>a<svg/ >b",
        "<svg><g>a</g>b<path/>c</svg>d", "<SVG><Path>a</PATH>b</svg >c</svg>d", "<svg>a</svg x=1>b</svg>c",
        "</><svg>a</svg>b", "<svg>a</></svg>b", "<svg><title>a</title></svg>b", "<svg><desc>a</svg>b",
        "<svg><foreignObject><p>a</p></foreignObject></svg>b", "<svg>a<![CDATA[b]]>c</svg>d", "<p><svg>a</p>b",
        "<b><svg>a</b>c", "<svg><font color=red>a", "<svg><font>a</font></svg>b", "<svg><style>a<b>c</style>d",
        "<svg><textarea>a<i>c</svg>d", "<svg><html>a</html></svg>b", "<body><svg>a</body>b<svg>c</html>d",
        // tables: cells, captions, implied sections and rows, scope stopped at cells, quirks and <p>
        "<table><tr><td>a<td>b</table>c", "<table><caption>a</caption><tr><th>b</table>", "<td>a</td>b",
        "<p>a<table><tr><td>b</table>c", "<!DOCTYPE html><p>a<table><tr><td>b</table>c",
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\"><p>a<table><tr><td>b</table>c",
        "<table><colgroup><col><col></colgroup><tr><td>a</table>", "<table><tr><td><b>a</td><td>b</b>c</table>d",
        "<b>x<table><tr><td>y</b>z</table>w", "<table><tr><td><table><tr><td>a</table>b</table>c",
        "<table><tbody><tr><td>a</tbody></table>b", "<table><thead><tr><th>h<tbody><tr><td>d</table>",
        "<h1>a<table><tr><td>b</h1>c</table>d", "<table> <tr> <td>a</td> </tr> </table>", "<table>&nbsp;<tr>",
        "<table><tr><td><form>a</table>b</form>c", "<div><table><tr><td>a</div>b</table>c",
        "<table><tr><td><p>a</table>b</p>c", "<table><tr><td>a<li>b</table>", "<table><caption><b>a<td>b</table>",
        "<table><td>a<caption>b", "<table><col><td>a", "<table><colgroup>a", "<table><tr>a<td>b",
        "<table><tr><td>a</td><!--c--><td>b</td></tr></table>", "<table><tr><td>a</tr>b</table>c",
        // pre, listing and white space
        "<pre>\n a\n b</pre>", "<listing>\nx</listing>", "<textarea>\nx</textarea>", "a\u00a0b\u2003c\u3000d",
        " \t\r\n\f", "a\r\nb\rc", "<p>a</p>\n\n<p>b</p>", "<b>a</b><i>b</i>",
        // malformed attributes and tags
        "<p a='>'>x</p>", "<p a=\"x>y\" b>c", "<p a=b>c</p d='>'>e", "<p =x>a", "<p \"a\">b", "<p a='x'b>c",
        "<p/x>a", "<br/>a<br/ >b", "<img src=x>a", "<p a=\"x", "<p a", "<div", "</div", "<", "</", "<!", "&",
        "<A HREF=x>A</A>b", "<DIV>a</div>b", "<p\x0b>a", "a\x01b", "a\0b"s, "a\xff" "b", "a\xc3", "a\xed\xa0\x80" "b",
        "<nobr>a<nobr>b", "<marquee>a</marquee>b", "<ruby>a<rt>b</ruby>", "<plaintext>a</plaintext>b",
    };
    for (const auto& page : pages) expect_same_as_tree(page);
}

// Tries the one-byte edits of four small pages: at every offset one removal, 14 replacements and
// 14 insertions, so 29 comparisons for each byte of the corpus. This reaches half-written tags,
// quotes and references that the list above doesn't spell out.
TEST(VisibleTextDirect, EveryOneByteChangeOfSmallPages) {
    const std::string corpus[] = {
        "<!DOCTYPE html><html><head><title>T</title><meta a=b></head><body><div class=\"c\"><h2><a href=\"/x\">"
        "Ba\xc5\x9fl\xc4\xb1k</a></h2><p>one <b>two</b> &amp; three</p><ul><li>a<li>b</ul><!-- c --></div></body></html>",
        "<p>a<form>b<p>c</form>d</p><pre>\ne</pre><textarea>f&lt;</textarea><dl><dt>g<dd>h</dl><br>i<hr>j",
        "<a href=/><svg viewBox=\"0 0 9 9\"><g><path d=\"M0 0\"/></g><text>t</text></svg>u</a><p>v",
        "<head><style>s</style></head>x<table><tr><td>y</table><i>z</i></body>w<!--v-->",
    };
    // Bytes that open, close or split tags, attribute values, comments and references, plus a
    // newline and a plain letter. One more byte here costs two more comparisons at every offset.
    const std::string bytes = "<>/!-=\"'& ;#\na";
    for (const auto& page : corpus) {
        // Offsets count bytes, not characters, so an edit inside a two-byte letter leaves broken
        // UTF-8, and both sides must agree on that as well. The last insertion goes before the
        // final byte; nothing is appended after it.
        for (std::size_t at = 0; at < page.size(); ++at) {
            std::string removed = page;
            removed.erase(at, 1);
            expect_same_as_tree(removed);
            for (char b : bytes) {
                std::string changed = page;
                changed[at] = b;
                expect_same_as_tree(changed);
                std::string inserted = page;
                inserted.insert(at, 1, b);
                expect_same_as_tree(inserted);
            }
        }
    }
}

// Covers combinations the fixed lists don't hold, by joining 1 to 30 random pieces, start tags and
// end tags with no regard to nesting. A page may be nonsense; only the agreement of both sides
// counts.
TEST(VisibleTextDirect, RandomPagesFromTrickyPieces) {
    // svg, table and td stand here twice and so are drawn twice as often as the other names.
    // Changing the list changes the pages that the seed below leads to.
    const char* tags[] = {"html", "head", "body", "title", "meta", "div", "p", "span", "a", "b", "i", "em", "font",
                          "h1", "h3", "ul", "li", "dl", "dt", "dd", "pre", "form", "button", "textarea", "xmp",
                          "iframe", "noframes", "option", "br", "hr", "img", "input", "main", "section", "details",
                          "summary", "label", "td", "caption", "table", "svg", "nobr", "ruby", "rt", "foo", "x-y",
                          "svg", "SVG", "g", "path", "text", "foreignObject", "desc", "tr", "th", "tbody",
                          "colgroup", "col", "table", "td"};
    const char* pieces[] = {"w", "two words", " ", "\n", "\r\n", "\xc2\xa0", "\xe2\x80\x83", "&amp;", "&lt;",
                            "&nbsp;", "&#65;", "&amp", "&foo;", "&", "<", "</>", "<!-- c -->", "<!-->",
                            "<!-- a --!>", "<!doctype html>", "<?p>", "</ x>", ">", "\"", "'", "="};
    // Each entry but the empty one begins with a space, which ends the tag name before it. Two
    // carry a > of their own: in a='>' it is quoted and part of the value, while in g=> it ends
    // the tag, and the > added afterwards becomes text.
    const char* attributes[] = {"", " class=\"x\"", " a='>'", " b=c", " d", " e=\"x\"f", " /", " g=>"};
    // With a fixed seed a failing page comes back on the next run of the same build. Another
    // standard library may draw other pages, since the standard fixes the numbers of the engine
    // but not those of the distributions.
    std::mt19937 rng(20261217);
    // Takes the list by reference so that it stays an array and std::size can count it; by value
    // it would decay to a pointer. The distribution includes both bounds, hence the minus one.
    auto pick = [&](auto& list) { return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(rng)]; };
    for (int round = 0; round < 20000; ++round) {
        std::string page;
        const int parts = std::uniform_int_distribution<int>(1, 30)(rng);
        for (int k = 0; k < parts; ++k) {
            switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
                case 0: page += pick(pieces); break;
                // Both picks draw from one generator, and C++ doesn't fix which of them runs
                // first, so another compiler may build other pages from the same seed.
                case 1: page += std::string("<") + pick(tags) + pick(attributes) + ">"; break;
                default: page += std::string("</") + pick(tags) + ">"; break;
            }
        }
        expect_same_as_tree(page);
        // Stops at the first page that differs, so that one cause doesn't print thousands of
        // failures.
        if (HasFailure()) return;
    }
}

// The comparisons above can't show which side produced the text. This test calls
// visible_text_direct itself, where an empty optional means the single pass gave no answer. The
// page is ordinary but not tidy: some li, p, b and i elements are left open.
TEST(VisibleTextDirect, TakesOrdinaryPagesItself) {
    // As visible_text hands it over: script, style and noscript blocks already cut out.
    const std::string page =
        "<!DOCTYPE html><html lang=\"tr\"><head><meta charset=\"utf-8\"><title>Haberler</title>"
        "<link rel=\"stylesheet\" href=\"/s.css\"></head>"
        "<body><header><nav><ul><li><a href=\"/\"><svg class=\"icon\" viewBox=\"0 0 24 24\"><path d=\"M3 12h18\"/>"
        "</svg>Ana sayfa</a></li><li><a href=\"/g\">G\xc3\xbcndem</a></ul></nav></header>"
        "<main><article><h1>Ba\xc5\x9fl\xc4\xb1k</h1><p>Bir <b>iki</b> &amp; <em>\xc3\xbc\xc3\xa7</em>&nbsp;d\xc3\xb6rt.<br>"
        "Sonra</p><table><tr><th>Ad</th><td>De\xc4\x9f" "er <b>kal\xc4\xb1n</td></tr></table>"
        "<p><i>e\xc4\x9fik</p><p>devam</i></p><form action=\"/q\"><input name=q><button>Ara</button></form>"
        "<pre>\n kod</pre></article></main>"
        "<!-- sayfa sonu --><footer><p>&copy; 2026</footer></body></html>";
    const auto direct = visible_text_direct(page);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*direct, visible_text_from_tree(page));
    // A literal result catches both sides being wrong in the same way. It also shows the spacing:
    // the title Haberler is left out, separate blocks and the text after the br are set apart by
    // one space, and the no-break space before the word for four comes out as an ordinary one.
    EXPECT_EQ(*direct,
              "Ana sayfa G\xc3\xbcndem Ba\xc5\x9fl\xc4\xb1k Bir iki & \xc3\xbc\xc3\xa7 d\xc3\xb6rt. Sonra Ad De\xc4\x9f" "er "
              "kal\xc4\xb1n e\xc4\x9fik devam Ara kod \xc2\xa9 2026");
}

// Every named reference the single pass decodes, against gumbo's table.
TEST(VisibleTextDirect, NamedReferencesAreGumbos) {
    // Each reference here ends with its semicolon; forms without one, such as &copy b, are among
    // the tricky pages above. A name newly decoded by the single pass belongs in this string too,
    // or nothing here compares it with gumbo.
    const std::string references =
        "&amp;&lt;&gt;&quot;&apos;&nbsp;&copy;&reg;&trade;&mdash;&ndash;&hellip;&laquo;&raquo;&lsquo;&rsquo;"
        "&ldquo;&rdquo;&bdquo;&sbquo;&middot;&bull;&times;&divide;&euro;&pound;&yen;&cent;&deg;&plusmn;&sect;"
        "&para;&eacute;&egrave;&aacute;&agrave;&oacute;&uacute;&iacute;&ntilde;&ccedil;&auml;&ouml;&uuml;"
        "&szlig;&larr;&uarr;&rarr;&darr;&harr;&lArr;&rArr;&hArr;&le;&ge;&ne;&asymp;&minus;&infin;&hearts;"
        "&spades;&clubs;&diams;&dagger;&Dagger;&permil;&prime;&Prime;&lsaquo;&rsaquo;&ensp;&emsp;&thinsp;"
        "&zwnj;&zwj;&shy;&iexcl;&iquest;&frac12;&frac14;&frac34;&sup1;&sup2;&sup3;&micro;&ordf;&ordm;&not;"
        "&macr;&acute;&cedil;&uml;&curren;&brvbar;&alpha;&beta;&gamma;&delta;&epsilon;&lambda;&mu;&pi;&sigma;"
        "&omega;&Delta;&Sigma;&Omega;&Eacute;&Egrave;&Aacute;&Agrave;&Auml;&Ouml;&Uuml;&Ccedil;&Ntilde;&acirc;"
        "&ecirc;&icirc;&ocirc;&ucirc;&euml;&iuml;&aring;&Aring;&aelig;&AElig;&oslash;&Oslash;&atilde;&otilde;"
        "&igrave;&ograve;&ugrave;&yacute;&thorn;&eth;&scaron;&Scaron;&oelig;&OElig;&fnof;&circ;&tilde;&loz;"
        "&sum;&prod;&radic;&part;&nabla;&isin;&equiv;&sdot;&oplus;";
    // The same references are read in four places with different rules: a paragraph, a title, a
    // textarea, and an open head, which the first text closes so that the rest falls into the
    // body.
    for (const std::string& page : {"<p>" + references + "</p>", "<title>" + references + "</title>x",
                                    "<textarea>" + references + "</textarea>", "<head>" + references}) {
        const auto direct = visible_text_direct(page);
        ASSERT_TRUE(direct.has_value()) << page;
        EXPECT_EQ(*direct, visible_text_from_tree(page)) << page;
    }
}

// gumbo stops the process on an assertion for this page (a CDATA section in
// SVG content inside a table, then text); such pages reach gumbo defused.
TEST(VisibleTextDirect, PageThatStopsGumboIsDefused) {
    // Compared with a literal, unlike the pages above. The x inside the CDATA section doesn't
    // appear in the result; only the y of the cell does.
    const std::string page = "<table><svg><foreignObject><![CDATA[x]]>\f<td>y";
    EXPECT_EQ(visible_text(page), "y");
    // Getting past this line is half of the check: an assertion in gumbo would end the whole test
    // run here, before the root is looked at.
    HtmlDocument doc(page);
    EXPECT_NE(doc.root(), nullptr);
}

}  // namespace
}  // namespace zevo::web
