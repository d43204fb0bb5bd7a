/*
 * Parses HTML with gumbo, finds elements with a small selector language and extracts text. An
 * HtmlDocument keeps its own copy of the input and an arena holding the whole tree, so node
 * pointers from the select functions are valid only while that document lives. Selection and text
 * extraction share one non-recursive walk. visible_text first strips blocks whose text is not
 * shown, then tries a direct pass over the markup and builds a tree only if that pass gives no
 * result.
 */
#include "web/html.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "web/text.hpp"
#include "web/url_safety.hpp"

namespace zevo::web {
namespace {

std::string tag_name(const GumboElement& el) {
    if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
    GumboStringPiece piece = el.original_tag;
    // Names gumbo does not know are cut from the page source, so the parsed buffer must still
    // exist. "<My-Tag id=1>" is trimmed to "My-Tag" here and lowercased below.
    gumbo_tag_from_original_text(&piece);
    std::string name(piece.data ? piece.data : "", piece.length);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Compares whole space-separated words, case included: "note" matches in "big note" but not in
// "footnote".
bool has_class(const GumboElement& el, std::string_view cls) {
    const GumboAttribute* attr = gumbo_get_attribute(&el.attributes, "class");
    if (attr == nullptr) return false;
    std::string_view value = attr->value;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
        std::size_t start = i;
        while (i < value.size() && !std::isspace(static_cast<unsigned char>(value[i]))) ++i;
        // Trailing spaces leave an empty word at the end, which must not count as a match.
        if (i > start && value.substr(start, i - start) == cls) return true;
    }
    return false;
}

bool compound_matches(const CompoundSelector& c, const GumboNode* node) {
    // Null and non-element nodes simply fail, so the climb through ancestors in Selector::matches
    // can pass the document node without a special case.
    if (node == nullptr || node->type != GUMBO_NODE_ELEMENT) return false;
    const GumboElement& el = node->v.element;
    if (!c.type.empty() && c.type != "*" && tag_name(el) != c.type) return false;
    for (const auto& cls : c.classes)
        if (!has_class(el, cls)) return false;
    return true;
}

// Bytes from 0x80 up count as name characters, which keeps UTF-8 names in one piece.
bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Visits the element and its descendants in document order without
// recursion, until visit() returns false.
template <class F>
void walk(const GumboNode* start, F&& visit) {
    // Each entry holds a node and the index of its next child. Depth costs heap memory here, so a
    // deeply nested page cannot overflow the call stack.
    std::vector<std::pair<const GumboNode*, unsigned>> stack;
    stack.emplace_back(start, 0);
    if (!visit(start)) return;
    while (!stack.empty()) {
        auto& [node, index] = stack.back();
        const GumboVector* children = nullptr;
        if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE)
            children = &node->v.element.children;
        else if (node->type == GUMBO_NODE_DOCUMENT)
            children = &node->v.document.children;
        if (children == nullptr || index >= children->length) {
            stack.pop_back();
            continue;
        }
        // The index is advanced before the push below, because emplace_back may move the stack's
        // storage and leave node and index dangling.
        auto* child = static_cast<const GumboNode*>(children->data[index++]);
        if (!visit(child)) return;
        stack.emplace_back(child, 0);
    }
}

// The separator goes between text nodes, whitespace nodes included, and not before the first:
// "<p>a<b>b</b></p>" with " " gives "a b".
void append_text(const GumboNode* element, std::string& out, std::string_view separator) {
    bool first = true;
    walk(element, [&](const GumboNode* n) {
        if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
            if (!first) out.append(separator);
            out.append(n->v.text.text);
            first = false;
        }
        return true;
    });
}

}  // namespace

// Gumbo allocates and frees a small block for nearly every token, node and
// string it builds. They come from large chunks here: a freed block goes on a
// list for its size class and serves the next request of that class, blocks
// larger than the biggest class are not reused, and every chunk goes at once
// with the document (gumbo's own tear-down walk is skipped).
struct HtmlDocument::Arena {
    // The header in front of each block stores its size class, which is how deallocate knows the
    // list it belongs to.
    static constexpr std::size_t kHeader = 16;  // keeps blocks 16-byte aligned
    static constexpr std::size_t kClasses = 9;  // 16, 32, ... 4096 bytes
    static constexpr std::size_t kChunk = 256 * 1024;

    std::vector<void*> chunks;
    char* cursor = nullptr;
    std::size_t left = 0;
    void* free_lists[kClasses] = {};

    ~Arena() {
        for (void* c : chunks) std::free(c);
    }

