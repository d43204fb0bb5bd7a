#pragma once
// A small threaded HTTP/1.1 server on 127.0.0.1 (a free port) that serves
// scripted answers and records what it was asked, for fake Ollama, web
// sources, model hubs and the like.
//
//   FakeHttpServer server;
//   server.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[]})"));
//   server.on("POST", "/api/chat", [](const FakeRequest& r) { ... return FakeAnswer{...}; });
//   server.enqueue(FakeAnswer{.status = 503});       // answered to the next unrouted request
//   ... point the code under test at server.url() ...
//   server.requests()                                 // what arrived, in order
//
// A matching route answers first; otherwise the next queued answer; otherwise 404.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zevo::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // target without the query
    std::string query;   // after '?', or ""
    FakeHeaders headers;  // names lower-cased
    std::string body;     // de-chunked
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
    // The value of one query parameter, percent-decoded ('+' as space).
    std::optional<std::string> query_param(std::string_view name) const;
};

struct FakeAnswer {
    enum class Framing {
        Length,      // Content-Length
        Chunked,     // Transfer-Encoding: chunked
        UntilClose,  // neither: the body ends when the connection closes
    };
    int status = 200;
    FakeHeaders headers;  // Content-Length / Transfer-Encoding are added from `framing`
    std::string body;
    // Sent one after another (after `body`), each after `chunk_delay`: for
    // streamed answers and slow transfers.
    std::vector<std::string> chunks;
    std::chrono::milliseconds chunk_delay{0};
    std::chrono::milliseconds delay{0};  // before anything is sent
    Framing framing = Framing::Length;
    bool drop = false;  // close the connection without answering
    // Announce the full length but close after this many body bytes.
    std::optional<std::size_t> drop_after_body_bytes;

    static FakeAnswer text(std::string body, int status = 200, std::string content_type = "text/plain");
    static FakeAnswer json(std::string body, int status = 200);
    static FakeAnswer redirect(std::string location, int status = 302);
};

using FakeHandler = std::function<FakeAnswer(const FakeRequest&)>;

class FakeHttpServer {
public:
    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}" followed by path.
    std::string url(std::string_view path = "") const;
    // "127.0.0.1:{port}".
    std::string host_port() const;

    // method "*" matches any method. A path ending in '*' matches by prefix.
    void on(std::string method, std::string path, FakeHandler handler);
    void on(std::string method, std::string path, FakeAnswer answer);
    void enqueue(FakeAnswer answer);

    std::vector<FakeRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least n requests have arrived; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void clear_requests();

    // Stops accepting and closes open connections; the destructor calls it.
    void stop();

private:
    struct Route {
        std::string method;
        std::string path;
        FakeHandler handler;
    };
    void accept_loop();
    void serve(int fd);
    FakeAnswer answer_for(const FakeRequest& request);
    bool sleep_unless_stopped(std::chrono::milliseconds d);

    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Route> routes_;
    std::deque<FakeAnswer> queue_;
    std::vector<FakeRequest> requests_;
    std::set<int> open_fds_;
    std::vector<std::thread> workers_;
};

}  // namespace zevo::testing
