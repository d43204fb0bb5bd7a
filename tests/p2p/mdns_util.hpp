#pragma once
// mDNS test network: a random organisation-local group and a free port on the
// loopback interface, so tests never meet real mDNS traffic or each other.
#include "host_util.hpp"
#include "p2p/mdns.hpp"

#include <random>

namespace zevo::p2p::test_support {

// Checks that a datagram sent to the group on 127.0.0.1 comes back; returns
// the settings to use, or why multicast on loopback does not work here.
inline zevo::Result<MdnsConfig> loopback_multicast() {
    using R = zevo::Result<MdnsConfig>;
    std::random_device rd;
    MdnsConfig c;
    c.group = "239.255." + std::to_string(rd() % 250 + 1) + "." + std::to_string(rd() % 250 + 1);
    c.interface = "127.0.0.1";
    asio::io_context io;
    std::error_code ec;
    asio::ip::udp::socket rx(io);
    rx.open(asio::ip::udp::v4(), ec);
    if (!ec) rx.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) rx.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    if (!ec) rx.bind({asio::ip::address_v4::any(), 0}, ec);
    if (ec) return R::fail("udp socket: " + ec.message());
    c.port = rx.local_endpoint().port();
    auto group = asio::ip::make_address_v4(c.group);
    auto lo = asio::ip::make_address_v4("127.0.0.1");
    rx.set_option(asio::ip::multicast::join_group(group, lo), ec);
    if (ec) return R::fail("join: " + ec.message());
    asio::ip::udp::socket tx(io, asio::ip::udp::v4());
    tx.set_option(asio::ip::multicast::outbound_interface(lo), ec);
    if (!ec) tx.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec) tx.send_to(asio::buffer("probe", 5), asio::ip::udp::endpoint(group, c.port), 0, ec);
    if (ec) return R::fail("send: " + ec.message());
    bool got = false;
    char buf[16];
    asio::ip::udp::endpoint from;
    rx.async_receive_from(asio::buffer(buf), from, [&](std::error_code e, std::size_t) { got = !e; });
    io.run_for(std::chrono::seconds(2));
    if (!got) return R::fail("no datagram came back within 2 s");
    return c;
}

}  // namespace zevo::p2p::test_support
