/*
 * Keeps two JSON settings entries in the local notes and controls how their secret members travel
 * in and out. Reads load an entry, parse it leniently and then either mask or drop the members
 * that integration_secret_keys lists. A save goes the other way: text_to_store merges the sent
 * text with the stored entry before it is written. That merge lets a client send back the masked
 * form it was given without losing the real secret.
 */
#include "automation/integration_settings.hpp"

#include "memory/notes.hpp"

namespace zevo::automation {

using nlohmann::json;

namespace {

// Parsing runs with exceptions off, so bad text gives a discarded value, which becomes {}. Valid
// JSON of another kind, such as [1], passes through, so callers still test is_object().
json parse_or_empty(const std::string& text) {
    json parsed = json::parse(text, nullptr, false);
    return parsed.is_discarded() ? json::object() : parsed;
}

bool holds_text(const json& value) { return value.is_string() && !value.get<std::string>().empty(); }

// Just null and "" count as cleared. A secret stored as a number does not, so it is masked too.
bool is_cleared(const json& value) { return value.is_null() || (value.is_string() && value.get<std::string>().empty()); }

}  // namespace

const std::vector<std::string_view>& integration_secret_keys(std::string_view key) {
    static const std::vector<std::string_view> smtp{"password"};
    static const std::vector<std::string_view> twilio{"auth_token", "token"};
    static const std::vector<std::string_view> none;
    if (key == kSmtpConfigKey) return smtp;
    if (key == kTwilioConfigKey) return twilio;
    return none;
}

json mask_secrets(std::string_view key, const std::string& stored_text) {
    json value = parse_or_empty(stored_text);
    if (!value.is_object()) return value;
    for (auto secret : integration_secret_keys(key)) {
        auto it = value.find(secret);
        if (it != value.end() && !is_cleared(*it)) *it = std::string(kSecretMask);
    }
    return value;
}

json withhold_secrets(std::string_view key, const std::string& stored_text) {
    json value = parse_or_empty(stored_text);
    if (!value.is_object()) return value;
    bool held_secret = false;
    for (auto secret : integration_secret_keys(key)) {
        auto it = value.find(secret);
        if (it == value.end()) continue;
        if (!is_cleared(*it)) held_secret = true;
        value.erase(it);
    }
    // A stored "configured" member is dropped before the emptiness test, so it cannot count as a
    // setting. {"password":"x"} ends as {"configured":true}, {"password":""} as
    // {"configured":false}.
    value.erase("configured");
    value["configured"] = held_secret || !value.empty();
    return value;
}

Result<std::string> text_to_store(std::string_view key, const std::string& sent) {
    json value = json::parse(sent, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return sent;
    std::vector<std::string_view> kept;
    for (auto secret : integration_secret_keys(key)) {
        auto it = value.find(secret);
        // Each secret is judged alone: {"auth_token":"new"} lacks "token", so a stored "token" is
        // carried over beside the new value.
        if (it == value.end() || (it->is_string() && it->get<std::string>() == kSecretMask)) kept.push_back(secret);
    }
    if (kept.empty()) return sent;
    auto stored = memory::memory_get_local(std::string(key));
    if (!stored) return Result<std::string>::fail(stored.error());
    const json old = *stored ? parse_or_empty(**stored) : json::object();
    for (auto secret : kept) {
        // Erasing when nothing usable is stored keeps the mask itself from being saved as a
        // password.
        auto it = old.is_object() ? old.find(secret) : old.end();
        if (old.is_object() && it != old.end() && holds_text(*it)) value[secret] = *it;
        else value.erase(secret);
    }
    return value.dump();
}

Result<json> get_integration_settings() {
    json out = json::object();
    for (auto [name, key] : {std::pair{"smtp", kSmtpConfigKey}, std::pair{"twilio", kTwilioConfigKey}}) {
        auto stored = memory::memory_get_local(std::string(key));
        if (!stored) return Result<json>::fail(stored.error());
        out[name] = mask_secrets(key, stored->value_or("{}"));
    }
    return out;
}

json integration_settings_withheld() {
    json out = json::object();
    for (auto [name, key] : {std::pair{"smtp", kSmtpConfigKey}, std::pair{"twilio", kTwilioConfigKey}}) {
        auto stored = memory::memory_get_local(std::string(key));
        out[name] = withhold_secrets(key, stored && *stored ? **stored : std::string("{}"));
    }
    return out;
}

Status save_integration_settings(const std::string& smtp_json, const std::string& twilio_json, bool attempt_both) {
    Status first_failure;
    for (auto [key, sent] : {std::pair{kSmtpConfigKey, &smtp_json}, std::pair{kTwilioConfigKey, &twilio_json}}) {
        auto text = text_to_store(key, *sent);
        Status status = text ? memory::memory_store_local(std::string(key), *text, std::string(kSettingsCategory))
                             : Status(std::move(text).take_error());
        // Later failures do not replace the first, so when both writes fail the caller gets the
        // SMTP error.
        if (!status && first_failure) {
            first_failure = std::move(status);
            if (!attempt_both) break;
        }
    }
    return first_failure;
}

}  // namespace zevo::automation
