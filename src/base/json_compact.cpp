/*
 * Turns a JSON value into text without whitespace, through one recursive template that serves both
 * the key-sorted and the insertion-ordered value type. Output is appended to the caller's buffer,
 * so longer texts can be built in one string; the returning forms start from an empty one. String
 * values and object keys share one writer, which first makes sure that the bytes are UTF-8 and
 * then escapes them.
 */
#include "base/json_compact.hpp"

#include <cmath>

#include "base/json_strict.hpp"
#include "base/utf8.hpp"

namespace zevo::base {

namespace {

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Control characters without a short form need four hex digits, the first two
                // being zero: 0x1F picks kHex[1] and kHex[15], giving 001f.
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    // Bytes from 0x20 up pass unchanged, so multi-byte UTF-8 stays raw, and so
                    // does 0x7F.
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

template <class J>
void append_value(std::string& out, const J& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); break;
        case nlohmann::json::value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); break;
        case nlohmann::json::value_t::number_float: {
            const double d = value.template get<double>();
            // JSON has no spelling for NaN or infinity.
            out += std::isfinite(d) ? json_strict::format_float(d) : "null";
            break;
        }
        case nlohmann::json::value_t::string: append_json_string(out, value.template get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                append_value(out, element);
            }
            out += ']';
            break;
        }
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            // Iteration order decides the key order, so two ordered values with the same keys in a
            // different order give different bytes.
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, it.key());
                out += ':';
                append_value(out, it.value());
            }
            out += '}';
            break;
        }
        default: out += "null";  // null, binary values and the discarded state
    }
}

}  // namespace

// The check comes first so that valid text is escaped without a copy; only bad text pays for a
// repaired one.
void append_json_string(std::string& out, std::string_view text) {
    if (is_valid_utf8(text)) return append_escaped(out, text);
    append_escaped(out, utf8_lossy(text));
}

void append_compact_json(std::string& out, const nlohmann::json& value) { append_value(out, value); }
void append_compact_json(std::string& out, const nlohmann::ordered_json& value) { append_value(out, value); }

std::string compact_json(const nlohmann::json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

std::string compact_json(const nlohmann::ordered_json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

}  // namespace zevo::base
