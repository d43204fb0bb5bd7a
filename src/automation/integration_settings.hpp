#pragma once
// The e-mail (SMTP) and WhatsApp (Twilio) integration settings: two entries of
// the local notes, "smtp_config" and "twilio_config", holding JSON texts.
// Their secret members never leave the process in clear: the window's read
// masks them, the HTTP read withholds them, and a save that sends a secret
// back absent or masked keeps the stored one.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::automation {

inline constexpr std::string_view kSmtpConfigKey = "smtp_config";
inline constexpr std::string_view kTwilioConfigKey = "twilio_config";
inline constexpr std::string_view kSettingsCategory = "preference";
// What stands for a stored secret in the window's read.
inline constexpr std::string_view kSecretMask = "********";

// The secret members of an entry: "password" for "smtp_config", "auth_token"
// and "token" for "twilio_config", none for any other key.
const std::vector<std::string_view>& integration_secret_keys(std::string_view key);

// The window's form: each secret member holding a non-empty text becomes the
// mask; a null or empty secret stays as stored. A text that is not JSON
// reads as an empty object.
nlohmann::json mask_secrets(std::string_view key, const std::string& stored_text);
// The HTTP form: secret members removed and "configured" set (true when a
// removed secret held a value or other members remain). A value that is not
// an object passes unchanged; a text that is not JSON reads as an empty object.
nlohmann::json withhold_secrets(std::string_view key, const std::string& stored_text);

// The text to store for `key` when a client sends `sent`: a JSON object whose
// secret member is absent or equal to the mask takes the stored secret (or
// goes without one when none is stored); null or "" clears it. Anything else
// is stored as sent. Fails only when the stored entry cannot be read.
Result<std::string> text_to_store(std::string_view key, const std::string& sent);

// {"smtp": …, "twilio": …} in the window's form; a store error fails.
Result<nlohmann::json> get_integration_settings();
// {"smtp": …, "twilio": …} in the HTTP form; never fails (an unreadable entry
// counts as empty).
nlohmann::json integration_settings_withheld();
// Stores both texts (secrets kept as above), SMTP first. The window's save
// stops at the first failure; `attempt_both` tries the second write anyway.
Status save_integration_settings(const std::string& smtp_json, const std::string& twilio_json,
                                 bool attempt_both = false);

}  // namespace zevo::automation
