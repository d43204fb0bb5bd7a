/*
 * Builds the answers and decodes the request input that route handlers share. The JSON error
 * helpers all end in error_answer, so their bodies have one shape and differ in status and text. A
 * handler makes a schema with strings, passes it to read_body, and turns a failure's text into an
 * answer.
 */
#include "http/routes/route_support.hpp"

#include "memory/text_limits.hpp"

namespace zevo::http::routes {

using nlohmann::json;
namespace js = base::json_strict;

Answer success() { return ok(json{{"status", "success"}}); }

Answer failed(const std::string& text) { return error_answer("500 Internal Server Error", text); }

// The status is read off the error text itself, so pass the store's text on unaltered.
Answer store_failed(const std::string& text) {
    return memory::is_text_too_large(text) ? error_answer("413 Payload Too Large", text) : failed(text);
}

Answer invalid_json(const std::string& message) { return error_answer("400 Bad Request", "Invalid JSON: " + message); }

Answer error_answer(std::string_view status, const std::string& text) {
    return json_response(status, json{{"error", text}}.dump());
}

Answer text_answer(const Result<std::string>& result) {
    return result ? text_response("200 OK", *result) : text_response("500 Internal Server Error", result.error());
}

std::string text_field(const nlohmann::ordered_json& record, const char* key, std::string fallback) {
    const auto it = record.find(key);
    // A value of another type also gives the fallback: a "name" of 5 reads as absent.
    return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::optional<std::string> query_value(const Request& req, std::string_view name) {
    auto raw = query_param(req.query, name);
    if (!raw) return std::nullopt;
    // Decoded after the lookup, so an encoded "&" inside a value does not split it.
    return url_decode(*raw);
}

js::Schema strings(std::string name, std::initializer_list<const char*> required,
                   std::initializer_list<const char*> optional) {
    js::Schema schema{std::move(name), {}};
    for (const char* key : required) schema.fields.emplace_back(key, js::Kind::String);
    // Callers must check contains() before reading one of these.
    for (const char* key : optional) schema.fields.emplace_back(key, js::Kind::String, js::Presence::Optional);
    return schema;
}

Result<nlohmann::ordered_json> read_body(const Request& req, const js::Schema& schema) {
    return js::read_record(trim(get_clean_body(req)), schema);
}

}  // namespace zevo::http::routes
