#include <gtest/gtest.h>

#include <thread>

#include "swarm/commands.hpp"

using namespace zevo;

TEST(SwarmRequest, ChannelFailuresAndAnswers) {
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    std::thread engine([rx = std::move(rx)]() mutable {
        for (int i = 0; i < 3; ++i) {
            auto cmd = rx.recv();
            if (!cmd) return;
            if (cmd->kind == "answer") cmd->reply->set_value(nlohmann::json{{"peers", 2}});
            if (cmd->kind == "refuse") cmd->reply->set_value(Result<nlohmann::json>::fail("no such shard"));
            // "drop": the reply slot goes away unanswered.
        }
    });
    auto answered = swarm::request(tx, "answer", {});
    ASSERT_TRUE(answered.ok());
    EXPECT_EQ(answered.value()["peers"], 2);
    auto refused = swarm::request(tx, "refuse", {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no such shard");
    auto dropped = swarm::request(tx, "drop", {});
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error(), "swarm reply dropped: channel closed");
    engine.join();  // the receiver is gone now
    auto closed = swarm::request(tx, "answer", {});
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), "swarm channel closed: channel closed");
}
