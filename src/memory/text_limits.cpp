/*
 * Applies the stored-text cap to request texts and counts what an answer costs as JSON. A raw body
 * is scanned in one pass, with read_string measuring each string and a stack of open containers
 * supplying its field name; an already parsed value is walked recursively instead. Both build
 * their errors through too_large_text, whose fixed tail is what is_text_too_large recognises, so
 * the wording must come from one place. For answers, json_text_size feeds AnswerBudget, which
 * subtracts each item from what is left.
 */
#include "memory/text_limits.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zevo::memory {

namespace {
std::string too_large_tail() { return " too large: at most " + std::to_string(MAX_STORED_TEXT_BYTES) + " bytes"; }

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    std::size_t len;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // The narrowed second byte refuses overlong forms (E0, F0), surrogates (ED) and values
        // above U+10FFFF (F4).
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must precede the byte reads below. A sequence cut off by the end of the text yields 0, so
    // json_text_size counts its bytes one by one, 3 each.
    if (i + len > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return len;
}

// Bytes of a code point in UTF-8.
std::size_t utf8_size(unsigned cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at text[i], or -1.
long hex4(std::string_view text, std::size_t i) {
    if (i + 4 > text.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int d = hex_value(text[i + k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// One JSON string token starting at text[i] (the opening quote): its decoded
// size, its raw content (cut, for naming) and the index after its closing quote.
struct Token {
    std::size_t decoded = 0;
    std::string_view raw;
    std::size_t end = 0;
};
// Without a closing quote, the token runs to the end of the text and end equals text.size(), so
// the caller's loop still finishes.
Token read_string(std::string_view text, std::size_t i) {
    Token t;
    const std::size_t start = ++i;
    while (i < text.size() && text[i] != '"') {
        if (text[i] != '\\') {
            ++t.decoded;
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) {
            i = text.size();
            break;
        }
        if (text[i + 1] != 'u') {
            ++t.decoded;
            i += 2;
            continue;
        }
        const long cp = hex4(text, i + 2);
        if (cp < 0) {
            ++t.decoded;
            i += 2;
            continue;
        }
        i += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i] == '\\' && text[i + 1] == 'u') {
            const long low = hex4(text, i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                t.decoded += 4;
                i += 6;
                continue;
            }
        }
        t.decoded += utf8_size(static_cast<unsigned>(cp));
    }
    t.raw = text.substr(start, std::min<std::size_t>(i - start, 256));
    t.end = i < text.size() ? i + 1 : i;
    return t;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string field_name(std::string_view name) { return name.empty() ? std::string("body") : std::string(name); }

}  // namespace

std::string too_large_text(std::string_view name) { return std::string(name) + too_large_tail(); }

Status check_stored_texts(std::initializer_list<NamedText> texts) {
    for (const auto& t : texts)
        if (t.text.size() > MAX_STORED_TEXT_BYTES) return Status::fail(too_large_text(t.name));
    return Status::success();
}

bool is_text_too_large(std::string_view error) {
    static const std::string tail = too_large_tail();
    // The first space must be the one that starts the tail, so only a name without spaces matches.
    // ends_with is tested first, which keeps the subtraction from wrapping.
    return error.ends_with(tail) && error.find(' ') == error.size() - tail.size();
}

std::size_t json_text_size(std::string_view text) {
    // Starts with the two quotes. The letter a, a newline and a 0x01 byte then add 1 + 2 + 6, 11
    // in all.
    std::size_t size = 2;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
                size += 2;
            else
                size += c < 0x20 ? 6 : 1;
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence(text, i);
        if (len == 0) {
            size += 3;
            ++i;
        } else {
            size += len;
            i += len;
        }
    }
    return size;
}

// Items are compared exactly, blanks included: "a, b" holds "a" and " b". An empty list names
// nothing.
bool names_field(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto item = list.substr(0, comma);
        if (item == "*" || item == name) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<std::string> oversize_text_in_body(std::string_view body, std::string_view input_fields) {
    if (body.size() <= MAX_STORED_TEXT_BYTES || names_field(input_fields, "*")) return std::nullopt;
    struct Frame {
        bool object;
        std::string name;  // the key that holds this container
    };
    std::vector<Frame> stack;
    std::string key;  // the last key read in the innermost object
    // Inside an array the name is the one its container was pushed with, so in {"tags":[["x"]]}
    // the string x is named tags. At the top level it is empty, which field_name reports as body.
    const auto value_name = [&]() -> std::string {
        if (stack.empty()) return {};
        return stack.back().object ? key : stack.back().name;
    };
    for (std::size_t i = 0; i < body.size();) {
        const char c = body[i];
        if (c == '"') {
            const Token t = read_string(body, i);
            std::size_t next = t.end;
            while (next < body.size() && blank(body[next])) ++next;
            // Only a colon after the string, inside an object, makes it a key; next just looks
            // ahead, and scanning resumes at t.end.
            const bool is_key = next < body.size() && body[next] == ':' && !stack.empty() && stack.back().object;
            if (t.decoded > MAX_STORED_TEXT_BYTES) {
                // An oversized key is refused even when input_fields lists it.
                if (is_key) return too_large_text("key");
                if (const std::string name = value_name(); !names_field(input_fields, name))
                    return too_large_text(field_name(name));
            }
            if (is_key) key.assign(t.raw);
            i = t.end;
        } else if (c == '{' || c == '[') {
            // value_name() runs before the push, so it still sees the outer container and the key
            // that leads here; clearing the key first would lose that name.
            stack.push_back({c == '{', value_name()});
            key.clear();
            ++i;
        } else if (c == '}' || c == ']') {
            // A closing bracket with nothing open is ignored, since malformed JSON is not judged
            // here.
            if (!stack.empty()) stack.pop_back();
            key.clear();
            ++i;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

namespace {
// Arrays hand their own name down to their elements, while objects replace it with each child's
// key, matching the names the body scan gives.
std::optional<std::string> oversize_in(const nlohmann::json& v, const std::string& name, std::string_view inputs) {
    if (v.is_string()) {
        if (v.get_ref<const std::string&>().size() > MAX_STORED_TEXT_BYTES && !names_field(inputs, name))
            return too_large_text(field_name(name));
    } else if (v.is_object()) {
        for (const auto& [k, child] : v.items()) {
            if (k.size() > MAX_STORED_TEXT_BYTES) return too_large_text("key");
            if (auto e = oversize_in(child, k, inputs)) return e;
        }
    } else if (v.is_array()) {
        for (const auto& child : v)
            if (auto e = oversize_in(child, name, inputs)) return e;
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string> oversize_text_in_value(const nlohmann::json& value, std::string_view input_fields) {
    if (names_field(input_fields, "*")) return std::nullopt;
    return oversize_in(value, {}, input_fields);
}

// One text abc costs 128 + 5 + 32 = 165 bytes.
std::size_t AnswerBudget::cost(std::initializer_list<std::string_view> texts) {
    std::size_t bytes = kItemOverhead;
    for (auto t : texts) bytes += json_text_size(t) + kFieldOverhead;
    return bytes;
}

bool AnswerBudget::take(std::initializer_list<std::string_view> texts) { return take_bytes(cost(texts)); }

// An item that exactly fits is accepted. After a refusal every later take() fails too, because
// cost() is at least kItemOverhead.
bool AnswerBudget::take_bytes(std::size_t bytes) {
    if (bytes > left_) {
        left_ = 0;  // later, smaller items would break the list's order
        return false;
    }
    left_ -= bytes;
    return true;
}

}  // namespace zevo::memory
