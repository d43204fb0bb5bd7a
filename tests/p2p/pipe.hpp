/*
 * Two queues are shared crosswise by two ends, so bytes written at one end come out at the other
 * in order. No lock guards them, so both ends must run on one thread or strand.
 */
#pragma once
// An in-memory duplex pipe of ByteStreams for negotiation tests.
#include "p2p/stream.hpp"

#include <deque>

namespace zevo::p2p::test_support {

struct PipeBuffer {
    explicit PipeBuffer(const asio::any_io_executor& ex) : signal(ex) {}
    std::deque<std::uint8_t> data;
    bool closed = false;
    Signal signal;
};

class PipeEnd : public ByteStream {
public:
    PipeEnd(std::shared_ptr<PipeBuffer> in, std::shared_ptr<PipeBuffer> out) : in_(std::move(in)), out_(std::move(out)) {}
    // Bytes queued before a close are still delivered: with 10 queued and room for 4, reads give
    // 4, 4, 2, then 0 once closed.
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
        while (in_->data.empty() && !in_->closed) co_await in_->signal.wait();
        std::size_t n = std::min(out.size(), in_->data.size());
        std::copy_n(in_->data.begin(), n, out.begin());
        in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }
    // The queue has no limit, so a write never waits for the reader.
    Task<Status> write(ByteView data) override {
        if (out_->closed) co_return Status::fail("pipe closed");
        out_->data.insert(out_->data.end(), data.begin(), data.end());
        out_->signal.notify();
        co_return Status::success();
    }
    Task<Status> close_write() override {
        out_->closed = true;
        out_->signal.notify();
        co_return Status::success();
    }
    // Both readers wake and, after any queued bytes, see a plain end (0), not an error.
    void reset() override {
        out_->closed = true;
        in_->closed = true;
        out_->signal.notify();
        in_->signal.notify();
    }

private:
    std::shared_ptr<PipeBuffer> in_, out_;
};

inline std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> make_pipe(const asio::any_io_executor& ex) {
    auto a = std::make_shared<PipeBuffer>(ex);
    auto b = std::make_shared<PipeBuffer>(ex);
    return {std::make_shared<PipeEnd>(a, b), std::make_shared<PipeEnd>(b, a)};
}

}  // namespace zevo::p2p::test_support
