/*
 * Writes whole HTTP answers as text, and holds the origin checks and text decoding that go with
 * them. Each writer fills in a status line, headers and a Content-Length counted in bytes, and
 * announces that the connection closes. The body is either part of the text or a FileBody that
 * follows the header block. with_cors works on a finished answer: it asks is_loopback_origin,
 * which strips the scheme and leaves the rest to is_loopback_authority.
 */
#include "http/response.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>

#include "core/site_hosts.hpp"

namespace zevo::http {

namespace {

// Origins of the web-font stylesheet service and its font files that the
// web UI may load; the CSS framework's CDN is core::css_cdn_origin().
constexpr std::string_view kFontStyleOrigin = "https://fonts.googleapis.com";
constexpr std::string_view kFontFileOrigin = "https://fonts.gstatic.com";

Answer body_answer(std::string_view status, std::string_view content_type, std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {}\r\nAccess-Control-Allow-Headers: *\r\n" ZEVO_HTTP_NOSNIFF "Content-Type: {}\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, content_type, body.size(), body);
}

Answer static_with_policy(std::string_view status, std::string_view content_type, std::string_view body,
                          std::string_view policy) {
    Answer out = fmt::format(
        "HTTP/1.1 {}\r\nAccess-Control-Allow-Headers: *\r\nCache-Control: no-cache, must-revalidate\r\n"
        ZEVO_HTTP_NOSNIFF "X-Frame-Options: SAMEORIGIN\r\nReferrer-Policy: no-referrer\r\n"
        "Content-Security-Policy: {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        status, policy, content_type, body.size());
    out.append(body);
    return out;
}

bool all_digits(std::string_view s) {
    // One to five digits, five being the length of the largest port, 65535. Only the form is
    // tested, not the range.
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The index just after the UTF-8 character that starts at i.
std::size_t next_char(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length; the loop below stops early at the end of the text or at a
    // byte that is no continuation, so a truncated character never leads past the end.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::size_t j = i + 1;
    while (j < text.size() && j < i + len && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    return j;
}

}  // namespace

std::string content_security_policy() {
    const std::string cdn = core::css_cdn_origin();
    return fmt::format(
        "default-src 'self'; img-src 'self' data: blob: https:; media-src 'self' data: blob: https:; "
        "style-src 'self' 'unsafe-inline' {} {}; font-src 'self' {} data:; "
        "script-src 'self' 'unsafe-inline' {}; connect-src 'self'; frame-ancestors 'self'; "
        "base-uri 'self'; object-src 'none'",
        kFontStyleOrigin, cdn, kFontFileOrigin, cdn);
}

Answer json_response(std::string_view status, std::string_view body) {
    return body_answer(status, "application/json", body);
}

Answer text_response(std::string_view status, std::string_view body) {
    return body_answer(status, "text/plain; charset=utf-8", body);
}

Answer static_response(std::string_view status, std::string_view content_type, std::string_view body) {
    static const std::string policy = content_security_policy() + "; frame-src 'none'";
    return static_with_policy(status, content_type, body, policy);
}

Answer sandboxed_static_response(std::string_view status, std::string_view content_type,
                                 std::string_view body) {
    // The sandbox without allow-same-origin is what makes the origin opaque; adding that word
    // would give the document the node's own origin back.
    static const std::string policy = content_security_policy() + "; sandbox allow-scripts";
    return static_with_policy(status, content_type, body, policy);
}

Answer login_response(std::string_view token, std::string_view body) {
    // There is no Max-Age or Expires, so the cookie lasts for the browser session. HttpOnly hides
    // it from page scripts, and SameSite=Strict keeps it off requests that come from other sites.
    return fmt::format(
        "HTTP/1.1 200 OK\r\n" ZEVO_HTTP_NOSNIFF "Content-Type: application/json\r\n"
        "Set-Cookie: zevo_god={}; HttpOnly; SameSite=Strict; Path=/\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        token, body.size(), body);
}

Answer logout_response(std::string_view body) {
    // A browser replaces a stored cookie only when name and path agree, so both must stay the same
    // as in login_response; Max-Age=0 then expires it at once.
    return fmt::format(
        "HTTP/1.1 200 OK\r\n" ZEVO_HTTP_NOSNIFF "Content-Type: application/json\r\n"
        "Set-Cookie: zevo_god=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body.size(), body);
}

namespace {
std::string octet_head(std::uint64_t length) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\n" ZEVO_HTTP_NOSNIFF "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n",
        length);
}
}  // namespace

Answer octet_response(std::string_view bytes) {
    Answer out = octet_head(bytes.size());
    out.append(bytes);
    return out;
}

FileBody::FileBody(int fd_, std::uint64_t size_, std::function<void()> on_done_)
    : fd(fd_), size(size_), on_done(std::move(on_done_)) {}

// Runs when the last shared_ptr to the body goes, whether or not the file was sent in full. The
// descriptor is closed before on_done is called, and a negative fd is skipped. on_done must not
// throw, because an exception leaving this destructor ends the program.
FileBody::~FileBody() {
    if (fd >= 0) ::close(fd);
    if (on_done) on_done();
}

Answer file_response(std::shared_ptr<FileBody> file) {
    // The file must not be null. Its size is announced as the Content-Length, so it has to match
    // the bytes the descriptor will yield.
    Answer out = octet_head(file->size);
    out.file = std::move(file);
    return out;
}

Answer metrics_response(std::string_view text) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\n" ZEVO_HTTP_NOSNIFF "Content-Type: text/plain; version=0.0.4\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        text.size(), text);
}

Answer not_built_response(std::string_view path, std::string_view subsystem) {
    // Built by hand so that no JSON library is needed here; both texts come
    // from the route table (fixed ASCII), the path is escaped below.
    std::string escaped;
    for (char c : path) {
        if (c == '"' || c == '\\') escaped.push_back('\\');
        // JSON strings may not hold raw control characters, so these are dropped, while quotes and
        // backslashes get a backslash in front.
        if (static_cast<unsigned char>(c) < 0x20) continue;
        escaped.push_back(c);
    }
    return json_response(
        "501 Not Implemented",
        fmt::format("{{\"error\":\"not_built\",\"message\":\"{} is not built into this node yet.\",\"path\":\"{}\"}}",
                    subsystem, escaped));
}

bool is_loopback_authority(std::string_view authority) {
    std::string lower = ascii_lower(authority);
    std::string_view rest = lower;
    std::string_view host;
    for (std::string_view h : {std::string_view("127.0.0.1"), std::string_view("localhost"),
                               std::string_view("[::1]")}) {
        if (rest.substr(0, h.size()) == h) {
            host = h;
            break;
        }
    }
    if (host.empty()) return false;
    rest.remove_prefix(host.size());
    if (rest.empty()) return true;
    // Whatever follows the host must be a port, so "localhost.example" is refused here, and
    // "localhost:" fails below because no digits are left.
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    return all_digits(rest);
}

bool is_loopback_origin(std::string_view origin) {
    std::string lower = ascii_lower(trim(origin));
    std::string_view v = lower;
    if (v.substr(0, 7) == "http://") v.remove_prefix(7);
    else if (v.substr(0, 8) == "https://") v.remove_prefix(8);
    else return false;
    return is_loopback_authority(v);
}

Answer with_cors(Answer answer, std::string_view origin) {
    if (origin.empty() || !is_loopback_origin(origin)) return answer;
    const auto eol = answer.find("\r\n");
    if (eol == std::string::npos) return answer;
    // The echoed origin has passed the full check, so it holds nothing but scheme, loopback host
    // and port and cannot break the header line. Content-Length counts the body alone and stays
    // right after the insertion.
    answer.insert(eol + 2, fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", trim(origin)));
    return answer;
}

std::string url_decode(std::string_view text) {
    // Bytes are gathered first and read as UTF-8 at the end, because one character may be spread
    // over several pairs, as in "%C3%A9".
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
            ++i;
        } else if (c == '%') {
            // The two following characters (a missing one counts as "0"),
            // read as one hexadecimal byte; a leading "+" is accepted as the
            // number parser's sign.
            // Characters, not bytes: a multi-byte character counts as one.
            std::size_t j = i + 1;
            // These defaults stand in for missing characters: "%4" at the end gives 0x40, "@", and
            // a lone "%" at the end gives a zero byte.
            char a = '0', b = '0';
            bool a_ascii = true, b_ascii = true;
            if (j < text.size()) {
                a = text[j];
                a_ascii = static_cast<unsigned char>(a) < 0x80;
                j = next_char(text, j);
            }
            if (j < text.size()) {
                b = text[j];
                b_ascii = static_cast<unsigned char>(b) < 0x80;
                j = next_char(text, j);
            }
            int hi = a_ascii ? hex_digit(a) : -1, lo = b_ascii ? hex_digit(b) : -1;
            // For "%+5" the sign is skipped and the byte is 5. For "%zz" neither branch applies
            // and nothing is written, yet i still moves past both characters, so "%zzx" leaves
            // "x".
            if (a == '+' && lo >= 0) bytes.push_back(static_cast<char>(lo));
            else if (hi >= 0 && lo >= 0) bytes.push_back(static_cast<char>(hi * 16 + lo));
            i = j;
        } else {
            bytes.push_back(c);
            ++i;
        }
    }
    return utf8_lossy(bytes);
}

std::string get_clean_body(std::string_view request_text) {
    const auto pos = request_text.find("\r\n\r\n");
    if (pos == std::string_view::npos) return {};
    return std::string(request_text.substr(pos + 4));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Bytes outside A to Z stay as they are, so multi-byte UTF-8 survives and the length does not
    // change.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view text) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && ws(text.front())) text.remove_prefix(1);
    while (!text.empty() && ws(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace zevo::http