    // Finds the smallest power-of-two block that fits: 16 gives class 0, 17 gives class 1, and 100
    // gives class 3 (128 bytes). Results of kClasses or more mean the block is too large to be
    // reused.
    static std::size_t class_of(std::size_t size) {
        std::size_t c = 0;
        while ((std::size_t{16} << c) < size) ++c;
        return c;
    }

    // Sizes must be multiples of 16 or later blocks lose their alignment. A request over 64 KiB
    // that does not fit gets a chunk of its own and leaves the cursor alone, so the rest of the
    // current chunk stays usable. A smaller one starts a new chunk and gives up the old remainder.
    char* carve(std::size_t bytes) {
        if (bytes > left) {
            const std::size_t chunk = bytes > kChunk / 4 ? bytes : kChunk;
            void* fresh = std::malloc(chunk);
            if (fresh == nullptr) std::abort();  // gumbo has no way to fail an allocation
            chunks.push_back(fresh);
            if (chunk != kChunk) return static_cast<char*>(fresh);  // a large block of its own
            cursor = static_cast<char*>(fresh);
            left = chunk;
        }
        char* block = cursor;
        cursor += bytes;
        left -= bytes;
        return block;
    }

    static void* allocate(void* self, std::size_t size) {
        auto* arena = static_cast<Arena*>(self);
        const std::size_t c = class_of(size == 0 ? 1 : size);
        // A free block holds the pointer to the next one in its own first bytes, so taking it
        // means moving the list head to that link.
        if (c < kClasses && arena->free_lists[c] != nullptr) {
            void* block = arena->free_lists[c];
            arena->free_lists[c] = *static_cast<void**>(block);
            return block;
        }
        // A request for 100 bytes takes 128. One for 5000 is beyond the classes and is only
        // rounded up to 5008.
        const std::size_t bytes = c < kClasses ? std::size_t{16} << c : (size + 15) / 16 * 16;
        char* block = arena->carve(kHeader + bytes);
        *reinterpret_cast<std::size_t*>(block) = c;
        return block + kHeader;
    }

    static void deallocate(void* self, void* ptr) {
        if (ptr == nullptr) return;
        auto* arena = static_cast<Arena*>(self);
        const std::size_t c = *reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - kHeader);
        // Large blocks stay unused until the arena's destructor frees their chunk.
        if (c >= kClasses) return;
        *static_cast<void**>(ptr) = arena->free_lists[c];
        arena->free_lists[c] = ptr;
    }
};

