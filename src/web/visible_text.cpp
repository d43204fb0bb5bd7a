// The single-pass reader behind visible_text. It tokenizes the page as an
// HTML5 tokenizer does and keeps only what decides the visible text of the
// body: the stack of open elements, the insertion mode, and the points where
// gumbo's tree builder would end a text node. The tree builder's rules are
// followed for the common markup (sections, headings, lists, paragraphs,
// inline formatting closed in order, forms, comments, titles, raw-text
// elements, tables whose content stays in their cells, inline SVG). Anything
// else (content moved out of a table, MathML and SVG integration points,
// scripts, templates, framesets, misnested formatting, uncommon character
// references, control characters, ill-formed UTF-8) gives up and leaves the
// page to the gumbo tree, so the text is always what the tree gives.
#include <gumbo.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/html.hpp"

namespace zevo::web {
namespace {

// Thrown to abandon the page. It carries no reason, because visible_text_direct answers each one
// the same way, with nullopt.
struct Unsupported {};

// Being noreturn lets functions such as character_reference and in_table end in a call to this
// without returning a value.
[[noreturn]] void give_up() { throw Unsupported{}; }

bool is_html_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61). The neighbours
// '@' and '[' become 0x60 and 0x7B, just outside the range, and bytes from 0x80 up stay above 'z'.
bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Strict UTF-8 without NUL, C0 controls other than the HTML blanks, DEL, C1
// controls and noncharacters: gumbo replaces or reports those, so such pages
// go to the tree.
bool plain_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            // Below 0x20 only the four HTML control blanks pass; from 0x20 to 0x7F only DEL is
            // refused.
            if (c < 0x20 ? !(c == '\t' || c == '\n' || c == '\f' || c == '\r') : c == 0x7F) return false;
            ++p;
            continue;
        }
        uint32_t cp;
        int len;
        // The lead bytes 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 would
        // pass U+10FFFF, so they fall to the last branch.
        if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the page is refused before its missing bytes are read.
        if (end - p < len) return false;
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Refuses overlong forms: E0 80 AF decodes to 0x2F, which is below 0x800 and so did not
        // need three bytes.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        // A multi-byte value up to 0x9F is a C1 control. The mask 0xFFFE ignores the lowest bit
        // and the plane, so U+FFFE, U+FFFF, U+1FFFE and U+1FFFF all match.
        if (cp <= 0x9F || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;
        p += len;
    }
    return true;
}

