#pragma once
// What swarm nodes publish to each other on the gossip topics: the JSON
// messages, their compact writers and their strict readers.
//
// Writers emit compact UTF-8 JSON with the fields in the order declared here,
// so two nodes produce the same bytes for the same message. Readers take one
// JSON object per message: every field is required, unknown fields are
// skipped, a repeated field and a value outside its type's range are refused.
// Readers never throw; their errors are the strict reader's one-line texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shards/knowledge_bundle.hpp"
#include "shards/vip_credential.hpp"

namespace zevo::swarm {

// Gossip topics; each topic's hash is its name.
inline constexpr std::string_view TOPIC_INFERENCE = "zevo-deepseek-v4-inference";
inline constexpr std::string_view TOPIC_HEARTBEATS = "zevo-swarm-heartbeats";
inline constexpr std::string_view TOPIC_VIP_MULTIMODAL = "zevo-vip-multimodal";  // joined by VIP nodes only
inline constexpr std::string_view TOPIC_FEDERATED_KNOWLEDGE = "zevo-federated-knowledge";
inline constexpr std::string_view TOPIC_AGENT_PROMPTS = "zevo-agent-prompts";

// A gossip message with its framing may be at most this large.
inline constexpr std::size_t kMaxGossipMessageBytes = 262'144;

// What this node's heartbeats state about its graphics hardware.
inline constexpr std::string_view kHeartbeatGpuModel = "Apple GPU";
inline constexpr std::uint64_t kHeartbeatGpuVramGb = 16;

// A query for one expert of the mixture-of-experts model.
struct InferencePayload {
    std::vector<float> prompt_vector;  // the query's embedding
    std::uint16_t expert_id = 0;
    std::uint64_t token_index = 0;
};

// A node's sign of life, every tick.
struct SwarmHeartbeatPayload {
    std::string peer_id;  // base58 text
    std::string gpu_model;
    std::uint64_t gpu_vram_gb = 0;
    std::vector<std::uint32_t> shard_ids;  // the "deepseek-v4" shards whose files the node holds
};

// An encrypted prompt from one agent to another; the swarm carries the text unread.
struct AgentPromptWire {
    std::string to;
    std::string from;
    std::string conversation_id;
    std::string ciphertext_hex;
};

// A signed knowledge bundle and the signer's hybrid public key (lower-case hex
// of its byte form).
struct FederatedBundleWire {
    shards::SignedKnowledgeBundle bundle;
    std::string signer_pk_hex;
};

// A VIP node's request, carried with its hardware credential.
struct VipEnvelope {
    shards::VipCredential credential;
    nlohmann::json payload;  // any JSON value
};

// Compact writers, fields in declared order. A float that is not finite is
// written as null (JSON has no form for it), which the reader then refuses.
std::string write_json(const InferencePayload& message);
std::string write_json(const SwarmHeartbeatPayload& message);
std::string write_json(const AgentPromptWire& message);
std::string write_json(const FederatedBundleWire& message);
// The envelope's keys, and those of every object inside it, in sorted order.
std::string write_json(const VipEnvelope& message);

// The envelope for a request text: the text parsed as JSON when it is JSON,
// otherwise a JSON string holding the standard base64 (with padding) of its bytes.
VipEnvelope make_vip_envelope(shards::VipCredential credential, std::string_view request_text);

// A text from a peer as log lines show it: at most kShownPeerTextChars
// characters (then "…"), control characters escaped ("\n", "\u{1b}"), bad
// UTF-8 as U+FFFD.
inline constexpr std::size_t kShownPeerTextChars = 128;
std::string shown_peer_text(std::string_view text);

// Strict readers over the received bytes.
Result<InferencePayload> read_inference_payload(std::string_view bytes);
Result<SwarmHeartbeatPayload> read_heartbeat(std::string_view bytes);
Result<AgentPromptWire> read_agent_prompt(std::string_view bytes);
Result<FederatedBundleWire> read_federated_bundle(std::string_view bytes);
Result<VipEnvelope> read_vip_envelope(std::string_view bytes);

}  // namespace zevo::swarm
