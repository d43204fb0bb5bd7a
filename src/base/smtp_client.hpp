#pragma once
// Outgoing mail over libcurl's SMTP: always over TLS (implicit TLS from the
// first byte, or a STARTTLS upgrade that must succeed), the server's
// certificate checked against the host name, credentials given to curl as
// options (never in the URL). Besides the transport: a strict parser for one
// mailbox and a writer for a plain-text UTF-8 message.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zevo::base {

// One mailbox: "user@example.org" or "Display Name <user@example.org>".
struct Mailbox {
    std::optional<std::string> name;  // the display name, unquoted
    std::string address;              // local@domain
};

// Exactly one mailbox; a list, a group, control characters or a malformed
// address are refused with a short reason.
Result<Mailbox> parse_mailbox(std::string_view text);

// The mailbox as a header writes it: a display name quoted, or as an
// RFC 2047 UTF-8 word when it is not plain ASCII.
std::string format_mailbox(const Mailbox& mailbox);

// A header value made safe: CR, LF and other control characters become
// blanks (so no text starts a header of its own); non-ASCII or long values
// are written as folded RFC 2047 UTF-8 words.
std::string encode_header_value(std::string_view value);

struct MailMessage {
    Mailbox from;
    Mailbox to;
    std::string subject;
    std::string body;  // UTF-8 text; line ends become CRLF
};

// The whole message with CRLF lines: Date, From, To, Subject, Message-ID,
// MIME-Version, Content-Type text/plain; charset=utf-8 and a transfer
// encoding (7bit for short ASCII lines, else base64), then the body.
std::string write_message(const MailMessage& message);

enum class SmtpSecurity {
    ImplicitTls,  // TLS from the first byte (smtps)
    StartTls,     // plain greeting, then STARTTLS; a server without it fails the send
};

struct SmtpSend {
    std::string host;
    std::uint16_t port = 465;
    SmtpSecurity security = SmtpSecurity::ImplicitTls;
    std::string username;
    std::optional<std::string> password;  // login only when present
    std::string mail_from;                // bare addresses for the envelope
    std::string recipient;
    std::string message;                  // write_message's text
    // Roots trusted besides the system's (tests use their own certificate).
    std::optional<std::filesystem::path> extra_ca_file;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};  // connect, TLS and greeting
    std::chrono::milliseconds send_timeout{std::chrono::seconds(60)};     // the rest of the exchange
};

// True when the text can name a TLS server: a DNS name or an IP literal.
bool smtp_host_usable(std::string_view host);

// Sends one message; the error is curl's reason (never a credential).
Status smtp_send(const SmtpSend& send);

}  // namespace zevo::base
