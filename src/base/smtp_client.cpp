/*
 * Checks mailbox text, builds a plain-text mail message and sends it through libcurl.
 * parse_mailbox splits off the display name and hands the address to check_address, which passes
 * the part after the @ to check_domain; smtp_host_usable relies on the same domain rules.
 * write_message puts headers and body into one string and picks the transfer encoding from the
 * body. smtp_send takes such a string as it stands and feeds it to curl through read_upload, so
 * all formatting is done before a connection is opened.
 */
#include "base/smtp_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>

#include "base/base64.hpp"
#include "base/http_client.hpp"
#include "base/time_fmt.hpp"

namespace zevo::base {

namespace {

bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The result is a view into the caller's text; text of blanks alone comes back empty.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_atext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 mailboxes (SMTPUTF8)
    if (std::isalnum(c)) return true;
    // strchr also matches the terminating zero of its list, so a NUL byte has to be excluded
    // separately.
    return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != 0;
}

// Accepts dot-separated labels of 1 to 63 bytes, or an address literal in brackets. The literal is
// checked only for its characters, not parsed as an address.
Status check_domain(std::string_view domain) {
    if (domain.empty()) return Status::fail("missing domain");
    if (domain.front() == '[') {
        if (domain.back() != ']' || domain.size() < 3) return Status::fail("invalid address literal");
        for (unsigned char c : domain.substr(1, domain.size() - 2))
            if (!(std::isxdigit(c) || c == '.' || c == ':')) return Status::fail("invalid address literal");
        return Status::success();
    }
    std::size_t start = 0;
    // A doubled or trailing dot gives an empty label and is refused: for "a." the second pass
    // starts at 2, the end of the text, and finds nothing there.
    while (true) {
        auto dot = domain.find('.', start);
        auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return Status::fail("invalid domain");
        for (unsigned char c : label)
            if (!(c >= 0x80 || std::isalnum(c) || c == '-')) return Status::fail("invalid domain");
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return Status::success();
}

// Splits at the last @, so "a@b@c" gives the user part "a@b", whose own @ then fails the character
// check. Dots may stand only singly and between other characters.
Status check_address(std::string_view addr) {
    auto at = addr.rfind('@');
    if (at == std::string_view::npos) return Status::fail("missing @ in address");
    auto local = addr.substr(0, at);
    auto domain = addr.substr(at + 1);
    if (local.empty()) return Status::fail("missing user");
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
        return Status::fail("invalid user");
    for (unsigned char c : local)
        if (!(is_atext(c) || c == '.')) return Status::fail("invalid character in user");
    return check_domain(domain);
}

// A name in double quotes loses them and its backslash escapes; any other name is returned
// unchanged, provided it has none of the characters that would need quoting.
Result<std::string> unquote_phrase(std::string_view name) {
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < name.size(); ++i) {
            char c = name[i];
            if (c == '\\') {
                // A backslash just before the closing quote would escape that quote and leave the
                // name open, so it is refused.
                if (i + 2 >= name.size()) return Result<std::string>::fail("invalid quoted name");
                out += name[++i];
            } else if (c == '"') {
                return Result<std::string>::fail("invalid quoted name");
            } else {
                out += c;
            }
        }
        return out;
    }
    for (unsigned char c : name)
        if (std::strchr("\",;:@<>()[]\\", c) != nullptr && c != 0)
            return Result<std::string>::fail("invalid character in name");
    return std::string(name);
}

bool plain_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

// RFC 2047 "B" words of at most 45 bytes each, cut at character boundaries.
std::string encoded_words(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // 45 bytes become 60 base64 characters, 72 with the markers, within the 75 that RFC 2047
        // allows. The next line moves a cut inside a character back to its first byte: 23 two-byte
        // characters are 46 bytes, so the cut goes from 45 to 44.
        std::size_t end = std::min(text.size(), i + 45);
        while (end < text.size() && end > i && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        // Text made only of continuation bytes pushes the cut back to the start; cutting at 45
        // anyway keeps the loop moving forward.
        if (end == i) end = std::min(text.size(), i + 45);
        // Words are separated by a folded line break, which readers drop between adjacent encoded
        // words, so the text joins up without a gap.
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?B?" + base64_encode(text.substr(i, end - i)) + "?=";
        i = end;
    }
    return out;
}

