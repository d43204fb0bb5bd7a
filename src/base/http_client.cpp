/*
 * Performs HTTP requests over libcurl and follows redirects itself, one fresh curl handle per hop.
 * http_request keeps the deadline, the hop count and the origin check, and asks perform_hop for
 * one transfer at a time. During a transfer curl calls on_header, on_body and on_progress, which
 * share a Transfer: the headers decide whether the body is streamed, and flags record why a
 * callback stopped the transfer. The encoders and json_post at the end only build request parts
 * and send nothing.
 */
#include "base/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace zevo::base {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast is needed because tolower is undefined for negative char values.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // The end also loses the CR LF that curl leaves on every header line it passes to on_header.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// scheme://host:port of a URL, lower-cased, with the scheme's default port.
std::string origin_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    auto part = [&](CURLUPart which, unsigned flags) {
        char* text = nullptr;
        std::string out;
        if (curl_url_get(u.get(), which, &text, flags) == CURLUE_OK && text) out = text;
        // curl allocates the text, so it is copied into the string and then given back to curl;
        // null is accepted here.
        curl_free(text);
        return out;
    };
    return lower(part(CURLUPART_SCHEME, 0) + "://" + part(CURLUPART_HOST, 0) + ":" +
                 part(CURLUPART_PORT, CURLU_DEFAULT_PORT));
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void slist_add(Slist& list, const std::string& line) {
    // Append returns the head of the list, which for a non-empty list is the pointer already
    // owned. It is released before the reset so that the old head is not freed while still in use.
    // On failure append returns null and the old list stays owned.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
        (void)list.release();
        list.reset(next);
    }
}

// State of one hop's transfer, shared with curl's callbacks.
struct Transfer {
    // Both pointers are borrowed and must stay valid until curl_easy_perform returns.
    const HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    bool stream = false;         // body bytes go to on_data
    bool redirect_body = false;  // this hop's answer is a redirect: its body is kept, not streamed
    std::size_t received = 0;
    bool over_cap = false;
    bool aborted_by_caller = false;
    // No real count has this value, so the first progress report gets through even at 0 bytes.
    std::uint64_t last_done = UINT64_MAX;
    std::optional<std::uint64_t> last_total;
};

// curl calls this once per header line and treats a return value other than the length of the line
// as an error. Lines without a colon, such as the blank one that ends the headers, are accepted
// and ignored.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after 100 Continue or a proxy's answer): start over.
        t->response->headers.clear();
        auto sp = line.find(' ');
        // Takes the three characters after the first space: "HTTP/1.1 302 Found" gives 302. A line
        // without a space gives 0.
        long status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        t->response->status = status;
        t->redirect_body = false;
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name = lower(trim(line.substr(0, colon)));
        t->response->headers.emplace_back(name, std::string(trim(line.substr(colon + 1))));
        // Headers arrive before the body, so on_body already knows from its first chunk whether to
        // stream. A 3xx answer without Location leads nowhere and is streamed like any other.
        if (name == "location" && is_redirect(t->response->status)) t->redirect_body = true;
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Counted before delivery, so the chunk that crosses the cap is neither streamed nor stored.
    // Each hop has its own Transfer, so the count starts again at 0 after a redirect.
    t->received += n;
    const std::size_t cap = t->request->max_body_bytes;
    if (cap > 0 && t->received > cap) {
        t->over_cap = true;
        // Taking fewer bytes than offered makes curl end the transfer; the flag lets perform_hop
        // give the real reason.
        return 0;
    }
    if (t->stream && !t->redirect_body) {
        if (!t->request->on_data(std::string_view(data, n))) {
            t->aborted_by_caller = true;
            return 0;
        }
        return n;
    }
    t->response->body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // Checked before the returns below, so cancelling also works without a progress callback and
    // during a redirect's body.
    if (t->request->cancel && t->request->cancel->load()) {
        t->aborted_by_caller = true;
        return 1;
    }
    if (!t->request->on_progress || t->redirect_body) return 0;
    auto done = static_cast<std::uint64_t>(dlnow);
    std::optional<std::uint64_t> total;
    // curl reports a total of 0 while the size is unknown.
    if (dltotal > 0) total = static_cast<std::uint64_t>(dltotal);
    // curl also calls this when nothing has moved; the caller hears only of changes.
    if (done == t->last_done && total == t->last_total) return 0;
    t->last_done = done;
    t->last_total = total;
    if (!t->request->on_progress(done, total)) {
        t->aborted_by_caller = true;
        return 1;
    }
    return 0;
}

// The parts of a request that a redirect can change; the rest is read from the HttpRequest on
// every hop.
struct Hop {
    std::string url;
    std::string method;
    std::string body;
    bool send_credentials = true;  // basic auth and Authorization only to the first origin
};

