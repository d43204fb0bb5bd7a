#pragma once
// The two outbound channels: a plain-text e-mail through the user's SMTP
// server and a WhatsApp message through the Twilio messages API. Both read
// their settings from the key-value memory at every call ("smtp_config",
// "twilio_config") and answer with a success text or an error text.
//
// Secrets never leave the process: reader messages name a key and a type but
// never a value, no password, token or Authorization header appears in an
// answer or a log line.
//
// Settings: ZEVO_SMTP_CA_FILE (extra trusted roots), ZEVO_SMTP_CONNECT_TIMEOUT_SECS
// (15), ZEVO_SMTP_SEND_TIMEOUT_SECS (60), ZEVO_TWILIO_API_URL
// (https://api.twilio.com), ZEVO_TWILIO_TIMEOUT_SECS (30).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zevo::automation {

struct SmtpConfig {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::optional<std::string> password;  // absent or null: no login
    std::string from_address;
    // "starttls" or "tls"; absent: STARTTLS on ports 25 and 587, implicit TLS elsewhere.
    std::optional<std::string> security;
    bool starttls() const;
};

struct TwilioConfig {
    std::string account_sid;
    std::string auth_token;
    std::string from_number;
};

Result<SmtpConfig> read_smtp_config(std::string_view json);
Result<TwilioConfig> read_twilio_config(std::string_view json);

Result<std::string> j_dispatch_autonomous_email(const std::string& recipient, const std::string& subject,
                                                const std::string& body);
Result<std::string> j_dispatch_autonomous_whatsapp(const std::string& recipient, const std::string& body);

}  // namespace zevo::automation
