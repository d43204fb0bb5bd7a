/*
 * Sends a message either as e-mail over SMTP or as WhatsApp text through Twilio's HTTP API. Both
 * paths run alike: the account settings are fetched as JSON text from the local store, read by a
 * field reader that remembers its first error, checked, and then used for one send. No message
 * leaves until the settings and destination checks have passed, and a failure comes back as text
 * that names the stage. No settings are kept between calls, so a change in the store applies to
 * the next send.
 */
#include "automation/dispatch.hpp"

#include <charconv>
#include <chrono>
#include <vector>

#include "base/env.hpp"
#include "base/http_client.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/smtp_client.hpp"
#include "memory/notes.hpp"
#include "web/text.hpp"

namespace zevo::automation {

namespace {

using nlohmann::json;

// This cap counts bytes kept in memory while the answer arrives; the next one counts characters
// shown in the error text.
constexpr std::size_t kTwilioAnswerCap = 64 * 1024;
constexpr std::size_t kTwilioErrorChars = 1000;

// The kind of a JSON value as reader messages name it, without the value.
std::string kind_of(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "an integer";
        case json::value_t::number_float: return "a floating point number";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "a sequence";
        case json::value_t::object: return "a map";
        default: return "a value";
    }
}

// Reads a settings record field by field so that no message can carry a
// value (a password written as a number must not come back in an error).
class RecordReader {
public:
    // A text that fails to parse or is not an object sets error_ at once. The accessors then
    // return empty values, so callers may read all fields in a row and check error() once at the
    // end.
    RecordReader(std::string_view text, std::string record) : record_(std::move(record)) {
        base::json_strict::ParseOptions options;
        // A field given twice is refused, so neither of two competing values is silently picked.
        options.refuse_duplicate_keys = true;
        auto parsed = base::json_strict::parse(text, options);
        if (!parsed) {
            error_ = parsed.error();
        } else if (!parsed->is_object()) {
            error_ = "invalid type: " + kind_of(*parsed) + ", expected " + record_;
        } else {
            value_ = std::move(parsed).value();
        }
    }

    std::string str(const char* key) {
        if (!error_.empty()) return {};
        auto it = value_.find(key);
        // The comma records the error first and then yields the empty value to return. An explicit
        // null is present and therefore fails as a wrong type, unlike in opt_str, where null
        // counts as absent.
        if (it == value_.end()) return fail(std::string("missing field `") + key + "`"), std::string();
        if (!it->is_string()) return wrong_type(key, *it, "a string"), std::string();
        return it->get<std::string>();
    }
    std::optional<std::string> opt_str(const char* key) {
        if (!error_.empty()) return std::nullopt;
        auto it = value_.find(key);
        if (it == value_.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) return wrong_type(key, *it, "a string"), std::nullopt;
        return it->get<std::string>();
    }
    std::uint16_t port(const char* key) {
        if (!error_.empty()) return 0;
        auto it = value_.find(key);
        if (it == value_.end()) return fail(std::string("missing field `") + key + "`"), 0;
        // Accepts signed and unsigned integers but not 587.0, which is a floating point number.
        // The next test then picks the bound by storage kind: an unsigned 70000 is over 65535 and
        // a signed -1 is below 0, so both are refused.
        if (!it->is_number_integer()) return wrong_type(key, *it, "u16"), 0;
        if (it->is_number_unsigned() ? it->get<std::uint64_t>() > 65535 : it->get<std::int64_t>() < 0)
            return fail(std::string("invalid value for field `") + key + "`: expected u16 in " + record_), 0;
        return static_cast<std::uint16_t>(it->get<std::int64_t>());
    }
    void fail(std::string message) {
        // The first message wins. With a missing host and a mistyped port, the error names the
        // host, because it is read first.
        if (error_.empty()) error_ = std::move(message);
    }
    const std::string& error() const { return error_; }

private:
    void wrong_type(const char* key, const json& v, const char* expected) {
        // Names the kind and not the content: a password stored as 1234 is reported as "an
        // integer, expected a string".
        fail(std::string("invalid type for field `") + key + "`: " + kind_of(v) + ", expected " + expected + " in " +
             record_);
    }
    std::string record_;
    json value_;
    std::string error_;
};

// The stored settings text: the store error, nothing, or the text.
Result<std::optional<std::string>> stored_settings(const std::string& key) {
    auto v = memory::memory_get_local(key);
    if (!v) return Result<std::optional<std::string>>::fail("Database read error: " + v.error());
    return std::move(v).value();
}

std::string with_prefix(const std::string& text) {
    // 9 is the length of "whatsapp:". A text that already has the prefix is returned unchanged, so
    // settings and recipients may be given in either form.
    if (text.size() >= 9 && text.compare(0, 9, "whatsapp:") == 0) return text;
    return "whatsapp:" + text;
}

bool loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// Basic-auth credentials go only over TLS or to this machine.
bool credentials_allowed(std::string_view url) {
    if (url.rfind("https://", 0) == 0) return true;
    if (url.rfind("http://", 0) != 0) return false;
    auto rest = url.substr(7);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        // Keeps the brackets, as loopback_host expects: "[::1]:8080" becomes "[::1]". With no
        // closing bracket, npos + 1 wraps to 0, the host is empty and the address is refused.
        host = host.substr(0, host.find(']') + 1);
    } else {
        // Drops the port: "localhost:8080" becomes "localhost". Without a colon, find gives npos
        // and the whole authority stays.
        host = host.substr(0, host.find(':'));
    }
    return loopback_host(host);
}

}  // namespace

