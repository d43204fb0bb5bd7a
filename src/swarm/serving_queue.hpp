#pragma once
// Who serves a shard request next. A place is held from the moment a request
// is taken until its answer is written (or its stream fails). At most
// `at_once` requests hold a place, and within that at most `share.at_once_per_peer`
// of one peer and `share.at_once_per_source` of one source address, so one
// peer or address cannot take every place. A request that cannot take a place
// waits its turn. A place that comes free goes to the waiting request whose
// address holds the fewest places, then whose peer holds the fewest, then
// whose address has asked the least lately, then the earliest; a request
// whose peer or address holds its share already is skipped. So many busy
// addresses cannot crowd out a lone one: a newcomer's address holds nothing
// and has asked once, so once waiting it takes the next free place. How
// much an address asked is every request it brought (refused ones too),
// halved each `wait_limit`, remembered for at most kRememberedSources
// addresses (one not remembered counts as having asked nothing). At most
// `room` wait (and within that `share.room_per_peer` of a peer,
// `share.room_per_source` of an address); when the room is full, a request
// from an address with fewer waiting pushes out the latest of the address
// with the most, and one from an address with as many waiting pushes out
// the latest of one that asked more than twice as much lately (the most
// asked first): a lone newcomer gets in even when the room holds one
// request each of many busy addresses. A request past the room is refused
// at once, and one that has waited `wait_limit` is given up, so that its
// requester still has time to ask another peer. Any thread.
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/behaviour.hpp"
#include "p2p/recent_counts.hpp"

namespace zevo::swarm {

// What one peer and one source address may hold inside the node's places
// and room: two places of a peer and three of an address at once (of the
// node's four), fourteen of a peer and twenty-four of an address waiting (of
// the node's thirty-two). A peer may so have sixteen requests under way, the
// request-response's limit of streams per peer.
struct ServingShares {
    std::size_t at_once_per_peer = 2;
    std::size_t at_once_per_source = 3;
    std::size_t room_per_peer = 14;
    std::size_t room_per_source = 24;
};

class ServingQueue {
public:
    using Clock = std::chrono::steady_clock;
    struct Request {
        p2p::InboundRequestId channel = 0;
        p2p::ShardRequest request;
        std::string peer;
        Clock::time_point arrived;
        std::string source;  // the source address (p2p::source_scope)
    };
    enum class Admission { Serve, Wait, Refuse };
    using Shares = ServingShares;
    static constexpr std::size_t kRememberedSources = 1024;

    ServingQueue(std::size_t at_once, std::size_t room, Clock::duration wait_limit, Shares share = {})
        : at_once_(at_once), room_(room), wait_limit_(wait_limit), share_(share) {}

    // Serve: a place was free and the caller now holds it (and must call
    // done() when its answer is written or failed). Waiting requests past
    // their limit, or pushed out by this one, are moved to `given_up`.
    Admission admit(Request r, Clock::time_point now, std::vector<Request>& given_up);

    // The holder of a place, `finished`, is done: the waiting request within
    // its limit that is next in turn (see above) and whose peer and address
    // may take a place, which takes over the place, or nothing (the place is free).
    std::optional<Request> done(const Request& finished, Clock::time_point now, std::vector<Request>& given_up);

    std::size_t serving() const;
    std::size_t waiting() const;
    std::size_t serving_of_peer(const std::string& peer) const;
    std::size_t waiting_of_peer(const std::string& peer) const;

private:
    struct Counts {
        std::size_t serving = 0, waiting = 0;
    };
    void give_up_expired(Clock::time_point now, std::vector<Request>& given_up);
    bool may_serve(const Request& r) const;
    void count(const Request& r, std::size_t Counts::*field, bool add);
    // Makes room for one more request of `source` when the room is full.
    bool push_out_for(const std::string& source, std::vector<Request>& given_up);
    static Counts counts_of(const std::map<std::string, Counts>& m, const std::string& key);

    const std::size_t at_once_;
    const std::size_t room_;
    const Clock::duration wait_limit_;
    const Shares share_;
    mutable std::mutex mutex_;
    std::size_t serving_ = 0;
    std::list<Request> waiting_;  // arrival order
    std::map<std::string, Counts> peers_, sources_;
    p2p::RecentCounts asked_{kRememberedSources};  // requests by source address, halved each wait limit
};

}  // namespace zevo::swarm
