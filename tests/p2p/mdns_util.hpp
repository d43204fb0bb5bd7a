#pragma once
// mDNS test network: a random organisation-local group and a free port on the
// loopback interface, so tests never meet real mDNS traffic or each other.
#include "host_util.hpp"
#include "p2p/mdns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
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

// Puts the calling thread (and the threads it starts afterwards) into a new
// network namespace with its loopback interface up; the destructor returns
// the thread to the namespace it came from.
class PrivateNetwork {
public:
    static zevo::Result<std::unique_ptr<PrivateNetwork>> enter() {
        using R = zevo::Result<std::unique_ptr<PrivateNetwork>>;
        int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original < 0) return R::fail(std::string("cannot open the current namespace: ") + std::strerror(errno));
        if (::unshare(CLONE_NEWNET) != 0) {
            int e = errno;
            ::close(original);
            return R::fail(std::string("unshare(CLONE_NEWNET): ") + std::strerror(e));
        }
        std::unique_ptr<PrivateNetwork> ns(new PrivateNetwork(original));
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
        int e = errno;
        if (fd >= 0) ::close(fd);
        if (!up) return R::fail(std::string("cannot bring lo up: ") + std::strerror(e));
        return ns;
    }
    ~PrivateNetwork() {
        (void)::setns(original_, CLONE_NEWNET);
        ::close(original_);
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

private:
    explicit PrivateNetwork(int original) : original_(original) {}
    int original_;
};

// Loopback multicast settings for a test; where this machine refuses
// multicast on loopback (or ZEVO_TEST_MDNS_NETNS is set), a private network
// namespace is entered when we are root and kept in `ns` for the test's life.
inline zevo::Result<MdnsConfig> test_multicast(std::unique_ptr<PrivateNetwork>& ns) {
    using R = zevo::Result<MdnsConfig>;
    auto net = loopback_multicast();
    if (net && !std::getenv("ZEVO_TEST_MDNS_NETNS")) return net;
    std::string why = net ? "private namespace asked for" : net.error();
    if (::geteuid() != 0) return R::fail(why + "; not root, so no private network namespace either");
    auto entered = PrivateNetwork::enter();
    if (!entered) return R::fail(why + "; " + entered.error());
    ns = std::move(*entered);
    auto again = loopback_multicast();
    if (!again) return R::fail(why + "; in a private network namespace too: " + again.error());
    return again;
}

}  // namespace zevo::p2p::test_support
