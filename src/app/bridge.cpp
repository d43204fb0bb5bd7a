/*
 * Turns a page's bridge call into either a window plugin run or a dispatcher command. A name with
 * a dot is tried as a plugin first, after an origin check made here; other names go straight to
 * the dispatcher, which makes the same check itself.
 */
#include "app/bridge.hpp"

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "builder/workspace_fs.hpp"
#include "platform/fs_plugin.hpp"
#include "platform/opener.hpp"

namespace zevo::app {

namespace {
// The window's own plugins: opening a web address in the system browser, and
// file operations inside the data folder and the workspace.
bool run_window_plugin(const platform::BridgeCall& call, const platform::BridgeReply& reply) {
    if (call.name == "shell.open") {
        // A missing or non-string url becomes an empty string, so open_url gives the verdict on
        // it.
        const auto url = call.args.is_object() && call.args.contains("url") && call.args["url"].is_string()
                             ? call.args["url"].get<std::string>()
                             : std::string();
        auto st = platform::open_url(url);
        st.ok() ? reply(true, "null") : reply(false, st.error());
        return true;
    }
    if (platform::is_fs_plugin_command(call.name)) {
        // The roots are gathered on each call, so a workspace that changes is picked up by the
        // next one.
        std::vector<std::filesystem::path> roots{base::zevo_dir()};
        if (auto workspace = builder::workspace_root()) roots.push_back(*workspace);
        auto r = platform::run_fs_plugin(call.name, call.args, roots);
        r.ok() ? reply(true, r.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
               : reply(false, r.error());
        return true;
    }
    return false;
}
}  // namespace

platform::BridgeHandler make_bridge_handler(std::shared_ptr<const Dispatcher> dispatcher) {
    return [dispatcher](platform::BridgeCall call, platform::BridgeReply reply) {
        // Plugins run without passing through the dispatcher, so their origin must be checked
        // before they start.
        if (call.name.find('.') != std::string::npos) {
            if (!is_app_origin(CallerOrigin{call.page_url, call.top_frame}, dispatcher->app_port()))
                return reply(false, refused_text(call.name));
            // A dotted name that no plugin claims falls through to the dispatcher. Nothing may be
            // moved out of call or reply before this point.
            if (run_window_plugin(call, reply)) return;
        }
        InvokeCall invoke{std::move(call.name), std::move(call.args), call.bytes_payload,
                          CallerOrigin{std::move(call.page_url), call.top_frame}};
        dispatcher->dispatch(std::move(invoke), [reply = std::move(reply)](InvokeResult r) {
            // With the replace handler, invalid UTF-8 in a result becomes U+FFFD; the default
            // handler would throw and the page would get no answer.
            if (r.ok())
                reply(true, r.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            else
                reply(false, r.error());
        });
    };
}

}  // namespace zevo::app
