#include "base/runtime.hpp"

#include <algorithm>

namespace zevo::base {

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
    for (unsigned i = 0; i < std::max(1u, task_threads); ++i) {
        threads_.emplace_back([this] {
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (...) {
                    // A task that throws must not take the runtime down with it.
                }
            }
        });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    blocking_.stop();
    blocking_.join();
}

Runtime& shared_runtime() {
    static Runtime* runtime = [] {
        unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        // Never destroyed: services run until the process ends.
        return new Runtime(std::min(cores, 8u), 16);
    }();
    return *runtime;
}

}  // namespace zevo::base
