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

// What a serving turn needs, on whichever thread it runs. The behaviour is
// held weakly: a turn's end is told on the host thread, which must never hold
// the last reference.
struct Serving {
    std::weak_ptr<p2p::ZevoBehaviour> behaviour;
    std::shared_ptr<ServingQueue> queue;
    fs::path dir;
};

void start_turn(const Serving& s, ServingQueue::Request r);

// Requests that waited too long or were pushed out: reset, so their requesters ask another peer.
void give_up(p2p::ZevoBehaviour* b, const std::vector<ServingQueue::Request>& given_up) {
    for (const auto& r : given_up) {
        if (b) (void)b->reset_shard_request(r.channel);
        log::debug("[Swarm Engine] shard request from " + r.peer + " gave up its turn; reset");
    }
}

// The answer of `finished` is written (or failed): its place goes to the next
// request in turn. Runs on the blocking pool.
void end_turn(const Serving& s, const ServingQueue::Request& finished) {
    std::vector<ServingQueue::Request> late;
    auto next = s.queue->done(finished, Clock::now(), late);
    auto b = s.behaviour.lock();
    give_up(b.get(), late);
    if (next) start_turn(s, std::move(*next));
}

// Reads the shard and answers; the place is held until the answer is written.
// A file over the answer limit is never read, an answer over it never built.
void serve_one(const Serving& s, p2p::ZevoBehaviour& b, const ServingQueue::Request& r) {
    auto ended = [s, r](const Status&) {
        // Told on the host thread: the next turn starts on the blocking pool.
        base::shared_runtime().spawn_blocking([s, r] { end_turn(s, r); });
    };
    auto read = shards::read_shard_for_peer(s.dir, r.request.model, r.request.shard_id);
    auto too_large = [&](std::uint64_t size, const char* what) {
        // The requester's stream is reset at once.
        (void)b.reset_shard_request(r.channel);
        log::warn("[Swarm Engine] shard " + r.request.model + "/" + std::to_string(r.request.shard_id) + " for " +
                  r.peer + " not served: " + std::string(what) + " of " + std::to_string(size) +
                  " bytes is over the " + std::to_string(shards::kMaxShardAnswerBytes) + "-byte limit");
        end_turn(s, r);
    };
    if (auto* bytes = std::get_if<std::string>(&read)) {
        const p2p::ByteView data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
        const std::size_t size = p2p::shard_response_size(data);
        if (size > shards::kMaxShardAnswerBytes) return too_large(size, "its answer");
        Bytes encoded = p2p::encode_shard_response(true, data);
        std::string().swap(*bytes);  // only the answer is held while it is written
        (void)b.send_encoded_shard_response(r.channel, std::move(encoded), ended);
    } else if (std::get<shards::ServeRefusal>(read) == shards::ServeRefusal::TooLarge) {
        std::error_code ec;
        auto size = fs::file_size(s.dir / shards::shard_file_name_for(r.request.model, r.request.shard_id), ec);
        too_large(size, "the file");
    } else {
        (void)b.send_shard_response(r.channel, p2p::ShardResponse{false, {}}, ended);
    }
}

// Serves `r` on the blocking pool, in the place it holds.
void start_turn(const Serving& s, ServingQueue::Request r) {
    base::shared_runtime().spawn_blocking([s, r = std::move(r)] {
        auto b = s.behaviour.lock();
        if (!b) return end_turn(s, r);
        serve_one(s, *b, r);
    });
}

}  // namespace

void ZevoSwarmEngine::Impl::serve(const p2p::ShardRequestReceived& r) {
    auto b = behaviour;
    if (!safe_model_name(r.request.model)) {
        (void)b->send_shard_response(r.channel, p2p::ShardResponse{false, {}});
        return;
    }
    // Busy is not "not held": a request waits its turn, and is only refused
    // (its stream reset, so the requester asks another peer) when its peer,
    // its address or the node has no room left, or its turn does not come in time.
    ServingQueue::Request request{r.channel, r.request, r.peer.to_string(), Clock::now(), r.source};
    std::vector<ServingQueue::Request> given_up;
    auto admission = serving->admit(request, request.arrived, given_up);
    give_up(b.get(), given_up);
    if (admission == ServingQueue::Admission::Refuse) {
        (void)b->reset_shard_request(r.channel);
        log::debug("[Swarm Engine] shard request from " + request.peer + " (" + request.source +
                   ") refused: no room to wait");
        return;
    }
    if (admission == ServingQueue::Admission::Wait) return;
    start_turn(Serving{behaviour, serving, ctx.weights_dir}, std::move(request));
}

}  // namespace zevo::swarm
