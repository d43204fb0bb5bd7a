#pragma once
// The window shell: settings of the one window, and the event loop that owns
// the main thread. With a display and a build with WebKitGTK, a GTK 3 window
// labelled "main" shows the web UI and carries the IPC bridge; without them
// the headless loop runs the same setup hook and serves until SIGINT or SIGTERM.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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
    // The loopback HTTP API that serves the web UI under /app/.
    std::uint16_t app_port = 5318;
    // What the window shows; empty: http://127.0.0.1:{app_port}/app/.
    std::string start_url;
    // Test runs: the window closing does not end the process.
    bool exit_on_close = true;
};

// Builds the shell's configuration (on the dedicated configuration thread).
WindowConfig build_window_config();
// The address the window opens.
std::string start_url(const WindowConfig& config);

// True for http://127.0.0.1:{port} or http://localhost:{port} with a path
// under /app/ (no dot segments, no encoded dots or slashes).
bool is_app_url(std::string_view url, std::uint16_t app_port);
// True for the site preview of the same server (path under /site/), which this
// window never shows.
bool is_site_preview_url(std::string_view url, std::uint16_t app_port);

// Blocks SIGINT and SIGTERM in the calling thread so every thread started
// afterwards inherits the mask and the event loop alone receives them.
void block_stop_signals();

// One call from the page: the command name, its arguments, and who is asking
// (the address of the top-level page, and whether the call came from the
// bridge script of the top frame).
struct BridgeCall {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    bool bytes_payload = false;
    std::string page_url;
    bool top_frame = false;
};
// Answers a call exactly once: ok with a JSON text, or an error text. May be
// called from any thread; the answer reaches the page on the main loop.
using BridgeReply = std::function<void(bool ok, std::string payload)>;
using BridgeHandler = std::function<void(BridgeCall call, BridgeReply reply)>;

// Runs the setup hook once, then the event loop; never returns: the process
// ends from inside the loop (when the window closes, or on SIGINT/SIGTERM).
[[noreturn]] void run_event_loop(const WindowConfig& config, const std::function<void()>& setup_hook,
                                 BridgeHandler bridge = {});

// ---- The native window itself (also used by the window tests) ----

// True when the program was built with GTK and WebKitGTK.
bool webview_built();
// Initialises GTK on the calling thread (which becomes the UI thread); false
// without a display or without the web view.
bool init_gui();

class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    // The address of the top-level page now shown.
    virtual std::string current_url() const = 0;
    // Runs a script in the top-level page and returns its result as JSON text.
    virtual std::optional<std::string> evaluate(const std::string& script, std::chrono::milliseconds timeout) = 0;
    // Writes the visible part of the page as a PNG file.
    virtual bool snapshot_png(const std::filesystem::path& file, std::chrono::milliseconds timeout) = 0;
    virtual void close() = 0;
};

// Opens the window on the page of the configuration; null without the web view
// or before init_gui(). Call on the UI thread.
std::unique_ptr<NativeWindow> open_window(const WindowConfig& config, BridgeHandler bridge);
// Serves the main loop until `done` holds or the time is up; returns `done()`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Opens a URL with the system handler when it leaves the app (link clicks,
// form posts, new windows). Tests replace it.
void set_external_opener(std::function<void(const std::string& url)> opener);

}  // namespace zevo::platform