namespace {

// Only the text is folded, and only for ASCII letters, so the word must be passed in lower case.
bool contains_nocase(std::string_view text, std::string_view lower_word) {
    const auto it = std::search(text.begin(), text.end(), lower_word.begin(), lower_word.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
    return it != text.end();
}

// gumbo stops the process on an assertion when a CDATA section in SVG or
// MathML content inside a table is followed by text ("<table><svg>
// <foreignObject><![CDATA[x]]> "). On a page that has all three, a CDATA
// opener becomes a bogus comment, which is what it is outside SVG and MathML
// (the one other change: such an opener written inside a title, textarea or
// raw-text element shows as "<!-[CDATA[").
void defuse_cdata_in_tables(std::string& html) {
    // The exact-case search is enough for the opener, since HTML recognises "[CDATA[" in upper
    // case only.
    if (html.find("<![CDATA[") == std::string::npos || !contains_nocase(html, "<table") ||
        !(contains_nocase(html, "<svg") || contains_nocase(html, "<math")))
        return;
    html = replace_all(std::move(html), "<![CDATA[", "<!-[CDATA[");
}

}  // namespace

HtmlDocument::HtmlDocument(std::string_view html) : html_(html), arena_(std::make_unique<Arena>()) {
    // Must run before the parse: the tree keeps pointers into html_, so the string may not change
    // afterwards.
    defuse_cdata_in_tables(html_);
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::deallocate;
    options.userdata = arena_.get();
    // Parse errors are not recorded: each record copies the stack of open
    // elements, which makes deeply nested pages quadratic in time and memory.
    options.max_errors = 0;
    output_ = gumbo_parse_with_options(&options, html_.data(), html_.size());
}

// Defined here because unique_ptr needs the complete Arena type to delete it.
HtmlDocument::~HtmlDocument() = default;

const HtmlNode* HtmlDocument::root() const { return output_->root; }

// Accepts compounds separated by spaces, each a type or "*" with optional classes: "DIV.Note a"
// becomes type "div" with class "Note", then type "a". Ids, attributes, commas and ">" are errors.
Result<Selector> Selector::parse(std::string_view text) {
    Selector sel;
    std::size_t i = 0;
    // Captures i by reference, so the message gives the position reached when it is called.
    auto fail = [&](const std::string& why) {
        return Result<Selector>::fail(why + " at position " + std::to_string(i) + " in \"" + std::string(text) + "\"");
    };
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i == text.size()) break;
        CompoundSelector c;
        if (text[i] == '*') {
            c.type = "*";
            ++i;
        } else if (is_name_char(text[i])) {
            std::size_t start = i;
            while (i < text.size() && is_name_char(text[i])) ++i;
            c.type = std::string(text.substr(start, i - start));
            // Lowercased to agree with tag_name; class names keep their case.
            for (auto& ch : c.type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        while (i < text.size() && text[i] == '.') {
            ++i;
            std::size_t start = i;
            while (i < text.size() && is_name_char(text[i])) ++i;
            if (i == start) return fail("expected a class name");
            c.classes.emplace_back(text.substr(start, i - start));
        }
        if (c.type.empty() && c.classes.empty()) return fail("unexpected character");
        if (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) return fail("unsupported selector");
        sel.parts_.push_back(std::move(c));
    }
    // Guarantees at least one part, which matches() relies on when it calls back().
    if (sel.parts_.empty()) return Result<Selector>::fail("empty selector");
    return sel;
}

bool Selector::matches(const HtmlNode* element) const {
    if (!compound_matches(parts_.back(), element)) return false;
    // Match the remaining compounds against ancestors, innermost first, greedily.
    const GumboNode* node = element->parent;
    // Taking the nearest fitting ancestor leaves the most ancestors for the remaining parts, so no
    // backtracking is needed. For "div p a" k runs over 1 and 0, the last part having been tested
    // already.
    for (std::size_t k = parts_.size() - 1; k-- > 0;) {
        while (node != nullptr && !compound_matches(parts_[k], node)) node = node->parent;
        if (node == nullptr) return false;
        // Steps past the match so that one element cannot satisfy two compounds.
        node = node->parent;
    }
    return true;
}

// The scope itself can match, and ancestors outside it still count towards the selector.
std::vector<const HtmlNode*> select_all(const HtmlNode* scope, const Selector& selector) {
    std::vector<const HtmlNode*> out;
    if (scope == nullptr) return out;
    walk(scope, [&](const GumboNode* n) {
        if (n->type == GUMBO_NODE_ELEMENT && selector.matches(n)) out.push_back(n);
        return true;
    });
    return out;
}

const HtmlNode* select_first(const HtmlNode* scope, const Selector& selector) {
    const HtmlNode* found = nullptr;
    if (scope == nullptr) return found;
    walk(scope, [&](const GumboNode* n) {
        if (n->type == GUMBO_NODE_ELEMENT && selector.matches(n)) found = n;
        // Returning false at the first hit ends the entire walk, not just the current branch.
        return found == nullptr;
    });
    return found;
}

std::string element_text(const HtmlNode* element, std::string_view separator) {
    std::string out;
    if (element != nullptr) append_text(element, out, separator);
    return out;
}

const char* element_attribute(const HtmlNode* element, const char* name) {
    if (element == nullptr || element->type != GUMBO_NODE_ELEMENT) return nullptr;
    const GumboAttribute* attr = gumbo_get_attribute(&element->v.element.attributes, name);
    // Null means the attribute is absent, as distinct from present but empty. The string belongs
    // to the document.
    return attr ? attr->value : nullptr;
}

namespace {

// append_text collects every text node it meets, script code and style rules included, so these
// blocks have to go before parsing.
std::string strip_hidden_blocks(std::string_view html) {
    std::string cleaned = strip_blocks(html, "script");
    cleaned = strip_blocks(cleaned, "style");
    return strip_blocks(cleaned, "noscript");
}

std::string tree_text(std::string_view cleaned) {
    HtmlDocument doc(cleaned);
    // Parsed once, on the first call, and shared by later ones.
    static const Selector body = Selector::parse("body").value();
    const HtmlNode* scope = select_first(doc.root(), body);
    if (scope == nullptr) scope = doc.root();
    std::string joined;
    joined.reserve(cleaned.size());
    // The space keeps words of neighbouring elements apart, and the surplus is collapsed in the
    // next step.
    append_text(scope, joined, " ");
    return collapse_whitespace(joined);
}

}  // namespace

std::string visible_text(std::string_view html) {
    const std::string cleaned = strip_hidden_blocks(html);
    if (auto direct = visible_text_direct(cleaned)) return std::move(*direct);
    return tree_text(cleaned);
}

// Strips the same blocks as visible_text but goes straight to the tree.
std::string visible_text_from_tree(std::string_view html) { return tree_text(strip_hidden_blocks(html)); }

}  // namespace zevo::web
