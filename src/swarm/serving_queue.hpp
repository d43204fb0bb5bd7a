#pragma once
// Who serves a shard request next. At most `at_once` requests are served at a
// time; one that finds every place taken waits its turn in arrival order, and
// at most `room` wait. A request past that room is refused at once, and one
// that has waited `wait_limit` is given up, so that its requester still has
// time to ask another peer. Any thread.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/behaviour.hpp"

namespace zevo::swarm {

class ServingQueue {
public:
    using Clock = std::chrono::steady_clock;
    struct Request {
        p2p::InboundRequestId channel = 0;
        p2p::ShardRequest request;
        std::string peer;
        Clock::time_point arrived;
    };
    enum class Admission { Serve, Wait, Refuse };

    ServingQueue(std::size_t at_once, std::size_t room, Clock::duration wait_limit)
        : at_once_(at_once), room_(room), wait_limit_(wait_limit) {}

    // Serve: a place was free and the caller now holds it (and must call
    // done() when finished). Waiting requests past their limit are moved to
    // `given_up` first, so they take no room.
    Admission admit(Request r, Clock::time_point now, std::vector<Request>& given_up);

    // The holder of a place has finished: the next waiting request within its
    // limit, which takes over the place, or nothing (the place is free).
    std::optional<Request> done(Clock::time_point now, std::vector<Request>& given_up);

    std::size_t serving() const;
    std::size_t waiting() const;

private:
    void give_up_expired(Clock::time_point now, std::vector<Request>& given_up);

    const std::size_t at_once_;
    const std::size_t room_;
    const Clock::duration wait_limit_;
    mutable std::mutex mutex_;
    std::size_t serving_ = 0;
    std::deque<Request> waiting_;
};

}  // namespace zevo::swarm
