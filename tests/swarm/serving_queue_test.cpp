// Who serves a shard request next when the node is busy: requests wait their
// turn in arrival order within a fixed room, past which they are refused at
// once, and one whose turn does not come within the wait limit is given up.
#include <gtest/gtest.h>

#include "swarm/serving_queue.hpp"

namespace zevo::swarm {
namespace {

using namespace std::chrono_literals;
using Admission = ServingQueue::Admission;

const ServingQueue::Clock::time_point t0 = ServingQueue::Clock::time_point{} + 24h;

ServingQueue::Request request(p2p::InboundRequestId channel, ServingQueue::Clock::time_point arrived) {
    return {channel, p2p::ShardRequest{"deepseek-v4", 1}, "peer-" + std::to_string(channel), arrived};
}

std::vector<p2p::InboundRequestId> channels(const std::vector<ServingQueue::Request>& rs) {
    std::vector<p2p::InboundRequestId> out;
    for (const auto& r : rs) out.push_back(r.channel);
    return out;
}

// Two places, room for two waiting: the fifth request at once is refused,
// the waiting ones take over the places in arrival order, and the places
// are free again once every request is done.
TEST(ServingQueue, WaitingRequestsAreServedInArrivalOrderAndOnesPastTheRoomRefused) {
    ServingQueue q(2, 2, 6s);
    std::vector<ServingQueue::Request> given_up;
    const Admission expected[] = {Admission::Serve, Admission::Serve, Admission::Wait, Admission::Wait,
                                  Admission::Refuse};
    for (p2p::InboundRequestId c = 1; c <= 5; ++c)
        EXPECT_EQ(q.admit(request(c, t0), t0, given_up), expected[c - 1]) << "request " << c;
    EXPECT_EQ(q.waiting(), 2u);

    // Each finished request hands its place on; the last two free theirs.
    std::vector<p2p::InboundRequestId> served;
    for (int finished = 0; finished < 4; ++finished)
        if (auto next = q.done(t0 + 1s, given_up)) served.push_back(next->channel);
    EXPECT_EQ(served, (std::vector<p2p::InboundRequestId>{3, 4}));
    EXPECT_TRUE(given_up.empty());
    EXPECT_EQ(q.serving(), 0u);
    EXPECT_EQ(q.admit(request(6, t0 + 2s), t0 + 2s, given_up), Admission::Serve);
}

// A request still waiting at the limit is given up (to be reset), whether a
// place comes free or a new request arrives first; it takes no room then,
// and a request that came later and is within its limit is served.
TEST(ServingQueue, ARequestStillWaitingAtTheLimitIsGivenUp) {
    struct Case {
        const char* name;
        bool place_frees_first;
    };
    for (const auto& c : {Case{"a place comes free", true}, Case{"a new request arrives", false}}) {
        SCOPED_TRACE(c.name);
        ServingQueue q(1, 2, 6s);
        std::vector<ServingQueue::Request> given_up;
        ASSERT_EQ(q.admit(request(1, t0), t0, given_up), Admission::Serve);
        ASSERT_EQ(q.admit(request(2, t0), t0, given_up), Admission::Wait);
        ASSERT_EQ(q.admit(request(3, t0 + 1s), t0 + 1s, given_up), Admission::Wait);
        // Just before the limit nothing is given up: the room is full.
        EXPECT_EQ(q.admit(request(4, t0 + 5s), t0 + 5s, given_up), Admission::Refuse);
        EXPECT_TRUE(given_up.empty());

        const auto at_limit = t0 + 6s;
        if (c.place_frees_first) {
            auto next = q.done(at_limit, given_up);
            ASSERT_TRUE(next);
            EXPECT_EQ(next->channel, 3u);
        } else {
            EXPECT_EQ(q.admit(request(5, at_limit), at_limit, given_up), Admission::Wait);
            EXPECT_EQ(q.waiting(), 2u);
        }
        EXPECT_EQ(channels(given_up), (std::vector<p2p::InboundRequestId>{2}));

        // Everyone left waiting past the limit: the place is freed, not handed on.
        given_up.clear();
        EXPECT_FALSE(q.done(t0 + 1min, given_up));
        const std::vector<p2p::InboundRequestId> late =
            c.place_frees_first ? std::vector<p2p::InboundRequestId>{} : std::vector<p2p::InboundRequestId>{3, 5};
        EXPECT_EQ(channels(given_up), late);
        EXPECT_EQ(q.serving(), 0u);
        EXPECT_EQ(q.waiting(), 0u);
    }
}

}  // namespace
}  // namespace zevo::swarm
