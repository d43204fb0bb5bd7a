/*
 * Starts a Node script as a child process with its stdin and stdout on pipes, and exchanges one
 * JSON value per line with it. A reader thread appends each parsed line to a shared list and wakes
 * the waiters; commands and event waits are both searches of that list. Lines are never removed,
 * so an event that came before the wait is still found, and waiting again for the same event
 * returns the earlier line. A mutex guards the list and the end-of-output flag.
 */
#pragma once
// Runs peer.mjs (js-libp2p) as a child process and talks JSON lines with it.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zevo::p2p::test_support {

class JsPeer {
public:
    static bool available() {
        return std::filesystem::exists(std::string(ZEVO_P2P_PEER_DIR) + "/node_modules/libp2p/package.json");
    }

    explicit JsPeer(const std::string& script = "peer.mjs") {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
        posix_spawn_file_actions_addclose(&fa, to_child[1]);
        posix_spawn_file_actions_addclose(&fa, from_child[0]);
        posix_spawn_file_actions_addchdir_np(&fa, ZEVO_P2P_PEER_DIR);
        std::string node = ZEVO_NODE_PROGRAM;
        std::vector<std::string> args = {node, "--import", "./polyfill.mjs", script};
        // These pointers refer into the strings of args, which must therefore stay unchanged until
        // the spawn call; the list has to end in a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, node.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent gives up its copies of the child's pipe ends. If it kept the write end of
        // from_child open, read_loop would never see end of file after the child exits.
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
        reader_ = std::thread([this] { read_loop(); });
    }

    ~JsPeer() {
        // Closing the pipe gives the child end of input. It then has 50 polls of 20 ms, about a
        // second, to exit before it is killed; either way it is reaped.
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            for (int i = 0; i < 50; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        // read_loop returns at end of output, so the join follows the child's end, and out_ stays
        // open until the reader has stopped using it.
        if (reader_.joinable()) reader_.join();
        if (out_ >= 0) close(out_);
    }

    // False once the peer's output has ended (it exited or closed it).
    bool alive() {
        std::lock_guard lock(m_);
        return !done_;
    }

    // Sends a command and waits for its answer.
    nlohmann::json request(nlohmann::json cmd, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        // Old answers stay in the list, so each command needs a fresh id to be matched with its
        // own answer.
        int id = ++next_id_;
        cmd["id"] = id;
        std::string line = cmd.dump() + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return {{"ok", false}, {"error", "write to peer failed"}};
        auto msg = wait_for([&](const nlohmann::json& j) { return j.contains("id") && j["id"] == id; }, timeout);
        if (!msg) return {{"ok", false}, {"error", "no answer from peer"}};
        return *msg;
    }

    std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(m_);
        std::optional<nlohmann::json> found;
        // The list is scanned from its oldest line on entry and again after each wake-up, so even
        // a zero timeout gets one full scan. The predicate runs with the mutex held and must not
        // call back into this object. Once output has ended, a search without a match returns
        // empty at once.
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& j : lines_)
                if (pred(j)) {
                    found = j;
                    return true;
                }
            return done_;
        });
        return found;
    }

    std::optional<nlohmann::json> wait_event(const std::string& name, const std::string& peer = "",
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return wait_for([&](const nlohmann::json& j) {
            return j.value("event", "") == name && (peer.empty() || j.value("peer", "") == peer);
        }, timeout);
    }

private:
    void read_loop() {
        std::string buf;
        char chunk[4096];
        for (;;) {
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            // One read may bring several lines or just part of one; an unfinished tail stays in
            // buf for the next read.
            while ((nl = buf.find('\n')) != std::string::npos) {
                // Parsing runs without exceptions, so a line that is not JSON is skipped and does
                // not end the thread.
                auto j = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
                buf.erase(0, nl + 1);
                if (j.is_discarded()) continue;
                std::lock_guard lock(m_);
                lines_.push_back(std::move(j));
                cv_.notify_all();
            }
        }
        std::lock_guard lock(m_);
        done_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<nlohmann::json> lines_;
    bool done_ = false;
    int next_id_ = 0;
};

}  // namespace zevo::p2p::test_support
