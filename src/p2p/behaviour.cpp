/*
 * Joins the host and its protocols (Kademlia, mDNS, gossipsub, relay, hole punching, NAT detection
 * and request-response) behind one object with a single event queue. Protocol callbacks turn what
 * happens on the host thread into ZevoBehaviourEvent values and push them through BehaviourShared;
 * the consumer takes them out with try_next_event or next_event. Calls that touch host-thread
 * state go the other way through Impl::on_host, which waits for the result. An inbound shard
 * request is parked in a table under an id until the consumer answers or resets it, or its time
 * runs out. Shutdown sets `closing` on the host thread before the members go away.
 */
#include "p2p/behaviour.hpp"

#include "base/log.hpp"

#include <map>

namespace zevo::p2p {

namespace {

// An inbound request waiting for the engine's answer (host thread only).
struct PendingInbound {
    explicit PendingInbound(const asio::any_io_executor& ex) : signal(ex) {}
    // Empty until a response is accepted. answer_inbound tests this field, not `dropped`, to
    // decide whether the exchange succeeded.
    std::optional<Bytes> answer;
    WriteNotice written;  // told when the answer has been written, or not
    // Ends the wait without an answer: set on timeout, on an explicit reset, for an oversized
    // response and at shutdown. Whoever sets it must then call signal.notify(), or the waiting
    // coroutine does not look again.
    bool dropped = false;
    Signal signal;
};

}  // namespace

// What the host-thread callbacks share with the behaviour. It may outlive the
// behaviour's members, so callbacks check `closing` (set on the host thread
// before any member goes away) before they touch `owner`.
struct BehaviourShared {
    explicit BehaviourShared(base::Sender<ZevoBehaviourEvent> s) : tx(std::move(s)) {}
    base::Sender<ZevoBehaviourEvent> tx;
    // Atomic because send_shard_request draws ids on the caller's thread. Outbound and inbound ids
    // are separate sequences that both start at 1, so the same number can be in use in both
    // directions at once.
    std::atomic<std::uint64_t> next_outbound{1};
    std::uint64_t next_inbound = 1;                                     // host thread
    std::map<InboundRequestId, std::shared_ptr<PendingInbound>> inbound;  // host thread
    bool closing = false;                                               // host thread
    // Set once in create and not cleared afterwards, so `closing` is what tells whether it may
    // still be used.
    ZevoBehaviour::Impl* owner = nullptr;

    // Events dropped on a full queue: counted, and logged one line a minute
    // at most with the count since the last line.
    std::atomic<std::uint64_t> dropped{0};
    std::uint64_t dropped_reported = 0;                // host thread
    std::chrono::steady_clock::time_point reported_at{};  // host thread

    // Queues an event without blocking the host thread; false means the consumer will not see it.
    // Only answer_inbound acts on the result, because a request nobody hears of must not stay
    // parked.
    bool push(ZevoBehaviourEvent e) {
        switch (tx.try_send(std::move(e))) {
            case base::SendStatus::Sent: return true;
            case base::SendStatus::Full: {
                const std::uint64_t n = ++dropped;
                const auto now = std::chrono::steady_clock::now();
                if (now - reported_at >= std::chrono::minutes(1)) {
                    // The count covers drops since the last line. If drop 1 is logged,
                    // dropped_reported becomes 1; drops 2 to 40 within the next minute are only
                    // counted, and drop 41 after that minute logs 41 - 1 = 40.
                    log::warn("[P2P] behaviour event queue is full: " + std::to_string(n - dropped_reported) +
                              " events dropped since the last report");
                    dropped_reported = n;
                    reported_at = now;
                }
                return false;
            }
            // The receiver is gone, so there is nobody to miss the event; it is not counted as
            // dropped.
            case base::SendStatus::Closed: return false;
        }
        return false;
    }
};

struct ZevoBehaviour::Impl {
    ZevoBehaviourConfig config;
    std::shared_ptr<BehaviourShared> shared;
    base::Receiver<ZevoBehaviourEvent> rx;
    // Destroyed in reverse order: the members before the host, the
    // request-response (no state of its own on the host's loop) after it.
    std::unique_ptr<RequestResponse> request_response;
    std::unique_ptr<Host> host;
    std::unique_ptr<Kademlia> kademlia;
    std::unique_ptr<Mdns> mdns;
    std::unique_ptr<Gossipsub> gossipsub;
    std::unique_ptr<RelayClient> relay_client;
    std::unique_ptr<Dcutr> dcutr;
    std::unique_ptr<Autonat> autonat;

