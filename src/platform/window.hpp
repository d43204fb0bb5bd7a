#pragma once
// The window shell: settings of the one window, and the event loop that owns
// the main thread. Without a display (or a build without the web view) the
// headless loop runs the same setup hook and serves until SIGINT or SIGTERM.
#include <functional>
#include <string>

namespace zevo::platform {

struct WindowConfig {
    std::string product_name = "zevo-os";
    std::string version = "7.1.0";
    std::string executable = "zevo-commander";
    std::string label = "main";
    std::string title = "ZEVO-OS Cyber Command Center";
    int width = 1280;
    int height = 800;
    int min_width = 1024;
    int min_height = 600;
    int dev_port = 5299;
};

// Builds the shell's configuration (on the dedicated configuration thread).
WindowConfig build_window_config();

// Blocks SIGINT and SIGTERM in the calling thread so every thread started
// afterwards inherits the mask and the event loop alone receives them.
void block_stop_signals();

// Runs the setup hook once, then the event loop; never returns: the process
// ends from inside the loop.
[[noreturn]] void run_event_loop(const WindowConfig& config, const std::function<void()>& setup_hook);

}  // namespace zevo::platform
