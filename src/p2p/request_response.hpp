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

private:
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

}  // namespace zevo::p2p
