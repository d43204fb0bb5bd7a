// The swarm shard transport against a fake engine on the command channel,
// and the reclaim steps around it: fetch, stage, check the digest, rename.
#include "swarm/shard_transport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <atomic>
#include <map>
#include <thread>

#include "base/files.hpp"
#include "shards/expert_stubs.hpp"
#include "support/temp_home.hpp"

namespace zevo::swarm {
namespace {

namespace fs = std::filesystem;

// Answers FetchShard from per-peer weights folders, as the engine would after
// asking that peer; unknown peers drop the reply.
class FakeEngine {
public:
    // Builds an 8-slot channel and moves its receiving end into the worker thread. The receiver
    // then lives exactly as long as that thread's function, which is what lets stop() close the
    // channel while senders still exist.
    explicit FakeEngine(std::map<std::string, fs::path> peers) : peers_(std::move(peers)) {
        auto [tx, rx] = base::make_channel<SwarmCommand>(8);
        tx_ = tx;
        thread_ = std::thread([this, rx = std::move(rx)]() mutable {
            while (!stopping_) {
                // The wait is bounded so the loop looks at stopping_ again after 20 ms at most. An
                // open-ended wait would never end here, because tx_ keeps the channel open for the
                // life of this object, and the join in stop() would hang.
                auto cmd = rx.recv_for(std::chrono::milliseconds(20));
                if (!cmd) continue;
                // Recorded ahead of the kind and peer checks, so a request that gets no answer is
                // listed too, and ahead of the reply, so the entry exists once the caller has its
                // answer.
                asked_.push_back(cmd->args);
                if (cmd->kind != kind_name(SwarmKind::FetchShard)) continue;
                auto it = peers_.find(cmd->args["peer_id"].get<std::string>());
                if (it == peers_.end()) continue;  // reply dropped
                // The read yields either the bytes or some other alternative, and every other
                // alternative becomes the same message. That is why a shard over the cap and one
                // the peer does not hold end alike in the table below.
                auto read = shards::read_shard_for_peer(it->second, cmd->args["model"].get<std::string>(),
                                                        cmd->args["shard_id"].get<std::uint32_t>());
                if (auto* bytes = std::get_if<std::string>(&read))
                    cmd->reply->set_value(nlohmann::json::binary(std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
                else
                    cmd->reply->set_value(Result<nlohmann::json>::fail("peer does not host the requested shard"));
            }
        });
    }
    ~FakeEngine() { stop(); }
    // The engine goes away with its receiver; senders held elsewhere stay.
    void stop() {
        // The flag has to be set before the join, or the worker would never leave its loop. A
        // second call does nothing more, which matters because the test stops the engine itself
        // and the destructor then does so again.
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    SwarmSender sender() const { return tx_; }
    std::vector<nlohmann::json> asked_;

private:
    std::map<std::string, fs::path> peers_;
    SwarmSender tx_;
    // Atomic because the test's thread sets it while the worker reads it.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The temporary stream closes at the end of its statement, so the whole file is on disk before a
// fetch can read it.
void put(const fs::path& dir, std::uint32_t shard, std::string_view bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / shards::shard_file_name(shard), std::ios::binary) << bytes;
}

// Fetch from the chosen provider and store: what the reclaim does with a transport.
std::string reclaim(shards::ShardTransport& t, const std::vector<std::string>& providers, std::uint32_t shard) {
    auto peer = shards::pick_peer(providers);
    if (!peer) return shards::ReclaimError::no_peers(shard).display();
    // A failed fetch returns here, before anything touches the weights folder.
    auto bytes = t.fetch_shard(*peer, shard);
    if (!bytes) return shards::ReclaimError::transport(bytes.error()).display();
    auto stored = shards::store_fetched_shard(shards::weights_dir(), "deepseek-v4", shard, *bytes);
    if (auto* err = std::get_if<shards::ReclaimError>(&stored)) return err->display();
    return "stored";
}

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception. Directory order is unspecified, hence the sort before comparing.
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ShardTransport, ReclaimThroughTheEngine) {
    testing::TempHome home;
    const fs::path peer_a = home.path() / "peer-a";
    const fs::path peer_b = home.path() / "peer-b";
    put(peer_a, 7, shards::kPlaceholderWeight);
    put(peer_b, 8, shards::shard_file_name(8));  // the text the manifest's name digest is made of
    put(peer_a, 9, std::string(11 << 20, 'x'));  // over the answer cap: refused unread by the server
    FakeEngine engine({{"12D3KooWa", peer_a}, {"12D3KooWb", peer_b}});
    SwarmShardTransport transport("deepseek-v4", engine.sender(), std::chrono::seconds(5));

    // Row two expects this digest and stops at "got ", so the digest of the wrong bytes need not
    // be spelled out.
    const std::string digest = *shards::content_digest_for("deepseek-v4", 8);
    struct Row {
        const char* name;
        std::vector<std::string> providers;
        std::uint32_t shard;
        std::string outcome;  // a prefix
    };
    // The rows share one home and run in order: the first stores shard 7, and each later one must
    // leave exactly that file. Its two providers also check the choice of peer, since only the
    // second is known to the engine.
    const Row rows[] = {
        {"placeholder", {"12D3KooWz", "12D3KooWa"}, 7, "stored"},
        {"file-name text", {"12D3KooWb"}, 8, "hash mismatch: expected " + digest + ", got "},
        {"over the cap", {"12D3KooWa"}, 9, "transport: peer does not host the requested shard"},
        {"not held", {"12D3KooWa"}, 10, "transport: peer does not host the requested shard"},
        {"reply dropped", {"12D3KooWgone"}, 7, "transport: swarm reply dropped: channel closed"},
        {"no providers", {}, 7, "no peers advertise shard 7"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string outcome = reclaim(transport, r.providers, r.shard);
        EXPECT_TRUE(outcome.starts_with(r.outcome)) << outcome;
        // Only the good shard ever lands, and nothing is left staged beside the folder.
        EXPECT_EQ(names(home.zevo_dir()), std::vector<std::string>{"weights"});
        EXPECT_EQ(names(shards::weights_dir()), std::vector<std::string>{"deepseek-v4-shard-0007.safetensors"});
    }
    EXPECT_EQ(base::read_file(shards::weights_dir() / shards::shard_file_name(7)).value(), shards::kPlaceholderWeight);
    EXPECT_EQ(engine.asked_.front(), (nlohmann::json{{"peer_id", "12D3KooWa"}, {"model", "deepseek-v4"}, {"shard_id", 7}}));

    // With the receiver gone the send itself fails, a different error from the dropped reply
    // above, where the command was taken but not answered.
    engine.stop();
    auto closed = transport.fetch_shard("12D3KooWa", 7);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), "swarm channel closed: channel closed");
}

TEST(ShardTransport, AnswersLargerThanAShardMayBeAreRefused) {
    auto [tx, rx] = base::make_channel<SwarmCommand>(4);
    // This engine applies no limit of its own, so the refusal must come from the transport. Shard
    // 0 gets one byte more than allowed, other shards three bytes, and the model "text" a JSON
    // string instead of bytes.
    std::thread engine([rx = std::move(rx)]() mutable {
        while (auto cmd = rx.recv()) {
            const auto size = cmd->args["shard_id"].get<std::uint32_t>() == 0 ? shards::kMaxShardAnswerBytes + 1 : 3;
            if (cmd->args["model"] == "text") cmd->reply->set_value(nlohmann::json("not bytes"));
            else cmd->reply->set_value(nlohmann::json::binary(std::vector<std::uint8_t>(size, 1)));
        }
    });
    SwarmShardTransport big("deepseek-v4", tx);
    auto over = big.fetch_shard("p", 0);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "shard fetch failed: answer of 10485761 bytes is over the 10485760-byte limit");
    EXPECT_EQ(big.fetch_shard("p", 1).value(), std::string(3, '\1'));
    SwarmShardTransport text("text", tx);
    EXPECT_EQ(text.fetch_shard("p", 1).error(), "swarm answer for FetchShard: expected bytes, got string");
    // recv() returns empty only when the last sender is gone. The local sender and both transports
    // each hold one, so all three are replaced before the join, which would otherwise wait
    // forever.
    tx = SwarmSender{};
    big = SwarmShardTransport("deepseek-v4", SwarmSender{});
    text = SwarmShardTransport("text", SwarmSender{});
    engine.join();
}

}  // namespace
}  // namespace zevo::swarm