// Named references taken as written with their semicolon; any other name
// sends the page to the tree (the full table and its legacy forms without
// a semicolon live there).
struct NamedReference {
    std::string_view name;
    uint32_t code_point;
};
// Names are compared with case, which keeps "larr" apart from "lArr" and "dagger" from "Dagger".
// An entry can hold one code point, so a reference that stands for two has no place here.
constexpr NamedReference kNamedReferences[] = {
    {"amp", '&'},       {"lt", '<'},        {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
    {"nbsp", 0xA0},     {"copy", 0xA9},     {"reg", 0xAE},      {"trade", 0x2122},  {"mdash", 0x2014},
    {"ndash", 0x2013},  {"hellip", 0x2026}, {"laquo", 0xAB},    {"raquo", 0xBB},    {"lsquo", 0x2018},
    {"rsquo", 0x2019},  {"ldquo", 0x201C},  {"rdquo", 0x201D},  {"bdquo", 0x201E},  {"sbquo", 0x201A},
    {"middot", 0xB7},   {"bull", 0x2022},   {"times", 0xD7},    {"divide", 0xF7},   {"euro", 0x20AC},
    {"pound", 0xA3},    {"yen", 0xA5},      {"cent", 0xA2},     {"deg", 0xB0},      {"plusmn", 0xB1},
    {"sect", 0xA7},     {"para", 0xB6},     {"eacute", 0xE9},   {"egrave", 0xE8},   {"aacute", 0xE1},
    {"agrave", 0xE0},   {"oacute", 0xF3},   {"uacute", 0xFA},   {"iacute", 0xED},   {"ntilde", 0xF1},
    {"ccedil", 0xE7},   {"auml", 0xE4},     {"ouml", 0xF6},     {"uuml", 0xFC},     {"szlig", 0xDF},
    {"larr", 0x2190},   {"uarr", 0x2191},   {"rarr", 0x2192},   {"darr", 0x2193},   {"harr", 0x2194},
    {"lArr", 0x21D0},   {"rArr", 0x21D2},   {"hArr", 0x21D4},   {"le", 0x2264},     {"ge", 0x2265},
    {"ne", 0x2260},     {"asymp", 0x2248},  {"minus", 0x2212},  {"infin", 0x221E},  {"hearts", 0x2665},
    {"spades", 0x2660}, {"clubs", 0x2663},  {"diams", 0x2666},  {"dagger", 0x2020}, {"Dagger", 0x2021},
    {"permil", 0x2030}, {"prime", 0x2032},  {"Prime", 0x2033},  {"lsaquo", 0x2039}, {"rsaquo", 0x203A},
    {"ensp", 0x2002},   {"emsp", 0x2003},   {"thinsp", 0x2009}, {"zwnj", 0x200C},   {"zwj", 0x200D},
    {"shy", 0xAD},      {"iexcl", 0xA1},    {"iquest", 0xBF},   {"frac12", 0xBD},   {"frac14", 0xBC},
    {"frac34", 0xBE},   {"sup1", 0xB9},     {"sup2", 0xB2},     {"sup3", 0xB3},     {"micro", 0xB5},
    {"ordf", 0xAA},     {"ordm", 0xBA},     {"not", 0xAC},      {"macr", 0xAF},     {"acute", 0xB4},
    {"cedil", 0xB8},    {"uml", 0xA8},      {"curren", 0xA4},   {"brvbar", 0xA6},   {"alpha", 0x3B1},
    {"beta", 0x3B2},    {"gamma", 0x3B3},   {"delta", 0x3B4},   {"epsilon", 0x3B5}, {"lambda", 0x3BB},
    {"mu", 0x3BC},      {"pi", 0x3C0},      {"sigma", 0x3C3},   {"omega", 0x3C9},   {"Delta", 0x394},
    {"Sigma", 0x3A3},   {"Omega", 0x3A9},   {"Eacute", 0xC9},   {"Egrave", 0xC8},   {"Aacute", 0xC1},
    {"Agrave", 0xC0},   {"Auml", 0xC4},     {"Ouml", 0xD6},     {"Uuml", 0xDC},     {"Ccedil", 0xC7},
    {"Ntilde", 0xD1},   {"acirc", 0xE2},    {"ecirc", 0xEA},    {"icirc", 0xEE},    {"ocirc", 0xF4},
    {"ucirc", 0xFB},    {"euml", 0xEB},     {"iuml", 0xEF},     {"aring", 0xE5},    {"Aring", 0xC5},
    {"aelig", 0xE6},    {"AElig", 0xC6},    {"oslash", 0xF8},   {"Oslash", 0xD8},   {"atilde", 0xE3},
    {"otilde", 0xF5},   {"igrave", 0xEC},   {"ograve", 0xF2},   {"ugrave", 0xF9},   {"yacute", 0xFD},
    {"thorn", 0xFE},    {"eth", 0xF0},      {"scaron", 0x161},  {"Scaron", 0x160},  {"oelig", 0x153},
    {"OElig", 0x152},   {"fnof", 0x192},    {"circ", 0x2C6},    {"tilde", 0x2DC},   {"loz", 0x25CA},
    {"sum", 0x2211},    {"prod", 0x220F},   {"radic", 0x221A},  {"part", 0x2202},   {"nabla", 0x2207},
    {"isin", 0x2208},   {"equiv", 0x2261},  {"sdot", 0x22C5},   {"oplus", 0x2295},
};

// Decodes the character reference at text[i] == '&' the way the tokenizer
// does in data and RCDATA. Returns false when the '&' stays a plain '&'.
bool character_reference(std::string_view text, std::size_t& i, uint32_t& cp) {
    // On success `i` moves past the semicolon and `cp` is set. When false is returned `i` is
    // untouched, and body_text steps over the '&' itself.
    const std::size_t n = text.size();
    std::size_t j = i + 1;
    if (j >= n) return false;
    const auto c = static_cast<unsigned char>(text[j]);
    if (c == '#') {
        ++j;
        bool hex = j < n && (text[j] | 0x20) == 'x';
        if (hex) ++j;
        const std::size_t digits_start = j;
        uint32_t value = 0;
        // Eight digits at most are read, so the value fits in 32 bits even in hex. A ninth digit
        // then stands where the semicolon should be, and the page is given up.
        while (j < n && j - digits_start < 8) {
            const auto d = static_cast<unsigned char>(text[j]);
            int v;
            if (is_digit(d)) v = d - '0';
            else if (hex && (d | 0x20) >= 'a' && (d | 0x20) <= 'f') v = (d | 0x20) - 'a' + 10;
            else break;
            value = value * (hex ? 16 : 10) + static_cast<uint32_t>(v);
            ++j;
        }
        // A reference without digits or without its semicolon has recovery rules of its own, which
        // are left to the tree.
        if (j == digits_start || j >= n || text[j] != ';') give_up();
        // These ranges stand for themselves. Zero, blanks, controls, surrogates and the values
        // 0x80 to 0x9F, which HTML maps to other characters, are left out. "&#x41;" gives 4 * 16 +
        // 1 = 65, the letter A.
        const bool plain = (value > 0x20 && value < 0x7F) || (value >= 0xA0 && value < 0xD800) ||
                           (value >= 0xE000 && value < 0xFDD0) || (value > 0xFDEF && value <= 0x10FFFF);
        if (!plain || (value & 0xFFFE) == 0xFFFE) give_up();
        cp = value;
        i = j + 1;
        return true;
    }
    if (!is_alpha(c) && !is_digit(c)) return false;  // "& ", "&<", "&&", "&=" ...: a plain '&'
    std::size_t k = j;
    while (k < n && (is_alpha(static_cast<unsigned char>(text[k])) || is_digit(static_cast<unsigned char>(text[k])))) ++k;
    // Legacy names may match without a semicolon, even as a prefix of a longer word, so "&copy2"
    // cannot be settled here.
    if (k >= n || text[k] != ';') give_up();
    const std::string_view name = text.substr(j, k - j);
    for (const auto& ref : kNamedReferences) {
        if (ref.name == name) {
            cp = ref.code_point;
            i = k + 1;
            return true;
        }
    }
    // The name may still be valid, just not in the short table, so it must not be passed off as
    // plain text.
    give_up();
}

// The "special" elements of the tree builder: an end tag never closes past them.
bool is_special(GumboTag t) {
    switch (t) {
        case GUMBO_TAG_ADDRESS: case GUMBO_TAG_APPLET: case GUMBO_TAG_AREA: case GUMBO_TAG_ARTICLE:
        case GUMBO_TAG_ASIDE: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND:
        case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_BODY: case GUMBO_TAG_BR: case GUMBO_TAG_BUTTON:
        case GUMBO_TAG_CAPTION: case GUMBO_TAG_CENTER: case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP:
        case GUMBO_TAG_MENUITEM: case GUMBO_TAG_DD: case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIR:
        case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_EMBED:
        case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER:
        case GUMBO_TAG_FORM: case GUMBO_TAG_FRAME: case GUMBO_TAG_FRAMESET: case GUMBO_TAG_H1:
        case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
        case GUMBO_TAG_HEAD: case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP: case GUMBO_TAG_HR:
        case GUMBO_TAG_HTML: case GUMBO_TAG_IFRAME: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT:
        case GUMBO_TAG_ISINDEX: case GUMBO_TAG_LI: case GUMBO_TAG_LINK: case GUMBO_TAG_LISTING:
        case GUMBO_TAG_MARQUEE: case GUMBO_TAG_MENU: case GUMBO_TAG_META: case GUMBO_TAG_NAV:
        case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_OBJECT:
        case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_PARAM: case GUMBO_TAG_PLAINTEXT:
        case GUMBO_TAG_PRE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_SECTION: case GUMBO_TAG_SELECT:
        case GUMBO_TAG_STYLE: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY:
        case GUMBO_TAG_TD: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_TFOOT: case GUMBO_TAG_TH:
        case GUMBO_TAG_THEAD: case GUMBO_TAG_TITLE: case GUMBO_TAG_TR: case GUMBO_TAG_UL:
        case GUMBO_TAG_WBR: case GUMBO_TAG_XMP:
            return true;
        default:
            return false;
    }
}

// Elements that are kept on list_ when opened. If a block closes around them, reconstruct opens
// them again, and body_end closes them by their list entry instead of by tag alone.
bool is_formatting(GumboTag t) {
    switch (t) {
        case GUMBO_TAG_A: case GUMBO_TAG_B: case GUMBO_TAG_BIG: case GUMBO_TAG_CODE: case GUMBO_TAG_EM:
        case GUMBO_TAG_FONT: case GUMBO_TAG_I: case GUMBO_TAG_NOBR: case GUMBO_TAG_S: case GUMBO_TAG_SMALL:
        case GUMBO_TAG_STRIKE: case GUMBO_TAG_STRONG: case GUMBO_TAG_TT: case GUMBO_TAG_U:
            return true;
        default:
            return false;
    }
}

// Relies on the six heading tags standing next to each other in gumbo's enum, as does the loop in
// heading_in_scope.
bool is_heading(GumboTag t) { return t >= GUMBO_TAG_H1 && t <= GUMBO_TAG_H6; }

// Elements that may close without an end tag of their own. generate_implied_end_tags pops them off
// the top of the stack before a surrounding element is closed.
bool has_implied_end(GumboTag t) {
    switch (t) {
        case GUMBO_TAG_DD: case GUMBO_TAG_DT: case GUMBO_TAG_LI: case GUMBO_TAG_OPTION:
        case GUMBO_TAG_OPTGROUP: case GUMBO_TAG_P: case GUMBO_TAG_RP: case GUMBO_TAG_RT:
            return true;
        default:
            return false;
    }
}

// Start tags that close an open <p> before they open.
bool is_block_start(GumboTag t) {
    switch (t) {
        case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_CENTER: case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIR: case GUMBO_TAG_DIV:
        case GUMBO_TAG_DL: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE:
        case GUMBO_TAG_FOOTER: case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP: case GUMBO_TAG_MAIN:
        case GUMBO_TAG_MENU: case GUMBO_TAG_NAV: case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_SECTION:
        case GUMBO_TAG_SUMMARY: case GUMBO_TAG_UL:
            return true;
        default:
            return false;
    }
}

// End tags that close their element when it is in scope.
bool is_block_end(GumboTag t) {
    // P is absent because body_end gives "</p>" a rule of its own. BUTTON, LISTING and PRE appear
    // here but not in is_block_start, since body_start opens them in separate cases.
    switch (t) {
        case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_BUTTON: case GUMBO_TAG_CENTER: case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIR:
        case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION:
        case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER: case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP:
        case GUMBO_TAG_LISTING: case GUMBO_TAG_MAIN: case GUMBO_TAG_MENU: case GUMBO_TAG_NAV: case GUMBO_TAG_OL:
        case GUMBO_TAG_PRE: case GUMBO_TAG_SECTION: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_UL:
            return true;
        default:
            return false;
    }
}

// Elements this reader does not follow anywhere: their handling moves nodes,
// changes the tokenizer in ways kept out of here, or differs between versions.
bool is_unmodelled(GumboTag t) {
    // tag_token asks this for start and end tags alike before it looks at the mode. Inside SVG,
    // svg_tag has its turn first, so a name from this list can still be taken as an SVG element
    // there.
    switch (t) {
        case GUMBO_TAG_SCRIPT: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_FRAMESET: case GUMBO_TAG_PLAINTEXT:
        case GUMBO_TAG_NOBR: case GUMBO_TAG_APPLET: case GUMBO_TAG_MARQUEE: case GUMBO_TAG_OBJECT:
        case GUMBO_TAG_ISINDEX: case GUMBO_TAG_SELECT: case GUMBO_TAG_RB:
        case GUMBO_TAG_RP: case GUMBO_TAG_RT: case GUMBO_TAG_RTC: case GUMBO_TAG_MATH:
        case GUMBO_TAG_MENUITEM:
            return true;
        default:
            return false;
    }
}

// The insertion modes that are followed. Initial to InBody are passed in order as elements are
// opened or implied, Text lasts from enter_text to the matching end tag, and the table modes are
// set by table tags and by reset_mode. The modes for select, template and frameset content are
// absent because those elements give up.
enum class Mode {
    Initial, BeforeHtml, BeforeHead, InHead, AfterHead, InBody, Text, AfterBody, AfterAfterBody,
    InTable, InTableBody, InRow, InCell, InCaption, InColumnGroup,
};

bool is_table_section(GumboTag t) { return t == GUMBO_TAG_TBODY || t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TFOOT; }

// Where text would be foster-parented out of the table.
bool is_table_text_mode(Mode m) {
    // InCell and InCaption are absent: text there belongs to the cell or caption and goes in as in
    // the body.
    return m == Mode::InTable || m == Mode::InTableBody || m == Mode::InRow || m == Mode::InColumnGroup;
}

// One start or end tag. Attributes are stepped over and not kept, which is why rules that depend
// on them give up. `name` is a view into the page.
struct Tag {
    GumboTag tag = GUMBO_TAG_UNKNOWN;
    std::string_view name;  // as written; for an end tag everything between "</" and ">"
    bool start = true;
    bool self_closing = false;
};

// Folds letters only. SVG names can hold any byte, and setting 0x20 on all of them would make '['
// equal to '{'.
bool same_name_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x |= 0x20;
        if (y >= 'A' && y <= 'Z') y |= 0x20;
        if (x != y) return false;
    }
    return true;
}

// Start tags that end SVG content and go back to HTML.
bool breaks_out_of_svg(GumboTag t) {
    switch (t) {
        case GUMBO_TAG_B: case GUMBO_TAG_BIG: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_BODY: case GUMBO_TAG_BR:
        case GUMBO_TAG_CENTER: case GUMBO_TAG_CODE: case GUMBO_TAG_DD: case GUMBO_TAG_DIV: case GUMBO_TAG_DL:
        case GUMBO_TAG_DT: case GUMBO_TAG_EM: case GUMBO_TAG_EMBED: case GUMBO_TAG_H1: case GUMBO_TAG_H2:
        case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_HEAD:
        case GUMBO_TAG_HR: case GUMBO_TAG_I: case GUMBO_TAG_IMG: case GUMBO_TAG_LI: case GUMBO_TAG_LISTING:
        case GUMBO_TAG_MENU: case GUMBO_TAG_META: case GUMBO_TAG_NOBR: case GUMBO_TAG_OL: case GUMBO_TAG_P:
        case GUMBO_TAG_PRE: case GUMBO_TAG_RUBY: case GUMBO_TAG_S: case GUMBO_TAG_SMALL: case GUMBO_TAG_SPAN:
        case GUMBO_TAG_STRONG: case GUMBO_TAG_STRIKE: case GUMBO_TAG_SUB: case GUMBO_TAG_SUP:
        case GUMBO_TAG_TABLE: case GUMBO_TAG_TT: case GUMBO_TAG_U: case GUMBO_TAG_UL: case GUMBO_TAG_VAR:
        case GUMBO_TAG_FONT:  // with color, face or size only; either way left to the tree
            return true;
        default:
            return false;
    }
}

// Reads one page from front to back. run() hands character runs to text() and everything at a '<'
// to markup(); tags go through read_tag() to tag_token(), which changes the stack, the formatting
// list and the mode. Characters under the body reach the output through emit(). The page is held
// as a view and must outlive the reader, and run() moves the result out, so a reader serves for
// one call.
class Reader {
public:
    // Half the page size is a starting guess that spares reallocations; the output may still grow
    // beyond it.
    explicit Reader(std::string_view html) : in_(html) { out_.reserve(html.size() / 2); }

