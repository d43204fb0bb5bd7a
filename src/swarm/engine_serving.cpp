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

void ZevoSwarmEngine::Impl::serve(const p2p::ShardRequestReceived& r) {
    auto b = behaviour;
    if (!safe_model_name(r.request.model)) {
        (void)b->send_shard_response(r.channel, p2p::ShardResponse{false, {}});
        return;
    }
    if (serving->load() >= kMaxServingAtOnce) {
        // Busy, which is not "not held": the stream is reset without an
        // answer, so the requester's fetch fails and it asks another peer.
        (void)b->reset_shard_request(r.channel);
        return;
    }
    ++*serving;
    auto count = serving;
    base::shared_runtime().spawn_blocking([b, count, dir = ctx.weights_dir, req = r.request, channel = r.channel,
                                           peer = r.peer.to_string()] {
        auto read = shards::read_shard_for_peer(dir, req.model, req.shard_id);
        if (auto* bytes = std::get_if<std::string>(&read)) {
            (void)b->send_shard_response(channel, p2p::ShardResponse{true, Bytes(bytes->begin(), bytes->end())});
        } else if (std::get<shards::ServeRefusal>(read) == shards::ServeRefusal::TooLarge) {
            // Never read: the requester's stream is reset at once.
            (void)b->reset_shard_request(channel);
            std::error_code ec;
            auto size = fs::file_size(dir / shards::shard_file_name_for(req.model, req.shard_id), ec);
            log::warn("[Swarm Engine] shard " + req.model + "/" + std::to_string(req.shard_id) + " for " + peer +
                      " not served: " + std::to_string(size) + " bytes is over the " +
                      std::to_string(shards::kMaxShardAnswerBytes) + "-byte limit");
        } else {
            (void)b->send_shard_response(channel, p2p::ShardResponse{false, {}});
        }
        --*count;
    });
}

}  // namespace zevo::swarm
