#pragma once
// Direct connection upgrade through a relay ("/libp2p/dcutr"), both roles.
//
// The peer that accepted a relayed connection (B) first dials the other
// side's global addresses directly if it announced any; otherwise it opens
// a stream over the relayed connection, sends CONNECT with its addresses,
// times the answering CONNECT, sends SYNC, waits half that round trip and
// dials. The other side (A) dials as soon as SYNC arrives. Both dial at
// once (TCP simultaneous open); B takes the responder role in the upgrade
// of its dial. Up to three attempts on the same stream. The direct
// connection replaces the relayed one in the host's table.
//
// All state lives on the host thread; the event callback runs there.
#include "p2p/host.hpp"

#include <functional>
#include <memory>
#include <variant>

namespace zevo::p2p {

inline constexpr std::string_view DCUTR_PROTOCOL = "/libp2p/dcutr";
inline constexpr std::size_t MAX_DCUTR_MESSAGE = 4096;

struct DcutrConfig {
    std::chrono::milliseconds timeout{10000};  // one attempt: exchange and dial
    int attempts = 3;
    // Addresses offered in CONNECT; empty: the listen addresses and the
    // addresses peers observed for this node.
    std::vector<Multiaddr> announce;
};

struct DcutrSucceeded {
    PeerId peer;
};
struct DcutrFailed {
    PeerId peer;
    std::string error;
};
using DcutrEvent = std::variant<DcutrSucceeded, DcutrFailed>;

class Dcutr {
public:
    Dcutr(Host& host, DcutrConfig config, std::function<void(const DcutrEvent&)> on_event);
    ~Dcutr();
    Dcutr(const Dcutr&) = delete;
    Dcutr& operator=(const Dcutr&) = delete;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zevo::p2p
