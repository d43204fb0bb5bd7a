// Who serves a shard request next when the node is busy: requests wait their
// turn within a fixed room, past which they are refused at once, and one
// whose turn does not come within the wait limit is given up. A free place
// goes to the address holding the fewest, so many busy addresses cannot
// keep a lone one waiting.
#include <gtest/gtest.h>

#include <map>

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
    for (p2p::InboundRequestId finished = 1; finished <= 4; ++finished)
        if (auto next = q.done(request(finished, t0), t0 + 1s, given_up)) served.push_back(next->channel);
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
            auto next = q.done(request(1, t0), at_limit, given_up);
            ASSERT_TRUE(next);
            EXPECT_EQ(next->channel, 3u);
        } else {
            EXPECT_EQ(q.admit(request(5, at_limit), at_limit, given_up), Admission::Wait);
            EXPECT_EQ(q.waiting(), 2u);
        }
        EXPECT_EQ(channels(given_up), (std::vector<p2p::InboundRequestId>{2}));

        // Everyone left waiting past the limit: the place is freed, not handed on.
        given_up.clear();
        EXPECT_FALSE(q.done(request(c.place_frees_first ? 3 : 1, t0), t0 + 1min, given_up));
        const std::vector<p2p::InboundRequestId> late =
            c.place_frees_first ? std::vector<p2p::InboundRequestId>{} : std::vector<p2p::InboundRequestId>{3, 5};
        EXPECT_EQ(channels(given_up), late);
        EXPECT_EQ(q.serving(), 0u);
        EXPECT_EQ(q.waiting(), 0u);
    }
}

ServingQueue::Request from(p2p::InboundRequestId channel, const std::string& peer, const std::string& source) {
    return {channel, p2p::ShardRequest{"deepseek-v4", 1}, peer, t0, source};
}

// What one peer and one address may take inside the node's places and room,
// as a table: each case sends its requests in order at once (peer names say
// their address: "a1" and "a2" share address "a") and lists the admissions
// and the requests pushed out of the room.
TEST(ServingQueue, SharesOfAPeerAndAnAddress) {
    struct Case {
        const char* name;
        std::size_t at_once, room;
        ServingQueue::Shares share;
        std::vector<std::string> peers;  // one request each, in order
        std::string admissions;          // S serve, W wait, R refuse
        std::vector<p2p::InboundRequestId> pushed_out;
    };
    const ServingQueue::Shares shares{2, 3, 3, 4};
    const Case cases[] = {
        {"a peer serves two at once, the rest wait", 4, 32, shares, {"a1", "a1", "a1", "b1"}, "SSWS", {}},
        {"an address serves three at once", 4, 32, shares, {"a1", "a1", "a2", "a3", "b1"}, "SSSWS", {}},
        {"the node's places are the first limit", 2, 32, shares, {"a1", "b1", "c1"}, "SSW", {}},
        {"a peer's room", 4, 32, shares, {"a1", "a1", "a1", "a1", "a1", "a1", "b1"}, "SSWWWRS", {}},
        {"an address's room", 4, 32, shares, {"a1", "a1", "a2", "a3", "a3", "a4", "a4", "a5", "b1"}, "SSSWWWWRS", {}},
        // The room of three is full of address a's: b's request pushes out
        // a's latest, a second of b's finds b as heavy as a then.
        {"a full room gives way to a lighter address", 1, 3, {1, 1, 8, 8},
         {"a1", "a2", "a3", "a4", "b1", "b2", "a5"}, "SWWWWRR", {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServingQueue q(c.at_once, c.room, 6s, c.share);
        std::vector<ServingQueue::Request> given_up;
        std::string got;
        for (std::size_t i = 0; i < c.peers.size(); ++i) {
            const std::string& p = c.peers[i];
            auto a = q.admit(from(i + 1, p, p.substr(0, 1)), t0, given_up);
            got += a == Admission::Serve ? 'S' : a == Admission::Wait ? 'W' : 'R';
        }
        EXPECT_EQ(got, c.admissions);
        EXPECT_EQ(channels(given_up), c.pushed_out);
    }
}

// A place goes to a waiting request whose address holds fewer places (and
// among equals, whose address asked less), never to one whose peer holds
// its share: then the place stays free.
TEST(ServingQueue, PlacesGoToTheLeastServedAddressSkippingAPeerAtItsShare) {
    ServingQueue q(3, 32, 6s, {2, 3, 14, 24});
    std::vector<ServingQueue::Request> given_up;
    const auto a1 = from(1, "a", "x"), a2 = from(2, "a", "x"), a3 = from(3, "a", "x"), b1 = from(4, "b", "y"),
               b2 = from(5, "b", "y"), c1 = from(6, "c", "z");
    for (const auto& r : {a1, a2}) ASSERT_EQ(q.admit(r, t0, given_up), Admission::Serve);
    ASSERT_EQ(q.admit(a3, t0, given_up), Admission::Wait);  // a holds its two
    ASSERT_EQ(q.admit(b1, t0, given_up), Admission::Serve);
    ASSERT_EQ(q.admit(b2, t0, given_up), Admission::Wait);  // the node's three are taken
    ASSERT_EQ(q.admit(c1, t0, given_up), Admission::Wait);

    // b1 ends: y and z hold nothing, z asked once and y twice; a3 came
    // first but a holds its two.
    auto next = q.done(b1, t0 + 1s, given_up);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->channel, c1.channel);
    next = q.done(c1, t0 + 1s, given_up);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->channel, b2.channel);
    // Only a3 waits, and a still holds its two: the place stays free.
    EXPECT_FALSE(q.done(b2, t0 + 1s, given_up));
    EXPECT_EQ(q.serving(), 2u);
    EXPECT_EQ(q.serving_of_peer("a"), 2u);
    next = q.done(a1, t0 + 1s, given_up);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->channel, a3.channel);
    for (const auto& r : {a2, a3}) EXPECT_FALSE(q.done(r, t0 + 1s, given_up));
    EXPECT_EQ(q.serving(), 0u);
    EXPECT_EQ(q.serving_of_peer("a"), 0u);
    EXPECT_EQ(q.waiting_of_peer("a"), 0u);
    EXPECT_TRUE(given_up.empty());
}