// Day and month names come from fixed tables because the header needs the English ones whatever
// the locale; the time is in UTC, hence the constant +0000.
std::string rfc5322_date(TimePoint t) {
    std::time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// 32 hex digits, each from the low four bits of a random_device draw, give 128 bits, followed by
// the sender's domain.
std::string message_id(const Mailbox& from) {
    std::random_device rd;
    static const char* hex = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 32; ++i) id += hex[rd() & 15];
    auto at = from.address.rfind('@');
    return "<" + id + "@" + (at == std::string::npos ? std::string("localhost") : from.address.substr(at + 1)) + ">";
}

// CRLF, a lone CR and a lone LF each become one CRLF, so "a\rb\nc\r\n" turns into three lines and
// existing CRLF pairs are not doubled.
std::string crlf_lines(std::string_view body) {
    std::string out;
    out.reserve(body.size() + body.size() / 32);
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '\r') {
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
            out += "\r\n";
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Expects text that has been through crlf_lines, since only a CRLF pair resets the line count.
// Lines may hold 998 bytes, not counting the CRLF; a NUL, a non-ASCII byte or a stray CR or LF
// also rules out 7bit.
bool seven_bit_ok(std::string_view crlf_body) {
    std::size_t line = 0;
    for (std::size_t i = 0; i < crlf_body.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(crlf_body[i]);
        if (c == 0 || c >= 0x80) return false;
        if (c == '\r' && i + 1 < crlf_body.size() && crlf_body[i + 1] == '\n') {
            line = 0;
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n' || ++line > 998) return false;
    }
    return true;
}

struct Upload {
    std::string_view data;
    std::size_t pos = 0;
};

// Curl calls this repeatedly for the next piece. Once pos reaches the end, n is 0, which curl
// takes as the end of the message.
size_t read_upload(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* u = static_cast<Upload*>(userdata);
    size_t n = std::min(size * nitems, u->data.size() - u->pos);
    std::memcpy(buffer, u->data.data() + u->pos, n);
    u->pos += n;
    return n;
}

}  // namespace

Result<Mailbox> parse_mailbox(std::string_view text) {
    using R = Result<Mailbox>;
    for (unsigned char c : text)
        if (is_ctl(c) && c != '\t') return R::fail("control character in mailbox");
    auto t = trim_blanks(text);
    if (t.empty()) return R::fail("empty mailbox");
    Mailbox mb;
    // Searching from the right leaves an earlier < in the name part, where it is accepted only
    // inside quotes.
    auto lt = t.rfind('<');
    if (lt == std::string_view::npos) {
        if (t.find('>') != std::string_view::npos) return R::fail("unbalanced angle brackets");
        if (auto st = check_address(t); !st) return R::fail(st.error());
        mb.address = std::string(t);
        return mb;
    }
    if (t.back() != '>') return R::fail("text after the address");
    // The last character is known to be > here, so the length cannot underflow: "A <b@c>" has 7
    // characters with < at 2, which leaves the 3 of "b@c".
    auto addr = t.substr(lt + 1, t.size() - lt - 2);
    if (addr.find_first_of("<> \t") != std::string_view::npos) return R::fail("invalid address");
    if (auto st = check_address(addr); !st) return R::fail(st.error());
    auto name = trim_blanks(t.substr(0, lt));
    if (!name.empty()) {
        auto unquoted = unquote_phrase(name);
        if (!unquoted) return std::move(unquoted).take_error();
        mb.name = std::move(unquoted).value();
    }
    mb.address = std::string(addr);
    return mb;
}

// A name with control characters is not plain ASCII for this purpose, so a line break in it ends
// up inside base64 and cannot begin another header. The address is written as given.
std::string format_mailbox(const Mailbox& mailbox) {
    if (!mailbox.name || mailbox.name->empty()) return mailbox.address;
    const std::string& n = *mailbox.name;
    std::string shown;
    if (plain_ascii(n)) {
        shown = "\"";
        for (char c : n) {
            if (c == '"' || c == '\\') shown += '\\';
            shown += c;
        }
        shown += '"';
    } else {
        shown = encoded_words(n);
    }
    return shown + " <" + mailbox.address + ">";
}

std::string encode_header_value(std::string_view value) {
    std::string clean(value);
    for (auto& c : clean)
        if (is_ctl(static_cast<unsigned char>(c))) c = ' ';
    // With "Subject: " in front, 900 characters make a line of 909, below the 998 limit; anything
    // longer is split into folded words.
    if (plain_ascii(clean) && clean.size() <= 900) return clean;
    return encoded_words(clean);
}

std::string write_message(const MailMessage& m) {
    // Line ends are normalized first because both the 7bit test and the base64 form work on the
    // CRLF text.
    const std::string body = crlf_lines(m.body);
    const bool seven_bit = seven_bit_ok(body);
    std::string out;
    out += "Date: " + rfc5322_date(now()) + "\r\n";
    out += "From: " + format_mailbox(m.from) + "\r\n";
    out += "To: " + format_mailbox(m.to) + "\r\n";
    out += "Subject: " + encode_header_value(m.subject) + "\r\n";
    out += "Message-ID: " + message_id(m.from) + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += std::string("Content-Transfer-Encoding: ") + (seven_bit ? "7bit" : "base64") + "\r\n\r\n";
    if (seven_bit) {
        out += body;
    } else {
        std::string b64 = base64_encode(body);
        for (std::size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
    }
    // Only a 7bit body without a final line end needs this; base64 lines bring their own, and an
    // empty body follows the blank line after the headers.
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    return out;
}

// The host goes into a URL, and these rules keep out ASCII characters such as / and @ that would
// change how the URL is read. Text with a colon may hold only hex digits, colons and dots, so a
// zone suffix is refused.
bool smtp_host_usable(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.find(':') != std::string_view::npos)  // an IPv6 literal, written bare
        return std::all_of(host.begin(), host.end(),
                           [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
    return check_domain(host).ok();
}

Status smtp_send(const SmtpSend& s) {
    if (!smtp_host_usable(s.host)) return Status::fail("unusable host name");
    curl_global_init_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Status::fail("cannot create an SMTP handle");
    CURL* h = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    // An IPv6 literal needs brackets in a URL, or its colons would run into the port: "::1"
    // becomes "[::1]".
    const std::string host = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
    const std::string url = std::string(s.security == SmtpSecurity::ImplicitTls ? "smtps://" : "smtp://") + host +
                            ":" + std::to_string(s.port);
    const std::string from = "<" + s.mail_from + ">";
    // Curl does not copy the recipient list, so it has to stay alive until the transfer has
    // finished.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(
        curl_slist_append(nullptr, ("<" + s.recipient + ">").c_str()), curl_slist_free_all);
    Upload upload{s.message};
    const std::string ca_file = s.extra_ca_file ? s.extra_ca_file->string() : std::string();

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps curl from using signals for its timeouts, which would be unsuitable in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) {
        // This file takes the place of curl's default bundle, so the system directory is named
        // beside it.
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    // At least 1 ms is passed because curl reads 0 as its default connect timeout here, and as no
    // limit at all for the total below. That total includes connecting, so the two are added: 15 s
    // and 60 s give 75000 ms.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, s.connect_timeout.count())));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, (s.connect_timeout + s.send_timeout).count())));
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
    if (s.password) {
        curl_easy_setopt(h, CURLOPT_USERNAME, s.username.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, s.password->c_str());
        curl_easy_setopt(h, CURLOPT_SASL_IR, 1L);  // the credentials ride on the AUTH line: one round trip less
    }
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    // Announces the size up front, so a server with a size limit can refuse the message before it
    // is transferred.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s.message.size()));

    CURLcode rc = curl_easy_perform(h);
    // The buffer starts out empty, so an empty one means curl left no detail and the general text
    // for the code is used.
    if (rc != CURLE_OK) return Status::fail(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    return Status::success();
}

}  // namespace zevo::base
