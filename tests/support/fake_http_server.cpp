/*
 * Runs a small HTTP/1.1 server on the loopback address, so client code can be tested against
 * chosen answers, delays and broken connections. One thread accepts connections and gives each its
 * own thread, which reads a request, records it, picks an answer and sends it, until either side
 * ends the connection. `mutex_` guards the routes, queued answers, recorded requests, open sockets
 * and thread list; `changed_` wakes tests waiting for requests as well as delayed answers.
 * `stop()` ends the acceptor first and then the connection threads, and the destructor calls it.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zevo::testing {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: `tolower` is undefined for a negative char.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// A code outside the list gets the word "Status", as in "418 Status"; the phrase is for people,
// the number is what counts.
std::string reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Decodes a query name or value: "a+b%41" becomes "a bA". An escape that is cut short or not hex,
// such as "%4" or "%zz", is copied as it stands. The digits are checked first, so `stoi` can't
// throw.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else out += s[i];
    }
    return out;
}

// Reads from a socket with a buffer of what was read beyond the last request.
class Conn {
public:
    // Borrows the socket; `serve` closes it.
    explicit Conn(int fd) : fd_(fd) {}

    // Fills the buffer until it holds `needle`; false at end of stream.
    bool read_until(std::string_view needle, std::size_t& pos) {
        for (;;) {
            // Searches the whole buffer again after each read, because the text may be split
            // across two reads.
            pos = buf_.find(needle);
            if (pos != std::string::npos) return true;
            if (!fill()) return false;
        }
    }
    // Appends to `out`, so the chunks of a body collect in one string. Bytes beyond `n` stay in
    // the buffer for the next read.
    bool read_exact(std::size_t n, std::string& out) {
        while (buf_.size() < n)
            if (!fill()) return false;
        out.append(buf_, 0, n);
        buf_.erase(0, n);
        return true;
    }
    bool read_line(std::string& line) {
        std::size_t pos;
        if (!read_until("\r\n", pos)) return false;
        line = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return true;
    }
    // Doesn't read from the socket: the caller must know that `n` bytes are buffered, or it gets
    // fewer.
    std::string take(std::size_t n) {
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }
    bool send_all(std::string_view data) {
        while (!data.empty()) {
            // `send` may take just part of the data, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the client into an error return; SIGPIPE would end the whole
            // test program.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    // Waits for one piece of input. The end of the stream and an error both give false, which is
    // also how a reader learns that `stop()` has shut the socket down.
    bool fill() {
        char tmp[16384];
        for (;;) {
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf_.append(tmp, static_cast<std::size_t>(n));
            return true;
        }
    }
    int fd_;
    std::string buf_;
};

// Reads the request line and headers and leaves the body unread, so the caller can send "100
// Continue" first. "GET /a?x=1 HTTP/1.1" gives target "/a?x=1", path "/a" and query "x=1". The
// path isn't percent-decoded, so routes are compared with its raw form.
bool read_request(Conn& conn, FakeRequest& req, bool& wants_continue) {
    std::size_t end;
    if (!conn.read_until("\r\n\r\n", end)) return false;
    std::string head = conn.take(end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.rfind(' ');
    // With fewer than two spaces there is no target between method and version, and the connection
    // is given up.
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        if (next == std::string::npos || next == pos) break;
        std::string line = head.substr(pos, next - pos);
        pos = next + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Names are stored in lower case, which `header()` relies on. Repeated headers are kept in
        // order, and `header()` returns the first.
        req.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    wants_continue = lower(req.header("expect").value_or("")) == "100-continue";
    return true;
}

// Chunked coding wins over Content-Length, and a request with neither has no body. Returns false
// if the stream ends too soon.
bool read_body(Conn& conn, FakeRequest& req) {
    if (lower(req.header("transfer-encoding").value_or("")).find("chunked") != std::string::npos) {
        for (;;) {
            std::string size_line;
            if (!conn.read_line(size_line)) return false;
            // Sizes are hex: "1a" means 26 bytes. The conversion stops at a ";", so a chunk
            // extension is ignored.
            std::size_t size = std::stoul(size_line, nullptr, 16);
            if (size == 0) {
                std::string trailer;
                // Trailer lines are read and dropped up to the empty one; left in the buffer, they
                // would be taken for the next request.
                do {
                    if (!conn.read_line(trailer)) return false;
                } while (!trailer.empty());
                return true;
            }
            if (!conn.read_exact(size, req.body)) return false;
            // The line end after the chunk's data isn't part of the body.
            std::string crlf;
            if (!conn.read_line(crlf)) return false;
        }
    }
    if (auto len = req.header("content-length")) return conn.read_exact(std::stoul(*len), req.body);
    return true;
}

// Wraps one piece for chunked coding: "hello" becomes "5\r\nhello\r\n". Empty data would give the
// mark that ends the body, so `send_piece` leaves empty pieces out.
std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    std::string key = lower(name);
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return std::nullopt;
}

// Returns the first match. In "a=1&b", "b" gives an empty string, while an absent name gives
// nullopt. Pairs are split before decoding, so an escaped "&" stays part of its value.
std::optional<std::string> FakeRequest::query_param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

FakeAnswer FakeAnswer::text(std::string body, int status, std::string content_type) {
    FakeAnswer a;
    a.status = status;
    a.headers = {{"Content-Type", std::move(content_type)}};
    a.body = std::move(body);
    return a;
}

FakeAnswer FakeAnswer::json(std::string body, int status) { return text(std::move(body), status, "application/json"); }

FakeAnswer FakeAnswer::redirect(std::string location, int status) {
    FakeAnswer a;
    a.status = status;
    a.headers = {{"Location", std::move(location)}};
    return a;
}

FakeHttpServer::FakeHttpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("fake server: socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so servers in parallel tests don't collide. The
    // chosen number is read back below for `url()`.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("fake server: bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake server: pipe failed");
    // Started last, because the thread uses the listening socket and the pipe at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The pipe is closed after `stop()` has joined the acceptor, which polls it.
FakeHttpServer::~FakeHttpServer() {
    stop();
    if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
    if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
}

std::string FakeHttpServer::url(std::string_view path) const {
    return "http://" + host_port() + std::string(path);
}

std::string FakeHttpServer::host_port() const { return "127.0.0.1:" + std::to_string(port_); }

// A method of "*" fits any method, and a path ending in "*" fits by prefix. Later routes win, so a
// test can override an earlier one.
void FakeHttpServer::on(std::string method, std::string path, FakeHandler handler) {
    std::lock_guard lock(mutex_);
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void FakeHttpServer::on(std::string method, std::string path, FakeAnswer answer) {
    on(std::move(method), std::move(path), [answer = std::move(answer)](const FakeRequest&) { return answer; });
}

// Queued answers are used once each, in order, and just for requests that no route matches.
void FakeHttpServer::enqueue(FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(answer));
}

// Returns a copy, so a test can go through it while connections add more.
std::vector<FakeRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// False means the time ran out. A request counts once it has been read in full, before its answer
// is sent, so the client may still be waiting when this returns. `clear_requests()` sets the count
// back to zero.
bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void FakeHttpServer::stop() {
    // A second call, such as the destructor's after an explicit stop, returns at once.
    if (stopping_.exchange(true)) return;
    // `accept_loop` polls without a time limit, so a byte in the pipe is what wakes it.
    char c = 'x';
    (void)!::write(wake_pipe_[1], &c, 1);
    {
        std::lock_guard lock(mutex_);
        // Shut down, not closed: this wakes threads blocked in `recv` or `send`, while the
        // descriptor stays with `serve`, which closes it.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // The flag was set before the lock was taken above, so a delayed answer either sees it or is
    // already waiting for this call.
    changed_.notify_all();
    // The acceptor must end before the thread list is taken, or it could add a thread that is not
    // joined.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Moved out so the joins run without the lock, which the connection threads need in order
        // to finish.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

// True means the caller may go on. The predicate keeps the notice of a new request from cutting a
// delay short.
bool FakeHttpServer::sleep_unless_stopped(std::chrono::milliseconds d) {
    if (d.count() <= 0) return !stopping_;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, d, [&] { return stopping_.load(); });
    return !stopping_;
}

void FakeHttpServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (stopping_ || rc < 0) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The check and the registration share one lock. Either the flag is seen and the socket
        // closed here, or the socket is in the set before `stop()` goes through it.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.insert(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

// Looks for a route, newest first, then takes a queued answer, then falls back to 404.
FakeAnswer FakeHttpServer::answer_for(const FakeRequest& request) {
    FakeHandler handler;
    {
        std::lock_guard lock(mutex_);
        for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
            if (it->method != "*" && it->method != request.method) continue;
            bool prefix = !it->path.empty() && it->path.back() == '*';
            bool match = prefix ? request.path.rfind(it->path.substr(0, it->path.size() - 1), 0) == 0
                                : request.path == it->path;
            if (match) {
                handler = it->handler;
                break;
            }
        }
        if (!handler && !queue_.empty()) {
            FakeAnswer a = std::move(queue_.front());
            queue_.pop_front();
            return a;
        }
    }
    // Called without the lock, so a handler may itself use the server, for example `requests()`,
    // without a deadlock.
    if (handler) return handler(request);
    return FakeAnswer::text("not found", 404);
}

void FakeHttpServer::serve(int fd) {
    Conn conn(fd);
    while (!stopping_) {
        FakeRequest req;
        bool wants_continue = false;
        if (!read_request(conn, req, wants_continue)) break;
        // A client that sent this header may hold its body back until it gets the reply, so it
        // must go out before `read_body`.
        if (wants_continue && !conn.send_all("HTTP/1.1 100 Continue\r\n\r\n")) break;
        if (!read_body(conn, req)) break;
        bool client_closes = lower(req.header("connection").value_or("")) == "close";
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        changed_.notify_all();

        FakeAnswer a = answer_for(req);
        // `drop` closes the connection after the delay without sending a byte of the answer.
        if (!sleep_unless_stopped(a.delay) || a.drop) break;

        std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
        for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
        // With Length framing, body and chunks form one body, so the announced length covers both.
        std::size_t total = a.body.size();
        for (const auto& c : a.chunks) total += c.size();
        // These answers carry no body, though the head still announces the length or framing.
        // Sending bytes here would spoil the next answer on the connection.
        const bool no_body = req.method == "HEAD" || a.status == 204 || a.status == 304;
        switch (a.framing) {
            case FakeAnswer::Framing::Length: head += "Content-Length: " + std::to_string(total) + "\r\n"; break;
            case FakeAnswer::Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
            case FakeAnswer::Framing::UntilClose: head += "Connection: close\r\n"; break;
        }
        head += "\r\n";
        if (!conn.send_all(head)) break;
        if (no_body) {
            if (a.framing == FakeAnswer::Framing::UntilClose || client_closes) break;
            continue;
        }

        // Counts body bytes without the chunk framing. With a limit of 10, a body of 6 and a chunk
        // of 6, it sends 6, then 4, then cuts the connection. A limit equal to the total cuts
        // nothing.
        std::size_t budget = a.drop_after_body_bytes.value_or(SIZE_MAX);
        bool ok = true;
        bool cut = false;
        auto send_piece = [&](std::string_view piece) {
            if (piece.empty() && a.framing == FakeAnswer::Framing::Chunked) return true;
            if (piece.size() > budget) {
                piece = piece.substr(0, budget);
                cut = true;
            }
            budget -= piece.size();
            // Nothing to send: go on if the piece was empty to begin with, stop if the limit had
            // already been used up.
            if (piece.empty()) return !cut;
            bool sent = a.framing == FakeAnswer::Framing::Chunked ? conn.send_all(chunk(piece)) : conn.send_all(piece);
            return sent && !cut;
        };
        ok = send_piece(a.body);
        for (std::size_t i = 0; ok && i < a.chunks.size(); ++i) {
            // The delay comes before each chunk, while `body` goes out straight after the head.
            if (!sleep_unless_stopped(a.chunk_delay)) {
                ok = false;
                break;
            }
            ok = send_piece(a.chunks[i]);
        }
        // Leaves before the closing chunk, so the client sees a body that ends too soon.
        if (!ok) break;
        if (a.framing == FakeAnswer::Framing::Chunked && !conn.send_all("0\r\n\r\n")) break;
        // With UntilClose the closing connection is what marks the end of the body.
        if (a.framing == FakeAnswer::Framing::UntilClose || client_closes) break;
    }
    {
        std::lock_guard lock(mutex_);
        // Taken out of the set before closing: the system may reuse the number at once, and
        // `stop()` could then shut down a different connection.
        open_fds_.erase(fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace zevo::testing