// Sixteen addresses (a peer each) ask every 30 ms and never let go: four
// hold the node's places, the room is full of the others' requests, the
// rest are refused. One request from a new address then gets in (pushing
// out a request of the busiest) and takes the first place that frees, ahead
// of every request that came before it; the next places go to addresses
// holding none, earliest first.
TEST(ServingQueue, ANewcomerTakesTheFirstFreePlaceWhileManyAddressesKeepTheNodeBusy) {
    ServingQueue q(4, 32, 6s);
    std::vector<ServingQueue::Request> given_up;
    std::vector<ServingQueue::Request> holders;
    p2p::InboundRequestId channel = 0;
    auto busy = [&](std::size_t i, ServingQueue::Clock::time_point at) {
        const std::string n = std::to_string(i);
        return ServingQueue::Request{++channel, p2p::ShardRequest{"deepseek-v4", 1}, "peer-" + n, at, "10.0.0." + n};
    };
    std::size_t refused = 0;
    for (int round = 0; round < 4; ++round)
        for (std::size_t i = 0; i < 16; ++i) {
            const auto at = t0 + round * 30ms;
            auto r = busy(i, at);
            const auto a = q.admit(r, at, given_up);
            if (a == Admission::Serve) holders.push_back(r);
            refused += a == Admission::Refuse;
        }
    ASSERT_EQ(holders.size(), 4u);
    ASSERT_EQ(q.waiting(), 32u);
    ASSERT_GT(refused, 0u);
    ASSERT_TRUE(given_up.empty());
    const p2p::InboundRequestId first_waiting = holders.back().channel + 1;  // 10.0.0.4's first

    const auto at = t0 + 200ms;
    const ServingQueue::Request newcomer{++channel, p2p::ShardRequest{"deepseek-v4", 1}, "honest", at, "192.0.2.1"};
    ASSERT_EQ(q.admit(newcomer, at, given_up), Admission::Wait);
    ASSERT_EQ(given_up.size(), 1u);  // a busy address's latest made room
    EXPECT_NE(given_up[0].source, newcomer.source);
    given_up.clear();

    std::vector<ServingQueue::Request> next;
    for (std::size_t k = 0; k < holders.size(); ++k) {
        auto n = q.done(holders[k], t0 + 1s + k * 100ms, given_up);
        ASSERT_TRUE(n) << "place " << k;
        next.push_back(*n);
    }
    EXPECT_EQ(next[0].channel, newcomer.channel);
    EXPECT_EQ(next[1].channel, first_waiting);
    for (std::size_t k = 1; k < next.size(); ++k)
        for (std::size_t j = 0; j < k; ++j) EXPECT_NE(next[k].source, next[j].source) << "place " << k;
    EXPECT_TRUE(given_up.empty());
}

