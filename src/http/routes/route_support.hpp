#pragma once
// Small answer and body helpers shared by the route families.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "base/result.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http::routes {

// 200 with the value as compact JSON.
template <class Json>
Answer ok(const Json& body) {
    return json_response("200 OK", body.dump());
}
// 200 {"status":"success"}.
Answer success();
// 500 {"error": text}.
Answer failed(const std::string& text);
// A store's refusal: 413 {"error": text} for a text over the stored-text cap
// (memory/text_limits.hpp), else 500 {"error": text}.
Answer store_failed(const std::string& text);
// 400 {"error": "Invalid JSON: " + message}.
Answer invalid_json(const std::string& message);
// `status` with {"error": text}.
Answer error_answer(std::string_view status, const std::string& text);

// A plain-text answer: 200 with the text, or 500 with the error text.
Answer text_answer(const Result<std::string>& result);
// A text field of a decoded record, or the fallback when it is absent.
std::string text_field(const nlohmann::ordered_json& record, const char* key, std::string fallback = {});

// A decoded query value, or nullopt when the parameter is absent.
std::optional<std::string> query_value(const Request& req, std::string_view name);

// A record schema of text fields, required then optional.
base::json_strict::Schema strings(std::string name, std::initializer_list<const char*> required,
                                  std::initializer_list<const char*> optional = {});
// The trimmed body read as the record.
Result<nlohmann::ordered_json> read_body(const Request& req, const base::json_strict::Schema& schema);

}  // namespace zevo::http::routes