bool SmtpConfig::starttls() const {
    // An explicit setting beats the port, so "tls" on 587 means TLS from the first byte. Without
    // one, 25 and 587 start in plain text and upgrade, and another port such as 465 uses implicit
    // TLS.
    if (security) return *security == "starttls";
    return port == 25 || port == 587;
}

Result<SmtpConfig> read_smtp_config(std::string_view text) {
    RecordReader r(text, "struct SmtpConfig");
    SmtpConfig c;
    c.host = r.str("host");
    c.port = r.port("port");
    c.username = r.str("username");
    c.password = r.opt_str("password");
    c.from_address = r.str("from_address");
    c.security = r.opt_str("security");
    // Runs only when the fields were read without error, and the message leaves out the refused
    // value. Other spellings, upper case included, are rejected here, so starttls() can treat
    // anything but "starttls" as implicit TLS.
    if (r.error().empty() && c.security && *c.security != "starttls" && *c.security != "tls")
        r.fail("invalid value for field `security`: expected \"starttls\" or \"tls\" in struct SmtpConfig");
    if (!r.error().empty()) return Result<SmtpConfig>::fail(r.error());
    return c;
}

Result<TwilioConfig> read_twilio_config(std::string_view text) {
    RecordReader r(text, "struct TwilioConfig");
    TwilioConfig c;
    c.account_sid = r.str("account_sid");
    c.auth_token = r.str("auth_token");
    c.from_number = r.str("from_number");
    if (!r.error().empty()) return Result<TwilioConfig>::fail(r.error());
    return c;
}

