/*
 * Turns the bytes of an HTTP request into a Request and answers questions about it. read_framing
 * judges a header block on its own and gives either a body length or a finished refusal, while
 * make_request puts decoded head and body into one text buffer and reads the request line from it.
 * Header lookups go through scan_headers, which sees only the head part, so text and head_size
 * must be set before any of them.
 */
#include "http/request.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "http/response.hpp"

namespace zevo::http {

namespace {

// Method and target from the request line; the protocol version is ignored.
void read_request_line(Request& req) {
    std::string_view head = req.head();
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    std::string_view words[2];
    int count = 0;
    std::size_t i = 0;
    while (count < 2 && i < line.size()) {
        while (i < line.size() && is_ws(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_ws(line[i])) ++i;
        if (i > start) words[count++] = line.substr(start, i - start);
    }
    if (count == 2) {
        req.method = std::string(words[0]);
        std::string_view target = words[1];
        const auto q = target.find('?');
        req.path = std::string(target.substr(0, q));
        if (q != std::string_view::npos) {
            std::string_view rest = target.substr(q + 1);
            // For the target "/a?x=1?y=2" the path is "/a" and the query "x=1". Without a "?" the
            // query stays empty, and with fewer than two words on the line so do method and path.
            req.query = std::string(rest.substr(0, rest.find('?')));
        }
    }
}

}  // namespace

Request make_request(std::string_view head_bytes, std::string_view body_bytes, ZevoState state) {
    Request req;
    req.text = utf8_lossy(head_bytes);
    // Measured after decoding, because a replaced byte can grow to the three bytes of U+FFFD and
    // shift where the head ends. body() relies on this size plus the four separator bytes.
    req.head_size = req.text.size();
    req.text.append("\r\n\r\n");
    req.text.append(utf8_lossy(body_bytes));
    req.state = std::move(state);
    read_request_line(req);
    return req;
}

// Valid UTF-8 is moved in without a copy and head_size holds as given. Otherwise the buffer is
// split and goes through the other overload, which decodes both parts and measures the head again.
Request make_request(std::string&& head_and_body, std::size_t head_size, ZevoState state) {
    if (!base::is_valid_utf8(head_and_body)) {
        const std::string_view all(head_and_body);
        return make_request(all.substr(0, head_size), all.substr(std::min(all.size(), head_size + 4)),
                            std::move(state));
    }
    Request req;
    req.text = std::move(head_and_body);
    req.head_size = head_size;
    req.state = std::move(state);
    read_request_line(req);
    return req;
}

namespace {

// Both texts go into the JSON without escaping, so they must hold no quotes, backslashes or
// control characters; the callers here pass fixed literals.
std::string framing_refusal(std::string_view status, std::string_view error, std::string_view message) {
    return json_response(status, "{\"error\":\"" + std::string(error) + "\",\"message\":\"" +
                                     std::string(message) + "\"}");
}

std::string bad_request(std::string_view message) {
    return framing_refusal("400 Bad Request", "bad request", message);
}

// `text` starts with `lower_prefix` (lower case) in any letter case.
bool starts_with_lower(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_prefix[i]) return false;
    }
    return true;
}

// The characters HTTP allows in a field name. Blanks are not among them, so "Host : x" is refused
// as malformed.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Blanks around a field value (spaces and tabs).
std::string_view trim_blanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// One or more decimal digits whose value fits 64 bits.
std::optional<std::uint64_t> plain_decimal(std::string_view v) {
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so n never wraps. With n = 1844674407370955161 the limit for
        // d = 5 is exactly n, giving 18446744073709551615, the largest value; for d = 6 the limit
        // is one lower and the number is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

// Stops at the first refusal; content_length may already be filled by then, so look at refusal
// first. The head must come without its closing blank line, since an empty line has no colon and
// counts as malformed.
Framing read_framing(std::string_view head) {
    Framing out;
    int lengths = 0, hosts = 0, origins = 0;
    std::optional<std::string> coding;
    std::size_t pos = head.find('\n');  // the request line is not a header line
    while (pos != std::string_view::npos) {
        const std::size_t start = pos + 1;
        pos = head.find('\n', start);
        std::string_view line = head.substr(start, pos == std::string_view::npos ? pos : pos - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        if (colon == std::string_view::npos || name.empty() ||
            !std::all_of(name.begin(), name.end(), is_token_char)) {
            out.refusal = bad_request("Malformed header line.");
            return out;
        }
        auto named = [&](std::string_view lower) { return name.size() == lower.size() && starts_with_lower(name, lower); };
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        if (named("content-length")) {
            const auto n = plain_decimal(value);
            // The count goes up before the value is judged, so a second Content-Length is refused
            // even when it repeats the same number.
            if (++lengths > 1 || !n) {
                out.refusal = bad_request(lengths > 1 ? "More than one Content-Length." : "Invalid Content-Length.");
                return out;
            }
            out.content_length = *n;
        } else if (named("transfer-encoding")) {
            // Only noted here, because a Content-Length may still follow on a later line.
            coding = ascii_lower(value);
        } else if ((named("host") && ++hosts > 1) || (named("origin") && ++origins > 1)) {
            out.refusal = bad_request(hosts > 1 ? "Repeated Host header." : "Repeated Origin header.");
            return out;
        }
    }
    if (coding) {
        // Only Content-Length bodies are read. A coded body without a length
        // is refused the standard way; with one, the two disagree.
        // The last coding of the list (npos + 1 is 0: the whole value).
        const std::string_view last = trim_blanks(std::string_view(*coding).substr(coding->rfind(',') + 1));
        // For "gzip, chunked" the last coding is "chunked", which gives 411; "chunked, gzip" ends
        // in "gzip" and gives 501. A Content-Length anywhere in the head takes precedence over
        // both.
        if (lengths > 0)
            out.refusal = bad_request("Transfer-Encoding and Content-Length together.");
        else if (last == "chunked")
            out.refusal = framing_refusal("411 Length Required", "length required",
                                          "Send the body with a Content-Length.");
        else
            out.refusal = framing_refusal("501 Not Implemented", "not implemented", "Unsupported transfer coding.");
    }
    return out;
}

std::size_t find_bare_lf(std::string_view bytes, std::size_t from, std::size_t to) {
    to = std::min(to, bytes.size());
    // The byte before from is looked at too, so a CR LF split between two scans is not taken for
    // bare. npos is never below to, which ends the loop when no LF is left.
    for (std::size_t i = bytes.find('\n', from); i < to; i = bytes.find('\n', i + 1))
        if (i == 0 || bytes[i - 1] != '\r') return i;
    return std::string_view::npos;
}

const std::string& bare_lf_refusal() {
    static const std::string answer = bad_request("Header lines must end with CR LF.");
    return answer;
}

namespace {
// Calls fn with the trimmed value of each matching line until fn returns false. name_colon has to
// include the colon, or "host" would also match "hostname:". The values are views into req.text,
// so callers copy what they keep.
template <class Fn>
void scan_headers(const Request& req, std::string_view name_colon, Fn&& fn) {
    std::string_view head = req.head();
    // The request line is never a header line.
    std::size_t pos = head.find('\n');
    while (pos != std::string_view::npos && pos < head.size()) {
        const std::size_t start = pos + 1;
        const std::size_t end = head.find('\n', start);
        std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (starts_with_lower(line, name_colon)) {
            if (!fn(trim(line.substr(name_colon.size())))) return;
        }
        pos = end;
    }
}
}  // namespace

std::optional<std::string> header_value(const Request& req, std::string_view name_colon) {
    std::optional<std::string> found;
    scan_headers(req, name_colon, [&](std::string_view v) {
        found = std::string(v);
        return false;
    });
    return found;
}

std::vector<std::string> header_values(const Request& req, std::string_view name_colon) {
    std::vector<std::string> out;
    scan_headers(req, name_colon, [&](std::string_view v) {
        out.emplace_back(v);
        return true;
    });
    return out;
}

std::string get_clean_body(const Request& req) { return std::string(req.body()); }

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // The piece must be longer than the name before the "=" can be looked at, and that "="
        // keeps "id" from matching "idx=5". For "id=ab=cd" the value is "ab"; "id=" gives an empty
        // string, not nullopt.
        if (piece.size() > name.size() && piece.substr(0, name.size()) == name && piece[name.size()] == '=') {
            std::string_view value = piece.substr(name.size() + 1);
            return std::string(value.substr(0, value.find('=')));
        }
        // npos + 1 is 0, so going on would start the scan again from the front.
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return std::nullopt;
}

}  // namespace zevo::http
