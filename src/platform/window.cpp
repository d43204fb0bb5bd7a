#include "platform/window.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace zevo::platform {

namespace {

struct SplitUrl {
    std::string_view authority;
    std::string_view path;
};

// Splits an http:// address of this machine's server into authority and path.
std::optional<SplitUrl> split_loopback(std::string_view url, std::uint16_t port) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
    url.remove_prefix(scheme.size());
    const auto path_at = url.find_first_of("/?#");
    if (path_at == std::string_view::npos || url[path_at] != '/') return std::nullopt;
    SplitUrl split{url.substr(0, path_at), url.substr(path_at)};
    const std::string p = std::to_string(port);
    if (split.authority != "127.0.0.1:" + p && split.authority != "localhost:" + p) return std::nullopt;
    split.path = split.path.substr(0, split.path.find_first_of("?#"));
    return split;
}

}  // namespace

bool is_app_url(std::string_view url, std::uint16_t app_port) {
    auto split = split_loopback(url, app_port);
    if (!split || split->path.substr(0, 5) != "/app/") return false;
    std::string lowered(split->path);
    for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (std::string_view bad : {"/../", "/./", "%2e", "%2f", "%5c", "\\"})
        if (lowered.find(bad) != std::string::npos) return false;
    return !lowered.ends_with("/..") && !lowered.ends_with("/.");
}

bool is_site_preview_url(std::string_view url, std::uint16_t app_port) {
    auto split = split_loopback(url, app_port);
    return split && (split->path == "/site" || split->path.substr(0, 6) == "/site/");
}

WindowConfig build_window_config() { return WindowConfig{}; }

std::string start_url(const WindowConfig& config) {
    if (!config.start_url.empty()) return config.start_url;
    return "http://127.0.0.1:" + std::to_string(config.app_port) + "/app/";
}

void block_stop_signals() {
    // A launcher may hand the process SIGINT ignored (a shell does so for
    // commands it starts in the background); an ignored signal is discarded
    // even while blocked, so the event loop would never see it. Ctrl-C and
    // SIGTERM are how the node is stopped: take them back first.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {
// Waits for SIGINT or SIGTERM (blocked everywhere else) and ends the process.
[[noreturn]] void wait_for_stop_signal() {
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
}  // namespace

// The GTK loop lives in window_gtk.cpp; it returns only when it cannot start.
void run_gtk_loop(const WindowConfig& config, const std::function<void()>& setup_hook, BridgeHandler bridge);

[[noreturn]] void run_event_loop(const WindowConfig& config, const std::function<void()>& setup_hook,
                                 BridgeHandler bridge) {
    block_stop_signals();
    if (webview_built() && init_gui()) {
        std::thread(wait_for_stop_signal).detach();
        run_gtk_loop(config, setup_hook, std::move(bridge));
    }
    setup_hook();
    wait_for_stop_signal();
}

}  // namespace zevo::platform
