#pragma once
// Requests to the swarm engine. Every request is one `SwarmCommand` on the
// bounded command channel (256 entries): a kind, its arguments as a JSON
// object, and a one-shot reply slot that the engine fills once (or drops
// unanswered only when it ends). Callers use the checked sender functions
// below; `request`/`request_outcome` remain for raw kinds.
//
// The kinds, in order, with their arguments and answers (bytes travel as JSON
// binary values, never as arrays of numbers; "—" means no answer):
//
//  #  kind                    arguments                                        answer
//  0  DialOrBootstrap         address: string                                  —
//  1  PublishInference        topic: string, payload: binary                   null
//  2  ListPeers               —                                                [peer id]
//  3  GetRoutingTable         —                                                [peer id]
//  4  PushPackage             package: {id: string, payload: binary, seq: u64} null
//  5  PullPackage             package_id, node_id: string, take: bool          package object or null
//  6  UpdateHeartbeat         node_id: string, shard_ids: [u32]                —
//  7  GetCredits              node_id: string                                  u64
//  8  AwardCredit             node_id: string, amount: u64                     —
//  9  VerifyTwinPackets       package_id, packet_a, node_a, packet_b, node_b   bool
// 10  PeerForExpert           expert_id: u16                                   string or null
// 11  LocalShardIds           —                                                [u32]
// 12  PublishVipMultimodal    credential: VIP credential object,               null
//                             request_json: string
// 13  FindShardHosts          shard_id: u32                                    [node id]
// 14  FindShardProviders      model: string, shard_id: u32                     [peer id]
// 15  FetchShard              peer_id, model: string, shard_id: u32            binary
// 16  ShardDistribution       —                                                {node id: [u32]}
// 17  PublishFederatedBundle  payload_json: string                             null
// 18  PublishAgentPrompt      to, from, conversation_id, ciphertext_hex        null
//
// A kind without an answer needs no reply slot; when one is given anyway the
// engine fills it with null once it has taken the command. An unknown kind is
// answered "unknown swarm command: {kind}"; an argument that is missing or of
// the wrong type or range "bad argument {name} for {kind}: {reason}". Other
// failures are the engine's own texts (they pass through the senders unchanged).
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "core/swarm_channel.hpp"

namespace zevo::shards {
struct VipCredential;
}

