#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/state.hpp"
#include "memory/crypto_shield.hpp"
#include "swarm/commands.hpp"

namespace zevo {

// The process start-up: stores, state, channels, the setup hook and the event loop.
[[noreturn]] void run_daemon();

namespace app {

// The port the HTTP API listens on: ZEVO_HTTP_PORT, default 5318.
std::uint16_t http_port_from_env();

// Opens the memory stores in order and creates the privacy table. Never fails.
void open_stores();
// The privacy table in {home}/.zevo/memory/memory.db, home being HOME, else
// USERPROFILE, else "". Errors are ignored.
void create_privacy_table();
// Installs the chat engine and the embedding model behind the command layer's seams.
void connect_services();

struct StartupParts {
    SharedCells cells;
    ZevoState state;
    swarm::SwarmReceiver swarm_rx;
    swarm::UiLogSender ui_log_tx;
    swarm::UiLogReceiver ui_log_rx;
    swarm::SwarmSender hook_tx;
};

// Cells, the two channels of 256, GLOBAL_SWARM_TX and the state.
StartupParts create_state_and_channels();

// The lock flag starts open; this checks the two key files once and sets it,
// so that the lock gate holds from the first request. A locked node says so
// in one line on standard error. Returns true when locked.
bool apply_first_key_check();
// That line: the key files were not found, or were found but are not the
// enrolled pair; empty when the lock is open.
std::string locked_line(memory::CryptoShield::KeyCheck check);

// The line that ends the setup hook, naming the HTTP port of ZEVO_HTTP_PORT
// (default 5318).
std::string started_line(const std::optional<std::string>& port_env);

// The services of the setup hook, in their order; each takes what it needs
// from `parts`. The hook's own sender and cells are dropped on return.
void run_setup_hook(StartupParts& parts);

// Runs fn on a thread with an 8 MiB stack and joins it. A thread that fails
// (throws) prints one line to standard error and ends the process with 101.
void run_on_config_thread(const std::function<void()>& fn);

}  // namespace app
}  // namespace zevo
