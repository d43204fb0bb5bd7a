#pragma once
// A swarm engine in the benchmark's own process: on 127.0.0.1 with its own
// cells and weights folder (removed at the end), the caller's mDNS group, a
// sandbox that does nothing and a fresh bundle key. Each line it writes for
// the window goes to `on_line` (on a reader thread of its own).
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "swarm/engine.hpp"
#include "timing.hpp"

namespace zevo::bench {

// An organisation-local multicast group of this run's own.
inline std::string random_mdns_group() {
    std::random_device rd;
    return "239.255." + std::to_string(rd() % 250 + 1) + "." + std::to_string(rd() % 250 + 1);
}

class BenchEngine {
public:
    using LineHandler = std::function<void(const std::string& line)>;

    BenchEngine(const std::string& mdns_group, LineHandler on_line) {
        using namespace zevo::swarm;
        weights_ = std::filesystem::temp_directory_path() /
                   ("zevo-bench-engine-" + std::to_string(::getpid()) + "-" + std::to_string(next_index()));
        std::filesystem::create_directories(weights_);
        EngineContext ctx;
        ctx.cells = cells = std::make_shared<NodeCells>();
        ctx.weights_dir = weights_;
        ctx.listen_address = "/ip4/127.0.0.1/tcp/0";
        ctx.mdns_group = mdns_group;
        ctx.mdns_interface = "127.0.0.1";
        ctx.is_vip = [] { return false; };
        ctx.bundle_signer = [] { return crypto::SignerIdentity::generate(); };
        ctx.sandbox = [](const std::string&, std::chrono::milliseconds) -> std::optional<SandboxFailure> {
            return std::nullopt;
        };
        auto [t, r] = base::make_channel<SwarmCommand>(256);
        auto [ut, ur] = base::make_channel<std::string>(65536);
        tx = t;
        engine_ = std::make_shared<ZevoSwarmEngine>(std::move(r), ut, t, std::move(ctx));
        runner_ = std::thread([this] { (void)engine_->run(); });
        reader_ = std::thread([on_line = std::move(on_line), rx = std::move(ur)]() mutable {
            while (auto line = rx.recv())
                if (on_line) on_line(*line);
        });
    }
    ~BenchEngine() {
        engine_->stop();
        runner_.join();
        tx = swarm::SwarmSender{};
        engine_.reset();  // drops the line sender: the reader ends
        reader_.join();
        std::error_code ec;
        std::filesystem::remove_all(weights_, ec);
    }
    BenchEngine(const BenchEngine&) = delete;
    BenchEngine& operator=(const BenchEngine&) = delete;

    bool started() {
        using namespace std::chrono_literals;
        return wait_until([&] { return !cells->listen_addresses().empty() && cells->peer_id(); }, 20s, 10ms);
    }
    std::string peer_id() const { return cells->peer_id().value_or(""); }
    std::string address() const { return cells->listen_addresses().front() + "/p2p/" + *cells->peer_id(); }

    swarm::SwarmSender tx;
    std::shared_ptr<swarm::NodeCells> cells;

private:
    static int next_index() {
        static std::atomic<int> n{0};
        return n++;
    }
    std::filesystem::path weights_;
    std::shared_ptr<swarm::ZevoSwarmEngine> engine_;
    std::thread runner_, reader_;
};

}  // namespace zevo::bench
