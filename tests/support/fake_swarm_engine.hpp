#pragma once
// A scripted stand-in for the swarm engine on a real command channel: each
// request kind gets an answer, a refusal text, a dropped reply slot, or
// silence (the slot is kept and never filled, so the caller times out).
// Every command taken is recorded with its arguments.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "swarm/commands.hpp"

namespace zevo::testing {

class FakeSwarmEngine {
public:
    enum class How { Answer, Refuse, Drop, Silent };
    struct Script {
        How how = How::Answer;
        nlohmann::json value;  // Answer: the answer; Refuse: the text (a string)
    };
    static Script answer(nlohmann::json v) { return {How::Answer, std::move(v)}; }
    static Script refuse(std::string text) { return {How::Refuse, std::move(text)}; }
    static Script drop() { return {How::Drop, nullptr}; }
    static Script silent() { return {How::Silent, nullptr}; }

    struct Taken {
        std::string kind;
        nlohmann::json args;
    };

    explicit FakeSwarmEngine(std::size_t capacity = 256) {
        auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(capacity);
        tx_ = std::move(tx);
        thread_ = std::thread([this, rx = std::move(rx)]() mutable { serve(rx); });
    }
    ~FakeSwarmEngine() {
        stop_ = true;
        thread_.join();
    }
    FakeSwarmEngine(const FakeSwarmEngine&) = delete;
    FakeSwarmEngine& operator=(const FakeSwarmEngine&) = delete;

    swarm::SwarmSender sender() const { return tx_; }

    // How every later command of `kind` is handled; a kind without a script is answered null.
    void on(const std::string& kind, Script script) {
        std::lock_guard lock(mutex_);
        scripts_[kind] = std::move(script);
    }
    std::vector<Taken> taken() const {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    void clear_taken() {
        std::lock_guard lock(mutex_);
        taken_.clear();
    }

private:
    void serve(base::Receiver<swarm::SwarmCommand>& rx) {
        while (!stop_) {
            auto cmd = rx.recv_for(std::chrono::milliseconds(20));
            if (!cmd) continue;
            Script script = answer(nullptr);
            {
                std::lock_guard lock(mutex_);
                taken_.push_back({cmd->kind, cmd->args});
                if (auto it = scripts_.find(cmd->kind); it != scripts_.end()) script = it->second;
                if (script.how == How::Silent && cmd->reply) kept_.push_back(cmd->reply);
            }
            if (!cmd->reply) continue;
            switch (script.how) {
                case How::Answer: cmd->reply->set_value(Result<nlohmann::json>(script.value)); break;
                case How::Refuse:
                    cmd->reply->set_value(Result<nlohmann::json>::fail(script.value.get<std::string>()));
                    break;
                case How::Drop:
                case How::Silent: break;  // the slot dies with the command, or is kept unfilled
            }
        }
    }

    swarm::SwarmSender tx_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Script> scripts_;
    std::vector<Taken> taken_;
    std::vector<std::shared_ptr<std::promise<Result<nlohmann::json>>>> kept_;
};

// A sender whose engine is gone: every send fails.
inline swarm::SwarmSender closed_swarm_sender() {
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(1);
    rx.close();
    return std::move(tx);
}

}  // namespace zevo::testing
