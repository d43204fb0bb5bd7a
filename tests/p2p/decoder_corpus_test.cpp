// The wire decoders over a corpus of mutated valid inputs: none may crash,
// hang or accept garbage as something else. (The libFuzzer targets in
// fuzz/p2p/ do the same with coverage guidance when built with clang.)
#include "../../fuzz/p2p/decoders.hpp"

#include <gtest/gtest.h>

#include <random>

#include "swarm/wire.hpp"

using namespace zevo::p2p;

namespace {

// Valid encodings for mutate to start from: multistream lines, a noise payload, a yamux header and
// multiaddrs. The key pair is new on each run, so the inputs that hold it differ between runs even
// though the tests seed their generators with constants.
std::vector<Bytes> seeds() {
    auto kp = Keypair::generate();
    std::vector<Bytes> out;
    out.push_back(multistream::encode_message("/multistream/1.0.0"));
    out.push_back(multistream::encode_message("/yamux/1.0.0"));
    Bytes st(32, 7);
    out.push_back(noise::make_handshake_payload(kp, st));
    Bytes h;
    yamux::encode_header({yamux::FrameType::WindowUpdate, yamux::flags::SYN, 3, 1024}, h);
    out.push_back(h);
    out.push_back(Multiaddr::parse("/ip4/127.0.0.1/tcp/4001/p2p/" + kp.peer_id().to_string())->to_bytes());
    out.push_back(Multiaddr::parse("/dns4/example.com/tcp/443")->to_bytes());
    out.push_back(Multiaddr::parse("/ip6/::1/tcp/1/p2p-circuit")->to_bytes());
    return out;
}

// Applies one to four random edits. The buffer is taken by value, so the seed in the corpus stays
// intact. An edit may change nothing, for instance by writing the byte already there, so callers
// cannot expect the result to be refused.
Bytes mutate(Bytes b, std::mt19937& rng) {
    std::uniform_int_distribution<int> op(0, 5), byte(0, 255);
    int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        // Below the size for a non-empty buffer, so truncating to it removes at least one byte.
        // For an empty one, 0 is still a valid place to insert; the edits that need an existing
        // byte check for empty first.
        std::size_t pos = b.empty() ? 0 : rng() % b.size();
        switch (op(rng)) {
            case 0: if (!b.empty()) b[pos] = static_cast<std::uint8_t>(byte(rng)); break;
            case 1: if (!b.empty()) b[pos] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
            case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::uint8_t>(byte(rng))); break;
            case 3: if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(pos)); break;
            case 4: b.resize(pos); break;  // truncate
            default: {
                // Between 0 and 15 bytes, each with its top bit set, which a varint reader takes
                // as a sign that more follows.
                Bytes extra(rng() % 16, 0xff);
                b.insert(b.end(), extra.begin(), extra.end());
            }
        }
    }
    return b;
}

}  // namespace

TEST(P2pDecoders, SurviveMutatedInputs) {
    std::mt19937 rng(12345);
    auto corpus = seeds();
    for (int i = 0; i < 20000; ++i) {
        // The index walks the corpus in turn, so the seeds get nearly equal shares. Each result
        // goes to all four decoders, so they also meet the other formats' bytes.
        Bytes in = mutate(corpus[static_cast<std::size_t>(i) % corpus.size()], rng);
        fuzz::multistream_message(in);
        fuzz::noise_payload(in);
        fuzz::yamux_frame(in);
        fuzz::multiaddr(in);
    }
    // Pure noise as well.
    for (int i = 0; i < 5000; ++i) {
        // Lengths run from 0 to 63, so the empty input is covered.
        Bytes in(rng() % 64);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng());
        fuzz::multistream_message(in);
        fuzz::noise_payload(in);
        fuzz::yamux_frame(in);
        fuzz::multiaddr(in);
    }
}

// The twelve bytes are version, type, two of flags, four of stream id and four of length,
// big-endian. The first row therefore reads as version 0, a data frame with SYN on stream 1, and
// length 5.
TEST(P2pDecoders, YamuxHeaderTable) {
    struct Case {
        Bytes in;
        bool ok;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5}, true},
        {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, false},  // version 1
        {{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, false},  // type 4
        {{0, 2, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, false},  // ping on a stream
        {{0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},   // go-away
        {{0, 0, 0, 0}, false},                          // short
    };
    for (const auto& c : cases) EXPECT_EQ(yamux::decode_header(c.in).ok(), c.ok);
}

namespace {

// A gossip message reader: whatever it accepts must write back to bytes that
// read again to the same message.
template <class Read>
void check_stable(const std::string& in, Read read) {
    // Refusing the input is a fine outcome; only what is accepted must be stable.
    auto first = read(in);
    if (!first) return;
    const std::string written = zevo::swarm::write_json(*first);
    auto again = read(written);
    ASSERT_TRUE(again.ok()) << in << " -> " << written << ": " << again.error();
    // Compared with the first rewriting and not with the input, whose spacing or number format may
    // legitimately differ.
    EXPECT_EQ(zevo::swarm::write_json(*again), written) << in;
}

// One text for each reader, and two for the VIP envelope: a JSON payload and a plain one. The
// values strain the writer: a float near the type's maximum, a tiny negative one, an escaped
// character, a null and nested values.
std::vector<Bytes> swarm_seeds() {
    namespace sw = zevo::swarm;
    zevo::shards::VipCredential cred;
    cred.peer_id = "12D3KooWPeer";
    cred.tier = "VIP";
    cred.coordinator_pubkey = "ab";
    zevo::swarm::FederatedBundleWire bundle;
    bundle.bundle.payload_json = R"({"skill_id":"s"})";
    const std::vector<std::string> texts = {
        sw::write_json(sw::InferencePayload{{0.5f, -1e-7f, 3e38f}, 7, 9}),
        sw::write_json(sw::SwarmHeartbeatPayload{"12D3KooWA", "Apple GPU", 16, {0, 7, 1999}}),
        sw::write_json(sw::AgentPromptWire{"to", "from", "conv", "00ff"}),
        sw::write_json(bundle),
        sw::write_json(sw::make_vip_envelope(cred, R"({"a":[1.5,"x\u00e9",{"b":null}],"c":true})")),
        sw::write_json(sw::make_vip_envelope(cred, "plain text")),
    };
    std::vector<Bytes> out;
    for (const auto& t : texts) out.emplace_back(t.begin(), t.end());
    return out;
}

}  // namespace

TEST(SwarmWireDecoders, SurviveMutatedInputs) {
    namespace sw = zevo::swarm;
    std::mt19937 rng(6789);
    auto corpus = swarm_seeds();
    for (int i = 0; i < 20000; ++i) {
        Bytes b = mutate(corpus[static_cast<std::size_t>(i) % corpus.size()], rng);
        // A string can carry the mutated bytes unchanged, including zeros and invalid UTF-8.
        const std::string in(b.begin(), b.end());
        // Each input goes to all five readers, so a text of one kind also tests how the others
        // treat it.
        check_stable(in, sw::read_inference_payload);
        check_stable(in, sw::read_heartbeat);
        check_stable(in, sw::read_agent_prompt);
        check_stable(in, sw::read_federated_bundle);
        check_stable(in, sw::read_vip_envelope);
    }
}