namespace zevo::swarm {

struct TokenPackage;  // the package ledger's unit of work (swarm/ledger.hpp)

// The channel's message and ends (kind, arguments, reply slot).
using SwarmCommand = core::SwarmCommand;
using SwarmSender = core::SwarmSender;
using SwarmReceiver = core::SwarmReceiver;
using UiLogSender = base::Sender<std::string>;
using UiLogReceiver = base::Receiver<std::string>;
using Bytes = std::vector<std::uint8_t>;

enum class SwarmKind : std::uint8_t {
    DialOrBootstrap,
    PublishInference,
    ListPeers,
    GetRoutingTable,
    PushPackage,
    PullPackage,
    UpdateHeartbeat,
    GetCredits,
    AwardCredit,
    VerifyTwinPackets,
    PeerForExpert,
    LocalShardIds,
    PublishVipMultimodal,
    FindShardHosts,
    FindShardProviders,
    FetchShard,
    ShardDistribution,
    PublishFederatedBundle,
    PublishAgentPrompt,
};
inline constexpr std::size_t kSwarmKindCount = 19;

inline constexpr std::array<std::string_view, kSwarmKindCount> kSwarmKindNames = {
    "DialOrBootstrap",   "PublishInference", "ListPeers",          "GetRoutingTable",
    "PushPackage",       "PullPackage",      "UpdateHeartbeat",    "GetCredits",
    "AwardCredit",       "VerifyTwinPackets", "PeerForExpert",     "LocalShardIds",
    "PublishVipMultimodal", "FindShardHosts", "FindShardProviders", "FetchShard",
    "ShardDistribution", "PublishFederatedBundle", "PublishAgentPrompt",
};

std::string_view kind_name(SwarmKind kind);
std::optional<SwarmKind> kind_from_name(std::string_view name);
// False for DialOrBootstrap, UpdateHeartbeat and AwardCredit.
bool kind_answers(SwarmKind kind);

// The process-wide clone of the command sender; set once at start-up.
// A second set keeps the first value and returns false.
bool set_global_swarm_tx(SwarmSender sender);
// A copy of the global sender, or an empty sender when unset.
SwarmSender global_swarm_tx();

// How a request to the engine ended when no answer came back.
enum class RequestFailure {
    None,          // the engine answered (its answer may itself be a failure text)
    SendFailed,    // the command could not be queued: the engine has gone
    ReplyDropped,  // the engine dropped the reply slot without answering, or did not answer in time
};

struct RequestOutcome {
    RequestFailure failure = RequestFailure::None;
    std::string channel_error;           // "channel closed" or "timed out" when failure != None
    Result<nlohmann::json> answer = Result<nlohmann::json>::fail("");  // meaningful when failure == None
};

inline constexpr std::chrono::milliseconds kDefaultSwarmTimeout{30'000};
// A provider lookup answers when the network lookup ends (at most a minute),
// so its callers wait longer.
inline constexpr std::chrono::milliseconds kProviderLookupTimeout{90'000};

// Sends a command (waiting for room in the channel) and waits for the answer,
// at most `timeout` for both together; no room by then is a send failure
// "timed out". Callers that word the channel failures themselves use this.
RequestOutcome request_outcome(const SwarmSender& tx, std::string kind, nlohmann::json args,
                               std::chrono::milliseconds timeout = kDefaultSwarmTimeout);

// The same, with the channel failures as "swarm channel closed: {}" and
// "swarm reply dropped: {}"; the engine's own failure text passes unchanged.
Result<nlohmann::json> request(const SwarmSender& tx, std::string kind, nlohmann::json args,
                               std::chrono::milliseconds timeout = kDefaultSwarmTimeout);

// ---- checked senders, one per kind ----
//
// Each builds the kind's arguments from typed values, sends, waits and reads
// the answer back into a typed value (an answer of the wrong shape is an
// error naming the kind). The channel failures stay visible so that each
// caller can word them: `result()` uses "swarm channel closed: {}" /
// "swarm reply dropped: {}", `worded(a, b)` puts the channel's text behind
// the caller's own prefixes a (send failed) and b (reply dropped).

template <class T>
struct SwarmReply {
    RequestFailure failure = RequestFailure::None;
    std::string channel_error;
    Result<T> answer = Result<T>::fail("");  // meaningful when failure == None

    Result<T> worded(std::string_view send_failed, std::string_view reply_dropped) && {
        switch (failure) {
            case RequestFailure::SendFailed: return Result<T>::fail(std::string(send_failed) + channel_error);
            case RequestFailure::ReplyDropped: return Result<T>::fail(std::string(reply_dropped) + channel_error);
            case RequestFailure::None: break;
        }
        return std::move(answer);
    }
    Result<T> result() && { return std::move(*this).worded("swarm channel closed: ", "swarm reply dropped: "); }
};

// Kinds without an answer: success means only that the engine's queue took
// the command (waiting for room when it is full).
SwarmReply<void> dial_or_bootstrap(const SwarmSender& tx, std::string address);
SwarmReply<void> update_heartbeat(const SwarmSender& tx, std::string node_id, std::vector<std::uint32_t> shard_ids);
SwarmReply<void> award_credit(const SwarmSender& tx, std::string node_id, std::uint64_t amount);

SwarmReply<void> publish_inference(const SwarmSender& tx, std::string topic, Bytes payload,
                                   std::chrono::milliseconds timeout = kDefaultSwarmTimeout);
SwarmReply<std::vector<std::string>> list_peers(const SwarmSender& tx,
                                                std::chrono::milliseconds timeout = kDefaultSwarmTimeout);
SwarmReply<std::vector<std::string>> get_routing_table(const SwarmSender& tx,
                                                       std::chrono::milliseconds timeout = kDefaultSwarmTimeout);
// The package type is the ledger's (swarm/ledger.hpp).
SwarmReply<void> push_package(const SwarmSender& tx, const TokenPackage& package,
                              std::chrono::milliseconds timeout = kDefaultSwarmTimeout);
SwarmReply<std::optional<TokenPackage>> pull_package(const SwarmSender& tx, std::string package_id,
                                                     std::string node_id, bool take,
                                                     std::chrono::milliseconds timeout = kDefaultSwarmTimeout);
SwarmReply<std::uint64_t> get_credits(const SwarmSender& tx, std::string node_id,
                                      std::chrono::milliseconds timeout = kDefaultSwarmTimeout);
SwarmReply<bool> verify_twin_packets(const SwarmSender& tx, std::string package_id, std::string packet_a,
                                     std::string node_a, std::string packet_b, std::string node_b,
                                     std::chrono::milliseconds timeout = kDefaultSwarmTimeout);
SwarmReply<std::optional<std::string>> peer_for_expert(const SwarmSender& tx, std::uint16_t expert_id,
                                                       std::chrono::milliseconds timeout = kDefaultSwarmTimeout);
SwarmReply<std::vector<std::uint32_t>> local_shard_ids(const SwarmSender& tx,
                                                       std::chrono::milliseconds timeout = kDefaultSwarmTimeout);
SwarmReply<void> publish_vip_multimodal(const SwarmSender& tx, const shards::VipCredential& credential,
                                        std::string request_json,
                                        std::chrono::milliseconds timeout = kDefaultSwarmTimeout);
SwarmReply<std::vector<std::string>> find_shard_hosts(const SwarmSender& tx, std::uint32_t shard_id,
                                                      std::chrono::milliseconds timeout = kDefaultSwarmTimeout);
SwarmReply<std::vector<std::string>> find_shard_providers(const SwarmSender& tx, std::string model,
                                                          std::uint32_t shard_id,
                                                          std::chrono::milliseconds timeout = kProviderLookupTimeout);
SwarmReply<Bytes> fetch_shard(const SwarmSender& tx, std::string peer_id, std::string model, std::uint32_t shard_id,
                              std::chrono::milliseconds timeout = kDefaultSwarmTimeout);
SwarmReply<std::map<std::string, std::vector<std::uint32_t>>> shard_distribution(
    const SwarmSender& tx, std::chrono::milliseconds timeout = kDefaultSwarmTimeout);
SwarmReply<void> publish_federated_bundle(const SwarmSender& tx, std::string payload_json,
                                          std::chrono::milliseconds timeout = kDefaultSwarmTimeout);
SwarmReply<void> publish_agent_prompt(const SwarmSender& tx, std::string to, std::string from,
                                      std::string conversation_id, std::string ciphertext_hex,
                                      std::chrono::milliseconds timeout = kDefaultSwarmTimeout);

// ---- the engine's side: reading a command's arguments ----
//
// Each getter fails with "bad argument {name} for {kind}: {reason}".
class CommandArgs {
public:
    CommandArgs(std::string_view kind, const nlohmann::json& args) : kind_(kind), args_(args) {}
    Result<std::string> str(const char* name) const;
    Result<bool> boolean(const char* name) const;
    Result<std::uint16_t> u16(const char* name) const;
    Result<std::uint32_t> u32(const char* name) const;
    Result<std::uint64_t> u64(const char* name) const;
    Result<Bytes> bytes(const char* name) const;
    Result<std::vector<std::uint32_t>> u32_list(const char* name) const;
    // Present and an object.
    Result<nlohmann::json> object(const char* name) const;
    std::string bad(const char* name, std::string_view reason) const;

private:
    Result<const nlohmann::json*> field(const char* name) const;
    Result<std::uint64_t> unsigned_in(const char* name, std::uint64_t max) const;
    std::string_view kind_;
    const nlohmann::json& args_;
};

// A package as the PushPackage argument / PullPackage answer, and back.
nlohmann::json package_value(const TokenPackage& package);
Result<TokenPackage> package_from_value(std::string_view kind, const nlohmann::json& value);

// Binary JSON value from bytes, and back (a JSON array of byte numbers is refused).
nlohmann::json binary_value(Bytes bytes);
std::optional<Bytes> bytes_of(const nlohmann::json& value);

}  // namespace zevo::swarm
