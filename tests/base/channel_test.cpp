#include <gtest/gtest.h>

#include <thread>

#include "base/channel.hpp"

using namespace zevo::base;

TEST(Channel, TrySendNeverBlocksAndDropsWhenFull) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
    EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
    EXPECT_EQ(tx.try_send(3), SendStatus::Full);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(tx.try_send(4), SendStatus::Sent);
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 4);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, ClosesBothWays) {
    auto [tx, rx] = make_channel<int>(4);
    {
        auto tx2 = tx;
        tx2.try_send(7);
    }
    tx = Sender<int>{};
    EXPECT_EQ(rx.recv(), 7);
    EXPECT_EQ(rx.recv(), std::nullopt);  // every sender gone

    auto [tx3, rx3] = make_channel<int>(1);
    rx3.close();
    EXPECT_EQ(tx3.send(1), SendStatus::Closed);
    EXPECT_TRUE(tx3.is_closed());
}

TEST(Channel, BlockingSendWaitsForRoom) {
    auto [tx, rx] = make_channel<int>(1);
    tx.send(1);
    std::thread producer([tx = tx]() mutable { tx.send(2); });
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    producer.join();
}