    // Also runs when create returns early, with some members still null; resetting those does
    // nothing.
    ~Impl() {
        if (host) {
            // Waits until the host thread has set `closing`, so no callback that starts later on
            // that thread goes on to use a member. The parked requests are woken in the same step
            // so that their coroutines can finish.
            on_host([this] {
                shared->closing = true;
                for (auto& [id, p] : shared->inbound) {
                    p->dropped = true;
                    p->signal.notify();
                }
                shared->inbound.clear();
            });
        }
        // Autonat goes before the relay client because its callback holds a raw pointer to it.
        autonat.reset();
        dcutr.reset();
        relay_client.reset();
        gossipsub.reset();
        mdns.reset();
        kademlia.reset();
        host.reset();
        // Comes after the host because the coroutines spawned by send_shard_request hold a raw
        // pointer to this object.
        request_response.reset();
    }

    // Runs `fn` on the host thread and returns its value.
    template <class F>
    auto on_host(F fn) -> decltype(fn()) {
        using T = decltype(fn());
        // Posting and then waiting from the host thread itself would deadlock, so the call is made
        // directly.
        if (host->on_host_thread()) return fn();
        std::promise<T> p;
        // Capturing by reference works because this frame stays blocked on the future until the
        // posted function has set the value. That is also why callers may pass lambdas that refer
        // to their own locals.
        host->post([&] {
            if constexpr (std::is_void_v<T>) {
                fn();
                p.set_value();
            } else {
                p.set_value(fn());
            }
        });
        return p.get_future().get();
    }

    void on_host_event(const HostEvent& e) {
        switch (e.kind) {
            case HostEvent::Kind::Connected:
                shared->push(ConnectionEstablished{e.peer, e.addr, e.direction, e.limited});
                break;
            case HostEvent::Kind::Disconnected:
                shared->push(ConnectionClosed{e.peer, e.reason});
                break;
            case HostEvent::Kind::Identified:
                shared->push(IdentifyEvent{e.info});
                break;
            case HostEvent::Kind::ListenAddress:
                shared->push(NewListenAddress{e.addr});
                if (mdns) mdns->announce();  // neighbours learn the new address without waiting for a query
                break;
            case HostEvent::Kind::ListenAddressExpired:
                shared->push(ExpiredListenAddress{e.addr});
                break;
            // Produces no event. Callers of dial get the error as their result, and
            // add_peer_address logs it.
            case HostEvent::Kind::ConnectionFailed:
                break;
        }
    }

    // Takes an open inbound request out of the table (host thread); null when
    // it is unknown, answered or timed out.
    std::shared_ptr<PendingInbound> take_inbound(InboundRequestId channel) {
        auto it = shared->inbound.find(channel);
        if (it == shared->inbound.end()) return nullptr;
        // Removing the entry makes the taker its only owner: a second response or reset for the
        // same id finds nothing and fails. The waiting coroutine holds its own shared_ptr, so the
        // record outlives the table entry.
        auto pending = it->second;
        shared->inbound.erase(it);
        return pending;
    }

