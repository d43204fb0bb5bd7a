#pragma once
// Request-response over one stream per exchange: the requester writes the
// encoded request and closes its write half; the responder reads to the end,
// writes the encoded response and closes. Size caps on both sides, a time
// limit on each exchange and on an answer whose writing stalls, caps on
// concurrent inbound exchanges (node, peer, source address) held until each
// answer is written, and a cap on the bytes of answers not yet written.
// The "/zevo/shard/1" messages use the CBOR forms below.
#include "p2p/host.hpp"

#include <utility>

namespace zevo::p2p {

struct RequestResponseConfig {
    std::string protocol = "/zevo/shard/1";
    std::size_t max_request_bytes = 1'048'576;
    std::size_t max_response_bytes = 10'485'760;
    std::chrono::milliseconds timeout{10000};
    // An answer whose writing makes no progress this long (no bytes handed to
    // the connection, no window opened by the requester) is given up: its
    // stream is reset and its place freed, so a requester that never reads
    // holds a place this long rather than the whole exchange limit, well
    // within the time a waiting request waits for one. A reader opens the
    // window each time it has taken half of it (at most 512 KiB), so only
    // one slower than about 200 KiB/s, too slow for a large answer within
    // the exchange limit anyway, ever goes this long without; any progress
    // starts the clock again. Zero: no limit but the exchange's.
    std::chrono::milliseconds answer_stall_limit{2500};
    // Inbound exchanges open at once, from the stream's arrival until its
    // answer is written (or it is reset or times out): for the whole node,
    // and within that for one peer and for one source address (source_scope),
    // so that one peer or one address cannot take the places of the others.
    std::size_t max_concurrent_streams = 100;
    std::size_t max_streams_per_peer = 16;
    std::size_t max_streams_per_source = 32;
    // Encoded answers handed over and not yet written, in bytes: for the
    // whole node and for one peer. An answer past either, or past what the
    // node's resource account grants its connection, is not sent (its
    // stream is reset), so a peer that never reads holds a bounded number.
    std::size_t max_unwritten_answer_bytes = 48u << 20;
    std::size_t max_unwritten_answer_bytes_per_peer = 20u << 20;
};

// Called once with how the writing of an answer ended: success once the
// whole answer is written and the stream closed for writing; a failure when
// the stream was reset, timed out, stalled, refused the answer, or the
// answer was dropped unwritten (also when the notice is destroyed without a
// word).
class WriteNotice {
public:
    using Fn = std::function<void(const Status&)>;
    WriteNotice() = default;
    explicit WriteNotice(Fn fn) : fn_(std::move(fn)) {}
    WriteNotice(WriteNotice&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
    WriteNotice& operator=(WriteNotice&& other) noexcept;
    WriteNotice(const WriteNotice&) = delete;
    WriteNotice& operator=(const WriteNotice&) = delete;
    ~WriteNotice();
    void notify(const Status& how);

private:
    Fn fn_;
};

// Who an inbound request comes from.
struct RequestFrom {
    PeerId peer;
    std::string source;  // source_scope of the connection's remote address
};

class RequestResponse {
public:
    // Answers one request (runs on the host thread); an error resets the stream.
    using Responder = std::function<Task<Result<Bytes>>(const PeerId&, Bytes request)>;
    // The same, with word of when the answer has been written.
    struct Answer {
        Bytes body;
        WriteNotice written;
    };
    using AnswerResponder = std::function<Task<Result<Answer>>(const RequestFrom&, Bytes request)>;

    RequestResponse(Host& host, RequestResponseConfig config, Responder responder);
    RequestResponse(Host& host, RequestResponseConfig config, AnswerResponder responder);
    const RequestResponseConfig& config() const { return config_; }
    // Sends a request and waits for the response (host thread).
    Task<Result<Bytes>> request(const PeerId& peer, Bytes body);
    // The same, the response handed to `sink` piece by piece as it arrives
    // (an error from the sink fails the request and resets the stream).
    Task<Status> request(const PeerId& peer, Bytes body, ByteStream::Sink sink);

    // What inbound exchanges hold now (host thread).
    struct Usage {
        std::size_t streams = 0;
        std::size_t answer_bytes = 0;
    };
    Usage usage() const;
    Usage usage_of_peer(const PeerId& peer) const;
    std::size_t streams_of_source(const std::string& source) const;

    struct Inbound;  // the counts shared with the exchanges under way

private:
    // Opens the stream with the request behind the proposal, then runs
    // `read_answer` on it within the time limit.
    Task<Status> exchange(const PeerId& peer, const Bytes& body,
                          std::function<Task<Status>(yamux::Stream&)> read_answer);
    void on_stream(std::shared_ptr<yamux::Stream> s, const PeerId& peer);

    Host& host_;
    RequestResponseConfig config_;
    AnswerResponder responder_;
    std::shared_ptr<Inbound> inbound_;
};

// ---- "/zevo/shard/1" messages (CBOR maps with text keys, fields in order) ----
struct ShardRequest {
    std::string model;
    std::uint32_t shard_id = 0;
};
struct ShardResponse {
    bool found = false;
    Bytes data;  // carried as an array of unsigned integers
};
Bytes encode_shard_request(const ShardRequest& r);
Result<ShardRequest> decode_shard_request(ByteView cbor);
Bytes encode_shard_response(const ShardResponse& r);
// The same from the data where it lies, and the size that encoding takes
// (known before anything is allocated).
Bytes encode_shard_response(bool found, ByteView data);
std::size_t shard_response_size(ByteView data);
Result<ShardResponse> decode_shard_response(ByteView cbor);

// Decodes a ShardResponse as its bytes arrive, in pieces that may end
// anywhere: the fields around the data array are parsed as they complete,
// the array's elements straight from each piece (an element a piece cuts is
// carried to the next). decode_shard_response is one feed and finish.
class ShardResponseDecoder {
public:
    // `max_bytes`: the most the whole message may take (bounds the array's
    // length before its room is allocated).
    explicit ShardResponseDecoder(std::size_t max_bytes) : max_bytes_(max_bytes) {}
    Status feed(ByteView piece);
    // The response, once the message ended where a whole one ends.
    Result<ShardResponse> finish();

private:
    // Parses whole fields from `in`; `used` is where an item cut by its end starts.
    Status fields(ByteView in, std::size_t& used);
    Status elements(ByteView& in);
    Status fail(std::string error);

    std::size_t max_bytes_;
    std::size_t pos_ = 0;  // bytes of the message parsed so far
    Bytes pending_;        // a field cut by the end of a piece, from its start
    std::uint8_t carry_[9] = {};
    std::size_t carry_len_ = 0;  // an element cut by the end of a piece
    bool started_ = false, have_found_ = false, have_data_ = false, in_data_ = false;
    std::uint64_t left_ = 0;  // map entries not yet read
    std::uint64_t count_ = 0, k_ = 0;  // data elements in all, and decoded
    std::string error_;
    ShardResponse out_;
};

}  // namespace zevo::p2p
