/*
 * Checks a bounded channel from both ends: what a sender is told when the buffer is full, gains
 * room or loses its receiver, and what a receiver gets once the buffer is empty or the senders are
 * gone. Helper threads work the opposite end while the main thread is in a blocking call.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/channel.hpp"

using namespace zevo::base;

TEST(Channel, TrySendNeverBlocksAndDropsWhenFull) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
    EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
    // With a capacity of 2 the value 3 is dropped, not queued, so the reads below give 1, 2 and 4.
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
    // Drops the last sender, tx2 having ended with its block. While a sender lived, the second
    // recv below would wait instead of returning nullopt.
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

TEST(Channel, BoundedSendGivesUpOrGetsRoom) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.send_for(1, std::chrono::milliseconds(10)), SendStatus::Sent);
    // Full for the whole wait: the value is dropped.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tx.send_for(2, std::chrono::milliseconds(100)), SendStatus::Full);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // Room made during the wait: sent.
    std::thread reader([&rx = rx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(rx.recv(), 1);
    });
    // The reader takes 1 after about 50 ms, well inside the 5 s limit.
    EXPECT_EQ(tx.send_for(3, std::chrono::seconds(5)), SendStatus::Sent);
    reader.join();
    EXPECT_EQ(rx.try_recv(), 3);
    // A receiver gone during the wait: Closed.
    auto [tx2, rx2] = make_channel<int>(1);
    tx2.try_send(1);
    std::thread closer([rx2 = std::move(rx2)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto gone = std::move(rx2);
    });
    EXPECT_EQ(tx2.send_for(2, std::chrono::seconds(5)), SendStatus::Closed);
    closer.join();
}
