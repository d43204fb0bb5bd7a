#pragma once
#include "base/result.hpp"
#include "swarm/commands.hpp"

namespace zevo::swarm {

class ZevoSwarmEngine {
public:
    ZevoSwarmEngine(SwarmReceiver commands, UiLogSender ui_log, SwarmSender self_tx);
    // Serves commands until the command channel closes.
    Status run();

private:
    SwarmReceiver commands_;
    UiLogSender ui_log_;
    SwarmSender self_tx_;
};

}  // namespace zevo::swarm