Result<std::string> j_dispatch_autonomous_email(const std::string& recipient, const std::string& subject,
                                                const std::string& body) {
    using R = Result<std::string>;
    log::info("ZEVO-KAVU: Loading SMTP configuration from database...");
    auto stored = stored_settings("smtp_config");
    if (!stored) return R::fail(stored.error());
    // The outer result tells whether the store could be read, the inner optional whether settings
    // exist, so a read error is not reported as missing settings.
    if (!*stored) return R::fail("SMTP configuration not found. Please set SMTP settings in the integrations panel.");
    auto config = read_smtp_config(**stored);
    if (!config) return R::fail("Invalid SMTP configuration format: " + config.error());
    auto from = base::parse_mailbox(config->from_address);
    if (!from) return R::fail("Invalid from address: " + from.error());
    auto to = base::parse_mailbox(recipient);
    if (!to) return R::fail("Invalid recipient address: " + to.error());
    const std::string message = base::write_message({*from, *to, subject, body});
    if (!base::smtp_host_usable(config->host)) return R::fail("Invalid SMTP host: " + config->host);

    base::SmtpSend send;
    send.host = config->host;
    send.port = config->port;
    send.security = config->starttls() ? base::SmtpSecurity::StartTls : base::SmtpSecurity::ImplicitTls;
    send.username = config->username;
    send.password = config->password;
    // The envelope takes the bare addresses from the parsed mailboxes, while the message headers
    // were written from the whole mailboxes.
    send.mail_from = from->address;
    send.recipient = to->address;
    send.message = message;
    if (auto ca = env::get("ZEVO_SMTP_CA_FILE"); ca && !ca->empty()) send.extra_ca_file = *ca;
    send.connect_timeout = env::seconds_or("ZEVO_SMTP_CONNECT_TIMEOUT_SECS", std::chrono::seconds(15));
    send.send_timeout = env::seconds_or("ZEVO_SMTP_SEND_TIMEOUT_SECS", std::chrono::seconds(60));
    if (auto sent = base::smtp_send(send); !sent) return R::fail("Failed to deliver mail: " + sent.error());
    return "[KAVU MAIL DISPATCH SUCCESS] Real e-mail successfully delivered to <" + recipient + "> via " +
           config->host + ".";
}

Result<std::string> j_dispatch_autonomous_whatsapp(const std::string& recipient, const std::string& body) {
    using R = Result<std::string>;
    log::info("ZEVO-KAVU: Loading Twilio WhatsApp configuration from database...");
    auto stored = stored_settings("twilio_config");
    if (!stored) return R::fail(stored.error());
    if (!*stored)
        return R::fail("Twilio configuration not found. Please set Twilio settings in the integrations panel.");
    auto config = read_twilio_config(**stored);
    if (!config) return R::fail("Invalid Twilio configuration format: " + config.error());

    std::string base_url = env::get("ZEVO_TWILIO_API_URL").value_or("https://api.twilio.com");
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    // Checked before the request is built, because the account credentials go along as basic auth.
    // A base URL made up of slashes has been stripped to nothing by now and is refused here as
    // well.
    if (!credentials_allowed(base_url))
        return R::fail("Failed to send WhatsApp request: credentials are only sent over https or to this machine");

    base::HttpRequest req;
    req.method = "POST";
    // Encoding the account id keeps a character such as '/' from changing the request path.
    req.url = base_url + "/2010-04-01/Accounts/" + base::percent_encode(config->account_sid) + "/Messages.json";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = base::form_encode(
        {{"To", with_prefix(recipient)}, {"From", with_prefix(config->from_number)}, {"Body", body}});
    req.basic_auth = std::make_pair(config->account_sid, config->auth_token);
    req.timeout = env::seconds_or("ZEVO_TWILIO_TIMEOUT_SECS", std::chrono::seconds(30));
    // No redirect is followed, so the credentials and the message stay with the host checked
    // above. A 3xx answer falls outside the success range and is reported as an error.
    req.max_redirects = 0;
    std::string answer;
    req.on_data = [&answer](std::string_view chunk) {
        // Keeps the first 64 KiB and drops the rest: with 65000 bytes held, a chunk of 1000 adds
        // 536. `answer` is captured by reference and so has to outlive the request.
        if (answer.size() < kTwilioAnswerCap) answer.append(chunk.substr(0, kTwilioAnswerCap - answer.size()));
        return true;
    };
    auto response = base::http_request(req);
    if (!response) return R::fail("Failed to send WhatsApp request: " + response.error());
    if (response->status >= 200 && response->status <= 299)
        return "[KAVU WHATSAPP SUCCESS] Real WhatsApp notification delivered to " + recipient + " via Twilio.";
    // The byte cap may have cut a character in half, so the text is made valid UTF-8 before
    // characters are counted and trimmed.
    std::string text = web::utf8_lossy(answer);
    if (web::char_count(text) > kTwilioErrorChars) text = web::first_chars(text, kTwilioErrorChars);
    return R::fail("Twilio API error (Status: " + web::status_line(response->status) + "): " + text);
}

}  // namespace zevo::automation
