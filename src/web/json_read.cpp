/*
 * Turns JSON text into a document and then into typed values, with failures reported as Result or
 * Status messages instead of exceptions. Callers parse first, may check the outer shape with the
 * two expect functions, then pull members out with the field readers. Those readers share one
 * pattern: look the key up, fail when it is absent, fail on the wrong type, and name the key in
 * both messages.
 */
#include "web/json_read.hpp"

#include <set>
#include <vector>

namespace zevo::web::json_read {
namespace {

// Scalars carry their value into the message, containers only their kind. A string goes through
// dump, so it appears quoted and escaped.
std::string type_of(const nlohmann::json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    if (v.is_number_integer() && v.is_number_unsigned()) return "integer `" + v.dump() + "`";
    if (v.is_number_integer()) return "integer `" + v.dump() + "`";
    if (v.is_number_float()) return "floating point `" + v.dump() + "`";
    if (v.is_string()) return "string " + v.dump();
    if (v.is_array()) return "a sequence";
    return "a map";
}

template <class T>
Result<T> invalid(const nlohmann::json& v, const char* expected, const char* key) {
    return Result<T>::fail("invalid type: " + type_of(v) + ", expected " + expected + " for `" + key + "`");
}

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text) {
    // One set of seen keys per object still open, innermost last. In {"a":{"b":1},"b":2} the inner
    // set is popped before the outer "b" arrives, so the two do not clash.
    std::vector<std::set<std::string>> keys;
    std::string duplicate;
    auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) {
            keys.emplace_back();
        } else if (event == E::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (event == E::key && !keys.empty()) {
            const auto& k = parsed.get_ref<const std::string&>();
            // Only the first repeated key is remembered. Parsing goes on, so a syntax error
            // further along is reported in place of the duplicate.
            if (!keys.back().insert(k).second && duplicate.empty()) duplicate = k;
        }
        return true;
    };
    try {
        auto doc = nlohmann::json::parse(text.begin(), text.end(), callback);
        if (!duplicate.empty()) return Result<nlohmann::json>::fail("duplicate field `" + duplicate + "`");
        return doc;
    } catch (const nlohmann::json::exception& e) {
        return Result<nlohmann::json>::fail(e.what());
    }
}

Status expect_object(const nlohmann::json& value, const char* what) {
    if (value.is_object()) return Status::success();
    return Status::fail("invalid type: " + type_of(value) + ", expected " + what);
}

Status expect_array(const nlohmann::json& value, const char* what) {
    if (value.is_array()) return Status::success();
    return Status::fail("invalid type: " + type_of(value) + ", expected " + what);
}

// The pointer refers into `obj`, which must outlive it and stay unchanged meanwhile. On a value
// that is not an object, find gives end(), so the failure reads as a missing field; expect_object
// beforehand gives the clearer message.
Result<const nlohmann::json*> object_field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return Result<const nlohmann::json*>::fail(std::string("missing field `") + key + "`");
    if (!it->is_object()) return invalid<const nlohmann::json*>(*it, "a map", key);
    return &*it;
}

Result<const nlohmann::json*> array_field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return Result<const nlohmann::json*>::fail(std::string("missing field `") + key + "`");
    if (!it->is_array()) return invalid<const nlohmann::json*>(*it, "a sequence", key);
    return &*it;
}

Result<std::string> string_field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return Result<std::string>::fail(std::string("missing field `") + key + "`");
    if (!it->is_string()) return invalid<std::string>(*it, "a string", key);
    return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string_field(const nlohmann::json& obj, const char* key) {
    using R = Result<std::optional<std::string>>;
    auto it = obj.find(key);
    // Absence is a success holding nullopt, while a value of another type is still an error.
    if (it == obj.end() || it->is_null()) return R(std::optional<std::string>());
    if (!it->is_string()) return invalid<std::optional<std::string>>(*it, "a string", key);
    return R(std::optional<std::string>(it->get<std::string>()));
}

Result<std::uint64_t> u64_field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return Result<std::uint64_t>::fail(std::string("missing field `") + key + "`");
    // The parser stores non-negative integers as unsigned, so 5 passes, while -1 and 5.0 are
    // refused rather than converted.
    if (!it->is_number_unsigned()) return invalid<std::uint64_t>(*it, "u64", key);
    return it->get<std::uint64_t>();
}

Result<bool> bool_field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return Result<bool>::fail(std::string("missing field `") + key + "`");
    if (!it->is_boolean()) return invalid<bool>(*it, "a boolean", key);
    return it->get<bool>();
}

}  // namespace zevo::web::json_read