    std::string run() {
        const std::size_t n = in_.size();
        while (pos_ < n) {
            // Tested before looking for markup, because inside a title or raw-text element a '<'
            // starts a tag only if it is that element's own end tag.
            if (mode_ == Mode::Text) {
                text_content();
                continue;
            }
            const char* lt = static_cast<const char*>(std::memchr(in_.data() + pos_, '<', n - pos_));
            const std::size_t stop = lt ? static_cast<std::size_t>(lt - in_.data()) : n;
            // The characters before the next '<' go in first, so the tree state they meet is the
            // one left by the tags before them.
            if (stop > pos_) text(in_.substr(pos_, stop - pos_), true);
            pos_ = stop;
            if (pos_ < n) markup();
        }
        if (mode_ == Mode::Text) pop();  // end of file inside a title or raw-text element
        return std::move(out_);
    }

private:
    // An element of SVG content has tag GUMBO_TAG_LAST here, so it never
    // matches an HTML tag, and its name as written for its end tag.
    struct Open {
        GumboTag tag;
        bool formatting;  // on the list of active formatting elements
        // Numbered from 1 by raw_push. List entries and form_ refer to elements by this number, as
        // stack positions shift when remove_at takes one out of the middle; 0 is free to mean
        // closed or none.
        uint32_t id;
        // A view into the page, set by push_svg and empty for HTML elements.
        std::string_view svg_name;
    };

    bool in_svg() const { return !stack_.empty() && stack_.back().tag == GUMBO_TAG_LAST; }

    // ----- output: text nodes of the body joined by one blank, blanks collapsed

    void boundary() {
        // Ends the current text node. The blank is only noted, not written, so several boundaries
        // in a row give one blank, and none appears at the start or end of the output: "a<b>b</b>"
        // becomes "a b".
        pending_blank_ = !out_.empty();
        text_pending_ = false;
    }

    // The root is at index 0, so the body can only be at index 1. A title in the head has the head
    // there, and one after the head stands there itself, so neither is shown. After "</body>" the
    // body stays on the stack and later text still counts.
    bool in_body_subtree() const { return stack_.size() >= 2 && stack_[1].tag == GUMBO_TAG_BODY; }

