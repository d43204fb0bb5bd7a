#pragma once
// One request as the router and the routes see it.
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

    std::string_view head() const { return std::string_view(text).substr(0, head_size); }
    // Exactly the body that arrived with Content-Length.
    std::string_view body() const {
        return head_size + 4 <= text.size() ? std::string_view(text).substr(head_size + 4) : std::string_view();
    }
};

// Builds a request from a header block and a body (tests and the connection).
Request make_request(std::string_view head_bytes, std::string_view body_bytes, ZevoState state = {});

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
