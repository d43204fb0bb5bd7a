#pragma once
// The shared async runtime: an Asio io_context served by a few threads for
// tasks and timers, and a separate pool for blocking work (model runs,
// child processes, SMTP) so that blocking never stalls the tasks.
#include <asio.hpp>

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace zevo::base {

class Runtime {
public:
    Runtime(unsigned task_threads, unsigned blocking_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Runs fn on the task threads.
    void spawn(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

    // Runs fn on the blocking pool and hands back its result.
    template <class F>
    auto spawn_blocking(F fn) -> std::future<decltype(fn())> {
        using R = decltype(fn());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto fut = task->get_future();
        asio::post(blocking_, [task] { (*task)(); });
        return fut;
    }

    void stop();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
};

// The process-wide runtime, created on first use.
Runtime& shared_runtime();

}  // namespace zevo::base
