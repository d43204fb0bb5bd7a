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

Result<nlohmann::json> request(const SwarmSender& tx, std::string kind, nlohmann::json args,
                               std::chrono::milliseconds timeout) {
    auto reply = std::make_shared<std::promise<Result<nlohmann::json>>>();
    auto answer = reply->get_future();
    SwarmSender sender = tx;
    if (sender.send(SwarmCommand{std::move(kind), std::move(args), reply}) != base::SendStatus::Sent)
        return Result<nlohmann::json>::fail("channel closed");
    if (answer.wait_for(timeout) != std::future_status::ready)
        return Result<nlohmann::json>::fail("swarm engine did not answer in time");
    return answer.get();
}

}  // namespace zevo::swarm
