#pragma once
// One request as the router and the routes see it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.hpp"

namespace zevo::http {

struct Request {
    std::string method;  // as sent, case kept
    std::string path;    // target up to the first "?"
    std::string query;   // between the first "?" and the next "?"
    // The header block (request line and header lines), "\r\n\r\n", then the
    // body: both decoded from UTF-8 with invalid sequences replaced.
    std::string text;
    std::size_t head_size = 0;  // bytes of the header block inside text
    ZevoState state;
    // Which loopback names lead only to this node at the port the request
    // came in on (127.0.0.1 always does): "[::1]" when the listener holds it
    // too, "localhost" when it does or the machine has no IPv6 loopback
    // (then nobody can hold it). A request made without a listener (tests of
    // the router) counts both as the node's.
    struct OwnNames {
        bool ipv6_loopback = true;
        bool localhost = true;
    } own;

    std::string_view head() const { return std::string_view(text).substr(0, head_size); }
    // Exactly the body that arrived with Content-Length.
    std::string_view body() const {
        return head_size + 4 <= text.size() ? std::string_view(text).substr(head_size + 4) : std::string_view();
    }
};

// Builds a request from a header block and a body (tests).
Request make_request(std::string_view head_bytes, std::string_view body_bytes, ZevoState state = {});
// The same from the bytes as they arrived: the header block, "\r\n\r\n" and
// the body in one buffer (kept as it is when it is valid UTF-8).
Request make_request(std::string&& head_and_body, std::size_t head_size, ZevoState state);

// How the header block delimits the body, or the answer that refuses it. This
// server reads exactly one plain decimal Content-Length and nothing else:
// a repeated or malformed Content-Length, any Transfer-Encoding, a header
// line without a name and colon, a name with blanks, a repeated Host or
// Origin: refused (400; 411 for a chunked body alone, 501 for another coding).
struct Framing {
    std::uint64_t content_length = 0;  // 0 when absent
    std::string refusal;               // empty when the block is acceptable
};
Framing read_framing(std::string_view head);

// The first LF in [from, to) of `bytes` that does not follow a CR (line ends
// of a header block are CR LF only), or npos.
std::size_t find_bare_lf(std::string_view bytes, std::size_t from, std::size_t to);
// The answer to a header block with bare LF line ends.
const std::string& bare_lf_refusal();

// The first header line named `name_colon` (lower case, with its colon) of the
// header block: its value trimmed (case kept). Body lines are never headers.
std::optional<std::string> header_value(const Request& req, std::string_view name_colon);
// Every such line's trimmed value, in order.
std::vector<std::string> header_values(const Request& req, std::string_view name_colon);

// The body as routes read it (the whole body).
std::string get_clean_body(const Request& req);

// The value of a query parameter: the first "&"-piece that starts with
// "name=", the text after that "=" up to the next "=" or the piece's end;
// not decoded.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace zevo::http
