#pragma once
// Process-wide signal settings shared by the daemon and the benchmark programs.

namespace zevo::base {

// A write to a socket or pipe whose reader has gone then fails with EPIPE
// instead of ending the process. Call once at start-up, before any thread.
void ignore_sigpipe();

}  // namespace zevo::base
