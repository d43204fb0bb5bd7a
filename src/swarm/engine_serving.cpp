#include "swarm/engine_impl.hpp"

#include "base/runtime.hpp"
#include "shards/expert_stubs.hpp"
#include "shards/weights.hpp"

namespace zevo::swarm {

namespace {

bool safe_model_name(std::string_view model) {
    if (model.empty() || model.size() > 128) return false;
    if (model.find('/') != std::string_view::npos || model.find('\\') != std::string_view::npos ||
        model.find("..") != std::string_view::npos)
        return false;
    for (unsigned char c : model)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

void ZevoSwarmEngine::Impl::on_request_response(p2p::RequestResponseEvent& e) {
    std::visit(Overloaded{
                   [&](p2p::ShardRequestReceived& r) { serve(r); },
                   [&](p2p::ShardResponseReceived& r) {
                       auto it = fetches.find(r.request_id);
                       if (it == fetches.end()) return;
                       if (r.response.found) answer(it->second.reply, binary_value(std::move(r.response.data)));
                       else answer(it->second.reply, Result<json>::fail("peer does not host the requested shard"));
                       fetches.erase(it);
                   },
                   [&](p2p::ShardRequestFailed& r) {
                       auto it = fetches.find(r.request_id);
                       if (it == fetches.end()) return;
                       answer(it->second.reply, Result<json>::fail("shard fetch failed: " + r.error));
                       fetches.erase(it);
                   },
               },
               e);
}

namespace {

// Reads the shard and answers; a file over the answer limit is never read.
void serve_one(p2p::ZevoBehaviour& b, const fs::path& dir, const ServingQueue::Request& r) {
    auto read = shards::read_shard_for_peer(dir, r.request.model, r.request.shard_id);
    if (auto* bytes = std::get_if<std::string>(&read)) {
        (void)b.send_shard_response(r.channel, p2p::ShardResponse{true, Bytes(bytes->begin(), bytes->end())});
    } else if (std::get<shards::ServeRefusal>(read) == shards::ServeRefusal::TooLarge) {
        // The requester's stream is reset at once.
        (void)b.reset_shard_request(r.channel);
        std::error_code ec;
        auto size = fs::file_size(dir / shards::shard_file_name_for(r.request.model, r.request.shard_id), ec);
        log::warn("[Swarm Engine] shard " + r.request.model + "/" + std::to_string(r.request.shard_id) + " for " +
                  r.peer + " not served: " + std::to_string(size) + " bytes is over the " +
                  std::to_string(shards::kMaxShardAnswerBytes) + "-byte limit");
    } else {
        (void)b.send_shard_response(r.channel, p2p::ShardResponse{false, {}});
    }
}

// Requests that waited too long: reset, so their requesters ask another peer.
void give_up(p2p::ZevoBehaviour& b, const std::vector<ServingQueue::Request>& given_up) {
    for (const auto& r : given_up) {
        (void)b.reset_shard_request(r.channel);
        log::debug("[Swarm Engine] shard request from " + r.peer + " waited too long for its turn; reset");
    }
}

}  // namespace

void ZevoSwarmEngine::Impl::serve(const p2p::ShardRequestReceived& r) {
    auto b = behaviour;
    if (!safe_model_name(r.request.model)) {
        (void)b->send_shard_response(r.channel, p2p::ShardResponse{false, {}});
        return;
    }
    // Busy is not "not held": a request waits its turn, and is only refused
    // (its stream reset, so the requester asks another peer) when the queue
    // is full or its turn does not come in time.
    ServingQueue::Request request{r.channel, r.request, r.peer.to_string(), Clock::now()};
    std::vector<ServingQueue::Request> given_up;
    auto admission = serving->admit(request, request.arrived, given_up);
    give_up(*b, given_up);
    if (admission == ServingQueue::Admission::Refuse) {
        (void)b->reset_shard_request(r.channel);
        log::debug("[Swarm Engine] shard request from " + request.peer + " refused: " +
                   std::to_string(kMaxServingWaiting) + " requests are waiting already");
        return;
    }
    if (admission == ServingQueue::Admission::Wait) return;
    // This place serves waiting requests in turn until none is left.
    base::shared_runtime().spawn_blocking([b, queue = serving, dir = ctx.weights_dir, first = std::move(request)] {
        std::optional<ServingQueue::Request> next = first;
        while (next) {
            serve_one(*b, dir, *next);
            std::vector<ServingQueue::Request> late;
            next = queue->done(Clock::now(), late);
            give_up(*b, late);
        }
    });
}

}  // namespace zevo::swarm
