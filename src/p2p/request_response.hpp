#pragma once
// Request-response over one stream per exchange: the requester writes the
// encoded request and closes its write half; the responder reads to the end,
// writes the encoded response and closes. Size caps on both sides, a time
// limit on each exchange and a cap on concurrent inbound exchanges.
// The "/zevo/shard/1" messages use the CBOR forms below.
#include "p2p/host.hpp"

namespace zevo::p2p {

struct RequestResponseConfig {
    std::string protocol = "/zevo/shard/1";
    std::size_t max_request_bytes = 1'048'576;
    std::size_t max_response_bytes = 10'485'760;
    std::chrono::milliseconds timeout{10000};
    std::size_t max_concurrent_streams = 100;
};

class RequestResponse {
public:
    // Answers one request (runs on the host thread); an error resets the stream.
    using Responder = std::function<Task<Result<Bytes>>(const PeerId&, Bytes request)>;

    RequestResponse(Host& host, RequestResponseConfig config, Responder responder);
    const RequestResponseConfig& config() const { return config_; }
    // Sends a request and waits for the response (host thread).
    Task<Result<Bytes>> request(const PeerId& peer, Bytes body);
    // The same, the response handed to `sink` piece by piece as it arrives
    // (an error from the sink fails the request and resets the stream).
    Task<Status> request(const PeerId& peer, Bytes body, ByteStream::Sink sink);

private:
    // Opens the stream with the request behind the proposal, then runs
    // `read_answer` on it within the time limit.
    Task<Status> exchange(const PeerId& peer, const Bytes& body,
                          std::function<Task<Status>(yamux::Stream&)> read_answer);

    Host& host_;
    RequestResponseConfig config_;
    Responder responder_;
    std::shared_ptr<std::size_t> inbound_active_ = std::make_shared<std::size_t>(0);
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
