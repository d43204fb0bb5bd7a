#pragma once
// The window's answer pipeline: the swarm's size sets the cognitive tier, the
// question vector goes to the swarm at the upper tiers, a system prompt of
// fixed sections (strategy, user level, corrections, compressed history,
// editor file, live research) goes with the dialogue to a model on the local
// Ollama server, and the plain chat turn answers when no model can.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "commander/cognitive_router.hpp"
#include "commander/fallback_turn.hpp"
#include "commander/limits.hpp"
#include "models/ollama.hpp"
#include "swarm/commands.hpp"

namespace zevo::commander {

inline constexpr std::size_t kQueryVectorSize = 128;

// Connected peers as the swarm engine counts them. Room in the channel and
// the reply together get synthesis_limits().peer_count; a closed, full or
// silent engine (or one refusing the request) counts 0.
std::uint32_t swarm_peer_count(const swarm::SwarmSender& tx);

// All expert shards held → L3; the large local weight file (exact name) → L2;
// else by peers: 0 → L0, 1–2 → L1, 3–5 → L2, 6 or more → L3.
CognitiveTier synthesis_tier(std::uint64_t peers, const std::vector<std::string>& weight_names);
// Appended to an answer: nothing at L0.
std::string_view tier_label(CognitiveTier tier);

// How the question is embedded; empty restores the process's embedding model.
using QueryEmbedder = std::function<Result<std::vector<float>>(const std::string& text)>;
void set_query_embedder(QueryEmbedder embedder);
// Exactly 128 values: the embedding's first ones, padded with zeros; all
// zeros when there is no embedding.
std::vector<float> query_vector(const std::string& query);

// The gossip body {"prompt_vector":[…],"expert_id":…,"token_index":…};
// nothing when a value is not finite.
std::optional<std::string> inference_payload_json(const std::vector<float>& vector, std::uint16_t expert_id,
                                                  std::uint64_t token_index);

// The system prompt (reads the stored corrections and the clock) and the
// recent dialogue lines it quotes.
struct SynthesisPrompt {
    std::string system;
    std::vector<std::string> recent;
};
SynthesisPrompt synthesis_system_prompt(const TurnInput& in);
// system, one message per recent line ("user:"/"assistant:" prefixes), the query.
std::vector<models::ChatMessage> synthesis_messages(const SynthesisPrompt& prompt, const std::string& query);

// Blocking. The answer with the tier label and the persona name; fails only
// with the chat turn's error.
Result<std::string> run_local_synthesis(const TurnInput& in, const swarm::SwarmSender& tx,
                                        const CancelToken& cancel = {});

// The HTTP chat request's answer: live data for the query added to the
// context ("{context}\n\n[LIVE DATA — …]\n{live}"), the peer count as above,
// then the plain chat turn.
Result<std::string> answer_synthesis_request(TurnInput in, const swarm::SwarmSender& tx,
                                             const CancelToken& cancel = {});

}  // namespace zevo::commander
