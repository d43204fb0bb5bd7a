#pragma once
// Typed reading of outside JSON answers: unknown keys ignored, required keys
// and types enforced, a key repeated in one object refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::web::json_read {

// Parses a document; fails on bad JSON or a repeated key in one object.
Result<nlohmann::json> parse_strict(std::string_view text);

// Field readers: they fail with "missing field `x`" or "invalid type: …, expected …".
Result<const nlohmann::json*> object_field(const nlohmann::json& obj, const char* key);
Result<std::string> string_field(const nlohmann::json& obj, const char* key);
// Missing or null: nullopt.
Result<std::optional<std::string>> optional_string_field(const nlohmann::json& obj, const char* key);
Result<std::uint64_t> u64_field(const nlohmann::json& obj, const char* key);
Result<bool> bool_field(const nlohmann::json& obj, const char* key);
Result<const nlohmann::json*> array_field(const nlohmann::json& obj, const char* key);
Status expect_object(const nlohmann::json& value, const char* what);
Status expect_array(const nlohmann::json& value, const char* what);

}  // namespace zevo::web::json_read
