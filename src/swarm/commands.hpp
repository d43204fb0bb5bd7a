#pragma once
// Requests to the swarm engine. Every command carries a one-shot reply slot
// that the engine fills; callers wait on its future.
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/result.hpp"

namespace zevo::swarm {

struct SwarmCommand {
    std::string kind;       // what is asked, e.g. "get_peers"
    nlohmann::json args;    // its arguments
    std::shared_ptr<std::promise<Result<nlohmann::json>>> reply;
};

using SwarmSender = base::Sender<SwarmCommand>;
using SwarmReceiver = base::Receiver<SwarmCommand>;
using UiLogSender = base::Sender<std::string>;
using UiLogReceiver = base::Receiver<std::string>;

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

// Sends a command (waiting for room in the channel) and waits for the answer,
// at most `timeout`. Callers that word the channel failures themselves use this.
RequestOutcome request_outcome(const SwarmSender& tx, std::string kind, nlohmann::json args,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The same, with the channel failures as "swarm channel closed: {}" and
// "swarm reply dropped: {}"; the engine's own failure text passes unchanged.
Result<nlohmann::json> request(const SwarmSender& tx, std::string kind, nlohmann::json args,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace zevo::swarm
