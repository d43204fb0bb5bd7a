#include "platform/window.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace zevo::platform {

WindowConfig build_window_config() { return WindowConfig{}; }

void block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

[[noreturn]] void run_event_loop(const WindowConfig&, const std::function<void()>& setup_hook) {
    block_stop_signals();
    setup_hook();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Services run on detached threads until the end; leave without running
    // destructors under their feet.
    std::_Exit(0);
}

}  // namespace zevo::platform
