#pragma once
// Registers an inbound protocol for a behaviour member that lives in a shared
// Impl and can be stopped: streams that arrive after it stopped or went away
// are reset, the others are served by a coroutine on the host's executor.
#include <memory>
#include <string>

#include "p2p/host.hpp"

namespace zevo::p2p {

// `serve(self, stream, peer)` returns the Task that answers one stream; `Impl`
// has the members `host` and `stopped`.
template <class Impl, class Serve>
void serve_protocol(Host& host, std::string protocol, std::weak_ptr<Impl> member, Serve serve,
                    bool on_limited = false) {
    host.handle(
        std::move(protocol),
        [member, serve](std::shared_ptr<yamux::Stream> s, const PeerId& peer) {
            auto self = member.lock();
            if (!self || self->stopped) {
                s->reset();
                return;
            }
            asio::co_spawn(self->host.executor(), serve(self, s, peer), asio::detached);
        },
        on_limited);
}

}  // namespace zevo::p2p
