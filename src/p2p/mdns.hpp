#pragma once
// Local peer discovery over multicast DNS (the libp2p "_p2p._udp.local"
// service): a node asks for PTR records of the service, every node answers
// with a PTR to a random name of its own and TXT records
// "dnsaddr=<multiaddr>/p2p/<peer id>", one per listen address. Discovered
// (peer, address) pairs live for the records' TTL and expire after it.
//
// The DNS message codec below is our own and bounded: counts are checked
// against the packet size, compression pointers may only point backwards and
// names are limited to 255 bytes.
#include "p2p/host.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zevo::p2p {

namespace dns {

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_PTR = 12;
inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t TYPE_AAAA = 28;
inline constexpr std::uint16_t TYPE_SRV = 33;
inline constexpr std::uint16_t TYPE_ANY = 255;
inline constexpr std::uint16_t CLASS_IN = 1;
inline constexpr std::uint16_t FLAG_RESPONSE = 0x8000;
inline constexpr std::uint16_t FLAG_AUTHORITATIVE = 0x0400;
inline constexpr std::size_t MAX_NAME_LENGTH = 255;
inline constexpr std::size_t MAX_MESSAGE_SIZE = 9000;

struct Question {
    std::string name;  // dotted, without the trailing dot
    std::uint16_t type = 0;
    std::uint16_t klass = CLASS_IN;  // top bit: unicast answer wanted
};

struct Record {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t klass = CLASS_IN;  // top bit: cache flush
    std::uint32_t ttl = 0;
    Bytes rdata;                    // raw, as on the wire
    std::string ptr;                // PTR target (decoded, compression resolved)
    std::vector<std::string> txt;   // TXT character strings
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;
    bool is_response() const { return (flags & FLAG_RESPONSE) != 0; }
};

// Encodes without name compression. Names with a label over 63 bytes or a
// TXT string over 255 bytes are refused.
Result<Bytes> encode(const Message& m);
Result<Message> decode(ByteView packet);

Record ptr_record(const std::string& name, const std::string& target, std::uint32_t ttl);
Record txt_record(const std::string& name, const std::vector<std::string>& strings, std::uint32_t ttl);

}  // namespace dns

inline constexpr std::string_view MDNS_SERVICE_NAME = "_p2p._udp.local";

struct MdnsConfig {
    std::chrono::seconds ttl{360};
    std::chrono::seconds query_interval{300};
    bool enable_ipv6 = false;  // only IPv4 is implemented; true is refused
    std::string group = "224.0.0.251";
    std::uint16_t port = 5353;
    // IPv4 address of the interface to use; "0.0.0.0" joins the group on every
    // IPv4 interface that is up (failures there are not fatal).
    std::string interface = "0.0.0.0";
    // At most this many (peer, address) pairs are remembered.
    std::size_t max_entries = 1024;
};

struct MdnsDiscovered {
    std::vector<std::pair<PeerId, Multiaddr>> peers;  // addresses without the /p2p/ part
};
struct MdnsExpired {
    std::vector<std::pair<PeerId, Multiaddr>> peers;
};
using MdnsEvent = std::variant<MdnsDiscovered, MdnsExpired>;

// The records a node announces for itself (split over several packets when
// they do not fit one); exposed for tests.
std::vector<Bytes> mdns_response_packets(const std::string& peer_name, const PeerId& peer,
                                         const std::vector<Multiaddr>& addresses, std::uint32_t ttl);
Bytes mdns_query_packet();

class Mdns {
public:
    using Listener = std::function<void(const MdnsEvent&)>;

    // Opens and configures the multicast socket and starts the query, answer and
    // expiry loops on the host's thread. Fails when the socket cannot be set up.
    // Must be destroyed before `host`.
    static Result<std::unique_ptr<Mdns>> create(Host& host, MdnsConfig config, Listener listener);
    ~Mdns();
    Mdns(const Mdns&) = delete;
    Mdns& operator=(const Mdns&) = delete;

    // Sends a query now / an unsolicited announcement of our records now (any thread).
    void query();
    void announce();
    // The (peer, address) pairs currently known (any thread).
    std::vector<std::pair<PeerId, Multiaddr>> discovered() const;
    const MdnsConfig& config() const;

    struct Impl;

private:
    explicit Mdns(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace zevo::p2p
