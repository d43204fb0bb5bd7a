#include "web/html.hpp"

#include <gumbo.h>

#include <cctype>

#include "web/text.hpp"
#include "web/url_safety.hpp"

namespace zevo::web {
namespace {

std::string tag_name(const GumboElement& el) {
    if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
    GumboStringPiece piece = el.original_tag;
    gumbo_tag_from_original_text(&piece);
    std::string name(piece.data ? piece.data : "", piece.length);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

bool has_class(const GumboElement& el, std::string_view cls) {
    const GumboAttribute* attr = gumbo_get_attribute(&el.attributes, "class");
    if (attr == nullptr) return false;
    std::string_view value = attr->value;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
        std::size_t start = i;
        while (i < value.size() && !std::isspace(static_cast<unsigned char>(value[i]))) ++i;
        if (i > start && value.substr(start, i - start) == cls) return true;
    }
    return false;
}

bool compound_matches(const CompoundSelector& c, const GumboNode* node) {
    if (node == nullptr || node->type != GUMBO_NODE_ELEMENT) return false;
    const GumboElement& el = node->v.element;
    if (!c.type.empty() && c.type != "*" && tag_name(el) != c.type) return false;
    for (const auto& cls : c.classes)
        if (!has_class(el, cls)) return false;
    return true;
}

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Visits the element and its descendants in document order without recursion.
template <class F>
void walk(const GumboNode* start, F&& visit) {
    std::vector<std::pair<const GumboNode*, unsigned>> stack;
    stack.emplace_back(start, 0);
    visit(start);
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
        auto* child = static_cast<const GumboNode*>(children->data[index++]);
        visit(child);
        stack.emplace_back(child, 0);
    }
}

void append_text(const GumboNode* element, std::string& out, std::string_view separator) {
    bool first = true;
    walk(element, [&](const GumboNode* n) {
        if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
            if (!first) out.append(separator);
            out.append(n->v.text.text);
            first = false;
        }
    });
}

}  // namespace

namespace {
// Parse errors are not recorded: each record copies the stack of open
// elements, which makes deeply nested pages quadratic in time and memory.
const GumboOptions& parse_options() {
    static const GumboOptions options = [] {
        GumboOptions o = kGumboDefaultOptions;
        o.max_errors = 0;
        return o;
    }();
    return options;
}
}  // namespace

HtmlDocument::HtmlDocument(std::string_view html) : html_(html) {
    output_ = gumbo_parse_with_options(&parse_options(), html_.data(), html_.size());
}

HtmlDocument::~HtmlDocument() {
    if (output_ != nullptr) gumbo_destroy_output(&parse_options(), output_);
}

const HtmlNode* HtmlDocument::root() const { return output_->root; }

Result<Selector> Selector::parse(std::string_view text) {
    Selector sel;
    std::size_t i = 0;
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
    if (sel.parts_.empty()) return Result<Selector>::fail("empty selector");
    return sel;
}

bool Selector::matches(const HtmlNode* element) const {
    if (!compound_matches(parts_.back(), element)) return false;
    // Match the remaining compounds against ancestors, innermost first, greedily.
    const GumboNode* node = element->parent;
    for (std::size_t k = parts_.size() - 1; k-- > 0;) {
        while (node != nullptr && !compound_matches(parts_[k], node)) node = node->parent;
        if (node == nullptr) return false;
        node = node->parent;
    }
    return true;
}

std::vector<const HtmlNode*> select_all(const HtmlNode* scope, const Selector& selector) {
    std::vector<const HtmlNode*> out;
    if (scope == nullptr) return out;
    walk(scope, [&](const GumboNode* n) {
        if (n->type == GUMBO_NODE_ELEMENT && selector.matches(n)) out.push_back(n);
    });
    return out;
}

const HtmlNode* select_first(const HtmlNode* scope, const Selector& selector) {
    auto all = select_all(scope, selector);
    return all.empty() ? nullptr : all.front();
}

std::string element_text(const HtmlNode* element, std::string_view separator) {
    std::string out;
    if (element != nullptr) append_text(element, out, separator);
    return out;
}

const char* element_attribute(const HtmlNode* element, const char* name) {
    if (element == nullptr || element->type != GUMBO_NODE_ELEMENT) return nullptr;
    const GumboAttribute* attr = gumbo_get_attribute(&element->v.element.attributes, name);
    return attr ? attr->value : nullptr;
}

namespace {

std::string strip_hidden_blocks(std::string_view html) {
    std::string cleaned = strip_blocks(html, "script");
    cleaned = strip_blocks(cleaned, "style");
    return strip_blocks(cleaned, "noscript");
}

std::string tree_text(std::string_view cleaned) {
    HtmlDocument doc(cleaned);
    static const Selector body = Selector::parse("body").value();
    const HtmlNode* scope = select_first(doc.root(), body);
    if (scope == nullptr) scope = doc.root();
    std::string joined;
    joined.reserve(cleaned.size());
    append_text(scope, joined, " ");
    return collapse_whitespace(joined);
}

}  // namespace

std::string visible_text(std::string_view html) {
    const std::string cleaned = strip_hidden_blocks(html);
    if (auto direct = visible_text_direct(cleaned)) return std::move(*direct);
    return tree_text(cleaned);
}

std::string visible_text_from_tree(std::string_view html) { return tree_text(strip_hidden_blocks(html)); }

}  // namespace zevo::web
