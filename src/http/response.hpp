#pragma once
// The answer writers every route uses, the fixed literal answers, and the
// two text operations routes apply to a request (query decoding, body).
#include "base/utf8.hpp"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zevo::http {

// A file sent after an answer's header block straight from an open
// descriptor, in bounded chunks, so a large file is never held in memory.
// The descriptor is closed and on_done runs when the answer is gone.
struct FileBody {
    FileBody(int fd, std::uint64_t size, std::function<void()> on_done = {});
    ~FileBody();
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;
    int fd;
    std::uint64_t size;
    std::function<void()> on_done;
};

// A complete HTTP answer: status line, headers and body, written unchanged;
// when `file` is set, its bytes follow the text (which then holds the header
// block only, its Content-Length counting the file).
class Answer : public std::string {
public:
    using std::string::string;
    Answer() = default;
    Answer(std::string text) : std::string(std::move(text)) {}  // NOLINT: every writer returns text
    std::shared_ptr<FileBody> file;
};

// Largest accepted request body and header block.
inline constexpr std::uint64_t kMaxBodyBytes = 33554432;
inline constexpr std::size_t kMaxHeaderBytes = 16384;

// "HTTP/1.1 {status}" with a JSON body. Cross-origin headers are added by the
// connection for loopback origins only (see with_cors).
Answer json_response(std::string_view status, std::string_view body);
// The same with a plain-text body.
Answer text_response(std::string_view status, std::string_view body);
// A page of the node's own (the web UI under /app/, the lock page) with the
// web UI's content-security policy; no frames may be loaded into it.
Answer static_response(std::string_view status, std::string_view content_type, std::string_view body);
// Every other static file (generated sites, the fallback folder): the policy
// also sandboxes the document so its scripts run in an opaque origin and
// cannot call the API as the user.
Answer sandboxed_static_response(std::string_view status, std::string_view content_type,
                                 std::string_view body);
// Login answer: sets the session cookie.
Answer login_response(std::string_view token, std::string_view body);
// Logout answer: clears the session cookie.
Answer logout_response(std::string_view body);
// Raw bytes (shard files).
Answer octet_response(std::string_view bytes);
// The same for the bytes of an open file, sent from its descriptor.
Answer file_response(std::shared_ptr<FileBody> file);
// Prometheus text exposition.
Answer metrics_response(std::string_view text);
// 501 for a route whose subsystem is not built into this node yet.
Answer not_built_response(std::string_view path, std::string_view subsystem);

// The content-security policy of static answers (one header value).
std::string content_security_policy();

// The header line every answer carries, so that no browser reads a body as
// a type other than the one named (a served text taken for a script).
#define ZEVO_HTTP_NOSNIFF "X-Content-Type-Options: nosniff\r\n"

// Fixed literal answers.
inline constexpr std::string_view kPayloadTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\n" ZEVO_HTTP_NOSNIFF "Content-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kPreflight =
    "HTTP/1.1 200 OK\r\n" ZEVO_HTTP_NOSNIFF "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kRedirectPanel =
    "HTTP/1.1 302 Found\r\n" ZEVO_HTTP_NOSNIFF "Location: /app/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kRedirectAppSlash =
    "HTTP/1.1 301 Moved Permanently\r\n" ZEVO_HTTP_NOSNIFF "Location: /app/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kRedirectSiteSlash =
    "HTTP/1.1 301 Moved Permanently\r\n" ZEVO_HTTP_NOSNIFF "Location: /site/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kRedirectOnboarding =
    "HTTP/1.1 302 Found\r\n" ZEVO_HTTP_NOSNIFF "Location: /app/onboarding.html\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Adds "Access-Control-Allow-Origin: <origin>" (and "Vary: Origin") after
// the status line when the origin is a loopback origin; otherwise returns
// the answer unchanged. Never allows "*".
Answer with_cors(Answer answer, std::string_view origin);

// Query-value decoding: "+" is a space, "%XY" a byte (a missing digit
// counts as "0"; an unparsable pair is dropped with its "%"), the bytes read
// as UTF-8 with invalid sequences replaced by U+FFFD.
std::string url_decode(std::string_view text);

// The body of a request text ("{header block}\r\n\r\n{body}"): everything
// after the first blank line, whole (never cut at a later blank line).
std::string get_clean_body(std::string_view request_text);

using base::utf8_lossy;

// "127.0.0.1", "localhost" or "[::1]", with an optional numeric port.
bool is_loopback_authority(std::string_view authority);
// An http or https origin whose authority is a loopback authority.
bool is_loopback_origin(std::string_view origin);

// ASCII lower case.
std::string ascii_lower(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace zevo::http
