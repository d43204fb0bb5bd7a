/*
 * Runs a real engine on its own thread and lets a test drive it through the command sender while a
 * second thread collects its UI lines. The engine thread, the reader and the sandbox callback
 * share one mutex with the test, and a condition variable wakes waiting tests when a line arrives
 * or the run ends. A test first calls started(), then sends commands and waits for lines or polls
 * with eventually(). Destruction stops the engine before the channels and the weights folder go.
 */
#pragma once
// In-process swarm engines for tests: each on 127.0.0.1 with its own cells,
// weights folder, a short tick, an mDNS group of its test's own, a recording
// sandbox and its own bundle key; its UI lines are collected.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "crypto/hybrid.hpp"
#include "support/temp_home.hpp"
#include "swarm/engine.hpp"

namespace zevo::swarm::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Settings shared by the engines of one test (they find each other over this mDNS group).
inline EngineContext test_context(const std::string& mdns_group) {
    EngineContext c;
    // Port 0 lets the system pick a free port, so several engines can run side by side; the
    // address really bound is read from the cells.
    c.listen_address = "/ip4/127.0.0.1/tcp/0";
    c.tick_interval = 200ms;
    c.mdns_group = mdns_group;
    c.mdns_interface = "127.0.0.1";
    c.is_vip = [] { return false; };
    return c;
}

inline std::string random_group() {
    std::random_device rd;
    // Each of the last two octets lies in 1 to 250, for example 249 % 250 + 1 = 250, so 0 and 255
    // never occur. A random group keeps tests running at the same time from discovering each
    // other's engines, barring a rare equal draw.
    return "239.255." + std::to_string(rd() % 250 + 1) + "." + std::to_string(rd() % 250 + 1);
}

class TestEngine {
public:
    explicit TestEngine(EngineContext ctx, std::size_t ui_capacity = 4096, bool read_lines = true) {
        weights = testing::make_temp_dir("zevo-weights-");
        // A folder passed in by the caller takes the place of the fresh one, and the destructor
        // then deletes that folder.
        if (ctx.weights_dir.empty()) ctx.weights_dir = weights;
        else weights = ctx.weights_dir;
        cells = std::make_shared<NodeCells>();
        ctx.cells = cells;
        ctx.sandbox = [this](const std::string& module, std::chrono::milliseconds) -> std::optional<SandboxFailure> {
            std::lock_guard lock(mutex_);
            modules.push_back(module);
            return std::nullopt;
        };
        auto [t, r] = base::make_channel<SwarmCommand>(256);
        auto [ut, ur] = base::make_channel<std::string>(ui_capacity);
        tx = t;
        ui_rx_ = std::move(ur);
        // The local line sender ends with this constructor, leaving the engine's side to keep the
        // channel open. The reader's loop can end only once that side is gone too.
        engine = std::make_shared<ZevoSwarmEngine>(std::move(r), ut, t, std::move(ctx));
        thread_ = std::thread([this] {
            auto st = engine->run();
            // The end flag and the error text change under one lock, so a waiter that sees the end
            // also sees its reason.
            std::lock_guard lock(mutex_);
            ended_ = true;
            if (!st) fatal = st.error();
            cv_.notify_all();
        });
        if (read_lines) {
            reader_ = std::thread([this] {
                while (auto line = ui_rx_.recv()) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(*line);
                    cv_.notify_all();
                }
            });
        }
    }
    ~TestEngine() {
        // The order matters: stop() lets run() return, the join ensures nobody still uses the
        // engine, and only then may it be released. Joining the reader before that release would
        // block forever.
        engine->stop();
        thread_.join();
        tx = SwarmSender{};
        engine.reset();  // drops the engine's line sender, which ends the reader
        if (reader_.joinable()) reader_.join();
        ui_rx_.close();
        std::error_code ec;
        fs::remove_all(weights, ec);
    }

    // Waits for the start-up to end (true) or fail (false).
    bool started(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // Filling the address list does not itself signal the condition variable. The predicate is
        // checked again on each collected line, at the end of the run and at the timeout.
        cv_.wait_for(lock, timeout, [&] { return ended_ || !cells->listen_addresses().empty(); });
        return !ended_ && !cells->listen_addresses().empty();
    }
    std::string fatal_text(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return ended_; });
        return fatal;
    }
    std::string peer_id() const { return cells->peer_id().value_or(""); }
    std::string address() const {
        auto a = cells->listen_addresses();
        return a.empty() ? std::string() : a.front() + "/p2p/" + peer_id();
    }

    bool has_line(const std::string& part) {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    bool wait_line(const std::string& part, std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        // Searches every line since the start, so an earlier match returns at once; it cannot wait
        // for a second occurrence.
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_)
                if (l.find(part) != std::string::npos) return true;
            return false;
        });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> sandbox_modules() {
        std::lock_guard lock(mutex_);
        return modules;
    }

    void put_file(const std::string& name, std::string_view bytes) {
        // The temporary stream closes at the end of the statement, so the content is flushed
        // before the caller goes on.
        std::ofstream(weights / name, std::ios::binary) << bytes;
    }

    SwarmSender tx;
    std::shared_ptr<NodeCells> cells;
    std::shared_ptr<ZevoSwarmEngine> engine;
    fs::path weights;
    std::string fatal;
    std::vector<std::string> modules;

private:
    base::Receiver<std::string> ui_rx_;
    std::thread thread_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::vector<std::string> lines_;
};

// Polls `pred` until it holds or `timeout` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last check catches a condition that came true during the final sleep.
    return pred();
}

}  // namespace zevo::swarm::test_support
