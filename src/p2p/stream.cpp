/*
 * Builds whole-message reads and writes on read_some and write, so the same framing works over
 * different streams. Exact reads carry the varint reads, and those carry the length-prefixed
 * messages; the read-to-end forms let the end of the stream mark the end of the message instead.
 * The TCP stream at the bottom turns socket errors into failed results and end of file into the
 * zero count that these loops test for.
 */
#include "p2p/stream.hpp"

#include <algorithm>
#include <cstdint>

namespace zevo::p2p {

Task<Status> read_exact(ByteStream& s, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    // read_some may return less than was asked, so the rest is asked for again. An empty out
    // succeeds without touching the stream.
    while (got < out.size()) {
        auto n = co_await s.read_some(out.subspan(got));
        if (!n) co_return Status::fail(n.error());
        if (*n == 0) co_return Status::fail("truncated: stream ended after " + std::to_string(got) + " of " +
                                            std::to_string(out.size()) + " bytes");
        got += *n;
    }
    co_return Status::success();
}

Task<Result<std::uint64_t>> read_varint(ByteStream& s) {
    Bytes buf;
    // Ten groups of 7 bits are enough for 64 bits. The bytes so far are decoded again after each
    // new one: 0x96 alone is incomplete, 0x96 0x01 gives 150.
    for (int i = 0; i < 10; ++i) {
        std::uint8_t b = 0;
        auto st = co_await read_exact(s, std::span<std::uint8_t>(&b, 1));
        if (!st) co_return Result<std::uint64_t>::fail(st.error());
        buf.push_back(b);
        VarintRead r;
        auto status = varint_decode(buf, r);
        if (status == VarintStatus::Ok) co_return r.value;
        if (status == VarintStatus::Invalid) break;
    }
    co_return Result<std::uint64_t>::fail("invalid varint");
}

Task<Result<Bytes>> read_length_prefixed(ByteStream& s, std::size_t max_len) {
    auto len = co_await read_varint(s);
    if (!len) co_return Result<Bytes>::fail(len.error());
    // Checked before the body is allocated, so a length sent by the peer cannot cost more memory
    // than max_len.
    if (*len > max_len)
        co_return Result<Bytes>::fail("message of " + std::to_string(*len) + " bytes is over the limit of " +
                                      std::to_string(max_len));
    Bytes body(static_cast<std::size_t>(*len));
    auto st = co_await read_exact(s, body);
    if (!st) co_return Result<Bytes>::fail(st.error());
    co_return body;
}

Task<Status> write_length_prefixed(ByteStream& s, ByteView body) {
    Bytes out = varint_encode(body.size());
    append(out, body);
    co_return co_await s.write(out);
}

Task<Result<Bytes>> ByteStream::read_to_end(std::size_t max_len) {
    // Reads straight into the answer, which grows geometrically up to one byte
    // past the limit (that byte tells an answer over the limit).
    const std::size_t cap = max_len == SIZE_MAX ? max_len : max_len + 1;
    Bytes out;
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            // With max_len 100 the buffer ends at 101 bytes, so a full buffer of that size means
            // the message is too long.
            if (used > max_len)
                co_return Result<Bytes>::fail("message is over the limit of " + std::to_string(max_len) + " bytes");
            out.resize(std::min(cap, std::max<std::size_t>(16384, used * 2)));
        }
        auto n = co_await read_some(std::span<std::uint8_t>(out.data() + used, out.size() - used));
        if (!n) co_return Result<Bytes>::fail(n.error());
        if (*n == 0) break;
        used += *n;
    }
    if (used > max_len)
        co_return Result<Bytes>::fail("message is over the limit of " + std::to_string(max_len) + " bytes");
    out.resize(used);
    co_return out;
}

Task<Status> ByteStream::read_to_end_into(std::size_t max_len, Sink sink) {
    BulkBytes buf(64 * 1024);
    std::size_t total = 0;
    for (;;) {
        auto n = co_await read_some(buf);
        if (!n) co_return Status::fail(n.error());
        if (*n == 0) co_return Status::success();
        total += *n;
        // The sink gets no bytes past the limit, but it has already had the earlier pieces when
        // this fails.
        if (total > max_len) co_return Status::fail("message is over the limit of " + std::to_string(max_len) + " bytes");
        if (auto st = sink(ByteView(buf.data(), *n)); !st) co_return st;
    }
}

Task<Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> out) {
    std::error_code ec;
    std::size_t n = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    // End of file is the normal end of a stream, not an error.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Result<std::size_t>::fail("tcp read: " + ec.message());
    co_return n;
}

Task<Status> TcpStream::write(ByteView data) {
    std::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Status::fail("tcp write: " + ec.message());
    co_return Status::success();
}

Task<Status> TcpStream::close_write() {
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return Status::success();
}

void TcpStream::reset() {
    std::error_code ec;
    // Closing cancels a pending read or write, which completes with an error and so ends the
    // coroutine waiting on it.
    socket_.close(ec);
}

}  // namespace zevo::p2p
