#pragma once
// The window's bridge: calls from the page go to the command table, and the
// window's own plugins (opening a link, file operations) answer theirs.
#include <filesystem>
#include <memory>

#include "app/command_table.hpp"
#include "platform/window.hpp"

namespace zevo::app {

// The window's bridge handler: each call goes to the dispatcher with the page's
// address as its origin; the answer goes back as JSON text or error text.
platform::BridgeHandler make_bridge_handler(std::shared_ptr<const Dispatcher> dispatcher);

}  // namespace zevo::app
