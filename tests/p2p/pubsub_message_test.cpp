/*
 * Takes one signed pubsub message from signing to rejection. It must pass strict validation both
 * before and after an encode and decode round trip, and keep its id; then copies of it, each
 * spoilt in one way, must fail for the expected reason.
 */
#include "p2p/pubsub_message.hpp"

#include <gtest/gtest.h>

using namespace zevo::p2p;

TEST(P2pPubsubMessage, SignedMessagesValidateStrictly) {
    Keypair kp = Keypair::generate();
    auto m = pubsub::make_signed(kp, "zevo-swarm-heartbeats", Bytes{1, 2, 3}, 42);
    ASSERT_TRUE(pubsub::validate_strict(m));
    auto back = pubsub::decode(pubsub::encode(m));
    ASSERT_TRUE(back);
    EXPECT_TRUE(pubsub::validate_strict(*back));
    EXPECT_EQ(pubsub::message_id(*back), pubsub::message_id(m));
    // The id is the sender's peer id bytes followed by the sequence number as eight big-endian
    // bytes, so 42 becomes seven zeros and then 42.
    Bytes id = kp.peer_id().bytes();
    append(id, Bytes{0, 0, 0, 0, 0, 0, 0, 42});
    EXPECT_EQ(pubsub::message_id(m), id);

    struct Case {
        const char* name;
        std::function<void(pubsub::Message&)> spoil;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"unsigned", [](pubsub::Message& x) { x.signature.clear(); }, "unsigned"},
        {"tampered data", [](pubsub::Message& x) { x.data.push_back(9); }, "bad signature"},
        {"other topic", [](pubsub::Message& x) { x.topic = "zevo-agent-prompts"; }, "bad signature"},
        {"no seqno", [](pubsub::Message& x) { x.seqno.clear(); }, "seqno"},
        {"no from", [](pubsub::Message& x) { x.from = PeerId(); }, "without from"},
        {"foreign key", [](pubsub::Message& x) { x.key = Keypair::generate().public_key().encode(); },
         "does not match"},
        {"forged from", [](pubsub::Message& x) { x.from = Keypair::generate().peer_id(); }, "bad signature"},
    };
    for (const auto& c : cases) {
        // Each case spoils a fresh copy, so m stays valid and faults do not add up from case to
        // case.
        auto x = m;
        c.spoil(x);
        auto st = pubsub::validate_strict(x);
        ASSERT_FALSE(st) << c.name;
        EXPECT_NE(st.error().find(c.want), std::string::npos) << c.name << ": " << st.error();
    }
    EXPECT_FALSE(pubsub::decode(Bytes(pubsub::MAX_TRANSMIT_SIZE + 1, 0)));
}