    // Bridges a request to the consumer: decodes it, parks it under a new id, pushes the event and
    // suspends until it is answered or dropped. A failed result ends the exchange without a
    // response. `from` is taken by value so that it stays valid across the wait.
    Task<Result<RequestResponse::Answer>> answer_inbound(RequestFrom from, Bytes body) {
        using R = Result<RequestResponse::Answer>;
        if (shared->closing) co_return R::fail("shutting down");
        auto request = decode_shard_request(body);
        Bytes().swap(body);  // a waiting request holds only what it asks for
        if (!request) co_return R::fail(request.error());
        InboundRequestId id = shared->next_inbound++;
        auto pending = std::make_shared<PendingInbound>(host->executor());
        // Entered before the event goes out, so that an id the consumer sees is already in the
        // table.
        shared->inbound.emplace(id, pending);
        if (!shared->push(RequestResponseEvent{ShardRequestReceived{from.peer, id, std::move(*request), from.source}})) {
            // With the queue full or closed nobody will ever answer, so the request fails at once
            // instead of holding its stream until the timeout.
            shared->inbound.erase(id);
            co_return R::fail("request not handed over");
        }
        {
            // The exchange's own time limit has reset the stream by then; stop waiting too.
            Watchdog limit(host->executor(), config.request_response.timeout, [pending] {
                pending->dropped = true;
                pending->signal.notify();
            });
            while (!pending->answer && !pending->dropped) co_await pending->signal.wait();
        }
        // After an answer the entry is already gone and this does nothing. After a timeout it
        // removes the entry, so a late response gets "no open inbound request".
        if (!shared->closing) shared->inbound.erase(id);
        // Reached for resets, oversized responses and shutdown as well as for timeouts.
        if (!pending->answer) co_return R::fail("not answered in time");
        co_return RequestResponse::Answer{std::move(*pending->answer), std::move(pending->written)};
    }
};

// Builds the members in dependency order, the host first because the others take a reference to
// it. If mDNS or gossipsub cannot be created, the error is returned and ~Impl takes down what
// exists so far.
Result<std::unique_ptr<ZevoBehaviour>> ZevoBehaviour::create(ZevoBehaviourConfig config) {
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    auto [tx, rx] = base::make_channel<ZevoBehaviourEvent>(impl->config.event_queue_capacity);
    impl->shared = std::make_shared<BehaviourShared>(std::move(tx));
    // Stays valid when `impl` is moved into the ZevoBehaviour, since moving the unique_ptr does
    // not move the Impl itself.
    impl->shared->owner = impl.get();
    impl->rx = std::move(rx);
    auto shared = impl->shared;

    impl->host = std::make_unique<Host>(impl->config.host);

    // 1. kademlia
    impl->kademlia = std::make_unique<Kademlia>(*impl->host, impl->config.kademlia);
    // Callbacks that only push need no `closing` check: they hold `shared` by value, and the
    // sending end of the queue lives in it.
    impl->kademlia->on_event([shared](const KadEvent& e) { shared->push(e); });

    // 2. mdns
    auto mdns = Mdns::create(*impl->host, impl->config.mdns, [shared](const MdnsEvent& e) { shared->push(e); });
    if (!mdns) return std::move(mdns).take_error();
    impl->mdns = std::move(*mdns);

    // 3. gossipsub (a refused scoring setup is logged by the router, which goes on without it)
    auto gossip = Gossipsub::create(*impl->host, impl->config.gossipsub);
    if (!gossip) return std::move(gossip).take_error();
    impl->gossipsub = std::move(*gossip);
    impl->gossipsub->on_event([shared](const GossipEvent& e) { shared->push(e); });

    // 4. identify runs inside the host; its results arrive as host events.
    impl->host->on_event([shared](const HostEvent& e) {
        if (!shared->closing && shared->owner) shared->owner->on_host_event(e);
    });

    // 5. relay client (dials /p2p-circuit addresses, accepts relayed connections)
    impl->relay_client = std::make_unique<RelayClient>(*impl->host, impl->config.relay_client,
                                                       [shared](const RelayClientEvent& e) { shared->push(e); });

    // 6. hole punching over relayed connections
    impl->dcutr = std::make_unique<Dcutr>(*impl->host, impl->config.dcutr,
                                          [shared](const DcutrEvent& e) { shared->push(e); });

    // 7. NAT status detection; a private node reserves relay slots.
    RelayClient* relay = impl->relay_client.get();
    impl->autonat = std::make_unique<Autonat>(*impl->host, impl->config.autonat,
                                              [shared, relay](const AutonatEvent& e) {
                                                  if (shared->closing) return;
                                                  // Only Private turns slot reservation on; Public and
                                                  // Unknown both turn it off. The relay client is told
                                                  // before the push, so a full queue cannot keep the
                                                  // change from it.
                                                  relay->set_private(e.new_status == NatStatus::Private);
                                                  shared->push(e);
                                              });

    // 8. request-response
    Impl* self = impl.get();
    // `self` is a raw pointer, so the responder tests `closing` before it uses it.
    impl->request_response = std::make_unique<RequestResponse>(
        *impl->host, impl->config.request_response,
        RequestResponse::AnswerResponder(
            [self, shared](const RequestFrom& from, Bytes body) -> Task<Result<RequestResponse::Answer>> {
                if (shared->closing) co_return Result<RequestResponse::Answer>::fail("shutting down");
                co_return co_await self->answer_inbound(from, std::move(body));
            }));

    return std::unique_ptr<ZevoBehaviour>(new ZevoBehaviour(std::move(impl)));
}

ZevoBehaviour::ZevoBehaviour(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
ZevoBehaviour::~ZevoBehaviour() = default;

std::optional<ZevoBehaviourEvent> ZevoBehaviour::try_next_event() { return impl_->rx.try_recv(); }

std::optional<ZevoBehaviourEvent> ZevoBehaviour::next_event(std::chrono::milliseconds timeout) {
    return impl_->rx.recv_for(timeout);
}

void ZevoBehaviour::set_event_waker(std::function<void()> wake) { impl_->rx.set_on_item(std::move(wake)); }

const PeerId& ZevoBehaviour::local_peer_id() const { return impl_->host->peer_id(); }

Result<Multiaddr> ZevoBehaviour::listen(const Multiaddr& addr) { return impl_->host->listen(addr); }

std::vector<Multiaddr> ZevoBehaviour::listen_addresses() const { return impl_->host->listen_addresses(); }

Result<PeerId> ZevoBehaviour::dial(const Multiaddr& addr) {
    Host& h = *impl_->host;
    return h.run<Result<PeerId>>([&h, addr] { return h.dial(addr); });
}

// Waits for the host thread to reply; connected_peers_snapshot asks the host directly, without
// on_host.
std::vector<PeerId> ZevoBehaviour::connected_peers() {
    return impl_->on_host([this] { return impl_->host->connected_peers(); });
}

std::vector<PeerId> ZevoBehaviour::connected_peers_snapshot() const { return impl_->host->connected_peers_snapshot(); }

std::vector<PeerId> ZevoBehaviour::routing_table_snapshot() const { return impl_->kademlia->routing_table_snapshot(); }

// Returns what Kademlia said about the address, not whether the peer could be reached. The host
// gets the address in either case, and a dial starts in the background if there is no connection
// yet.
bool ZevoBehaviour::add_peer_address(const PeerId& peer, const Multiaddr& addr) {
    return impl_->on_host([this, peer, addr] {
        Host& h = *impl_->host;
        bool added = impl_->kademlia->add_address(peer, addr.without_peer_id());
        h.add_addresses(peer, {addr.without_peer_id()});
        if (!h.connection(peer)) {
            // The lambda captures nothing and takes its data as parameters, which are kept in the
            // coroutine frame. Captures would be lost with the temporary lambda at the first
            // suspension.
            asio::co_spawn(h.executor(), [](Host& h, Multiaddr target) -> Task<void> {
                auto r = co_await h.dial(target);
                if (!r) log::debug("[P2P] dial of " + target.to_string() + " failed: " + r.error());
            }(h, addr.with_peer_id(peer)), asio::detached);
        }
        return added;
    });
}

void ZevoBehaviour::remove_peer_address(const PeerId& peer, const Multiaddr& addr) {
    impl_->on_host([this, peer, addr] { impl_->kademlia->remove_address(peer, addr.without_peer_id()); });
}

Result<KadQueryId> ZevoBehaviour::bootstrap() {
    return impl_->on_host([this] { return impl_->kademlia->bootstrap(); });
}

Result<KadQueryId> ZevoBehaviour::start_providing(Bytes key) {
    // The key can be captured by reference and moved from, because on_host returns only after the
    // lambda has run.
    return impl_->on_host([this, &key] { return impl_->kademlia->start_providing(std::move(key)); });
}

KadQueryId ZevoBehaviour::find_providers(Bytes key) {
    return impl_->on_host([this, &key] { return impl_->kademlia->get_providers(std::move(key)); });
}

std::vector<PeerId> ZevoBehaviour::routing_table() {
    return impl_->on_host([this] { return impl_->kademlia->routing_table_peers(); });
}

Result<bool> ZevoBehaviour::subscribe(const std::string& topic) { return impl_->gossipsub->subscribe(topic); }

Result<Bytes> ZevoBehaviour::publish(const std::string& topic, Bytes data) {
    return impl_->gossipsub->publish(topic, std::move(data));
}

// Returns the id before anything is sent; the outcome arrives later as ShardResponseReceived or
// ShardRequestFailed with that id. No event comes if the behaviour is closing or the queue is
// full, so callers should not wait for one without a limit.
OutboundRequestId ZevoBehaviour::send_shard_request(const PeerId& peer, const ShardRequest& request) {
    auto shared = impl_->shared;
    OutboundRequestId id = shared->next_outbound++;
    RequestResponse* rr = impl_->request_response.get();
    // Encoded on the calling thread, so `request` need not outlive this call.
    Bytes body = encode_shard_request(request);
    impl_->host->post([rr, shared, peer, id, body = std::move(body), ex = impl_->host->executor()]() mutable {
        asio::co_spawn(ex, [](RequestResponse* rr, std::shared_ptr<BehaviourShared> shared, PeerId peer,
                              OutboundRequestId id, Bytes body) -> Task<void> {
            // The answer is decoded as it arrives.
            ShardResponseDecoder decoder(rr->config().max_response_bytes);
            // The decoder is captured by reference; it lives in this coroutine's frame, which
            // stays in place while the request is awaited.
            auto answer = co_await rr->request(peer, std::move(body), [&decoder](ByteView piece) {
                return decoder.feed(piece);
            });
            if (shared->closing) co_return;
            if (!answer) {
                shared->push(RequestResponseEvent{ShardRequestFailed{peer, id, answer.error()}});
                co_return;
            }
            // The exchange can succeed and the content still not decode; the consumer sees that as
            // a failed request too.
            auto response = decoder.finish();
            if (!response) {
                shared->push(RequestResponseEvent{ShardRequestFailed{peer, id, response.error()}});
                co_return;
            }
            shared->push(RequestResponseEvent{ShardResponseReceived{peer, id, std::move(*response)}});
        }(rr, shared, peer, id, std::move(body)), asio::detached);
    });
    return id;
}

Status ZevoBehaviour::send_shard_response(InboundRequestId channel, const ShardResponse& response,
                                         std::function<void(const Status&)> written) {
    return send_encoded_shard_response(channel, encode_shard_response(response), std::move(written));
}

// Success means the response was handed to the waiting exchange, not that it was written;
// `written` reports that later. On failure `written` gets the same status that is returned.
Status ZevoBehaviour::send_encoded_shard_response(InboundRequestId channel, Bytes encoded,
                                                  std::function<void(const Status&)> written) {
    WriteNotice notice(std::move(written));
    std::size_t limit = impl_->config.request_response.max_response_bytes;
    Status st = impl_->on_host([this, channel, &encoded, &notice, limit]() -> Status {
        auto pending = impl_->take_inbound(channel);
        if (!pending) return Status::fail("no open inbound request " + std::to_string(channel));
        // A response of exactly `limit` bytes passes; one byte more fails. The request has already
        // left the table by then, so a shorter second attempt for the same id fails as well.
        if (encoded.size() > limit) {
            // The requester sees its stream reset: a failed request on its side.
            pending->dropped = true;
            pending->signal.notify();
            return Status::fail("response is over the limit of " + std::to_string(limit) + " bytes");
        }
        pending->answer = std::move(encoded);
        // Moved only on success, so that on the failing paths the notice is still here to be told
        // below.
        pending->written = std::move(notice);
        pending->signal.notify();
        return {};
    });
    notice.notify(st);  // only when it was not handed over
    return st;
}

// Refuses a request without a response. Like an answer, it uses up the id, and it fails if the
// request was already answered, reset or timed out.
Status ZevoBehaviour::reset_shard_request(InboundRequestId channel) {
    return impl_->on_host([this, channel]() -> Status {
        auto pending = impl_->take_inbound(channel);
        if (!pending) return Status::fail("no open inbound request " + std::to_string(channel));
        pending->dropped = true;  // the exchange fails, which resets the stream
        pending->signal.notify();
        return {};
    });
}

// The references returned here and below are to members owned by the behaviour and must not be
// used after it is destroyed.
Host& ZevoBehaviour::host() { return *impl_->host; }
Kademlia& ZevoBehaviour::kademlia() { return *impl_->kademlia; }
Mdns& ZevoBehaviour::mdns() { return *impl_->mdns; }
Gossipsub& ZevoBehaviour::gossipsub() { return *impl_->gossipsub; }
// Counts events lost to a full queue since creation; the once-a-minute log line does not reset it.
std::uint64_t ZevoBehaviour::dropped_events() const { return impl_->shared->dropped.load(); }
RelayClient& ZevoBehaviour::relay_client() { return *impl_->relay_client; }
Dcutr& ZevoBehaviour::dcutr() { return *impl_->dcutr; }
Autonat& ZevoBehaviour::autonat() { return *impl_->autonat; }

}  // namespace zevo::p2p
