/*
 * Fetches one page across a chain of redirects and reduces the final answer to short plain text.
 * Each turn of the loop in scrape_first_url resolves and checks the host, pins the connection to
 * those addresses and sends, then either stops or moves on to the redirect's target. One deadline
 * is shared by the whole chain, so a slow hop leaves less time for the next.
 */
#include "web/crawler.hpp"

#include <chrono>

#include "web/html.hpp"
#include "web/settings.hpp"
#include "web/text.hpp"
#include "web/url.hpp"
#include "web/url_safety.hpp"

namespace zevo::web {
namespace {

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "host:port:addr[,addr]" entries for the HTTP client, so the connection goes
// to the addresses that were checked and not to a second lookup's answer.
std::vector<std::string> pins_for(const Url& url, const std::vector<std::string>& addresses) {
    // The host is dereferenced untested, so callers must pass a URL that has one.
    const std::string& host = *url.host;
    // A literal address needs no lookup, so there is nothing to pin; "[" opens an IPv6 literal.
    if (host.empty() || host.front() == '[' || parse_ipv4_host(host)) return {};
    std::string list;
    for (const auto& a : addresses) {
        if (!list.empty()) list += ',';
        list += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    std::string port = std::to_string(url.port_or_default());
    std::vector<std::string> pins{host + ":" + port + ":" + list};
    // The same name may also be written with a closing root dot, so that spelling gets its own
    // entry.
    if (host.back() != '.') pins.push_back(host + ".:" + port + ":" + list);
    return pins;
}

}  // namespace

Result<base::HttpResponse> send_capped(base::HttpRequest request) {
    // Zero means "not set", so a caller cannot ask for a cap of zero bytes.
    if (request.max_body_bytes == 0) request.max_body_bytes = web_settings().max_body_bytes;
    return base::http_request(request);
}

Result<std::string> scrape_first_url(std::string_view url_text) {
    if (trim(url_text).empty()) return Result<std::string>::fail("Empty URL");
    if (auto safe = url_is_safe(url_text); !safe) return Result<std::string>::fail(safe.error());

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(8);
    Url current = parse_url(url_text).value();
    std::vector<std::string> chain{current.href()};
    base::HttpResponse response;
    while (true) {
        auto addresses = checked_addresses(*current.host);
        if (!addresses) return Result<std::string>::fail(SSRF_REFUSED);
        // Less than a millisecond left truncates to 0 and ends the scrape here, so no request gets
        // a zero or negative timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Result<std::string>::fail("Network error: operation timed out");
        base::HttpRequest request;
        request.url = current.href();
        request.headers = {{"User-Agent", SCRAPE_USER_AGENT}};
        request.timeout = left;
        request.connect_timeout = left;
        request.max_redirects = 0;  // followed here, one checked hop at a time
        request.resolve = pins_for(current, *addresses);
        auto sent = send_capped(std::move(request));
        if (!sent) return Result<std::string>::fail("Network error: " + sent.error());
        response = std::move(sent).value();
        if (!is_redirect(response.status)) break;
        auto location = response.header("location");
        // Leaving the loop with a 3xx answer in hand makes the status test below report it as an
        // HTTP error.
        if (!location) break;
        auto next = parse_url(*location, &current);
        if (!next) break;  // an unusable target: the redirect itself is the answer
        // The chain counts the starting URL too: at size 5, four redirects were followed and the
        // fifth is refused.
        if (chain.size() >= 5) return Result<std::string>::fail("Network error: too many redirects");
        if (!next->host || next->host->empty()) break;
        if (!host_is_safe(*next->host)) break;
        if (next->scheme != "http" && next->scheme != "https")
            return Result<std::string>::fail("Network error: redirect to an unsupported scheme " + next->scheme);
        current = std::move(next).value();
        chain.push_back(current.href());
    }
    if (response.status < 200 || response.status > 299)
        return Result<std::string>::fail("HTTP error: status " + status_line(response.status));
    std::string body = decode_body(response.body, response.header("content-type").value_or(""));
    std::string text = visible_text(body);
    return std::string(cut_utf8(text, SCRAPE_TEXT_LIMIT));
}

}  // namespace zevo::web
