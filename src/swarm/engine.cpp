#include "swarm/engine.hpp"

namespace zevo::swarm {

ZevoSwarmEngine::ZevoSwarmEngine(SwarmReceiver commands, UiLogSender ui_log, SwarmSender self_tx)
    : commands_(std::move(commands)), ui_log_(std::move(ui_log)), self_tx_(std::move(self_tx)) {}

Status ZevoSwarmEngine::run() {
    // Until the network node exists, every request is answered with a refusal.
    self_tx_ = SwarmSender{};
    while (auto cmd = commands_.recv()) {
        if (cmd->reply) cmd->reply->set_value(Result<nlohmann::json>::fail("swarm node not available"));
    }
    return Status::success();
}

}  // namespace zevo::swarm