// Runs a single transfer within time_left. A redirect is not followed here: its target goes into
// redirect_url, which is left empty for any other successful answer, and http_request decides what
// to do with it.
Result<HttpResponse> perform_hop(const HttpRequest& req, const Hop& hop, std::chrono::milliseconds time_left,
                                 std::string& redirect_url) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Result<HttpResponse>::fail("cannot create an HTTP handle");
    CURL* h = curl.get();
    HttpResponse response;
    Transfer t;
    t.request = &req;
    t.response = &response;
    t.stream = static_cast<bool>(req.on_data);
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    // Keeps curl from using signals for time-outs, which would be a hazard in a program with
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // At least 1, because curl reads 0 as no limit here and as its own default for the connect
    // time-out below.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, time_left.count())));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, std::min(req.connect_timeout, time_left).count())));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // curl calls the progress function only when this is 0, so a cancel flag alone must switch it
    // on too.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, req.on_progress || req.cancel ? 0L : 1L);
    // Lets curl refuse at once when the announced length is over the cap; on_body covers answers
    // that announce none.
    if (req.max_body_bytes > 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body_bytes));
    if (!req.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, req.user_agent.c_str());
    if (req.low_speed_bytes > 0 && req.low_speed_time.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_time.count()));
    }
    std::string range;
    if (req.range) {
        // Start 100 and end 199 give "100-199"; without an end it is "100-".
        range = std::to_string(req.range->start) + "-" + (req.range->end ? std::to_string(*req.range->end) : "");
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    }
    if (req.basic_auth && hop.send_credentials) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, req.basic_auth->first.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, req.basic_auth->second.c_str());
    }

    Slist headers;
    for (const auto& [name, value] : req.headers) {
        const std::string key = lower(name);
        if (!hop.send_credentials && (key == "authorization" || key == "cookie" || key == "proxy-authorization"))
            continue;
        // A redirect that turned the request into a GET drops its body headers.
        if (hop.body.empty() && req.body.size() > 0 && (key == "content-type" || key == "content-length")) continue;
        // "Name;" is curl's way to send a header with an empty value; "Name:" would suppress the
        // header instead, which is what the Expect line below makes use of.
        if (value.empty()) slist_add(headers, name + ";");
        else slist_add(headers, name + ": " + value);
    }
    // curl would add "Expect: 100-continue" to large bodies and wait for it.
    slist_add(headers, "Expect:");
    // curl keeps the pointer and does not copy the list, so headers must live until the transfer
    // is over. The same goes for resolve below.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    Slist resolve;
    for (const auto& entry : req.resolve) slist_add(resolve, entry);
    if (resolve) {
        curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
        // A proxy would resolve the name again by itself and undo the pin, so
        // a pinned request always goes direct, whatever *_proxy says.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }

    if (hop.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // CURLOPT_CUSTOMREQUEST changes only the method word. The POST option below is what sends
        // the body, so PUT, PATCH or DELETE take the same path.
        if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The explicit size lets the body contain zero bytes. curl does not copy the data, so
        // hop.body must not change during the transfer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
    }

    CURLcode rc = curl_easy_perform(h);
    // The flags come before the general rc check, since curl would report only a write error or an
    // aborted callback.
    if (t.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
        return Result<HttpResponse>::fail("response body over " + std::to_string(req.max_body_bytes) + " bytes");
    if (t.aborted_by_caller) return Result<HttpResponse>::fail("transfer aborted by the caller");
    if (rc != CURLE_OK) {
        // errbuf starts out empty and may stay so, in which case the general text for the code is
        // used.
        std::string reason = errbuf[0] ? std::string(trim(errbuf)) : curl_easy_strerror(rc);
        return Result<HttpResponse>::fail(reason);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) response.final_url = effective;
    else response.final_url = hop.url;
    char* next = nullptr;
    redirect_url.clear();
    // curl resolves a relative Location against the current URL, so the result is absolute.
    if (is_redirect(status) && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next)
        redirect_url = next;
    return response;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string key = lower(name);
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return std::nullopt;
}

Result<HttpResponse> http_request(const HttpRequest& request) {
    curl_global_init_once();
    // One deadline covers all hops: with a 30 s timeout, a first hop of 12 s leaves 18 s for the
    // rest.
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    const std::string first_origin = origin_of(request.url);
    Hop hop{request.url, request.method.empty() ? "GET" : request.method, request.body, true};
    for (int hops = 0;; ++hops) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Result<HttpResponse>::fail("Operation timed out after " + std::to_string(request.timeout.count()) +
                                              " milliseconds");
        std::string next_url;
        auto response = perform_hop(request, hop, left, next_url);
        if (!response || next_url.empty()) return response;
        if (request.max_redirects <= 0) return response;
        // With max_redirects at 2, the redirects seen at hops 0 and 1 are followed and a third
        // one, at hops 2, is the error.
        if (hops >= request.max_redirects)
            return Result<HttpResponse>::fail("too many redirects (more than " + std::to_string(request.max_redirects) +
                                              ")");
        if (request.redirect_policy && !request.redirect_policy(next_url, hops + 1)) return response;
        // 307 and 308 match neither case below and repeat the same method and body.
        const long status = response->status;
        // As browsers do: 303 turns into GET, and so do 301/302 after a POST.
        if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body.clear();
        }
        hop.url = next_url;
        // Once off, credentials stay off, even if a later redirect leads back to the first origin.
        hop.send_credentials = hop.send_credentials && origin_of(next_url) == first_origin;
    }
}

HttpRequest json_post(std::string url, const nlohmann::json& body) {
    HttpRequest req;
    req.method = "POST";
    req.url = std::move(url);
    req.headers.emplace_back("Content-Type", "application/json");
    // Invalid UTF-8 in a string becomes the replacement character; the default handler would
    // throw.
    req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return req;
}

namespace {
// "a b~" becomes "a+b%7E" with form set and "a%20b~" without it.
void append_encoded(std::string& out, std::string_view text, bool form) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : text) {
        const bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || (form ? c == '*' : c == '~');
        if (unreserved) {
            out += static_cast<char>(c);
        } else if (form && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}
}  // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        append_encoded(out, name, true);
        out += '=';
        append_encoded(out, value, true);
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    append_encoded(out, text, false);
    return out;
}

void curl_global_init_once() {
    // call_once makes threads that arrive together wait until the first has finished the set-up.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace zevo::base
