#include "http/request.hpp"

#include "http/response.hpp"

namespace zevo::http {

Request make_request(std::string_view head_bytes, std::string_view body_bytes, ZevoState state) {
    Request req;
    req.text = utf8_lossy(head_bytes);
    req.head_size = req.text.size();
    req.text.append("\r\n\r\n");
    req.text.append(utf8_lossy(body_bytes));
    req.state = std::move(state);
    // Request line: method and target; the protocol version is ignored.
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
            req.query = std::string(rest.substr(0, rest.find('?')));
        }
    }
    return req;
}

namespace {
template <class Fn>
void scan_headers(const Request& req, std::string_view name_colon, Fn&& fn) {
    std::string_view head = req.head();
    // The request line is never a header line.
    std::size_t pos = head.find('\n');
    while (pos != std::string_view::npos && pos < head.size()) {
        const std::size_t start = pos + 1;
        const std::size_t end = head.find('\n', start);
        std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.size() >= name_colon.size() && ascii_lower(line.substr(0, name_colon.size())) == name_colon) {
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
        if (piece.size() > name.size() && piece.substr(0, name.size()) == name && piece[name.size()] == '=') {
            std::string_view value = piece.substr(name.size() + 1);
            return std::string(value.substr(0, value.find('=')));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return std::nullopt;
}

}  // namespace zevo::http
