#pragma once
// HTML5 parsing (libgumbo) with the little the web modules need: the visible
// text of a document's body, and a selector matcher of our own for type,
// class and descendant selectors ("body", ".result", ".result__title a").
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct GumboInternalNode;
struct GumboInternalOutput;

namespace zevo::web {

using HtmlNode = GumboInternalNode;

class HtmlDocument {
public:
    explicit HtmlDocument(std::string_view html);
    ~HtmlDocument();
    HtmlDocument(const HtmlDocument&) = delete;
    HtmlDocument& operator=(const HtmlDocument&) = delete;

    // The document's root element (html).
    const HtmlNode* root() const;

    struct Arena;

private:
    std::string html_;  // gumbo points into this buffer
    std::unique_ptr<Arena> arena_;  // all of gumbo's memory for this document
    GumboInternalOutput* output_ = nullptr;
};

// One compound selector: an optional type and any number of classes.
struct CompoundSelector {
    std::string type;  // lower-case; empty or "*" for any
    std::vector<std::string> classes;
};

// Compound selectors joined by descendant combinators, outermost first.
class Selector {
public:
    static Result<Selector> parse(std::string_view text);
    bool matches(const HtmlNode* element) const;

private:
    std::vector<CompoundSelector> parts_;
};

// Elements under `scope` (the scope itself included) that match, in document order.
std::vector<const HtmlNode*> select_all(const HtmlNode* scope, const Selector& selector);
const HtmlNode* select_first(const HtmlNode* scope, const Selector& selector);

// The text nodes under the element concatenated with `separator` between neighbours.
std::string element_text(const HtmlNode* element, std::string_view separator = "");
// The attribute's value, or nullopt.
const char* element_attribute(const HtmlNode* element, const char* name);

// The visible text of an HTML document: script, style and noscript blocks
// stripped, the first body (else the root), text nodes joined by one blank,
// white space collapsed. Linear in the size of the page.
std::string visible_text(std::string_view html);

// The same text read from the full gumbo tree: the reference for the single
// pass below, and what visible_text falls back to.
std::string visible_text_from_tree(std::string_view html);

// The single pass visible_text tries first on the stripped page: the text
// the gumbo tree gives, or nullopt for markup it leaves to the tree (content
// moved out of tables, MathML, scripts, templates, misnested formatting,
// uncommon references, control characters, ill-formed UTF-8).
std::optional<std::string> visible_text_direct(std::string_view stripped_html);

}  // namespace zevo::web
