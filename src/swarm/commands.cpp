#include "swarm/commands.hpp"

#include <mutex>
#include <optional>

namespace zevo::swarm {
namespace {
std::mutex& tx_mutex() {
    static std::mutex m;
    return m;
}
std::optional<SwarmSender>& tx_slot() {
    static std::optional<SwarmSender> slot;
    return slot;
}
}  // namespace

bool set_global_swarm_tx(SwarmSender sender) {
    std::lock_guard lock(tx_mutex());
    if (tx_slot()) return false;
    tx_slot() = std::move(sender);
    return true;
}

SwarmSender global_swarm_tx() {
    std::lock_guard lock(tx_mutex());
    return tx_slot() ? *tx_slot() : SwarmSender{};
}

RequestOutcome request_outcome(const SwarmSender& tx, std::string kind, nlohmann::json args,
                               std::chrono::milliseconds timeout) {
    auto reply = std::make_shared<std::promise<Result<nlohmann::json>>>();
    auto answer = reply->get_future();
    SwarmSender sender = tx;
    if (sender.send(SwarmCommand{std::move(kind), std::move(args), std::move(reply)}) != base::SendStatus::Sent)
        return RequestOutcome{RequestFailure::SendFailed, "channel closed"};
    if (answer.wait_for(timeout) != std::future_status::ready)
        return RequestOutcome{RequestFailure::ReplyDropped, "timed out"};
    try {
        return RequestOutcome{RequestFailure::None, "", answer.get()};
    } catch (const std::future_error&) {
        // The engine let go of the reply slot without answering.
        return RequestOutcome{RequestFailure::ReplyDropped, "channel closed"};
    }
}

Result<nlohmann::json> request(const SwarmSender& tx, std::string kind, nlohmann::json args,
                               std::chrono::milliseconds timeout) {
    auto outcome = request_outcome(tx, std::move(kind), std::move(args), timeout);
    switch (outcome.failure) {
        case RequestFailure::SendFailed:
            return Result<nlohmann::json>::fail("swarm channel closed: " + outcome.channel_error);
        case RequestFailure::ReplyDropped:
            return Result<nlohmann::json>::fail("swarm reply dropped: " + outcome.channel_error);
        case RequestFailure::None: break;
    }
    return std::move(outcome.answer);
}

}  // namespace zevo::swarm