    void emit(std::string_view s) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const std::size_t n = s.size();
        std::size_t i = 0;
        while (i < n) {
            const unsigned char c = p[i];
            if (c < 0x80) {
                // Blanks are remembered, not copied, so "a \n b" is written as "a b" and leading
                // blanks vanish because nothing has been written yet.
                if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
                    pending_blank_ = !out_.empty();
                    ++i;
                    continue;
                }
                // A run of printable ASCII is copied in one piece; a blank can be due only before
                // its first character.
                std::size_t j = i + 1;
                while (j < n && p[j] > ' ' && p[j] < 0x80) ++j;
                if (pending_blank_) out_ += ' ';
                pending_blank_ = false;
                out_.append(s.data() + i, j - i);
                i = j;
                continue;
            }
            // The lead byte alone gives the length, and the following bytes are read without
            // checks. This needs input that has passed plain_utf8 or was built by emit_code_point.
            const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
            for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
            // Unicode blanks collapse as well, so U+00A0 from "&nbsp;" counts as an ordinary
            // blank, while U+200B is copied.
            if (u_isUWhiteSpace(static_cast<UChar32>(cp))) {
                pending_blank_ = !out_.empty();
            } else {
                if (pending_blank_) out_ += ' ';
                pending_blank_ = false;
                out_.append(s.data() + i, static_cast<std::size_t>(len));
            }
            i += static_cast<std::size_t>(len);
        }
    }

    // Goes through emit so that a decoded blank collapses like a written one. The macro does not
    // check its argument; character_reference yields only valid code points, such as 0x2014, which
    // becomes three bytes.
    void emit_code_point(uint32_t cp) {
        char buf[4];
        int32_t len = 0;
        U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(cp));
        emit(std::string_view(buf, static_cast<std::size_t>(len)));
    }

    // ----- the stack of open elements

    void push(GumboTag t, bool formatting = false) {
        // A new element ends the text node before it. Code that must keep the node open, as
        // reconstruct and remove_at do, works on the stack directly.
        boundary();
        raw_push(t, formatting);
    }

    // Every addition to the stack comes through here, so that open_ stays equal to the number of
    // open elements by tag. The scope tests rely on those counts to skip their walk.
    void raw_push(GumboTag t, bool formatting, std::string_view svg_name = {}) {
        stack_.push_back(Open{t, formatting, ++next_id_, svg_name});
        ++open_[t];
    }

    void pop() {
        boundary();
        // A formatting element stays on the list, closed, to be rebuilt later.
        if (stack_.back().formatting) {
            // The entry is found by number, since several elements of the same tag can be on the
            // list. Its id becomes 0, which tells reconstruct to open it again.
            const uint32_t id = stack_.back().id;
            for (std::size_t i = list_.size(); i-- > 0;)
                if (list_[i].id == id) {
                    list_[i].id = 0;
                    break;
                }
        }
        --open_[stack_.back().tag];
        stack_.pop_back();
    }

    // Takes an element off the stack without closing the text node.
    void remove_at(std::size_t i) {
        // list_ is not touched, so this fits elements that are not on it; it is used for the head
        // and for a form.
        --open_[stack_[i].tag];
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    GumboTag current() const { return stack_.back().tag; }

    // Elements that end a search for an open element, so that an end tag in a table cell cannot
    // close something outside the table.
    static bool bounds_scope(GumboTag s) {
        return s == GUMBO_TAG_HTML || s == GUMBO_TAG_TABLE || s == GUMBO_TAG_TD || s == GUMBO_TAG_TH ||
               s == GUMBO_TAG_CAPTION;
    }

    // The extra tags narrow the search: BUTTON gives button scope, OL with UL gives list item
    // scope. The default HTML is a boundary anyway and adds nothing.
    bool in_scope(GumboTag t, GumboTag extra1 = GUMBO_TAG_HTML, GumboTag extra2 = GUMBO_TAG_HTML) const {
        if (open_[t] == 0) return false;
        for (std::size_t i = stack_.size(); i-- > 0;) {
            const GumboTag s = stack_[i].tag;
            // The target is tested before the boundary, so a boundary element such as a cell can
            // itself be found.
            if (s == t) return true;
            if (bounds_scope(s) || s == extra1 || s == extra2) return false;
        }
        return false;
    }

    // Cells and captions are no boundary here, so from inside a cell the row, section and table
    // around it are found.
    bool in_table_scope(GumboTag t) const {
        if (open_[t] == 0) return false;
        for (std::size_t i = stack_.size(); i-- > 0;) {
            const GumboTag s = stack_[i].tag;
            if (s == t) return true;
            if (s == GUMBO_TAG_HTML || s == GUMBO_TAG_TABLE) return false;
        }
        return false;
    }

    // Entries of tag t on the list of active formatting elements after the
    // last marker; the index of the last one in `at`.
    int formatting_after_marker(GumboTag t, std::size_t* at = nullptr) const {
        // Stopping at the marker hides formatting opened outside the current cell or caption,
        // which the content inside must neither close nor open again.
        int count = 0;
        for (std::size_t i = list_.size(); i-- > 0 && !list_[i].marker;) {
            if (list_[i].tag == t) {
                // The walk runs backwards, so the first hit is the latest entry; the counter keeps
                // later hits from overwriting it.
                if (count++ == 0 && at != nullptr) *at = i;
            }
        }
        return count;
    }

    // Pops up to and including the topmost element `t` (a cell or caption)
    // and clears the formatting list back to its marker.
    void close_marker_element(GumboTag t) {
        generate_implied_end_tags();
        // This walk has no lower bound, so `t` must be on the stack when the method is called.
        std::size_t at = stack_.size() - 1;
        while (stack_[at].tag != t) --at;
        while (stack_.size() > at) pop();
        // Drops the entries made inside the cell or caption, then the marker itself. Formatting
        // left open in one cell therefore does not carry over into the next.
        while (!list_.empty()) {
            const bool marker = list_.back().marker;
            list_.pop_back();
            if (marker) break;
        }
    }

    void push_marker_element(GumboTag t) {
        push(t);
        // The marker separates formatting outside the cell or caption from formatting inside. Its
        // id is not used, as the marker flag is tested first.
        list_.push_back(Entry{t, 0, true});
    }

    // Opens again, in order, the formatting elements closed since the last
    // marker or open entry, before text or an element goes in.
    void reconstruct() {
        // If the last entry is a marker or still open there is nothing to reopen. Otherwise the
        // walk goes back to the earliest entry of the closed run at the end of the list, so that
        // the old nesting is restored from the outside in.
        if (list_.empty() || list_.back().marker || list_.back().id != 0) return;
        std::size_t i = list_.size() - 1;
        while (i > 0 && !list_[i - 1].marker && list_[i - 1].id == 0) --i;
        // gumbo adds these without closing the pending text node; there is none
        // in the cases followed here.
        if (text_pending_) give_up();
        // In "<p><b>x</p><p>y" the "</p>" pops both elements and leaves the entry for b with id 0.
        // The text "y" then opens b anew inside the second paragraph.
        for (; i < list_.size(); ++i) {
            raw_push(list_[i].tag, true);
            // The entry now points to the new element, so a later end tag or pop finds this one.
            list_[i].id = stack_.back().id;
        }
    }

    // Works out the mode after a table has been closed from the innermost element that decides it.
    // A table nested in a cell returns to InCell, a table in a plain div walks down to the body
    // and returns to InBody.
    Mode reset_mode() const {
        for (std::size_t i = stack_.size(); i-- > 0;) {
            const bool last = i == 0;
            switch (stack_[i].tag) {
                case GUMBO_TAG_TD: case GUMBO_TAG_TH: return last ? Mode::InBody : Mode::InCell;
                case GUMBO_TAG_TR: return Mode::InRow;
                case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT: return Mode::InTableBody;
                case GUMBO_TAG_CAPTION: return Mode::InCaption;
                case GUMBO_TAG_COLGROUP: return Mode::InColumnGroup;
                case GUMBO_TAG_TABLE: return Mode::InTable;
                case GUMBO_TAG_HEAD: case GUMBO_TAG_BODY: return Mode::InBody;
                case GUMBO_TAG_HTML: return Mode::BeforeHead;
                default:
                    if (last) return Mode::InBody;
            }
        }
        return Mode::InBody;
    }

    // The result tells whether a table was open. in_table returns it for a nested "<table>", so
    // the tag is processed again only once the old table is gone.
    bool close_table() {
        if (!in_table_scope(GUMBO_TAG_TABLE)) return false;
        while (current() != GUMBO_TAG_TABLE) pop();
        pop();
        mode_ = reset_mode();
        return true;
    }

    // Takes off whatever lies above the wanted table part, so that the next one becomes its child.
    // The root stops the loop too, so the stack cannot run empty.
    void clear_stack_to(GumboTag a, GumboTag b = GUMBO_TAG_HTML, GumboTag c = GUMBO_TAG_HTML) {
        while (current() != a && current() != b && current() != c && current() != GUMBO_TAG_HTML) pop();
    }

    // Finds a heading of any level, because "</h2>" also closes an open h1. The sum of the counts
    // spares the walk when none is open.
    bool heading_in_scope() const {
        uint32_t headings = 0;
        for (int h = GUMBO_TAG_H1; h <= GUMBO_TAG_H6; ++h) headings += open_[h];
        if (headings == 0) return false;
        for (std::size_t i = stack_.size(); i-- > 0;) {
            if (is_heading(stack_[i].tag)) return true;
            if (bounds_scope(stack_[i].tag)) return false;
        }
        return false;
    }

    // GUMBO_TAG_LAST as the default means no exception: has_implied_end is false for it, so it
    // cannot hold anything back.
    void generate_implied_end_tags(GumboTag except = GUMBO_TAG_LAST) {
        while (has_implied_end(current()) && current() != except) pop();
    }

    // The target must be open, which callers test with a scope check or by finding it on the
    // stack. Other elements above it are popped too, and formatting among them stays on the list
    // for reconstruct.
    void close_element(GumboTag target) {
        generate_implied_end_tags(target);
        while (current() != target) pop();
        pop();
    }

    void close_p_in_button_scope() {
        // The button is a boundary here: a paragraph outside an open button is not closed by a
        // block inside it.
        if (in_scope(GUMBO_TAG_P, GUMBO_TAG_BUTTON)) close_element(GUMBO_TAG_P);
    }

    // `li` selects the rule: true looks for an open li, false for a dd or dt. The item is closed
    // from the middle of the stack if need be, together with what is open inside it.
    void close_list_item(bool li) {
        for (std::size_t i = stack_.size(); i-- > 0;) {
            const GumboTag s = stack_[i].tag;
            if (li ? s == GUMBO_TAG_LI : (s == GUMBO_TAG_DD || s == GUMBO_TAG_DT)) {
                close_element(s);
                return;
            }
            // The list itself is special and stops the search, so an li in a nested ul leaves the
            // outer li open. Address, div and p are passed over, which lets an item close even
            // when its text is wrapped in them.
            if (is_special(s) && s != GUMBO_TAG_ADDRESS && s != GUMBO_TAG_DIV && s != GUMBO_TAG_P) return;
        }
    }

    void push_formatting(GumboTag t) {
        // A fourth identical entry drops the earliest from the list; that
        // needs the attributes compared and is left to the tree.
        if (formatting_after_marker(t) >= 3) give_up();
        // Closed formatting opens again first, so that the new element nests inside it as it did
        // before.
        reconstruct();
        push(t, true);
        // Taken after push, so the entry holds the number of the element just opened.
        list_.push_back(Entry{t, stack_.back().id, false});
    }

    // ----- tokens

    void text(std::string_view s, bool references) {
        // The effect of "</>" reaches only the token right after it, and this is one.
        after_empty_end_tag_ = false;
        if (s.empty()) return;
        std::size_t i = 0;
        while (i < s.size()) {
            // In these modes the rest of the run goes in as one piece. The other modes look at one
            // character at a time, since a single one can change the mode.
            if (mode_ == Mode::InBody || mode_ == Mode::Text || mode_ == Mode::InCell || mode_ == Mode::InCaption ||
                in_svg()) {
                body_text(s.substr(i), references);
                return;
            }
            const auto c = static_cast<unsigned char>(s[i]);
            if (is_table_text_mode(mode_)) {
                // Blanks stay in the table; anything else is moved out before it.
                if (!is_html_space(c)) give_up();
                body_text(s.substr(i, 1), false);
                ++i;
                continue;
            }
            if (is_html_space(c)) {
                // After "</body>" a blank still goes into the body. In the modes before the body
                // it could not be visible, so it is skipped without effect.
                if (mode_ == Mode::AfterBody || mode_ == Mode::AfterAfterBody) {
                    body_text(s.substr(i, 1), false);
                }
                ++i;
                continue;
            }
            // A character other than a blank ends the modes before the body
            // (and brings an ended body back).
            if (c == '&' && references) {
                // Decoded on a copy of the position, just to learn whether it stands for a blank.
                // body_text decodes it again once the body is open.
                std::size_t j = i;
                uint32_t cp;
                if (character_reference(s, j, cp) && (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r')) give_up();
            }
            // `i` does not move, so the next round passes the same character to body_text in the
            // new mode. For "  Hi" at the start of a page, two blanks are skipped and 'H' opens
            // html, head and body.
            reach_body();
            if (mode_ == Mode::AfterBody || mode_ == Mode::AfterAfterBody) mode_ = Mode::InBody;
        }
    }

    void body_text(std::string_view s, bool references) {
        // Text in a title or raw-text element, in SVG or between table parts does not reopen
        // formatting elements.
        if (mode_ != Mode::Text && !in_svg() && !is_table_text_mode(mode_)) reconstruct();
        text_pending_ = true;
        // Settled once, as nothing below changes the stack. Hidden text is still searched for
        // references, because one that is not followed must send the page to the tree wherever it
        // stands.
        const bool visible = in_body_subtree();
        if (!references) {
            if (visible) emit(s);
            return;
        }
        std::size_t i = 0;
        while (i < s.size()) {
            const char* amp = static_cast<const char*>(std::memchr(s.data() + i, '&', s.size() - i));
            const std::size_t stop = amp ? static_cast<std::size_t>(amp - s.data()) : s.size();
            if (visible && stop > i) emit(s.substr(i, stop - i));
            if (stop >= s.size()) return;
            i = stop;
            uint32_t cp;
            if (character_reference(s, i, cp)) {
                if (visible) emit_code_point(cp);
            } else {
                if (visible) emit("&");
                // The '&' was plain text, and character_reference left `i` on it; without this
                // step the loop would meet it again for ever.
                ++i;
            }
        }
    }

    // Opens whatever the tree builder opens before a character that is not a blank.
    void reach_body() {
        // Each round passes one mode, opening what that mode would have implied, until the body is
        // open. From AfterBody or InBody it returns at once and leaves the mode to the caller.
        for (;;) {
            switch (mode_) {
                case Mode::Initial:
                    // Content came before any doctype, which puts the page in quirks mode.
                    quirks_ = Quirks::Yes;
                    mode_ = Mode::BeforeHtml;
                    break;
                case Mode::BeforeHtml:
                    push(GUMBO_TAG_HTML);
                    mode_ = Mode::BeforeHead;
                    break;
                case Mode::BeforeHead:
                    push(GUMBO_TAG_HEAD);
                    mode_ = Mode::InHead;
                    break;
                case Mode::InHead:
                    pop();
                    mode_ = Mode::AfterHead;
                    break;
                case Mode::AfterHead:
                    push(GUMBO_TAG_BODY);
                    mode_ = Mode::InBody;
                    return;
                default:
                    return;
            }
        }
    }

    void comment() {
        after_empty_end_tag_ = false;
        // A comment node separates the text on either side, so "a<!-- x -->b" becomes "a b".
        boundary();
    }

    // At in_[pos_] == '<'.
    void markup() {
        const std::size_t n = in_.size();
        const std::size_t at = pos_;
        // A '<' that ends the page is text. Each path through this method moves pos_ forward,
        // which run() needs in order to finish.
        if (at + 1 >= n) {
            text(in_.substr(at, 1), false);
            pos_ = n;
            return;
        }
        const auto c = static_cast<unsigned char>(in_[at + 1]);
        if (c == '!') {
            markup_declaration(at + 2);
        } else if (c == '?') {
            // The '?' becomes part of the comment; it ends at the first '>', as for other
            // malformed markup.
            bogus_comment(at + 1);
        } else if (c == '/') {
            if (at + 2 >= n) {
                text(in_.substr(at, 2), false);
                pos_ = n;
                return;
            }
            const auto d = static_cast<unsigned char>(in_[at + 2]);
            if (d == '>') {
                pos_ = at + 3;  // "</>" is dropped
                // ... but gumbo counts it into the text of the next token,
                // which is the name an SVG element is matched by.
                after_empty_end_tag_ = true;
            } else if (is_alpha(d)) {
                Tag t;
                t.start = false;
                // read_tag has set pos_ in either case. When it returns false the page ended
                // inside the tag, and the tag has no effect.
                if (read_tag(at + 2, t)) tag_token(t);
            } else {
                bogus_comment(at + 2);
            }
        } else if (is_alpha(c)) {
            Tag t;
            if (read_tag(at + 1, t)) tag_token(t);
        } else {
            // A '<' before anything else is text and does not end the text node: "1<2" arrives as
            // "1", "<" and "2" and is written without blanks.
            text(in_.substr(at, 1), false);
            pos_ = at + 1;
        }
    }

    void bogus_comment(std::size_t from) {
        // If `from` is already the end of the page the search covers no bytes, and the comment
        // takes what is left.
        const char* gt = static_cast<const char*>(std::memchr(in_.data() + from, '>', in_.size() - from));
        pos_ = gt ? static_cast<std::size_t>(gt - in_.data()) + 1 : in_.size();
        comment();
    }

    // `word` must be lower-case letters, since 0x20 is set on the page's bytes only. `at` must not
    // pass the end of `s`, because the size is taken by an unsigned subtraction.
    static bool starts_with_nocase(std::string_view s, std::size_t at, std::string_view word) {
        if (s.size() - at < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if ((s[at + i] | 0x20) != word[i]) return false;
        return true;
    }

    void markup_declaration(std::size_t from) {
        const std::size_t n = in_.size();
        // Real comments are tried first; they may contain '>' and need the state machine in
        // comment_end.
        if (from + 1 < n && in_[from] == '-' && in_[from + 1] == '-') {
            pos_ = comment_end(from + 2);
            comment();
        } else if (starts_with_nocase(in_, from, "doctype")) {
            // Every DOCTYPE state ends at the first '>'; the token adds no node.
            after_empty_end_tag_ = false;
            const char* gt = static_cast<const char*>(std::memchr(in_.data() + from, '>', n - from));
            pos_ = gt ? static_cast<std::size_t>(gt - in_.data()) + 1 : n;
            // A doctype after the start of the page is ignored. It changes neither the mode nor
            // the quirks setting.
            if (mode_ == Mode::Initial) {
                // "<!DOCTYPE html>" is no-quirks; other doctypes are not worked out here.
                std::size_t p = from + 7;
                const std::size_t blanks = p;
                while (p < n && is_html_space(static_cast<unsigned char>(in_[p]))) ++p;
                bool plain = p > blanks && starts_with_nocase(in_, p, "html");
                p += 4;
                while (plain && p < n && is_html_space(static_cast<unsigned char>(in_[p]))) ++p;
                // Quirks::No needs "html" and blanks, nothing more, up to the '>', which stands at
                // pos_ - 1. Public identifiers leave the answer open, and only a table inside a
                // paragraph needs it.
                quirks_ = plain && gt != nullptr && p == pos_ - 1 ? Quirks::No : Quirks::Unknown;
                mode_ = Mode::BeforeHtml;
            }
        } else {
            // In SVG a CDATA section is real text, while in HTML the same characters form a
            // malformed comment.
            if (in_svg() && in_.substr(from, 7) == "[CDATA[") give_up();
            bogus_comment(from);
        }
    }

    // The comment states from just after "<!--"; returns the position after the comment.
    std::size_t comment_end(std::size_t p) const {
        // One state for each position around the dashes. Start covers "<!-->", which is already
        // complete. For "<!-- a -->" the path is Body, then EndDash at the first dash, End at the
        // second, and a return at the '>'.
        enum { Start, StartDash, Body, EndDash, End, EndBang } s = Start;
        const std::size_t n = in_.size();
        while (p < n) {
            const char c = in_[p];
            switch (s) {
                case Start:
                    if (c == '-') s = StartDash;
                    else if (c == '>') return p + 1;
                    else s = Body;
                    break;
                case StartDash:
                    if (c == '-') s = End;
                    else if (c == '>') return p + 1;
                    else s = Body;
                    break;
                case Body: {
                    // Jumps to the next dash, as nothing else can lead out of the body; without
                    // one the comment runs to the end of the page.
                    const char* dash = static_cast<const char*>(std::memchr(in_.data() + p, '-', n - p));
                    if (dash == nullptr) return n;
                    p = static_cast<std::size_t>(dash - in_.data());
                    s = EndDash;
                    break;
                }
                case EndDash:
                    s = c == '-' ? End : Body;
                    break;
                // More dashes keep this state, so "--->" ends a comment as well.
                case End:
                    if (c == '>') return p + 1;
                    if (c == '!') s = EndBang;
                    else if (c != '-') s = Body;
                    break;
                // "--!>" closes a comment too; other characters after the '!' go back into it.
                case EndBang:
                    if (c == '-') s = EndDash;
                    else if (c == '>') return p + 1;
                    else s = Body;
                    break;
            }
            ++p;
        }
        return n;
    }

    // Reads a tag from its name at `p`; false (and pos_ at the end) when the
    // file ends inside it, which drops the tag.
    bool read_tag(std::size_t p, Tag& t) {
        const std::size_t n = in_.size();
        const std::size_t name_start = p;
        char name[16];
        std::size_t len = 0;
        bool long_name = false;
        while (p < n) {
            const auto c = static_cast<unsigned char>(in_[p]);
            if (is_html_space(c) || c == '/' || c == '>') break;
            // Names longer than the buffer are marked and treated as unknown; the full text is
            // still kept in t.name.
            if (len < sizeof name) name[len++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
            else long_name = true;
            ++p;
        }
        // The buffer has no terminating zero; its length is passed along. Letters were folded to
        // lower case above.
        t.tag = long_name ? GUMBO_TAG_UNKNOWN : gumbo_tagn_enum(name, static_cast<unsigned>(len));
        t.name = in_.substr(name_start, p - name_start);
        if (!tag_rest(p, t)) return false;
        // gumbo matches an end tag in SVG content by all of its text, attributes and blanks included.
        if (!t.start) t.name = in_.substr(name_start, pos_ - 1 - name_start);
        return true;
    }

    // The attribute states up to the closing '>'.
    bool tag_rest(std::size_t p, Tag& t) {
        // Steps over the attributes to find the '>' that really ends the tag. In title="x>y" the
        // first '>' lies between quotes and does not count. `p` must be the position right after
        // the name.
        enum { BeforeName, Name, AfterName, BeforeValue, Double, Single, Unquoted, AfterQuoted, SelfClosing } s = BeforeName;
        const std::size_t n = in_.size();
        while (p < n) {
            const auto c = static_cast<unsigned char>(in_[p]);
            switch (s) {
                case BeforeName:
                    if (c == '/') s = SelfClosing;
                    else if (c == '>') return tag_done(p, t);
                    else if (!is_html_space(c)) s = Name;
                    break;
                case Name:
                    if (is_html_space(c)) s = AfterName;
                    else if (c == '/') s = SelfClosing;
                    else if (c == '=') s = BeforeValue;
                    else if (c == '>') return tag_done(p, t);
                    break;
                case AfterName:
                    if (c == '/') s = SelfClosing;
                    else if (c == '=') s = BeforeValue;
                    else if (c == '>') return tag_done(p, t);
                    else if (!is_html_space(c)) s = Name;
                    break;
                case BeforeValue:
                    if (c == '"') s = Double;
                    else if (c == '\'') s = Single;
                    else if (c == '>') return tag_done(p, t);
                    else if (!is_html_space(c)) s = Unquoted;
                    break;
                case Double:
                case Single: {
                    const char* q = static_cast<const char*>(std::memchr(in_.data() + p, s == Double ? '"' : '\'', n - p));
                    // The quote is not closed before the page ends, so the whole tag is dropped
                    // and reading stops.
                    if (q == nullptr) {
                        pos_ = n;
                        return false;
                    }
                    p = static_cast<std::size_t>(q - in_.data());
                    s = AfterQuoted;
                    break;
                }
                // A slash belongs to an unquoted value, so href=x/> does not make the tag
                // self-closing.
                case Unquoted:
                    if (is_html_space(c)) s = BeforeName;
                    else if (c == '>') return tag_done(p, t);
                    break;
                case AfterQuoted:
                    if (is_html_space(c)) s = BeforeName;
                    else if (c == '/') s = SelfClosing;
                    else if (c == '>') return tag_done(p, t);
                    else {
                        // Something follows the closing quote directly. The continue skips the
                        // step forward, so that this character starts the next attribute name.
                        s = BeforeName;
                        continue;  // reconsumed
                    }
                    break;
                case SelfClosing:
                    // The flag is set only for a slash directly before the '>'; one followed by
                    // anything else is passed over.
                    if (c == '>') {
                        t.self_closing = true;
                        return tag_done(p, t);
                    }
                    s = BeforeName;
                    continue;  // reconsumed
            }
            ++p;
        }
        pos_ = n;
        return false;
    }

    // Returns true so that the states above can finish with a single return statement.
    bool tag_done(std::size_t gt, Tag&) {
        pos_ = gt + 1;
        return true;
    }

    // ----- RCDATA and RAWTEXT content up to the element's end tag

    void enter_text(GumboTag t, bool rcdata) {
        // Opens an element whose content is plain characters. With `rcdata` set, as for title and
        // textarea, references in it are decoded; otherwise they stay as written.
        push(t);
        // One saved mode is enough, since no tag is processed while Text lasts and so no second
        // element can be entered.
        original_mode_ = mode_;
        mode_ = Mode::Text;
        text_tag_ = t;
        text_rcdata_ = rcdata;
    }

    void text_content() {
        const std::size_t n = in_.size();
        const std::string_view name = gumbo_normalized_tagname(text_tag_);
        std::size_t p = pos_;
        while (p < n) {
            const char* lt = static_cast<const char*>(std::memchr(in_.data() + p, '<', n - p));
            if (lt == nullptr) break;
            std::size_t q = static_cast<std::size_t>(lt - in_.data());
            if (q + 1 < n && in_[q + 1] == '/') {
                std::size_t e = q + 2;
                while (e < n && is_alpha(static_cast<unsigned char>(in_[e]))) ++e;
                // The name must match in full and be followed by a blank, slash or '>'. In a
                // title, "</titles>" and "</b>" are text. The letters have no digits to consider,
                // as no element read this way has one in its name.
                if (e < n && (is_html_space(static_cast<unsigned char>(in_[e])) || in_[e] == '/' || in_[e] == '>') &&
                    e - (q + 2) == name.size() && starts_with_nocase(in_, q + 2, name)) {
                    if (q > pos_) text(in_.substr(pos_, q - pos_), text_rcdata_);
                    Tag t;
                    t.tag = text_tag_;
                    t.start = false;
                    // If the page ends inside the end tag, the element stays open with pos_ at the
                    // end, and run() takes it off.
                    if (tag_rest(e, t)) {
                        pop();
                        mode_ = original_mode_;
                    }
                    return;
                }
            }
            p = q + 1;
        }
        // No matching end tag is left, so the rest of the page belongs to the element.
        text(in_.substr(pos_), text_rcdata_);
        pos_ = n;
    }

    // ----- tree construction

    void tag_token(const Tag& t) {
        // SVG elements are matched by their text, which gumbo widens after "</>". Elsewhere the
        // tag number decides and the difference does not matter.
        if (after_empty_end_tag_ && (in_svg() || t.tag == GUMBO_TAG_SVG)) give_up();
        after_empty_end_tag_ = false;
        // SVG content goes first, since the same name can mean another element there. End tags
        // that match no open SVG element come back and follow the HTML rules.
        if (in_svg() && svg_tag(t)) return;
        if (is_unmodelled(t.tag)) give_up();
        // A handler returns true to have the same tag looked at again in the new state. It must
        // have changed the mode or the stack first, or this loop would not end. A "<td>" right in
        // a table passes InTable, InTableBody and InRow this way, opening tbody and tr as it goes.
        for (;;) {
            bool again = false;
            switch (mode_) {
                case Mode::Initial:
                    // A tag arrived before any doctype.
                    quirks_ = Quirks::Yes;
                    mode_ = Mode::BeforeHtml;
                    again = true;
                    break;
                case Mode::BeforeHtml:
                    if (t.start && t.tag == GUMBO_TAG_HTML) {
                        push(GUMBO_TAG_HTML);
                        mode_ = Mode::BeforeHead;
                    } else if (!t.start && !ends_early_mode(t.tag)) {
                        // ignored
                    } else {
                        // The root was left out in the page, so it is opened here and the tag goes
                        // on to the next mode.
                        push(GUMBO_TAG_HTML);
                        mode_ = Mode::BeforeHead;
                        again = true;
                    }
                    break;
                case Mode::BeforeHead:
                    if (t.start && t.tag == GUMBO_TAG_HEAD) {
                        push(GUMBO_TAG_HEAD);
                        mode_ = Mode::InHead;
                    } else if (!t.start && !ends_early_mode(t.tag)) {
                        // ignored
                    } else {
                        // Same for the head: a page without one still gets it, and in_head closes
                        // it again if the tag does not belong there.
                        push(GUMBO_TAG_HEAD);
                        mode_ = Mode::InHead;
                        again = true;
                    }
                    break;
                case Mode::InHead:
                    again = in_head(t);
                    break;
                case Mode::AfterHead:
                    again = after_head(t);
                    break;
                case Mode::InBody:
                    again = t.start ? body_start(t) : body_end(t);
                    break;
                case Mode::AfterBody:
                    if (t.start && t.tag == GUMBO_TAG_HTML) {
                        // attributes merged into the root
                    } else if (!t.start && t.tag == GUMBO_TAG_HTML) {
                        mode_ = Mode::AfterAfterBody;
                    } else {
                        // Content after "</body>" returns to the body, which is still on the
                        // stack.
                        mode_ = Mode::InBody;
                        again = true;
                    }
                    break;
                case Mode::AfterAfterBody:
                    if (!(t.start && t.tag == GUMBO_TAG_HTML)) {
                        mode_ = Mode::InBody;
                        again = true;
                    }
                    break;
                case Mode::InTable:
                    again = in_table(t);
                    break;
                case Mode::InTableBody:
                    again = in_table_body(t);
                    break;
                case Mode::InRow:
                    again = in_row(t);
                    break;
                case Mode::InCell:
                    again = in_cell(t);
                    break;
                case Mode::InCaption:
                    again = in_caption(t);
                    break;
                case Mode::InColumnGroup:
                    again = in_column_group(t);
                    break;
                case Mode::Text:
                    give_up();  // not reached: text content ends at its own end tag
            }
            if (!again) return;
        }
    }

    // A tag met inside SVG content: true when it was taken there, false when
    // an end tag goes on to the HTML rules.
    bool svg_tag(const Tag& t) {
        if (t.start) {
            // HTML integration points and the elements that break out are
            // left to the tree, as are scripts.
            if (breaks_out_of_svg(t.tag) || t.tag == GUMBO_TAG_FOREIGNOBJECT || t.tag == GUMBO_TAG_DESC ||
                t.tag == GUMBO_TAG_TITLE || t.tag == GUMBO_TAG_SCRIPT)
                give_up();
            // Other start tags become SVG elements, even with HTML names such as "<a>", and do not
            // enter the formatting list.
            push_svg(t);
            return true;
        }
        // Searches the SVG elements at the top of the stack and stops at the first HTML one, so an
        // end tag can close several nested SVG elements but not their HTML surroundings this way.
        for (std::size_t i = stack_.size(); i-- > 1 && stack_[i].tag == GUMBO_TAG_LAST;) {
            if (same_name_nocase(stack_[i].svg_name, t.name)) {
                while (stack_.size() > i) pop();
                return true;
            }
        }
        return false;
    }

    void push_svg(const Tag& t) {
        boundary();
        raw_push(GUMBO_TAG_LAST, false, t.name);
        // In SVG the closing slash counts and the element ends at once. The HTML cases for
        // ordinary elements do not look at it.
        if (t.self_closing) pop();
    }

    // The end tags that make the early modes open what is missing; other end tags have nothing to
    // close there and are ignored.
    static bool ends_early_mode(GumboTag t) {
        return t == GUMBO_TAG_HEAD || t == GUMBO_TAG_BODY || t == GUMBO_TAG_HTML || t == GUMBO_TAG_BR;
    }

    // Elements the head takes: true when the token is to be processed again.
    bool head_element(const Tag& t) {
        // The result is true when the tag was one of these and has been dealt with, so in_head
        // stops there, and false when the caller must go on with it.
        switch (t.tag) {
            case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND: case GUMBO_TAG_LINK:
            case GUMBO_TAG_META:
                // An element without content leaves only the two text boundaries of its opening
                // and closing.
                push(t.tag);
                pop();
                return true;
            case GUMBO_TAG_TITLE:
                enter_text(t.tag, true);
                return true;
            case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_STYLE:
                enter_text(t.tag, false);
                return true;
            default:
                return false;
        }
    }

    bool in_head(const Tag& t) {
        if (t.start) {
            if (t.tag == GUMBO_TAG_HTML || t.tag == GUMBO_TAG_HEAD) return false;  // merged / ignored
            if (head_element(t)) return false;
            // How noscript is read depends on scripting, and a self-closing unknown element is
            // left to the tree as well.
            if (t.tag == GUMBO_TAG_NOSCRIPT || (t.tag == GUMBO_TAG_UNKNOWN && t.self_closing)) give_up();
        } else if (t.tag == GUMBO_TAG_HEAD) {
            pop();
            mode_ = Mode::AfterHead;
            return false;
        } else if (!ends_early_mode(t.tag)) {
            return false;  // ignored
        }
        // The head ends here, either at a tag that belongs to the body or at an end tag such as
        // "</body>", and after_head sees the same tag next.
        pop();
        mode_ = Mode::AfterHead;
        return true;
    }

    bool after_head(const Tag& t) {
        if (t.start) {
            if (t.tag == GUMBO_TAG_HTML || t.tag == GUMBO_TAG_HEAD) return false;
            if (t.tag == GUMBO_TAG_BODY) {
                push(GUMBO_TAG_BODY);
                mode_ = Mode::InBody;
                return false;
            }
            switch (t.tag) {
                case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND: case GUMBO_TAG_LINK:
                case GUMBO_TAG_META: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_STYLE: case GUMBO_TAG_TITLE: {
                    // The head goes back on the stack for this one element,
                    // which stays open (for its text) after the head leaves.
                    boundary();
                    // raw_push, because the text boundary has been made just above. After
                    // remove_at a title stands directly on the root, and enter_text has saved
                    // AfterHead as the mode to return to.
                    raw_push(GUMBO_TAG_HEAD, false);
                    const std::size_t head_at = stack_.size() - 1;
                    head_element(t);
                    remove_at(head_at);
                    return false;
                }
                default:
                    break;
            }
        } else if (!ends_early_mode(t.tag) || t.tag == GUMBO_TAG_HEAD) {
            return false;  // ignored
        }
        // Any other tag implies the body and is then processed in it.
        push(GUMBO_TAG_BODY);
        mode_ = Mode::InBody;
        return true;
    }

    // ----- tables

    bool in_table(const Tag& t) {
        const GumboTag g = t.tag;
        if (t.start) {
            switch (g) {
                case GUMBO_TAG_CAPTION:
                    // Each table part is opened as a child of the table, so leftovers above it go
                    // first.
                    clear_stack_to(GUMBO_TAG_TABLE);
                    push_marker_element(g);
                    mode_ = Mode::InCaption;
                    return false;
                case GUMBO_TAG_COLGROUP:
                    clear_stack_to(GUMBO_TAG_TABLE);
                    push(g);
                    mode_ = Mode::InColumnGroup;
                    return false;
                case GUMBO_TAG_COL:
                    clear_stack_to(GUMBO_TAG_TABLE);
                    // A lone col gets the colgroup it needs; the tag is then read again in that
                    // mode.
                    push(GUMBO_TAG_COLGROUP);
                    mode_ = Mode::InColumnGroup;
                    return true;
                case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT:
                    clear_stack_to(GUMBO_TAG_TABLE);
                    push(g);
                    mode_ = Mode::InTableBody;
                    return false;
                case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_TR:
                    clear_stack_to(GUMBO_TAG_TABLE);
                    // A row or cell without a section gets a tbody. For a cell, in_table_body adds
                    // the row in the next round.
                    push(GUMBO_TAG_TBODY);
                    mode_ = Mode::InTableBody;
                    return true;
                case GUMBO_TAG_TABLE:
                    return close_table();
                default:
                    give_up();  // moved out of the table, or a form, hidden input or style inside it
            }
        }
        switch (g) {
            case GUMBO_TAG_TABLE:
                close_table();
                return false;
            case GUMBO_TAG_BODY: case GUMBO_TAG_CAPTION: case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP:
            case GUMBO_TAG_HTML: case GUMBO_TAG_TBODY: case GUMBO_TAG_TD: case GUMBO_TAG_TFOOT: case GUMBO_TAG_TH:
            case GUMBO_TAG_THEAD: case GUMBO_TAG_TR:
                return false;  // ignored
            default:
                give_up();  // handled with the content moved out of the table
        }
    }

    bool in_table_body(const Tag& t) {
        const GumboTag g = t.tag;
        if (t.start && g == GUMBO_TAG_TR) {
            clear_stack_to(GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT);
            push(g);
            mode_ = Mode::InRow;
            return false;
        }
        if (t.start && (g == GUMBO_TAG_TD || g == GUMBO_TAG_TH)) {
            clear_stack_to(GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT);
            // A cell outside a row gets one, and in_row then opens the cell.
            push(GUMBO_TAG_TR);
            mode_ = Mode::InRow;
            return true;
        }
        if (!t.start && is_table_section(g)) {
            // "</thead>" while a tbody is open closes nothing.
            if (!in_table_scope(g)) return false;
            clear_stack_to(GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT);
            pop();
            mode_ = Mode::InTable;
            return false;
        }
        if ((t.start && (g == GUMBO_TAG_CAPTION || g == GUMBO_TAG_COL || g == GUMBO_TAG_COLGROUP ||
                         is_table_section(g))) ||
            (!t.start && g == GUMBO_TAG_TABLE)) {
            // The section must be open, or there is nothing to leave. Otherwise it is closed and
            // the tag, which belongs to the table, is read again in InTable.
            if (!in_table_scope(GUMBO_TAG_TBODY) && !in_table_scope(GUMBO_TAG_THEAD) &&
                !in_table_scope(GUMBO_TAG_TFOOT))
                return false;
            clear_stack_to(GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT);
            pop();
            mode_ = Mode::InTable;
            return true;
        }
        if (!t.start && (g == GUMBO_TAG_BODY || g == GUMBO_TAG_CAPTION || g == GUMBO_TAG_COL || g == GUMBO_TAG_TR ||
                         g == GUMBO_TAG_COLGROUP || g == GUMBO_TAG_HTML || g == GUMBO_TAG_TD || g == GUMBO_TAG_TH))
            return false;
        return in_table(t);
    }

    bool in_row(const Tag& t) {
        const GumboTag g = t.tag;
        if (t.start && (g == GUMBO_TAG_TD || g == GUMBO_TAG_TH)) {
            clear_stack_to(GUMBO_TAG_TR);
            push_marker_element(g);
            mode_ = Mode::InCell;
            return false;
        }
        if ((t.start && (g == GUMBO_TAG_CAPTION || g == GUMBO_TAG_COLGROUP || is_table_section(g) ||
                         g == GUMBO_TAG_TR)) ||
            (!t.start && (g == GUMBO_TAG_TR || g == GUMBO_TAG_TABLE || is_table_section(g)))) {
            // "</tbody>" needs that very section to be open, while the other tags only need the
            // row. In both cases the row is what gets closed here.
            const GumboTag desired = !t.start && is_table_section(g) ? g : GUMBO_TAG_TR;
            if (!in_table_scope(desired)) return false;
            clear_stack_to(GUMBO_TAG_TR);
            pop();
            mode_ = Mode::InTableBody;
            // "</tr>" is finished once the row is closed; the others still have work for
            // in_table_body.
            return !(!t.start && g == GUMBO_TAG_TR);
        }
        if (!t.start && (g == GUMBO_TAG_BODY || g == GUMBO_TAG_CAPTION || g == GUMBO_TAG_COL ||
                         g == GUMBO_TAG_COLGROUP || g == GUMBO_TAG_HTML || g == GUMBO_TAG_TD || g == GUMBO_TAG_TH))
            return false;
        return in_table(t);
    }

    void close_current_cell() {
        // One cell is open at a time within a table, and its end may be implied, so the kind is
        // read off the stack instead of the tag.
        close_marker_element(in_table_scope(GUMBO_TAG_TD) ? GUMBO_TAG_TD : GUMBO_TAG_TH);
        mode_ = Mode::InRow;
    }

    bool in_cell(const Tag& t) {
        const GumboTag g = t.tag;
        if (!t.start && (g == GUMBO_TAG_TD || g == GUMBO_TAG_TH)) {
            // "</th>" does not close a td.
            if (!in_table_scope(g)) return false;
            close_marker_element(g);
            mode_ = Mode::InRow;
            return false;
        }
        // A new cell or row ends the open cell without an end tag: "<td>a<td>b" gives "a b".
        if (t.start && (g == GUMBO_TAG_CAPTION || g == GUMBO_TAG_COL || g == GUMBO_TAG_COLGROUP ||
                        is_table_section(g) || g == GUMBO_TAG_TD || g == GUMBO_TAG_TH || g == GUMBO_TAG_TR)) {
            if (!in_table_scope(GUMBO_TAG_TH) && !in_table_scope(GUMBO_TAG_TD)) return false;
            close_current_cell();
            return true;
        }
        if (!t.start && (g == GUMBO_TAG_BODY || g == GUMBO_TAG_CAPTION || g == GUMBO_TAG_COL ||
                         g == GUMBO_TAG_COLGROUP || g == GUMBO_TAG_HTML))
            return false;
        // The end of a row, section or table closes the cell first. The tag is then read again in
        // InRow, which closes the next layer, and so on outwards.
        if (!t.start && (g == GUMBO_TAG_TABLE || is_table_section(g) || g == GUMBO_TAG_TR)) {
            if (!in_table_scope(g)) return false;
            close_current_cell();
            return true;
        }
        // Everything else in a cell follows the body rules; the marker pushed with the cell keeps
        // its formatting separate.
        return t.start ? body_start(t) : body_end(t);
    }

    bool in_caption(const Tag& t) {
        const GumboTag g = t.tag;
        if ((t.start && (g == GUMBO_TAG_CAPTION || g == GUMBO_TAG_COL || g == GUMBO_TAG_COLGROUP ||
                         is_table_section(g) || g == GUMBO_TAG_TD || g == GUMBO_TAG_TH || g == GUMBO_TAG_TR)) ||
            (!t.start && (g == GUMBO_TAG_CAPTION || g == GUMBO_TAG_TABLE))) {
            // The caption is closed by its own end tag or by the table part that follows. Only its
            // own end tag is finished then; the others go on to in_table.
            if (!in_table_scope(GUMBO_TAG_CAPTION)) return false;
            close_marker_element(GUMBO_TAG_CAPTION);
            mode_ = Mode::InTable;
            return !(!t.start && g == GUMBO_TAG_CAPTION);
        }
        if (!t.start && (g == GUMBO_TAG_BODY || g == GUMBO_TAG_COL || g == GUMBO_TAG_COLGROUP ||
                         g == GUMBO_TAG_HTML || is_table_section(g) || g == GUMBO_TAG_TD || g == GUMBO_TAG_TH ||
                         g == GUMBO_TAG_TR))
            return false;
        return t.start ? body_start(t) : body_end(t);
    }

    bool in_column_group(const Tag& t) {
        const GumboTag g = t.tag;
        if (t.start && g == GUMBO_TAG_HTML) return false;
        if (t.start && g == GUMBO_TAG_COL) {
            push(g);
            pop();
            return false;
        }
        if (!t.start && g == GUMBO_TAG_COL) return false;
        // The pop below must take off the colgroup, so another element on top gives the page up.
        if (current() != GUMBO_TAG_COLGROUP) give_up();
        pop();
        mode_ = Mode::InTable;
        return !(!t.start && g == GUMBO_TAG_COLGROUP);
    }

    bool body_start(const Tag& t) {
        const GumboTag g = t.tag;
        switch (g) {
            case GUMBO_TAG_HTML: case GUMBO_TAG_BODY:
                return false;  // attributes merged into the open element
            case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND: case GUMBO_TAG_LINK:
            case GUMBO_TAG_META: case GUMBO_TAG_TITLE: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_STYLE:
                // Metadata and raw-text elements follow the head's rules in the body too. Their
                // result is not needed, as these tags are all ones head_element takes.
                head_element(t);
                return false;
            case GUMBO_TAG_CAPTION: case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP: case GUMBO_TAG_FRAME:
            case GUMBO_TAG_HEAD: case GUMBO_TAG_TBODY: case GUMBO_TAG_TD: case GUMBO_TAG_TFOOT:
            case GUMBO_TAG_TH: case GUMBO_TAG_THEAD: case GUMBO_TAG_TR:
                return false;  // ignored
            case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
            case GUMBO_TAG_H6:
                close_p_in_button_scope();
                // Headings do not nest directly, so "<h1>a<h2>b" makes them siblings. A heading
                // further down the stack stays open.
                if (is_heading(current())) pop();
                push(g);
                return false;
            case GUMBO_TAG_PRE: case GUMBO_TAG_LISTING:
                // HTML drops a newline right after "<pre>". Nothing is done for it here, as emit
                // folds blanks in any case.
                close_p_in_button_scope();
                push(g);
                return false;
            case GUMBO_TAG_FORM:
                if (form_ != 0) return false;  // a form inside a form is ignored
                close_p_in_button_scope();
                push(g);
                // The number is kept because a form can be closed while other elements opened
                // inside it stay on the stack.
                form_ = stack_.back().id;
                return false;
            case GUMBO_TAG_LI: case GUMBO_TAG_DD: case GUMBO_TAG_DT:
                // The old item is closed before the paragraph test, since closing it also takes
                // off a paragraph open inside it.
                close_list_item(g == GUMBO_TAG_LI);
                close_p_in_button_scope();
                push(g);
                return false;
            case GUMBO_TAG_BUTTON:
                // Buttons do not nest: the open one is closed and the tag read again, which then
                // finds none.
                if (in_scope(GUMBO_TAG_BUTTON)) {
                    close_element(GUMBO_TAG_BUTTON);
                    return true;
                }
                reconstruct();
                push(g);
                return false;
            case GUMBO_TAG_A:
                // A link inside a link makes the tree builder rearrange nodes. An entry that is
                // closed but still on the list counts as well.
                if (formatting_after_marker(GUMBO_TAG_A) != 0) give_up();
                push_formatting(g);
                return false;
            case GUMBO_TAG_B: case GUMBO_TAG_BIG: case GUMBO_TAG_CODE: case GUMBO_TAG_EM: case GUMBO_TAG_FONT:
            case GUMBO_TAG_I: case GUMBO_TAG_S: case GUMBO_TAG_SMALL: case GUMBO_TAG_STRIKE:
            case GUMBO_TAG_STRONG: case GUMBO_TAG_TT: case GUMBO_TAG_U:
                push_formatting(g);
                return false;
            case GUMBO_TAG_AREA: case GUMBO_TAG_BR: case GUMBO_TAG_EMBED: case GUMBO_TAG_IMG:
            case GUMBO_TAG_IMAGE: case GUMBO_TAG_KEYGEN: case GUMBO_TAG_WBR: case GUMBO_TAG_INPUT:
                // These elements hold no content, yet they split the text around them, so "a<br>b"
                // becomes "a b". Open formatting is restored first, as it is for text.
                reconstruct();
                push(g);
                pop();
                return false;
            case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK:
                push(g);
                pop();
                return false;
            case GUMBO_TAG_HR:
                close_p_in_button_scope();
                push(g);
                pop();
                return false;
            case GUMBO_TAG_TEXTAREA:
                enter_text(g, true);
                return false;
            case GUMBO_TAG_XMP:
                close_p_in_button_scope();
                reconstruct();
                enter_text(g, false);
                return false;
            case GUMBO_TAG_IFRAME: case GUMBO_TAG_NOEMBED:
                enter_text(g, false);
                return false;
            case GUMBO_TAG_OPTION: case GUMBO_TAG_OPTGROUP:
                // An option has no end tag in much markup, so the next one closes it.
                if (current() == GUMBO_TAG_OPTION) pop();
                reconstruct();
                push(g);
                return false;
            case GUMBO_TAG_SVG:
                reconstruct();
                push_svg(t);
                return false;
            case GUMBO_TAG_TABLE:
                if (in_scope(GUMBO_TAG_P, GUMBO_TAG_BUTTON)) {
                    // In quirks mode a table stays inside the paragraph, otherwise it closes it.
                    // With an unknown doctype that cannot be settled.
                    if (quirks_ == Quirks::Unknown) give_up();
                    if (quirks_ == Quirks::No) close_element(GUMBO_TAG_P);
                }
                push(g);
                mode_ = Mode::InTable;
                return false;
            default:
                // Blocks close an open paragraph, while all others, unknown elements and span
                // among them, count as inline and reopen formatting first.
                if (is_block_start(g)) close_p_in_button_scope();
                else reconstruct();
                push(g);
                return false;
        }
    }

    bool body_end(const Tag& t) {
        const GumboTag g = t.tag;
        if (g == GUMBO_TAG_BODY || g == GUMBO_TAG_HTML) {
            if (!in_scope(GUMBO_TAG_BODY)) return false;
            // Only the mode changes. The body remains on the stack so that later content can still
            // go into it.
            mode_ = Mode::AfterBody;
            // "</html>" is read again in AfterBody, which moves on to AfterAfterBody; "</body>" is
            // finished here.
            return g == GUMBO_TAG_HTML;
        }
        if (is_block_end(g)) {
            if (in_scope(g)) close_element(g);
            return false;
        }
        if (is_formatting(g)) {
            std::size_t entry = 0;
            if (formatting_after_marker(g, &entry) == 0) return false;  // not on the list: ignored
            // Read before any pop, because pop() sets the id of the entry to 0.
            const uint32_t id = list_[entry].id;
            if (id == 0) {  // closed already: only taken off the list
                list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(entry));
                return false;
            }
            // The element is open but lies outside the current scope, for instance beyond a table,
            // so the end tag has no effect.
            if (!in_scope(g)) return false;
            std::size_t at = stack_.size() - 1;
            while (stack_[at].id != id) --at;
            for (std::size_t i = at + 1; i < stack_.size(); ++i)
                if (is_special(stack_[i].tag)) give_up();  // the adoption agency moves nodes
            while (stack_.size() > at) pop();
            // The pops have marked this entry as closed, so if it stayed, reconstruct would open
            // the element again. For "<b><i>x</b>y" the entry for i is kept, and "y" goes into a
            // new i.
            list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(entry));
            return false;
        }
        switch (g) {
            case GUMBO_TAG_FORM: {
                const uint32_t id = form_;
                // Cleared even if no element is found below, so a later form can open.
                form_ = 0;
                if (id == 0) return false;
                std::size_t at = stack_.size();
                for (std::size_t i = stack_.size(); i-- > 0;) {
                    if (stack_[i].id == id) {
                        at = i;
                        break;
                    }
                    // The form must be in scope: from inside a table cell a form around the table
                    // is not reached.
                    if (bounds_scope(stack_[i].tag)) break;
                }
                if (at == stack_.size()) return false;
                // This may pop elements above the form and shift positions, so the form is looked
                // up again by its number afterwards. Elements still above it then stay open.
                generate_implied_end_tags();
                // The form leaves the stack without closing the text node.
                for (std::size_t i = stack_.size(); i-- > 0;)
                    if (stack_[i].id == id) {
                        remove_at(i);
                        break;
                    }
                return false;
            }
            case GUMBO_TAG_P:
                // Without an open paragraph the end tag makes an empty one, which still splits the
                // text: "a</p>b" becomes "a b".
                if (!in_scope(GUMBO_TAG_P, GUMBO_TAG_BUTTON)) {
                    reconstruct();
                    push(GUMBO_TAG_P);
                }
                close_element(GUMBO_TAG_P);
                return false;
            case GUMBO_TAG_LI:
                // The inner list is a boundary, so a stray "</li>" directly in a nested ul does
                // not close the item around that list.
                if (in_scope(GUMBO_TAG_LI, GUMBO_TAG_OL, GUMBO_TAG_UL)) close_element(GUMBO_TAG_LI);
                return false;
            case GUMBO_TAG_DD: case GUMBO_TAG_DT:
                if (in_scope(g)) close_element(g);
                return false;
            case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
            case GUMBO_TAG_H6:
                if (!heading_in_scope()) return false;
                generate_implied_end_tags();
                // Pops up to the nearest heading of any level, whatever level the end tag names.
                for (;;) {
                    const GumboTag popped = current();
                    pop();
                    if (is_heading(popped)) break;
                }
                return false;
            // The end tag counts as "<br>" and splits the text in the same way.
            case GUMBO_TAG_BR:
                reconstruct();
                push(GUMBO_TAG_BR);
                pop();
                return false;
            default:
                break;
        }
        // For the remaining tags the nearest element of this tag is closed along with all that is
        // open inside it, unless a special element lies in between. "<div><span></div>" is handled
        // earlier, while "</span>" inside an open div in the span is ignored.
        if (open_[g] == 0) return false;  // nothing to close: ignored
        for (std::size_t i = stack_.size(); i-- > 0;) {
            if (stack_[i].tag == g) {
                const uint32_t id = stack_[i].id;
                generate_implied_end_tags(g);
                for (;;) {
                    // Compared by number, because elements of the same tag can lie further down
                    // the stack.
                    const uint32_t popped = stack_.back().id;
                    pop();
                    if (popped == id) break;
                }
                return false;
            }
            if (is_special(stack_[i].tag)) return false;  // ignored
        }
        return false;
    }

    std::string_view in_;
    // The next byte to read. It moves forward only, and the names kept in tags and SVG entries
    // point to bytes before it.
    std::size_t pos_ = 0;
    std::string out_;
    // A blank is due before the next visible character. emit writes it, so one at the end of the
    // page is dropped.
    bool pending_blank_ = false;
    std::vector<Open> stack_;
    // One slot more than the tags below GUMBO_TAG_LAST, as SVG elements are counted under that
    // value. raw_push, pop and remove_at keep it in step with stack_.
    std::array<uint32_t, GUMBO_TAG_LAST + 1> open_{};        // open elements by tag
    uint32_t next_id_ = 0;
    // The number of the open form, 0 for none. While it is set, further form start tags are
    // ignored.
    uint32_t form_ = 0;
    Mode mode_ = Mode::Initial;
    // The mode to return to after Text; text_tag_ and text_rcdata_ likewise hold good only while
    // that mode lasts.
    Mode original_mode_ = Mode::Initial;
    GumboTag text_tag_ = GUMBO_TAG_UNKNOWN;
    bool text_rcdata_ = false;
    bool after_empty_end_tag_ = false;
    // Set by body_text and cleared by boundary(). reconstruct reads it to notice the one case in
    // which reopened elements would join an unfinished text node.
    bool text_pending_ = false;  // characters since the last point that ends a text node
    struct Entry {
        GumboTag tag;
        uint32_t id;  // the open element, 0 once closed
        // Set for the entry made with a cell, header cell or caption; searches and reconstruct go
        // no further back than this.
        bool marker;
    };
    std::vector<Entry> list_;  // active formatting elements
    // Unknown also covers a doctype that was read but not worked out. body_start gives up only
    // when a table in an open paragraph needs the answer.
    enum class Quirks { Unknown, Yes, No } quirks_ = Quirks::Unknown;
};

}  // namespace

std::optional<std::string> visible_text_direct(std::string_view html) {
    // Must come first: emit takes character lengths from lead bytes without checking that the rest
    // is there.
    if (!plain_utf8(html)) return std::nullopt;
    // Text gathered before a throw is lost with the reader, so the caller gets either the complete
    // text or nullopt.
    try {
        return Reader(html).run();
    } catch (const Unsupported&) {
        return std::nullopt;
    }
}

}  // namespace zevo::web