// The room full with one request from each of four addresses that keep
// asking (every further one refused, as it would make its address the
// heaviest): a lone request of a new address pushes out the one of the
// address that asked the most and takes the first free place. The busy
// addresses asking again cannot push it back out.
TEST(ServingQueue, AFullRoomOfOneRequestPerAddressGivesWayToANewcomerThatAskedLittle) {
    ServingQueue q(1, 4, 6s);
    std::vector<ServingQueue::Request> given_up;
    p2p::InboundRequestId c = 0;
    auto req = [&](const std::string& source) {
        return ServingQueue::Request{++c, p2p::ShardRequest{"deepseek-v4", 1}, "peer-" + source, t0, source};
    };
    const auto holder = req("h");
    ASSERT_EQ(q.admit(holder, t0, given_up), Admission::Serve);
    const std::vector<std::pair<std::string, int>> asks{{"a", 3}, {"b", 5}, {"c", 8}, {"d", 3}};
    std::map<std::string, p2p::InboundRequestId> waiting;
    for (const auto& [source, times] : asks) {
        const auto r = req(source);
        ASSERT_EQ(q.admit(r, t0, given_up), Admission::Wait) << source;
        waiting[source] = r.channel;
    }
    for (const auto& [source, times] : asks)
        for (int i = 1; i < times; ++i) EXPECT_EQ(q.admit(req(source), t0, given_up), Admission::Refuse) << source;
    ASSERT_EQ(q.waiting(), 4u);
    ASSERT_TRUE(given_up.empty());

    const auto newcomer = req("n");
    ASSERT_EQ(q.admit(newcomer, t0, given_up), Admission::Wait);
    EXPECT_EQ(channels(given_up), (std::vector<p2p::InboundRequestId>{waiting["c"]}));
    given_up.clear();
    for (const std::string source : {"a", "b", "c", "d"})
        EXPECT_EQ(q.admit(req(source), t0, given_up), Admission::Refuse) << source;
    EXPECT_TRUE(given_up.empty());

    auto next = q.done(holder, t0 + 1s, given_up);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->channel, newcomer.channel);
}

// What an address asked is forgotten by halves, once per wait limit: an
// address busy a while ago is not held back behind others for long.
TEST(ServingQueue, WhatAnAddressAskedFadesWithTime) {
    ServingQueue q(1, 32, 6s);
    std::vector<ServingQueue::Request> given_up;
    p2p::InboundRequestId c = 0;
    auto req = [&](const std::string& source, ServingQueue::Clock::time_point when) {
        return ServingQueue::Request{++c, p2p::ShardRequest{"deepseek-v4", 1}, "peer-" + source, when, source};
    };
    // x asks eight times, each answered at once.
    for (int i = 0; i < 8; ++i) {
        const auto r = req("x", t0);
        ASSERT_EQ(q.admit(r, t0, given_up), Admission::Serve);
        ASSERT_FALSE(q.done(r, t0, given_up));
    }
    // w holds the place, x then y wait: who takes it when w is done.
    auto first_after = [&](ServingQueue::Clock::time_point when) {
        const auto w = req("w", when), x = req("x", when), y = req("y", when);
        EXPECT_EQ(q.admit(w, when, given_up), Admission::Serve);
        EXPECT_EQ(q.admit(x, when, given_up), Admission::Wait);
        EXPECT_EQ(q.admit(y, when, given_up), Admission::Wait);
        auto next = q.done(w, when, given_up);
        if (!next) return std::string("nobody");
        auto last = q.done(*next, when, given_up);
        if (!last) return std::string("nobody next");
        EXPECT_FALSE(q.done(*last, when, given_up));
        return next->source;
    };
    EXPECT_EQ(first_after(t0 + 1s), "y");   // x asked nine times, y once
    EXPECT_EQ(first_after(t0 + 25s), "x");  // four halvings later: arrival order
    EXPECT_TRUE(given_up.empty());
}

}  // namespace
}  // namespace zevo::swarm
