#pragma once
// Compact JSON text: no whitespace, strings with the minimal escapes
// (quote, backslash, control characters; "\u00xx" in lower-case hex), numbers
// in their shortest round-trip form. Used where two programs must produce
// the same bytes for the same value (signed records, wire messages).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zevo::base {

// Appends `text` as a JSON string; text that is not valid UTF-8 is written
// with U+FFFD in place of its bad bytes, so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// Object keys in the value's own order (sorted for nlohmann::json); a float
// that is not finite, and a binary value, are written as null.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);
void append_compact_json(std::string& out, const nlohmann::json& value);
void append_compact_json(std::string& out, const nlohmann::ordered_json& value);

}  // namespace zevo::base
