#pragma once
// The swarm command channel's message and its two ends. The managed state
// carries a sender, so the type lives below the swarm engine that reads the
// channel; the kinds and their arguments are the engine's (swarm/commands.hpp).
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/result.hpp"

namespace zevo::core {

struct SwarmCommand {
    std::string kind;       // a kind of swarm/commands.hpp, e.g. "ListPeers"
    nlohmann::json args;    // its arguments (an object; null for kinds without any)
    std::shared_ptr<std::promise<Result<nlohmann::json>>> reply;  // null for kinds without an answer
};

using SwarmSender = base::Sender<SwarmCommand>;
using SwarmReceiver = base::Receiver<SwarmCommand>;

}  // namespace zevo::core
